// JPEG-LS adapter: lossless and near-lossless fixtures made with CharLS, and every refusal a file can cause.
#include "codec/jpegls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "codec/pixel_decoder.h"
#include "decode_call.h"
#include "support/codec_encoders.h"

namespace talvo {
namespace {

using test::decodeCall;
using test::encodeJpegLs;
using test::makeSamples;
using test::toNative;

// DICOM transfer syntax UIDs for JPEG-LS: .80 is lossless, .81 near-lossless.
constexpr const char* kLossless = "1.2.840.10008.1.2.4.80";
constexpr const char* kNearLossless = "1.2.840.10008.1.2.4.81";
constexpr int kWidth = 41;
constexpr int kHeight = 23;

TEST(DecodeJpegLs, LosslessGivesTheSamePixelsAtEveryDepth) {
    // Depths up to 8 are decoded into both sample sizes, 9 and up into 16-bit samples alone; 9 is
    // the first that needs a second byte.
    for (int bits : {2, 8, 9, 12, 16}) {
        SCOPED_TRACE("bits " + std::to_string(bits));
        const std::vector<uint16_t> samples = makeSamples(kWidth, kHeight, bits, uint32_t(bits));
        const std::vector<uint8_t> stream = encodeJpegLs(samples, kWidth, kHeight, bits);
        // Without this, an encoder failure would be reported as a refusal by the decoder.
        ASSERT_FALSE(stream.empty());
        for (int bitsAllocated : {8, 16}) {
            if (bitsAllocated == 8 && bits > 8) continue;
            // A stream of at most 8 bits in 16-bit samples is widened with zero high bytes.
            const test::Decoded d = decodeCall(kLossless, stream, kHeight, kWidth, bitsAllocated);
            ASSERT_EQ(d.rc, 0) << d.message;
            EXPECT_EQ(d.pixels, toNative(samples, bitsAllocated)) << "BitsAllocated " << bitsAllocated;
        }
    }
}

TEST(DecodeJpegLs, NearLosslessStaysWithinNear) {
    // NEAR is the JPEG-LS bound on the absolute error of each sample, so it is used both for
    // encoding and as the limit checked below.
    constexpr int kNear = 3;
    for (int bits : {8, 12}) {
        SCOPED_TRACE("bits " + std::to_string(bits));
        const std::vector<uint16_t> samples = makeSamples(kWidth, kHeight, bits);
        const std::vector<uint8_t> stream = encodeJpegLs(samples, kWidth, kHeight, bits, kNear);
        ASSERT_FALSE(stream.empty());
        // BitsAllocated is 16 for both depths, so the 8-bit stream is widened and one loop can
        // read two bytes per sample for either.
        const test::Decoded d = decodeCall(kNearLossless, stream, kHeight, kWidth, 16);
        ASSERT_EQ(d.rc, 0) << d.message;
        ASSERT_EQ(d.pixels.size(), samples.size() * 2);
        int maxError = 0;
        for (size_t i = 0; i < samples.size(); ++i)
            maxError = std::max(maxError, std::abs((d.pixels[2 * i] | d.pixels[2 * i + 1] << 8) - int(samples[i])));
        EXPECT_LE(maxError, kNear);
        // With an error of 0 the fixture would be lossless in effect, and the upper bound would
        // pass without testing anything.
        EXPECT_GT(maxError, 0) << "the fixture should really be lossy";
    }
}

TEST(DecodeJpegLs, RefusalsGiveResultTwoAndTheAdapterMessage) {
    const std::vector<uint16_t> gray8 = makeSamples(kWidth, kHeight, 8);
    const std::vector<uint8_t> stream8 = encodeJpegLs(gray8, kWidth, kHeight, 8);
    const std::vector<uint8_t> stream12 = encodeJpegLs(makeSamples(kWidth, kHeight, 12), kWidth, kHeight, 12);
    const std::vector<uint8_t> colour = encodeJpegLs(makeSamples(kWidth * 3, kHeight, 8), kWidth, kHeight, 8, 0, 3);
    // Cuts a copy, since the complete stream12 is needed for the precision and BitsAllocated
    // cases.
    std::vector<uint8_t> truncated = stream12;
    truncated.resize(truncated.size() / 2);
    // Begins with FF D8 like a real JPEG-family stream, so the refusal has to come from reading
    // what follows the start marker.
    const std::vector<uint8_t> garbage = {0xFF, 0xD8, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05};

    struct Case {
        const char* name;
        std::vector<uint8_t> stream;
        uint32_t rows, columns;
        int bitsAllocated;
        // Checked by a second, direct call in the loop, because decodeCall gives 2 for every case
        // here.
        int code;
        std::string message;  // the whole message, or its start when it ends with ": "
    };
    // The size in the last case is 41 x 23 = 943 bytes. With Rows and Columns 0 there is no
    // mismatch to report, so the output size is what fails.
    const Case cases[] = {
        {"3 components", colour, kHeight, kWidth, 8, kDecodeMultiComponent,
         "jpegls: multi-component (only grayscale supported)"},
        {"rows mismatch", stream8, 11, kWidth, 8, kDecodeDimensions, "jpegls: rows 23 != header 11"},
        {"columns mismatch", stream8, kHeight, 40, 8, kDecodeDimensions, "jpegls: columns 41 != header 40"},
        {"12 bits for BitsAllocated 8", stream12, kHeight, kWidth, 8, kDecodePrecision,
         "jpegls: precision 12 needs BitsAllocated 16"},
        {"BitsAllocated 12", stream12, kHeight, kWidth, 12, kDecodeBadArguments,
         "jpegls: BitsAllocated must be 8 or 16"},
        {"empty stream", {}, kHeight, kWidth, 16, kDecodeBadArguments, "jpegls: empty input or output"},
        {"not a JPEG-LS stream", garbage, kHeight, kWidth, 16, kDecodeStreamRejected, "jpegls: header rejected: "},
        {"truncated scan", truncated, kHeight, kWidth, 16, kDecodeCodecFailure, "jpegls: decode failed: "},
        {"no Rows or Columns", stream8, 0, 0, 8, kDecodeOutputTooSmall,
         "jpegls: need " + std::to_string(kWidth * kHeight) + " bytes, got 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::Decoded d = decodeCall(kLossless, c.stream, c.rows, c.columns, c.bitsAllocated);
        EXPECT_EQ(d.rc, 2);
        EXPECT_TRUE(d.pixels.empty());
        if (c.message.ends_with(": ")) {
            EXPECT_TRUE(d.message.starts_with(c.message)) << d.message;
            EXPECT_GT(d.message.size(), c.message.size()) << "the codec's own text follows";
        } else {
            EXPECT_EQ(d.message, c.message);
        }

        // The adapter itself reports the code behind the message.
        std::vector<uint8_t> out(size_t(c.rows) * c.columns * 2);
        DecodeStatus status;
        // The buffer has two bytes per sample from the case's own Rows and Columns, which is
        // enough for either BitsAllocated. With 0 x 0 it is empty and a null pointer is passed.
        const int code = decodeJpegLs(c.stream.data(), c.stream.size(), c.rows, c.columns, c.bitsAllocated,
                                      out.empty() ? nullptr : out.data(), out.size(), status);
        // That case relies on the one-byte output behind decodeCall, which the null buffer here
        // does not reproduce; StatusCarriesTheStreamFacts checks this code instead.
        if (c.code != kDecodeOutputTooSmall) {
            EXPECT_EQ(code, c.code);
        }
    }
}

TEST(DecodeJpegLs, BytesAfterTheEndOfImageAreIgnored) {
    const std::vector<uint16_t> samples = makeSamples(kWidth, kHeight, 12);
    const std::vector<uint8_t> stream = encodeJpegLs(samples, kWidth, kHeight, 12);
    // One zero byte is what DICOM adds to make a length even; the nonzero tail shows that the
    // content of the extra bytes does not matter.
    for (const std::vector<uint8_t>& tail : {std::vector<uint8_t>{0x00}, {0x12, 0x34, 0x56}}) {
        std::vector<uint8_t> padded = stream;
        padded.insert(padded.end(), tail.begin(), tail.end());
        const test::Decoded d = decodeCall(kLossless, padded, kHeight, kWidth, 16);
        ASSERT_EQ(d.rc, 0) << d.message;
        EXPECT_EQ(d.pixels, toNative(samples, 16));
    }
}

// Zero bytes between the scan data and FF D9, as some encoders write them: CharLS refuses the stream, the
// adapter reads it again without them. Zeros elsewhere stay an error.
TEST(DecodeJpegLs, ZeroPaddingBeforeTheEndMarkerIsDropped) {
    for (int bits : {8, 16}) {
        SCOPED_TRACE("bits " + std::to_string(bits));
        const std::vector<uint16_t> samples = makeSamples(kWidth, kHeight, bits, 7);
        const std::vector<uint8_t> stream = encodeJpegLs(samples, kWidth, kHeight, bits);
        // Guards the end() - 2 below, which would step before the start of a shorter vector.
        ASSERT_GE(stream.size(), 2u);
        for (size_t zeros : {1, 3}) {
            // The real files carry one; several are read too unless the scan data itself end in a zero byte.
            if (zeros > 1 && stream[stream.size() - 3] == 0x00) continue;
            std::vector<uint8_t> padded = stream;
            // The last two bytes are the marker FF D9, so this puts the zeros between it and the
            // scan data: xx FF D9 becomes xx 00 FF D9.
            padded.insert(padded.end() - 2, zeros, 0x00);
            const test::Decoded d = decodeCall(kLossless, padded, kHeight, kWidth, 16);
            ASSERT_EQ(d.rc, 0) << d.message;
            EXPECT_EQ(d.pixels, toNative(samples, 16));
        }
    }
    const std::vector<uint16_t> samples = makeSamples(kWidth, kHeight, 12);
    std::vector<uint8_t> broken = encodeJpegLs(samples, kWidth, kHeight, 12);
    // Ends in 00 12 FF D9. The byte before the marker is not zero, so this does not count as
    // padding although a zero is present.
    broken.insert(broken.end() - 2, {0x00, 0x12});  // not padding: data the stream does not account for
    EXPECT_NE(decodeCall(kLossless, broken, kHeight, kWidth, 16).rc, 0);
}

// CharLS 2.x spins for seconds on scan data that stop without a marker; each of these must fail at once.
TEST(DecodeJpegLs, TruncatedStreamsFail) {
    for (int bits : {8, 12, 16}) {
        const std::vector<uint8_t> stream = encodeJpegLs(makeSamples(128, 96, bits), 128, 96, bits);
        // Above 100 bytes the five cut points below are all different; 101 bytes would give 30,
        // 60, 95, 99 and 100.
        ASSERT_GT(stream.size(), 100u);
        // The last two cuts touch only the end marker: size - 2 removes FF D9 completely, size - 1
        // leaves a lone FF.
        for (size_t keep : {stream.size() * 3 / 10, stream.size() * 6 / 10, stream.size() * 95 / 100, stream.size() - 2,
                            stream.size() - 1}) {
            SCOPED_TRACE("bits " + std::to_string(bits) + " keep " + std::to_string(keep));
            const std::vector<uint8_t> cut(stream.begin(), stream.begin() + std::ptrdiff_t(keep));
            const test::Decoded d = decodeCall(kLossless, cut, 96, 128, 16);
            EXPECT_EQ(d.rc, 2);
            // The prefix has to be the decode one, not "header rejected: ", so even the shortest
            // cut must get past the header.
            EXPECT_TRUE(d.message.starts_with("jpegls: decode failed: ")) << d.message;
        }
    }
}

TEST(DecodeJpegLs, StatusCarriesTheStreamFacts) {
    const std::vector<uint8_t> colour = encodeJpegLs(makeSamples(kWidth * 3, kHeight, 8), kWidth, kHeight, 8, 0, 3);
    // Three bytes per pixel, 2829 in all, so the colour stream cannot be refused for lack of room.
    std::vector<uint8_t> out(size_t(kWidth) * kHeight * 3);
    DecodeStatus status;
    // The call is refused, yet the status has to describe the stream, so a caller can see what was
    // turned down.
    EXPECT_EQ(decodeJpegLs(colour.data(), colour.size(), 0, 0, 8, out.data(), out.size(), status),
              kDecodeMultiComponent);
    EXPECT_EQ(status.width, kWidth);
    EXPECT_EQ(status.height, kHeight);
    EXPECT_EQ(status.precision, 8);
    EXPECT_EQ(status.components, 3);

    const std::vector<uint8_t> stream = encodeJpegLs(makeSamples(kWidth, kHeight, 12), kWidth, kHeight, 12);
    // The buffer really holds 2829 bytes; only the size passed in is short, at 1885 of the 1886
    // needed. The status is reused, so the earlier multi-component message has to be replaced.
    EXPECT_EQ(
        decodeJpegLs(stream.data(), stream.size(), kHeight, kWidth, 16, out.data(), kWidth * kHeight * 2 - 1, status),
        kDecodeOutputTooSmall);
    EXPECT_STREQ(status.message, ("jpegls: need " + std::to_string(kWidth * kHeight * 2) + " bytes, got " +
                                  std::to_string(kWidth * kHeight * 2 - 1))
                                     .c_str());
}

}  // namespace
}  // namespace talvo
