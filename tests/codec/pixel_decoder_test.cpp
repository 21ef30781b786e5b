// Decoder dispatch: which transfer syntaxes reach which codec, and what the caller gets back.
#include "codec/pixel_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "decode_call.h"
#include "support/codec_encoders.h"

namespace talvo {
namespace {

using test::decodeCall;
using test::makeSamples;
using test::toNative;

// Encodes small sample images with the test encoders, decodes them through one entry point chosen
// by transfer syntax UID, and compares the result with the native bytes. The return code separates
// three outcomes: 0 for pixels, 1 for a UID without a decoder, 2 for a decode that failed, the
// last two with a message cut to the caller's buffer. The remaining tests need no picture: they
// check the size arithmetic that guards allocation and the memory estimate made from header
// values, both up to the 64-bit limit.
TEST(DecodeFrame, EachDecodableSyntaxReachesItsCodec) {
    const std::vector<uint16_t> samples = makeSamples(19, 11, 12);
    const std::vector<uint8_t> native = toNative(samples, 16);
    // Syntax .70 is defined for predictor selection value 1 alone while .57 allows others, hence 1
    // here and 6 for the next stream.
    const std::vector<uint8_t> jpeg70 = test::encodeJpegLossless(samples, 19, 11, 12, 1);
    const std::vector<uint8_t> jpeg57 = test::encodeJpegLossless(samples, 19, 11, 12, 6);
    const std::vector<uint8_t> jpegls = test::encodeJpegLs(samples, 19, 11, 12);
    const std::vector<uint8_t> rle = test::encodeRle(native, 16);
    struct Case {
        const char* uid;
        const std::vector<uint8_t>* stream;
    };
    const Case cases[] = {
        {"1.2.840.10008.1.2.4.57", &jpeg57},
        {"1.2.840.10008.1.2.4.70", &jpeg70},
        {"1.2.840.10008.1.2.4.80", &jpegls},
        {"1.2.840.10008.1.2.4.81", &jpegls},
        {"1.2.840.10008.1.2.5", &rle},
        // Baseline and extended share the JPEG adapter, which takes any process from the stream.
        {"1.2.840.10008.1.2.4.50", &jpeg70},
        {"1.2.840.10008.1.2.4.51", &jpeg70},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        const test::Decoded d = decodeCall(c.uid, *c.stream, 11, 19, 16);
        ASSERT_EQ(d.rc, 0) << d.message;
        EXPECT_EQ(d.pixels, native);
    }
}

TEST(DecodeFrame, OtherSyntaxesAreNotDecodable) {
    const std::vector<uint8_t> stream = test::encodeJpegLossless(makeSamples(8, 8, 8), 8, 8, 8, 1);
    // The UID has to match as a whole: a trailing space or a cut last number is refused, and so is
    // the native explicit syntax. The stream is a valid 8 x 8 JPEG, so only the UID can be the
    // reason.
    for (const char* uid :
         {"1.2.840.10008.1.2.4.100", "1.2.840.10008.1.2.4.204", "1.2.840.10008.1.2.4.92", "1.2.840.10008.1.2.1",
          "1.2.840.10008.1.2.1.99", "1.2.840.10008.1.2.4.70 ", "1.2.840.10008.1.2.4.7", ""}) {
        SCOPED_TRACE(uid);
        const test::Decoded d = decodeCall(uid, stream, 8, 8, 8);
        EXPECT_EQ(d.rc, 1);
        EXPECT_TRUE(d.pixels.empty());
        EXPECT_EQ(d.message, std::string("不支持的传输语法：") + uid);
    }
    // Starts with three bytes so that the empty vector below proves that a refused call clears old
    // output.
    std::vector<uint8_t> pixels(3, 1);
    char err[64];
    EXPECT_EQ(decodeFrame(nullptr, stream.data(), stream.size(), 8, 8, 8, pixels, err, sizeof err), 1);
    EXPECT_STREQ(err, "不支持的传输语法：");
    EXPECT_TRUE(pixels.empty());
}

TEST(DecodeFrame, MessagesAreCutToTheCallersBuffer) {
    const std::vector<uint8_t> stream = test::encodeJpegLossless(makeSamples(8, 8, 8), 8, 8, 8, 1);
    std::vector<uint8_t> pixels;
    // Room for 11 characters and the terminator, exactly "jpeg: rows ". The 'x' fill makes a
    // missing terminator visible.
    char err[12];
    std::memset(err, 'x', sizeof err);
    EXPECT_EQ(decodeFrame("1.2.840.10008.1.2.4.70", stream.data(), stream.size(), 9, 8, 8, pixels, err, sizeof err), 2);
    EXPECT_STREQ(err, "jpeg: rows ");
    EXPECT_EQ(decodeFrame("1.2.840.10008.1.2.4.70", stream.data(), stream.size(), 9, 8, 8, pixels, nullptr, 0), 2);
}

// Up to 8 bits take one byte per sample, more take two; 1-bit samples are not packed, so 3 x 5
// gives 15 bytes. A zero dimension is valid and gives size 0.
TEST(NativeFrameSize, OneOrTwoBytesPerSampleAndNoWrap) {
    size_t size = 0;
    EXPECT_TRUE(nativeFrameSize(512, 256, 8, size));
    EXPECT_EQ(size, 512u * 256u);
    EXPECT_TRUE(nativeFrameSize(512, 256, 12, size));
    EXPECT_EQ(size, 512u * 256u * 2);
    EXPECT_TRUE(nativeFrameSize(3, 5, 1, size));
    EXPECT_EQ(size, 15u);
    EXPECT_TRUE(nativeFrameSize(0, 5, 16, size));
    EXPECT_EQ(size, 0u);
    // 4294967295 squared still fits in 64 bits; the second byte per sample makes it overflow.
    EXPECT_FALSE(nativeFrameSize(0xFFFFFFFFu, 0xFFFFFFFFu, 16, size));
}

TEST(DecodeFrame, HugeDimensionsFailWithoutAllocating) {
    const std::vector<uint8_t> stream(100, 0);
    // A hundred zero bytes are no JPEG, yet the answer is the out-of-memory message: the frame
    // size is judged before the stream.
    EXPECT_EQ(decodeCall("1.2.840.10008.1.2.4.50", stream, 0xFFFFFFFFu, 0xFFFFFFFFu, 16).message, "内存不足");
    const std::vector<uint8_t> rle = test::rleFrame({{0x00, 1}, {0x00, 2}});
    EXPECT_EQ(decodeCall("1.2.840.10008.1.2.5", rle, 0xFFFFFFFFu, 0xFFFFFFFFu, 16).message, "内存不足");
}

}  // namespace
}  // namespace talvo

namespace talvo {
namespace {

// What one frame's decoding holds, by codec: the 16384 x 16384 16-bit HTJ2K frame of the memory benchmark needs
// 1.5 GiB (OpenJPEG's 32-bit samples beside the output), the JPEG-LS one only its 512 MiB of output.
TEST(DecodeMemory, OutputAndDecoderBuffersByCodec) {
    struct Case {
        const char* ts;
        uint32_t rows, columns;
        int samples, bits;
        uint64_t output, decoder;
    };
    const uint64_t side = 16384;
    // For .90 the output is 786,432 bytes and the decoder holds four bytes per sample beside it,
    // 3,145,728; .70 holds a second buffer of the output's size, 40,000 bytes.
    const Case cases[] = {
        {"1.2.840.10008.1.2.4.201", 16384, 16384, 1, 16, side * side * 2, side * side * 4},
        {"1.2.840.10008.1.2.4.90", 512, 512, 3, 8, 512 * 512 * 3, 512 * 512 * 3 * 4},
        {"1.2.840.10008.1.2.4.80", 16384, 16384, 1, 16, side * side * 2, 0},
        {"1.2.840.10008.1.2.4.70", 100, 200, 1, 12, 100 * 200 * 2, 100 * 200 * 2},
        {"1.2.840.10008.1.2.5", 100, 200, 1, 8, 100 * 200, 0},
        {"1.2.840.10008.1.2.1", 512, 512, 1, 16, 0, 0},  // native: nothing is decoded
        {"1.2.3.4", 512, 512, 1, 16, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ts);
        const DecodeMemory m = decodeMemory(c.ts, c.rows, c.columns, c.samples, c.bits);
        EXPECT_EQ(m.output, c.output);
        EXPECT_EQ(m.decoder, c.decoder);
    }
    // Sizes from hostile headers saturate rather than wrap.
    const DecodeMemory huge = decodeMemory("1.2.840.10008.1.2.4.90", UINT32_MAX, UINT32_MAX, 3, 16);
    EXPECT_EQ(huge.output, UINT64_MAX);
    EXPECT_EQ(huge.decoder, UINT64_MAX);
}

}  // namespace
}  // namespace talvo
