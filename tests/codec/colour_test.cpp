// Colour frames (three samples per pixel) through every decoder: interleaved output whatever the stream's own
// layout, exact where the coding is lossless, and refusals where the stream and the header disagree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "codec/pixel_decoder.h"
#include "support/codec_encoders.h"

namespace talvo {
namespace {

using test::makeSamples;
using test::toNative;

// Encodes generated colour frames, decodes them through decodeFrame and checks either the pixels
// or the refusal. makeRgb builds the interleaved source samples, an encoder from the test
// namespace compresses them, and decodeColour runs the decoder and gathers return code, pixels and
// message in a Result. Lossless cases compare whole buffers, lossy ones bound the error, and
// mismatches must give code 2, no pixels and an exact message. The encoders and decodeColour share
// the width and height set here, so a frame of another size would need both sides changed.
constexpr int kWidth = 33;
constexpr int kHeight = 21;

// Interleaved R, G, B of three different images.
std::vector<uint16_t> makeRgb(int precision) {
    const std::vector<uint16_t> r = makeSamples(kWidth, kHeight, precision, 11);
    const std::vector<uint16_t> g = makeSamples(kWidth, kHeight, precision, 12);
    const std::vector<uint16_t> b = makeSamples(kWidth, kHeight, precision, 13);
    std::vector<uint16_t> out;
    for (size_t i = 0; i < r.size(); ++i) {
        out.push_back(r[i]);
        // Green is read from its last sample backwards and blue is inverted, so a mixed-up channel
        // or a plane-by-plane layout changes the bytes. At 8 bits a blue sample of 10 becomes 255
        // - 10 = 245; at 16 bits the subtraction is from 65535.
        out.push_back(g[g.size() - 1 - i]);
        out.push_back(uint16_t(((1u << precision) - 1) - b[i]));
    }
    return out;
}

// rc starts at -1, which is neither the success code 0 nor the refusal code 2, so a Result left
// unfilled passes no check.
struct Result {
    int rc = -1;
    std::vector<uint8_t> pixels;
    std::string message;
};

// Rows go to decodeFrame before columns, hence kHeight first. The message is taken only when the
// call fails, so it stays empty on success.
Result decodeColour(const char* uid, const std::vector<uint8_t>& stream, int bitsAllocated, int samplesPerPixel = 3) {
    Result r;
    char err[192] = {};
    r.rc = decodeFrame(uid, stream.data(), stream.size(), kHeight, kWidth, bitsAllocated, samplesPerPixel, r.pixels,
                       err, sizeof err);
    if (r.rc != 0) r.message = err;
    return r;
}

// Each precision gives five streams: one JPEG lossless, three JPEG-LS interleave modes and one
// RLE, so ten cases in all. The expected buffer is rebuilt from the precision alone, which works
// because makeRgb passes makeSamples fixed arguments.
TEST(DecodeColour, LosslessStreamsGiveTheSameInterleavedSamples) {
    struct Case {
        std::string name;
        const char* uid;
        int precision;
        std::vector<uint8_t> stream;
    };
    std::vector<Case> cases;
    for (int precision : {8, 16}) {
        const std::vector<uint16_t> rgb = makeRgb(precision);
        const int bitsAllocated = precision > 8 ? 16 : 8;
        const std::string bits = std::to_string(precision) + "-bit";
        cases.push_back({"JPEG lossless " + bits, "1.2.840.10008.1.2.4.70", precision,
                         test::encodeJpegLossless(rgb, kWidth, kHeight, precision, 1, 3)});
        for (int interleave : {0, 1, 2})
            cases.push_back({"JPEG-LS interleave " + std::to_string(interleave) + " " + bits, "1.2.840.10008.1.2.4.80",
                             precision, test::encodeJpegLs(rgb, kWidth, kHeight, precision, 0, 3, interleave)});
        cases.push_back({"RLE " + bits, "1.2.840.10008.1.2.5", precision,
                         test::encodeRle(toNative(rgb, bitsAllocated), bitsAllocated, 3)});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.stream.empty());
        const int bitsAllocated = c.precision > 8 ? 16 : 8;
        const Result r = decodeColour(c.uid, c.stream, bitsAllocated);
        ASSERT_EQ(r.rc, 0) << r.message;
        EXPECT_EQ(r.pixels, toNative(makeRgb(c.precision), bitsAllocated));
    }
}

// The streams hold 8-bit samples but the header asks for 16 allocated bits. The expected buffer
// comes from the same unscaled values, so widening must keep the numbers and not stretch them to
// the 16-bit range.
TEST(DecodeColour, EightBitColourWidensForSixteenBitSamples) {
    const std::vector<uint16_t> rgb = makeRgb(8);
    const Result jls = decodeColour("1.2.840.10008.1.2.4.80", test::encodeJpegLs(rgb, kWidth, kHeight, 8, 0, 3, 0), 16);
    ASSERT_EQ(jls.rc, 0) << jls.message;
    EXPECT_EQ(jls.pixels, toNative(rgb, 16));
    const Result jpeg =
        decodeColour("1.2.840.10008.1.2.4.70", test::encodeJpegLossless(rgb, kWidth, kHeight, 8, 1, 3), 16);
    ASSERT_EQ(jpeg.rc, 0) << jpeg.message;
    EXPECT_EQ(jpeg.pixels, toNative(rgb, 16));
}

TEST(DecodeColour, BaselineAndExtendedColourDecodeToRgbWithinTheCodecError) {
    for (int precision : {8, 12}) {
        SCOPED_TRACE(precision);
        const std::vector<uint16_t> rgb = makeRgb(precision);
        const char* uid = precision == 8 ? "1.2.840.10008.1.2.4.50" : "1.2.840.10008.1.2.4.51";
        const int bitsAllocated = precision > 8 ? 16 : 8;
        const Result r =
            decodeColour(uid, test::encodeJpegLossy(rgb, kWidth, kHeight, precision, 95, 3), bitsAllocated);
        ASSERT_EQ(r.rc, 0) << r.message;
        ASSERT_EQ(r.pixels.size(), rgb.size() * size_t(bitsAllocated / 8));
        // Quality 95 with the colour transform: every sample near its source, and on average very near.
        const int scale = precision == 8 ? 1 : 16;
        // The total is summed over 33 * 21 * 3 = 2079 samples. 16-bit output is read low byte
        // first: bytes 0x34, 0x02 give 0x234 = 564.
        long total = 0;
        int worst = 0;
        for (size_t i = 0; i < rgb.size(); ++i) {
            const int v = bitsAllocated == 8 ? r.pixels[i] : (r.pixels[2 * i] | r.pixels[2 * i + 1] << 8);
            const int e = std::abs(v - int(rgb[i]));
            total += e;
            worst = std::max(worst, e);
        }
        // The limits scale with the sample range: 12-bit values span 16 times the 8-bit range, so
        // the worst error may be 64 or 1024. Integer division drops the fraction, so an 8-bit mean
        // of 3.9 still passes.
        EXPECT_LE(total / long(rgb.size()), 3 * scale);
        EXPECT_LE(worst, 64 * scale);
    }
}

TEST(DecodeColour, StreamAndHeaderMustAgreeOnTheSamples) {
    const std::vector<uint16_t> grey = makeSamples(kWidth, kHeight, 8);
    const std::vector<uint16_t> rgb = makeRgb(8);
    const std::vector<uint8_t> greyRle = test::encodeRle(toNative(grey, 8), 8);
    struct Case {
        const char* name;
        const char* uid;
        std::vector<uint8_t> stream;
        int samplesPerPixel;
        const char* message;
    } cases[] = {
        {"grey JPEG for three samples", "1.2.840.10008.1.2.4.70", test::encodeJpegLossless(grey, kWidth, kHeight, 8, 1),
         3, "jpeg: stream is not three-component colour"},
        {"colour JPEG for one sample", "1.2.840.10008.1.2.4.70",
         test::encodeJpegLossless(rgb, kWidth, kHeight, 8, 1, 3), 1,
         "jpeg: multi-component (only grayscale supported)"},
        {"grey JPEG-LS for three samples", "1.2.840.10008.1.2.4.80", test::encodeJpegLs(grey, kWidth, kHeight, 8), 3,
         "jpegls: components 1 != SamplesPerPixel 3"},
        {"grey RLE for three samples", "1.2.840.10008.1.2.5", greyRle, 3,
         "RLE 段数 1 与 BitsAllocated 8、SamplesPerPixel 3 不匹配"},
        {"colour RLE for one sample", "1.2.840.10008.1.2.5", test::encodeRle(toNative(rgb, 8), 8, 3), 1,
         "RLE 段数 3 与 BitsAllocated 8 不匹配"},
        {"four samples", "1.2.840.10008.1.2.5", greyRle, 4, "SamplesPerPixel 4 不支持"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An encoder that failed would hand over an empty stream, and the decoder could then
        // refuse it for a reason other than the mismatch under test.
        ASSERT_FALSE(c.stream.empty());
        const Result r = decodeColour(c.uid, c.stream, 8, c.samplesPerPixel);
        EXPECT_EQ(r.rc, 2);
        EXPECT_TRUE(r.pixels.empty());
        EXPECT_EQ(r.message, c.message);
    }
}

}  // namespace
}  // namespace talvo
