// JPEG adapter: lossless, baseline and extended fixtures made with TurboJPEG 3, and every refusal a file can cause.
#include "codec/jpeg.h"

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
using test::encodeJpegLossless;
using test::encodeJpegLossy;
using test::makeSamples;
using test::toNative;

// DICOM transfer syntax UIDs. The one ending in .70 stands for lossless JPEG with predictor 1
// alone, .57 for lossless with any predictor, so the first test picks the UID from the predictor.
constexpr const char* kLossless70 = "1.2.840.10008.1.2.4.70";
constexpr const char* kLossless57 = "1.2.840.10008.1.2.4.57";
constexpr const char* kBaseline = "1.2.840.10008.1.2.4.50";
constexpr const char* kExtended = "1.2.840.10008.1.2.4.51";

// Odd sizes so no dimension is a multiple of a block or MCU.
constexpr int kWidth = 37;
constexpr int kHeight = 29;

TEST(DecodeJpeg, LosslessEveryPrecisionAndPredictorGivesTheSamePixels) {
    // The precisions lie on both sides of the byte boundary: 2, 7 and 8 are decoded into 8-bit and
    // 16-bit samples, 9 and up into 16-bit samples alone.
    for (int precision : {2, 7, 8, 9, 12, 13, 16}) {
        // Made once per precision, outside the predictor loop, so all seven predictors have to
        // reproduce one and the same image.
        const std::vector<uint16_t> samples = makeSamples(kWidth, kHeight, precision, uint32_t(precision));
        for (int predictor = 1; predictor <= 7; ++predictor) {
            SCOPED_TRACE("precision " + std::to_string(precision) + " predictor " + std::to_string(predictor));
            const std::vector<uint8_t> stream = encodeJpegLossless(samples, kWidth, kHeight, precision, predictor);
            // Stops on an empty fixture, so that an encoding problem does not show up as a decoder
            // failure.
            ASSERT_FALSE(stream.empty());
            const char* uid = predictor == 1 ? kLossless70 : kLossless57;
            for (int bitsAllocated : {8, 16}) {
                // More than 8 bits cannot go into 8-bit samples; that pairing is a refusal and is
                // tested as one further down.
                if (bitsAllocated == 8 && precision > 8) continue;
                const test::Decoded d = decodeCall(uid, stream, kHeight, kWidth, bitsAllocated);
                ASSERT_EQ(d.rc, 0) << d.message;
                // Lossless coding allows an exact byte comparison. For precision 8 with
                // BitsAllocated 16 it also covers the widening to two bytes.
                EXPECT_EQ(d.pixels, toNative(samples, bitsAllocated)) << "BitsAllocated " << bitsAllocated;
            }
        }
    }
}

TEST(DecodeJpeg, StatusCarriesTheStreamFacts) {
    const std::vector<uint16_t> samples = makeSamples(kWidth, kHeight, 16);
    const std::vector<uint8_t> stream = encodeJpegLossless(samples, kWidth, kHeight, 16, 1);
    // Exactly 37 x 29 x 2 = 2146 bytes. The final comparison with toNative covers the vector's
    // size too, so a larger buffer would fail it.
    std::vector<uint8_t> out(size_t(kWidth) * kHeight * 2);
    DecodeStatus status;
    // Rows and Columns are 0, so the width and height expected below can come only from the
    // stream, not from the caller's values.
    ASSERT_EQ(decodeJpeg(stream.data(), stream.size(), 0, 0, 16, out.data(), out.size(), status), kDecodeOk)
        << status.message;
    EXPECT_EQ(status.width, kWidth);
    EXPECT_EQ(status.height, kHeight);
    EXPECT_EQ(status.precision, 16);
    EXPECT_EQ(status.components, 1);
    EXPECT_STREQ(status.message, "");
    EXPECT_EQ(out, toNative(samples, 16));
}

// Largest and mean absolute difference between two sample sets.
struct ErrorStats {
    int max = 0;
    double mean = 0;
};
// Walks the expected samples and reads the sample at the same index from the native bytes, low
// byte first: 0x34 0x12 gives 0x1234. The loop is bounded by expected.size() and native is indexed
// unchecked, so callers assert the pixel size first.
ErrorStats compare(const std::vector<uint16_t>& expected, const std::vector<uint8_t>& native, int bitsAllocated) {
    ErrorStats stats;
    // Wider than int because 16-bit differences can reach 65535, and 32769 of those already exceed
    // a 32-bit int.
    long long sum = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        // The shift binds tighter than the bitwise or, and the byte is promoted to int before it
        // is shifted, so the high byte is not lost.
        const int got = bitsAllocated == 8 ? native[i] : native[2 * i] | native[2 * i + 1] << 8;
        const int diff = std::abs(got - int(expected[i]));
        stats.max = std::max(stats.max, diff);
        sum += diff;
    }
    // An empty set would otherwise divide 0 by 0 and give a NaN mean, which fails every upper
    // bound check.
    stats.mean = expected.empty() ? 0 : double(sum) / double(expected.size());
    return stats;
}

TEST(DecodeJpeg, BaselineDecodesWithinTheCodecErrorAndWidensForSixteenBits) {
    const std::vector<uint16_t> samples = makeSamples(64, 48, 8);
    const std::vector<uint8_t> stream = encodeJpegLossy(samples, 64, 48, 8, 95);
    ASSERT_FALSE(stream.empty());

    const test::Decoded narrow = decodeCall(kBaseline, stream, 48, 64, 8);
    ASSERT_EQ(narrow.rc, 0) << narrow.message;
    // Must come before compare, which reads one byte for each of the 3072 samples without looking
    // at the size.
    ASSERT_EQ(narrow.pixels.size(), 64u * 48u);
    const ErrorStats stats = compare(samples, narrow.pixels, 8);
    // Quality 95 on this image stays within a few grey levels (measured: max 7, mean 1.3).
    EXPECT_LE(stats.max, 16);
    EXPECT_LT(stats.mean, 2.5);

    // The same stream for BitsAllocated 16: the same values, each with a zero high byte.
    const test::Decoded wide = decodeCall(kBaseline, stream, 48, 64, 16);
    ASSERT_EQ(wide.rc, 0) << wide.message;
    ASSERT_EQ(wide.pixels.size(), 64u * 48u * 2);
    // Compares with the narrow result, not with the source samples: the codec is lossy, but two
    // decodes of one stream must agree exactly. Sample i has its low byte at 2 * i and its high
    // byte at 2 * i + 1.
    for (size_t i = 0; i < narrow.pixels.size(); ++i) {
        ASSERT_EQ(wide.pixels[2 * i], narrow.pixels[i]) << "sample " << i;
        ASSERT_EQ(wide.pixels[2 * i + 1], 0) << "sample " << i;
    }
}

TEST(DecodeJpeg, ExtendedTwelveBitDecodesWithinTheCodecError) {
    const std::vector<uint16_t> samples = makeSamples(64, 48, 12);
    const std::vector<uint8_t> stream = encodeJpegLossy(samples, 64, 48, 12, 95);
    ASSERT_FALSE(stream.empty());
    const test::Decoded d = decodeCall(kExtended, stream, 48, 64, 16);
    ASSERT_EQ(d.rc, 0) << d.message;
    ASSERT_EQ(d.pixels.size(), 64u * 48u * 2);
    // 4095 is the largest 12-bit value, so the top four bits of each 16-bit sample have to be
    // zero.
    for (size_t i = 0; i < d.pixels.size(); i += 2) ASSERT_LE(d.pixels[i] | d.pixels[i + 1] << 8, 4095);
    const ErrorStats stats = compare(samples, d.pixels, 16);
    // Measured: max 7, mean 1.3 of 4095; a stream decoded at the wrong precision is off by hundreds.
    EXPECT_LE(stats.max, 64);
    EXPECT_LT(stats.mean, 8.0);
}

TEST(DecodeJpeg, NonzeroSpectralSelectionInASequentialScanIsTolerated) {
    // Some 12-bit extended encoders leave Se at 0 in their SOS; the scan still decodes in full.
    const std::vector<uint16_t> samples = makeSamples(64, 48, 12);
    const std::vector<uint8_t> stream = encodeJpegLossy(samples, 64, 48, 12, 95);
    // Patches a copy, because the untouched stream is decoded later as the reference.
    std::vector<uint8_t> odd = stream;
    size_t sos = 0;
    for (size_t i = 0; i + 1 < odd.size(); ++i)
        if (odd[i] == 0xFF && odd[i + 1] == 0xDA) {
            sos = i;
            break;
        }
    // A JPEG stream starts with FF D8, so a real FF DA cannot sit at offset 0 and 0 can mean "not
    // found".
    ASSERT_GT(sos, 0u);
    const size_t ns = odd[sos + 4];  // FFDA, length (2), Ns, then Ns component pairs, Ss, Se, AhAl
    ASSERT_EQ(ns, 1u);
    // With one component this is sos + 8: the component pair takes sos + 5 and sos + 6, Ss is at
    // sos + 7 and Se follows. Sequential scans normally hold 63 there.
    odd[sos + 5 + 2 * ns + 1] = 0;  // Se
    const test::Decoded good = decodeCall(kExtended, stream, 48, 64, 16);
    const test::Decoded patched = decodeCall(kExtended, odd, 48, 64, 16);
    ASSERT_EQ(patched.rc, 0) << patched.message;
    // The reference is the decode of the unpatched stream, since lossy output would not equal the
    // source samples.
    EXPECT_EQ(patched.pixels, good.pixels);

    // The same stream cut short still fails: only that one warning is let through.
    odd.resize(odd.size() / 2);
    // The cut is made in the patched stream, so the tolerated Se and the missing data meet in one
    // decode and the first must not hide the second.
    const test::Decoded cut = decodeCall(kExtended, odd, 48, 64, 16);
    EXPECT_EQ(cut.rc, 2);
    EXPECT_NE(cut.message.find("jpeg: decompress failed"), std::string::npos) << cut.message;
}

TEST(DecodeFrame, HugeRowsAndColumnsAreCheckedAgainstTheStreamBeforeAllocating) {
    // 65535 x 65535 x 2 bytes would be an 8 GiB buffer; the stream is 64 x 48.
    const std::vector<uint16_t> samples = makeSamples(64, 48, 12);
    const test::Decoded jpeg = decodeCall(kLossless70, encodeJpegLossless(samples, 64, 48, 12, 1), 65535, 65535, 16);
    EXPECT_EQ(jpeg.rc, 2);
    // Both dimensions are wrong, but the message names rows, so rows are compared before columns.
    EXPECT_NE(jpeg.message.find("jpeg: rows 48 != header 65535"), std::string::npos) << jpeg.message;
    const test::Decoded ls =
        decodeCall("1.2.840.10008.1.2.4.80", test::encodeJpegLs(samples, 64, 48, 12, 0), 65535, 65535, 16);
    EXPECT_EQ(ls.rc, 2);
    // rfind with position 0 tests for a prefix. Just the adapter's name is fixed here, not the
    // wording after it.
    EXPECT_EQ(ls.message.rfind("jpegls: ", 0), 0u) << ls.message;
}

// Takes the stream by value, so the caller's fixture stays whole; lossless8 and baseline are also
// used uncut in other cases.
std::vector<uint8_t> truncated(std::vector<uint8_t> stream) {
    stream.resize(stream.size() / 2);
    return stream;
}

TEST(DecodeJpeg, RefusalsGiveResultTwoAndTheAdapterMessage) {
    const std::vector<uint16_t> gray8 = makeSamples(kWidth, kHeight, 8);
    const std::vector<uint16_t> gray12 = makeSamples(kWidth, kHeight, 12);
    const std::vector<uint16_t> rgb = makeSamples(kWidth * 3, kHeight, 8);
    // One 512 x 512 fixture serves both mismatch cases, each of which gets a single dimension
    // wrong.
    const std::vector<uint8_t> square = encodeJpegLossless(makeSamples(512, 512, 16), 512, 512, 16, 1);
    const std::vector<uint8_t> lossless8 = encodeJpegLossless(gray8, kWidth, kHeight, 8, 1);
    const std::vector<uint8_t> baseline = encodeJpegLossy(gray8, kWidth, kHeight, 8, 90);
    const std::vector<uint8_t> garbage = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    // 37 x 29 = 1073 bytes for 8-bit output; the 16-bit case below expects twice that, 2146.
    const size_t bytes8 = size_t(kWidth) * kHeight;

    struct Case {
        const char* name;
        const char* uid;
        std::vector<uint8_t> stream;
        // The cases fill these from int constants inside braces. That narrowing compiles only for
        // constant expressions that fit, so kWidth and kHeight have to stay constexpr.
        uint32_t rows, columns;
        int bitsAllocated;
        std::string message;  // the whole message, or its start when it ends with ": "
    };
    const Case cases[] = {
        {"3-component baseline", kBaseline, encodeJpegLossy(rgb, kWidth, kHeight, 8, 90, 3), kHeight, kWidth, 8,
         "jpeg: multi-component (only grayscale supported)"},
        {"3-component lossless", kLossless70, encodeJpegLossless(rgb, kWidth, kHeight, 8, 1, 3), kHeight, kWidth, 16,
         "jpeg: multi-component (only grayscale supported)"},
        {"12-bit extended for BitsAllocated 8", kExtended, encodeJpegLossy(gray12, kWidth, kHeight, 12, 90), kHeight,
         kWidth, 8, "jpeg: precision 12 needs BitsAllocated 16"},
        {"12-bit lossless for BitsAllocated 8", kLossless70, encodeJpegLossless(gray12, kWidth, kHeight, 12, 1),
         kHeight, kWidth, 8, "jpeg: precision 12 needs BitsAllocated 16"},
        {"rows mismatch", kLossless70, square, 256, 512, 16, "jpeg: rows 512 != header 256"},
        {"columns mismatch", kLossless70, square, 512, 500, 16, "jpeg: columns 512 != header 500"},
        {"BitsAllocated 12", kLossless70, lossless8, kHeight, kWidth, 12, "jpeg: BitsAllocated must be 8 or 16"},
        {"BitsAllocated 32", kBaseline, baseline, kHeight, kWidth, 32, "jpeg: BitsAllocated must be 8 or 16"},
        {"empty stream", kBaseline, {}, kHeight, kWidth, 8, "jpeg: empty input or output"},
        {"not a JPEG stream", kBaseline, garbage, kHeight, kWidth, 8, "jpeg: header rejected: "},
        {"truncated lossless data", kLossless70, truncated(lossless8), kHeight, kWidth, 8, "jpeg: decompress failed: "},
        {"truncated baseline data", kBaseline, truncated(baseline), kHeight, kWidth, 16, "jpeg: decompress failed: "},
        // Rows and Columns 0 skip the dimension checks; the one-byte output is then too small.
        {"no Rows or Columns", kBaseline, baseline, 0, 0, 8, "jpeg: need " + std::to_string(bytes8) + " bytes, got 1"},
        {"Rows only", kBaseline, baseline, kHeight, 0, 16,
         "jpeg: need " + std::to_string(bytes8 * 2) + " bytes, got 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An encoder that returned nothing would get the "empty input" refusal and blame the wrong
        // part. The exemption goes by the case's name, so renaming that case means changing this
        // line too.
        ASSERT_FALSE(c.stream.empty() && std::string(c.name) != "empty stream");
        const test::Decoded d = decodeCall(c.uid, c.stream, c.rows, c.columns, c.bitsAllocated);
        EXPECT_EQ(d.rc, 2);
        EXPECT_TRUE(d.pixels.empty());
        if (c.message.ends_with(": ")) {
            EXPECT_TRUE(d.message.starts_with(c.message)) << d.message;
            // A message equal to the bare prefix would pass the check above while telling the user
            // nothing about the cause.
            EXPECT_GT(d.message.size(), c.message.size()) << "the codec's own text follows";
        } else {
            EXPECT_EQ(d.message, c.message);
        }
    }
}

// Calls the adapter directly, because decodeCall gives result 2 for each of these refusals and
// hides which code was behind it.
TEST(DecodeJpeg, CodesAndStatusForEachRefusal) {
    const std::vector<uint16_t> gray12 = makeSamples(kWidth, kHeight, 12);
    const std::vector<uint16_t> rgb = makeSamples(kWidth * 3, kHeight, 8);
    const std::vector<uint8_t> lossless12 = encodeJpegLossless(gray12, kWidth, kHeight, 12, 1);
    const std::vector<uint8_t> colour = encodeJpegLossy(rgb, kWidth, kHeight, 8, 90, 3);
    const std::vector<uint8_t> garbage(32, 0xAB);
    std::vector<uint8_t> out(size_t(kWidth) * kHeight * 2);

    struct Case {
        const char* name;
        // Points at the vectors declared above, so they have to outlive the table.
        const std::vector<uint8_t>* stream;
        uint32_t rows, columns;
        int bitsAllocated;
        size_t outSize;
        int code;
        // These show how far the adapter got: both stay 0 when it refuses before a header is read,
        // and hold the stream's values afterwards, such as 8 and 3 for the colour stream.
        int precision, components;
    };
    // The buffer of 2146 bytes is an exact fit for 16-bit output, so the last case, with 2145,
    // tests the limit itself.
    const Case cases[] = {
        {"missing output", &lossless12, kHeight, kWidth, 16, 0, kDecodeBadArguments, 0, 0},
        {"BitsAllocated 12", &lossless12, kHeight, kWidth, 12, out.size(), kDecodeBadArguments, 0, 0},
        {"garbage", &garbage, kHeight, kWidth, 16, out.size(), kDecodeStreamRejected, 0, 0},
        {"colour", &colour, kHeight, kWidth, 8, out.size(), kDecodeMultiComponent, 8, 3},
        {"rows", &lossless12, kHeight + 1, kWidth, 16, out.size(), kDecodeDimensions, 12, 1},
        {"precision", &lossless12, kHeight, kWidth, 8, out.size(), kDecodePrecision, 12, 1},
        {"output one byte short", &lossless12, kHeight, kWidth, 16, out.size() - 1, kDecodeOutputTooSmall, 12, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecodeStatus status;
        // Leaves no terminating zero in the message, so the adapter has to write both its text and
        // the terminator; leftover filler could not start with "jpeg: ".
        std::fill(std::begin(status.message), std::end(status.message), 'x');
        const int code = decodeJpeg(c.stream->data(), c.stream->size(), c.rows, c.columns, c.bitsAllocated,
                                    c.outSize ? out.data() : nullptr, c.outSize, status);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(status.code, c.code);
        EXPECT_EQ(status.precision, c.precision);
        EXPECT_EQ(status.components, c.components);
        EXPECT_TRUE(std::string(status.message).starts_with("jpeg: ")) << status.message;
    }
}

}  // namespace
}  // namespace talvo
