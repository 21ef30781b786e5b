// RLE decoder: frames from the test encoder, hand-built PackBits edge cases and every message of the decoder.
#include "codec/rle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "decode_call.h"
#include "support/codec_encoders.h"

namespace talvo {
namespace {

using test::decodeCall;
using test::encodeRle;
using test::makeSamples;
using test::rleFrame;
using test::toNative;

// Feeds RLE frames to the decoder and checks the pixels or the exact error text. Frames are built
// in layers: oneSegment wraps PackBits bytes in a well-formed frame, while header writes a bare
// 64-byte header with arbitrary count and offsets, and concat appends segment bytes to it, which
// is how contradictory headers are made. Cases go through decodeCall with the UID below, except
// the last test, which calls decodeRle itself to see what happens to buffers the caller already
// filled. Success gives 0; each failure here gives 2 and no pixels.
constexpr const char* kRle = "1.2.840.10008.1.2.5";

// A frame of one segment holding the given PackBits bytes.
std::vector<uint8_t> oneSegment(std::vector<uint8_t> packBits) { return rleFrame({std::move(packBits)}); }

// The 64-byte header alone, with its count and offsets written as given.
std::vector<uint8_t> header(uint32_t count, std::vector<uint32_t> offsets) {
    // Offsets not given stay 0. At most 15 fit: entry i goes to byte 4 + 4 * i, so a sixteenth
    // would start at 64, past the end.
    std::vector<uint8_t> out(64, 0);
    auto put32 = [&out](size_t at, uint32_t v) {
        // Little-endian, lowest byte first: 70 is written as 46 00 00 00 in hex.
        for (int b = 0; b < 4; ++b) out[at + size_t(b)] = uint8_t(v >> (8 * b));
    };
    put32(0, count);
    for (size_t i = 0; i < offsets.size(); ++i) put32(4 + 4 * i, offsets[i]);
    return out;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(DecodeRle, EncodedFramesGiveTheSamePixels) {
    for (int bitsAllocated : {8, 16}) {
        SCOPED_TRACE("BitsAllocated " + std::to_string(bitsAllocated));
        // Samples may use the whole 8 or 16 bits, so in 16-bit frames the high-byte segment can
        // carry data in all its bits.
        const int precision = bitsAllocated == 8 ? 8 : 16;
        const std::vector<uint8_t> native = toNative(makeSamples(157, 61, precision), bitsAllocated);
        const std::vector<uint8_t> frame = encodeRle(native, bitsAllocated);
        const test::Decoded d = decodeCall(kRle, frame, 61, 157, bitsAllocated);
        ASSERT_EQ(d.rc, 0) << d.message;
        EXPECT_EQ(d.pixels, native);
    }
}

TEST(DecodeRle, TwoSegmentsAreHighThenLowByte) {
    // Segment 0 (high bytes) 0x12 0x34, segment 1 (low bytes) 0x56 0x78: samples 0x1256 and 0x3478.
    const std::vector<uint8_t> frame = rleFrame({{0x01, 0x12, 0x34, 0x80}, {0x01, 0x56, 0x78, 0x80}});
    const test::Decoded d = decodeCall(kRle, frame, 1, 2, 16);
    ASSERT_EQ(d.rc, 0) << d.message;
    // Output is little-endian, so the planes are interleaved in reverse: 0x1256 comes out as 56
    // 12.
    EXPECT_EQ(d.pixels, (std::vector<uint8_t>{0x56, 0x12, 0x78, 0x34}));
}

TEST(DecodeRle, PackBitsEdgeCasesDecode) {
    struct Case {
        const char* name;
        std::vector<uint8_t> segment;
        uint32_t rows, columns;
        std::vector<uint8_t> pixels;
    };
    // A control byte n from 0 to 127 copies the next n + 1 bytes; read as signed, -1 to -127
    // repeats the next byte 1 - n times. In the first case 0x02 copies three bytes and 0xFD, which
    // is -3, repeats 9 four times, filling the seven pixels. 0x81 asks for 128 copies, of which a
    // 2 x 2 plane takes four.
    const Case cases[] = {
        {"literal and replicate runs", {0x02, 1, 2, 3, 0xFD, 9}, 1, 7, {1, 2, 3, 9, 9, 9, 9}},
        {"-128 is skipped without output", {0x80, 0x00, 5, 0x80, 0xFF, 6}, 1, 3, {5, 6, 6}},
        {"bytes after a full plane are ignored", {0x01, 7, 8, 0x00, 9, 0xFF}, 1, 2, {7, 8}},
        {"a replicate run is clamped to the plane", {0x81, 4}, 2, 2, {4, 4, 4, 4}},
        {"a literal run is clamped to the plane", {0x03, 1, 2, 3, 4}, 1, 3, {1, 2, 3}},
        {"longest runs", concat({0x81, 1}, concat({0x7F}, std::vector<uint8_t>(128, 2))), 1, 256,
         concat(std::vector<uint8_t>(128, 1), std::vector<uint8_t>(128, 2))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::Decoded d = decodeCall(kRle, oneSegment(c.segment), c.rows, c.columns, 8);
        ASSERT_EQ(d.rc, 0) << d.message;
        EXPECT_EQ(d.pixels, c.pixels);
    }
}

TEST(DecodeRle, EveryFailureHasItsMessage) {
    // Five bytes in all, so a frame made of the 64-byte header and this plane ends at offset 69;
    // several offsets in the cases below are chosen around that.
    const std::vector<uint8_t> plane4 = {0x03, 1, 2, 3, 4};  // four literal bytes
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        uint32_t rows, columns;
        int bitsAllocated;
        const char* message;
    };
    // A segment ends where the next one starts, or at the end of the frame. An offset equal to the
    // frame size is accepted as an empty segment, which then fails for want of bytes. The counts
    // in the messages are per plane: a 2 x 2 16-bit frame reports 2/4, not 6/8.
    const Case cases[] = {
        {"empty frame", {}, 2, 2, 8, "RLE 头不足 64 字节"},
        {"63-byte frame", std::vector<uint8_t>(63, 0), 2, 2, 8, "RLE 头不足 64 字节"},
        {"no segments", concat(header(0, {}), plane4), 2, 2, 8, "RLE 段数非法：0"},
        {"16 segments", concat(header(16, {64}), plane4), 2, 2, 8, "RLE 段数非法：16"},
        {"RGB frame", rleFrame({plane4, plane4, plane4}), 2, 2, 8, "RLE 段数 3 与 BitsAllocated 8 不匹配"},
        {"16-bit frame with one segment", rleFrame({plane4}), 2, 2, 16, "RLE 段数 1 与 BitsAllocated 16 不匹配"},
        {"8-bit frame with two segments", rleFrame({plane4, plane4}), 2, 2, 8, "RLE 段数 2 与 BitsAllocated 8 不匹配"},
        {"offset inside the header", concat(header(1, {60}), plane4), 2, 2, 8, "RLE 第 0 段偏移非法"},
        {"offset past the end", concat(header(1, {70}), plane4), 2, 2, 8, "RLE 第 0 段偏移非法"},
        {"offset 0xFFFFFFFF", concat(header(1, {0xFFFFFFFFu}), plane4), 2, 2, 8, "RLE 第 0 段偏移非法"},
        {"second offset past the end", concat(header(2, {64, 100}), concat(plane4, plane4)), 2, 2, 16,
         "RLE 第 0 段偏移非法"},
        {"reversed segments", concat(header(2, {69, 64}), concat(plane4, plane4)), 2, 2, 16, "RLE 第 0 段偏移非法"},
        {"second segment inside the header", concat(header(2, {64, 10}), plane4), 2, 2, 16, "RLE 第 0 段偏移非法"},
        {"second segment empty at the end", concat(header(2, {64, 69}), plane4), 2, 2, 16,
         "RLE 解出的字节数不足（0/4）"},
        // Segment 1 starts where segment 0 ends, so a bad second offset is caught at segment 0.
        {"literal run longer than the segment", oneSegment({0x05, 1, 2, 3, 4}), 2, 2, 8, "RLE 段被截断"},
        // The plane would be full after four bytes, but the run itself is cut.
        {"cut literal run that would fill the plane", oneSegment({0x07, 1, 2, 3, 4}), 2, 2, 8, "RLE 段被截断"},
        {"replicate run without its byte", oneSegment({0x02, 1, 2, 3, 0xFE}), 2, 2, 8, "RLE 段被截断"},
        {"short plane", oneSegment({0x02, 1, 2, 3}), 2, 2, 8, "RLE 解出的字节数不足（3/4）"},
        {"only -128 controls", oneSegment({0x80, 0x80}), 2, 2, 8, "RLE 解出的字节数不足（0/4）"},
        {"exactly the header, one empty segment", header(1, {64}), 2, 3, 8, "RLE 解出的字节数不足（0/6）"},
        {"short low-byte plane", rleFrame({plane4, {0x01, 1, 2}}), 2, 2, 16, "RLE 解出的字节数不足（2/4）"},
        // A huge plane over a few bytes is refused before anything is allocated, with the same messages and in
        // the same segment order as a full decode.
        {"65535 x 65535 over two bytes", oneSegment({0x81, 3}), 65535, 65535, 8,
         "RLE 解出的字节数不足（128/4294836225）"},
        {"huge 16-bit frame, first segment cut", rleFrame({{0x05, 1, 2}, {0x81, 3}}), 65535, 65535, 16, "RLE 段被截断"},
        {"huge 16-bit frame, bad second offset", concat(header(2, {64, 0xFFFFFFF0u}), plane4), 65535, 65535, 16,
         "RLE 第 0 段偏移非法"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::Decoded d = decodeCall(kRle, c.frame, c.rows, c.columns, c.bitsAllocated);
        EXPECT_EQ(d.rc, 2);
        EXPECT_TRUE(d.pixels.empty());
        EXPECT_EQ(d.message, c.message);
    }
}

TEST(DecodeRle, DirectCallMatchesTheDispatch) {
    // One run of 128 copies, clamped to the 16 pixels of the 4 x 4 frame.
    const std::vector<uint8_t> frame = oneSegment({0x81, 3});
    std::vector<uint8_t> pixels;
    char err[64] = "untouched";
    ASSERT_EQ(decodeRle(frame.data(), frame.size(), 4, 4, 8, pixels, err, sizeof err), 0);
    EXPECT_EQ(pixels, std::vector<uint8_t>(16, 3));
    EXPECT_STREQ(err, "untouched");

    // A message longer than the buffer is cut and terminated.
    char small[8];
    // Only 10 of the 64 header bytes are passed. pixels still holds the 16 bytes of the call
    // above, so the check that it is empty shows that a failed call clears it.
    EXPECT_EQ(decodeRle(frame.data(), 10, 4, 4, 8, pixels, small, sizeof small), 2);
    EXPECT_LT(std::strlen(small), sizeof small);
    EXPECT_TRUE(pixels.empty());
}

}  // namespace
}  // namespace talvo
