/*
 * Checks how slices are shrunk and rewritten for a share: block averaging first, then whole files
 * put together from the averaged pixels. The averaging tests compare against hand-worked values
 * and against a slow second implementation. The file tests build a small source in memory, parse
 * its header, run the reduction and parse the output again to inspect elements and pixels. The
 * one-step reduction is the reference: splitting it into skeleton, pixels and head must give the
 * same bytes, so rebuild settings have to match on both sides of a comparison.
 */
#include "share/slice_reduction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "share/share_fixtures.h"
#include "support/codec_encoders.h"

namespace talvo {
namespace {

using test::Bytes;
using test::SliceFields;

// A parse error is recorded but does not stop the test, so the caller still gets a header, filled
// as far as the parser came.
ImageHeader headerOf(const Bytes& file) {
    ImageHeader h;
    EXPECT_EQ(readImageHeader(file.data(), file.size(), h), 0);
    return h;
}

// A rebuild with the given factor and width, the package's identifiers and the slice's UID "2.25.3"; a position
// when one is given.
SliceRebuild rebuildOf(const ShareIdentifiers& ids, int factor, int bits, const double* position, double spacing,
                       int32_t instanceNumber = 0) {
    SliceRebuild r;
    r.factor = factor;
    r.seriesBitsAllocated = bits;
    // Only the address is kept, so the identifiers passed in must outlive the returned rebuild.
    r.ids = &ids;
    r.sopInstanceUid = "2.25.3";
    r.hasPosition = position != nullptr;
    // Without a position the array keeps its initial contents, and hasPosition is what says
    // whether it counts.
    if (position) std::copy(position, position + 3, r.position);
    r.sliceSpacing = spacing;
    r.instanceNumber = instanceNumber;
    return r;
}

// One row that is averaged to a single sample. The expected value is the 16-bit pattern, so
// negative means appear in two's complement, such as 0xFFFE for -2.
struct BlockCase {
    const char* what;
    std::vector<uint16_t> samples;  // one row
    uint32_t pixelRepresentation;
    uint32_t bitsStored;
    uint16_t expected;
};

// Covers the arithmetic of a single block: -1 and -2 average to -1.5 and must give -2, not -1. In
// 12-bit signed data bit 11 is the sign, so 0x0FFF is 4095 - 4096 = -1. The 16-bit extremes sum to
// -2 over four samples, which is -0.5 and becomes -1.
TEST(DownsampleBlocks, RoundsHalvesAwayFromZeroAndReadsSignedByBitsStored) {
    const BlockCase cases[] = {
        {"unsigned 1.75 rounds up", {1, 2, 2, 2}, 0, 16, 2},
        {"unsigned 1.5 rounds up", {1, 2}, 0, 16, 2},
        {"signed -1.5 rounds away from zero", {0xFFFF, 0xFFFE}, 1, 16, 0xFFFE},
        {"signed 12-bit 0x0FFF is -1", {0x0FFF}, 1, 12, 0xFFFF},
        {"signed 12-bit sign-extended 0xFFFF is -1", {0xFFFF}, 1, 12, 0xFFFF},
        {"signed 12-bit 0x07FF stays positive", {0x07FF}, 1, 12, 0x07FF},
        {"signed 8-bit {-100,-101} gives -101", {0x9C, 0x9B}, 1, 8, uint16_t(-101)},
        {"unsigned large values keep 64-bit sums", {65535, 65535, 65535, 65534}, 0, 16, 65535},
        {"signed 16-bit extremes, -0.5 rounds to -1", {0x8000, 0x8000, 0x7FFF, 0x7FFF}, 1, 16, 0xFFFF},
        {"unsigned 12-bit: an overlay in bit 15 is not a sample bit", {0x8000 | 1000, 1000}, 0, 12, 1000},
    };
    for (const BlockCase& c : cases) {
        std::vector<uint16_t> out;
        uint32_t r = 0, cols = 0;
        // The factor equals the row's length, so the row is one block, cut to a height of one. The
        // divisor must be the samples present, not the factor squared: {1,2,2,2} is 7 / 4 = 1.75
        // and gives 2, while 7 / 16 would give 0.
        const int factor = int(c.samples.size());
        ASSERT_TRUE(downsampleBlocks(c.samples.data(), 1, uint32_t(c.samples.size()), factor, c.pixelRepresentation,
                                     c.bitsStored, out, r, cols));
        ASSERT_EQ(out.size(), 1u) << c.what;
        EXPECT_EQ(out[0], c.expected) << c.what;
    }
}

TEST(DownsampleBlocks, EdgeBlocksAreSmaller) {
    // 5 x 7 by 2 gives 3 x 4; the last row and column average what is left, the corner one sample.
    std::vector<uint16_t> s(35);
    // Each value spells its own position, row in the tens and column in the units, so an expected
    // mean shows which samples went into it.
    for (uint32_t y = 0; y < 5; ++y)
        for (uint32_t x = 0; x < 7; ++x) s[y * 7 + x] = uint16_t(10 * y + x);
    std::vector<uint16_t> out;
    uint32_t rows = 0, cols = 0;
    ASSERT_TRUE(downsampleBlocks(s.data(), 5, 7, 2, 0, 16, out, rows, cols));
    EXPECT_EQ(rows, 3u);
    EXPECT_EQ(cols, 4u);
    EXPECT_EQ(out[0], 6);       // {0,1,10,11} = 5.5
    EXPECT_EQ(out[3], 11);      // {6,16}
    // Output row 2 holds only source row 4, since 5 rows by 2 leave one over. Index 2 * 4 is its
    // first block, two samples wide.
    EXPECT_EQ(out[2 * 4], 41);  // {40,41} = 40.5
    EXPECT_EQ(out[11], 46);     // the corner, one sample

    // Factor 1 leaves unsigned samples unchanged and sign-extends signed ones.
    ASSERT_TRUE(downsampleBlocks(s.data(), 5, 7, 1, 0, 16, out, rows, cols));
    EXPECT_EQ(out, s);
    // 0x0800 has the 12-bit sign bit set: 2048 - 4096 = -2048, which is 0xF800 in 16 bits. The 1
    // has no sign bit and stays as it is.
    const uint16_t twelve[] = {0x0800, 0x0001};
    ASSERT_TRUE(downsampleBlocks(twelve, 1, 2, 0, 1, 12, out, rows, cols));
    EXPECT_EQ(out, (std::vector<uint16_t>{0xF800, 0x0001}));
}

// The block mean of one output sample computed the plain way, for comparison with the row-wise sums.
uint16_t plainMean(const std::vector<uint16_t>& s, uint32_t columns, uint32_t y0, uint32_t y1, uint32_t x0, uint32_t x1,
                   uint32_t pixelRepresentation, uint32_t bitsStored) {
    int64_t sum = 0;
    for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t x = x0; x < x1; ++x) {
            int64_t v = s[y * columns + x];
            // Bits above the stored width are cleared before the sign is looked at, so overlay
            // bits and an already extended sign lead to the same value. A width of 0, or of 16 and
            // more, is read as the full 16 bits.
            if (bitsStored != 0 && bitsStored < 16) v &= (int64_t{1} << bitsStored) - 1;
            const uint32_t bits = bitsStored != 0 && bitsStored < 16 ? bitsStored : 16;
            // Subtracting 2^bits turns the masked pattern into its negative value: for 8 bits,
            // 0x9C is 156 - 256 = -100.
            if (pixelRepresentation == 1 && (v >> (bits - 1)) & 1) v -= int64_t{1} << bits;
            sum += v;
        }
    const int64_t n = int64_t(y1 - y0) * (x1 - x0);
    // Integer division truncates toward zero, so half the divisor is added to the magnitude and
    // the sign put back afterwards. A sum of -3 over 2 gives -((1 + 3) / 2) = -2, and 7 over 4
    // gives (7 + 2) / 4 = 2.
    const int64_t mean = sum >= 0 ? (sum + n / 2) / n : -((n / 2 - sum) / n);
    return uint16_t(mean & 0xFFFF);
}

// Compares every output sample with plainMean over shapes that leave partial blocks at the right
// and bottom. The cases include a factor larger than the matrix (4 x 3 by 7, one block of twelve
// samples), a factor of 1 and a stored width of 0.
TEST(DownsampleBlocks, EveryBlockIsThePlainMeanOfItsSamples) {
    struct Case {
        uint32_t rows, columns;
        int factor;
        uint32_t pixelRepresentation, bitsStored;
    };
    const Case cases[] = {{7, 9, 2, 0, 16}, {7, 9, 2, 1, 16}, {9, 7, 3, 1, 12}, {10, 11, 4, 0, 12},
                          {5, 5, 5, 1, 8},  {6, 13, 1, 1, 0}, {4, 3, 7, 0, 16}, {16, 16, 2, 1, 12}};
    // A fixed seed makes a failure repeatable. The generator relies on unsigned wrap-around, and
    // its upper 16 bits become the sample, so narrow cases also get random bits above their stored
    // width.
    uint32_t state = 12345;
    for (const Case& c : cases) {
        std::vector<uint16_t> s(size_t(c.rows) * c.columns);
        for (uint16_t& v : s) v = uint16_t((state = state * 1103515245u + 12345u) >> 16);
        std::vector<uint16_t> out;
        uint32_t rows = 0, columns = 0;
        ASSERT_TRUE(downsampleBlocks(s.data(), c.rows, c.columns, c.factor, c.pixelRepresentation, c.bitsStored, out,
                                     rows, columns));
        const uint32_t f = uint32_t(c.factor);
        // Rounded up, because a partial block still yields a sample: 7 rows by 2 give (7 + 1) / 2
        // = 4.
        ASSERT_EQ(rows, (c.rows + f - 1) / f);
        ASSERT_EQ(columns, (c.columns + f - 1) / f);
        // The block's end is capped at the matrix edge. With 7 rows by 2, output row 3 starts at
        // row 6 and would end at 8, but is averaged over row 6 alone.
        for (uint32_t oy = 0; oy < rows; ++oy)
            for (uint32_t ox = 0; ox < columns; ++ox)
                ASSERT_EQ(out[oy * columns + ox],
                          plainMean(s, c.columns, oy * f, std::min(oy * f + f, c.rows), ox * f,
                                    std::min(ox * f + f, c.columns), c.pixelRepresentation, c.bitsStored))
                    << c.rows << "x" << c.columns << " by " << c.factor << " at " << oy << "," << ox;
    }
}

// What a later pass keeps of a slice is its skeleton and its reduced pixels; rebuilt from them, the file is the one
// the whole slice gives. A slice with anything after its Pixel Data has no skeleton: the rebuild reads that too.
TEST(SliceSkeleton, RebuildsTheFileTheWholeSliceGives) {
    ShareIdentifiers ids;
    std::strcpy(ids.studyUid, "2.25.1");
    std::strcpy(ids.seriesUid, "2.25.2");
    std::strcpy(ids.patientId, "P1");
    const double position[3] = {1, 2, 3};
    struct Case {
        const char* what;
        std::string ts;
    };
    const Case cases[] = {{"explicit native", test::kExplicitLe},
                          {"implicit native", test::kImplicitLe},
                          {"JPEG lossless", "1.2.840.10008.1.2.4.70"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SliceFields f;
        f.ts = c.ts;
        const std::vector<uint16_t> samples = test::makeSamples(8, 8, 16, 3);
        Bytes file;
        if (c.ts == "1.2.840.10008.1.2.4.70") {
            test::DicomBuilder b = test::sliceStart(f);
            b.encapsulatedPixelData({}, {test::encodeJpegLossless(samples, 8, 8, 16, 1)});
            file = b.bytes();
        } else {
            file = test::nativeSlice(f, samples);
        }
        // This header, parsed from the whole file, is used for all the steps below, including the
        // rebuild from the skeleton; the skeleton is not parsed for a header of its own.
        const ImageHeader h = headerOf(file);
        char err[192] = {};
        OwnedBytes whole;
        ASSERT_EQ(
            reduceSlice(file.data(), file.size(), h, rebuildOf(ids, 2, 16, position, 0.6, 4), whole, err, sizeof err),
            1)
            << err;
        ReducedPixels pixels;
        ASSERT_EQ(reducePixels(file.data(), file.size(), h, 2, 16, pixels, err, sizeof err), 0) << err;
        std::vector<uint8_t> skeleton;
        ASSERT_TRUE(sliceSkeleton(file.data(), file.size(), h, skeleton));
        // A copy that still carried the pixels would pass the byte comparison too, so the size is
        // checked separately.
        EXPECT_LT(skeleton.size(), file.size());
        OwnedBytes rebuilt;
        ASSERT_EQ(rebuildSlice(skeleton.data(), skeleton.size(), h, pixels, rebuildOf(ids, 2, 16, position, 0.6, 4),
                               rebuilt, err, sizeof err),
                  1)
            << err;
        // A fatal check, because the comparison after it reads whole.length bytes from both
        // buffers.
        ASSERT_EQ(rebuilt.length, whole.length);
        EXPECT_EQ(std::memcmp(rebuilt.data.get(), whole.data.get(), size_t(whole.length)), 0);

        // Trailing padding after Pixel Data: no skeleton.
        Bytes padded = file;
        // A complete explicit element of 14 bytes: tag (FFFC,FFFC), the type OB, two reserved
        // bytes, a four-byte length of 2 and two value bytes.
        padded.insert(padded.end(), {0xFC, 0xFF, 0xFC, 0xFF, 'O', 'B', 0, 0, 2, 0, 0, 0, 0, 0});
        // Implicit syntax has no type field. The four bytes removed are 'O', 'B' and the two
        // reserved ones, leaving tag, length and value as a valid 10-byte element.
        if (c.ts == test::kImplicitLe) padded.erase(padded.end() - 10, padded.end() - 6);
        EXPECT_FALSE(sliceSkeleton(padded.data(), padded.size(), headerOf(padded), skeleton));
    }
}

// A package entry is a slice's head, rebuilt for every pass, followed by its pixels as Pixel Data's value,
// compressed once: the two together must be the very file the whole rebuild makes, odd pixel counts included.
TEST(RebuildSliceHead, HeadAndPaddedPixelsAreTheWholeFile) {
    ShareIdentifiers ids;
    std::strcpy(ids.studyUid, "2.25.1");
    std::strcpy(ids.seriesUid, "2.25.2");
    std::strcpy(ids.patientId, "P1");
    const double position[3] = {1, 2, 3};
    struct Case {
        const char* what;
        uint16_t size;
        uint16_t bits;
        int factor;
    };
    // Only the second case has an odd byte count: 10 x 10 by 2 is 5 x 5, 25 bytes at one byte per
    // sample. The last case, 7 x 7 unreduced, has an odd number of samples but 98 bytes, so it
    // needs no padding.
    const Case cases[] = {{"16-bit, 4 x 4 reduced", 8, 16, 2},
                          {"8-bit, 5 x 5 reduced: one pad byte", 10, 8, 2},
                          {"8-bit, 4 x 4 reduced", 8, 8, 2},
                          {"16-bit, factor 1", 7, 16, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SliceFields f;
        f.rows = f.columns = c.size;
        f.bitsAllocated = f.bitsStored = c.bits;
        const Bytes file = test::nativeSlice(f, test::makeSamples(c.size, c.size, c.bits, 5));
        const ImageHeader h = headerOf(file);
        char err[192] = {};
        OwnedBytes whole;
        ASSERT_EQ(reduceSlice(file.data(), file.size(), h, rebuildOf(ids, c.factor, c.bits, position, 0.6, 4), whole,
                              err, sizeof err),
                  1)
            << err;
        ReducedPixels pixels;
        ASSERT_EQ(reducePixels(file.data(), file.size(), h, c.factor, c.bits, pixels, err, sizeof err), 0) << err;
        // Taken before padding, which changes the buffer in place: 25 becomes 26, and an even
        // count such as 16 stays.
        const size_t count = pixels.bytes.size();
        ASSERT_TRUE(padPixelValue(pixels));
        EXPECT_EQ(pixels.bytes.size(), count + (count & 1));
        std::vector<uint8_t> skeleton;
        ASSERT_TRUE(sliceSkeleton(file.data(), file.size(), h, skeleton));
        OwnedBytes head;
        // The head ends with Pixel Data's length field, so it needs the padded byte count. Passing
        // the count from before padding would be refused when odd.
        ASSERT_EQ(rebuildSliceHead(skeleton.data(), skeleton.size(), h, pixels.rows, pixels.columns,
                                   pixels.bytes.size(), rebuildOf(ids, c.factor, c.bits, position, 0.6, 4), head, err,
                                   sizeof err),
                  1)
            << err;
        // The head owns no pixels; appending the padded value directly, with nothing in between,
        // must complete the file.
        Bytes joined(head.data.get(), head.data.get() + head.length);
        joined.insert(joined.end(), pixels.bytes.begin(), pixels.bytes.end());
        EXPECT_TRUE(joined == Bytes(whole.data.get(), whole.data.get() + whole.length));
        // An odd value cannot follow a head: Pixel Data's length is always even.
        EXPECT_EQ(rebuildSliceHead(skeleton.data(), skeleton.size(), h, pixels.rows, pixels.columns, 25,
                                   rebuildOf(ids, c.factor, c.bits, position, 0.6, 4), head, err, sizeof err),
                  -1);
    }
}

// Both factors matter: 1 copies samples without averaging, so the mask has to apply there as well,
// and 3 mixes marked and unmarked cells in a block.
TEST(ReduceSlice, OverlayBitsAboveBitsStoredNeverReachThePackage) {
    // 12-bit data on a flat background of 1000 with an old-style overlay in bit 15 of many cells.
    SliceFields s;
    s.rows = s.columns = 12;
    s.bitsStored = 12;
    std::vector<uint16_t> samples(144, 1000);
    // With 12 columns the marks fall in columns 0, 3, 6 and 9, so each 3 x 3 block holds three of
    // them. If bit 15 were averaged in, a block would come out near 1000 + 3 * 32768 / 9, about
    // 11923.
    for (size_t i = 0; i < samples.size(); i += 3) samples[i] |= 0x8000;
    const Bytes src = test::nativeSlice(s, samples);
    const ImageHeader h = headerOf(src);
    ShareIdentifiers ids;
    for (int factor : {1, 3}) {
        OwnedBytes out;
        char err[192] = {};
        ASSERT_EQ(reduceSlice(src.data(), src.size(), h, rebuildOf(ids, factor, 16, nullptr, 0), out, err, sizeof err),
                  1)
            << err;
        const ImageHeader back = headerOf(Bytes(out.data.get(), out.data.get() + out.length));
        const uint8_t* px = out.data.get() + back.pixelDataValueOffset;
        // Two bytes per sample: 288 for factor 1 and 32 for factor 3.
        ASSERT_EQ(back.pixelDataLength, 2u * (12 / factor) * (12 / factor));
        for (uint32_t i = 0; i < back.pixelDataLength / 2; ++i)
            ASSERT_EQ(px[2 * i] | px[2 * i + 1] << 8, 1000) << "factor " << factor << ", sample " << i;
    }
}

// The UID must match as a whole. The negative list has close neighbours on purpose: one ending in
// 4.5 is a prefix of the lossy 4.50, and 4.500 extends it, so a prefix comparison in either
// direction would fail.
TEST(IsLossySyntax, OnlyTheLossyFive) {
    for (const char* uid : {"1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51", "1.2.840.10008.1.2.4.81",
                            "1.2.840.10008.1.2.4.91", "1.2.840.10008.1.2.4.203"})
        EXPECT_TRUE(isLossyTransferSyntax(uid)) << uid;
    for (const char* uid :
         {"1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.201",
          "1.2.840.10008.1.2.4.202", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.4.5", "", "1.2.840.10008.1.2.4.500"})
        EXPECT_FALSE(isLossyTransferSyntax(uid)) << uid;
    EXPECT_FALSE(isLossyTransferSyntax(""));
}

// The centre of the first block lies (factor - 1) / 2 samples from the first sample along both
// directions. The two spacings differ, so swapping them would show.
TEST(BlockCentrePosition, CentreOfTheFirstBlock) {
    ImageHeader h{};
    const double orientation[6] = {0, 1, 0, 0, 0, -1};  // rows along y, columns down z
    std::memcpy(h.imageOrientation, orientation, sizeof orientation);
    h.imagePosition[0] = 10;
    h.imagePosition[1] = 20;
    h.imagePosition[2] = 30;
    h.pixelSpacing[0] = 0.5;   // between rows
    h.pixelSpacing[1] = 0.25;  // between columns
    double p[3];
    blockCentrePosition(h, 1, p);
    EXPECT_DOUBLE_EQ(p[1], 20);
    // One sample along the row adds 0.25 to y, and one sample down the column takes 0.5 from z, as
    // the column direction is -z. Factor 1 has no offset and keeps the source position.
    blockCentrePosition(h, 3, p);  // h = 1
    EXPECT_DOUBLE_EQ(p[0], 10);
    EXPECT_DOUBLE_EQ(p[1], 20.25);
    EXPECT_DOUBLE_EQ(p[2], 29.5);
}

// The pixel bytes a reduced slice was written with.
Bytes pixelsOf(const Bytes& file) {
    ImageHeader h = headerOf(file);
    return Bytes(file.begin() + long(h.pixelDataValueOffset),
                 file.begin() + long(h.pixelDataValueOffset) + long(h.pixelDataLength));
}

// Runs the one-step reduction without a position and returns the file, or no data on failure. A
// caller that expects failure passes err to read the message; otherwise the message goes to a
// local buffer and is dropped.
OwnedBytes reduce(const Bytes& src, int factor, int seriesBits, double spacing = 0, char* err = nullptr) {
    ShareIdentifiers ids;
    std::strcpy(ids.studyUid, "9.1");
    std::strcpy(ids.seriesUid, "9.2");
    std::strcpy(ids.patientId, "P1");
    SliceRebuild rebuild = rebuildOf(ids, factor, seriesBits, nullptr, spacing);
    rebuild.sopInstanceUid = "9.3";
    char local[192] = {};
    OwnedBytes out;
    // The capacity is fixed at 192, so a buffer passed as err must hold at least that many bytes.
    const int rc = reduceSlice(src.data(), src.size(), headerOf(src), rebuild, out, err ? err : local, 192);
    if (rc != 1) {
        // A failed reduction must not hand back a partly written file.
        EXPECT_FALSE(out.data);
    }
    return out;
}

// A failed reduction becomes an empty vector, which callers can test for.
Bytes bytes(const OwnedBytes& o) { return o.data ? Bytes(o.data.get(), o.data.get() + o.length) : Bytes{}; }

// The fields in s carry over from one step to the next, so the order of the assignments matters:
// the unsigned 3 x 3 step still uses the 8-bit width set for the signed one.
TEST(ReduceSlice, StorageWidthOfTheSeries) {
    SliceFields s;
    s.rows = 1;
    s.columns = 4;
    // 16-bit series: little-endian words.
    Bytes out = bytes(reduce(test::nativeSlice(s, {1, 2, 2, 2}), 4, 16));
    // 7 / 4 = 1.75 rounds to 2, stored low byte first.
    EXPECT_EQ(pixelsOf(out), (Bytes{2, 0}));
    // 8-bit series, unsigned: a word above 255 becomes 255.
    s.columns = 2;
    out = bytes(reduce(test::nativeSlice(s, {300, 300}), 2, 8));
    EXPECT_EQ(pixelsOf(out), (Bytes{255, 0}));  // one byte, padded to even length
    // 8-bit series, signed: the mean is clamped to -128..127 and kept in two's complement.
    s.bitsAllocated = 8;
    s.bitsStored = 8;
    s.pixelRepresentation = 1;
    out = bytes(reduce(test::nativeSlice(s, {0x9C, 0x9B}), 2, 8));
    // -100 and -101 average to -100.5, which rounds away from zero to -101, or 0x9B. Only the
    // first byte is compared, since the second is padding.
    EXPECT_EQ(pixelsOf(out)[0], 0x9B);
    // 8-bit unsigned with factor 3: rounded block means, never saturated.
    s.pixelRepresentation = 0;
    s.rows = 3;
    s.columns = 3;
    out = bytes(reduce(test::nativeSlice(s, {250, 251, 252, 253, 254, 255, 255, 255, 255}), 3, 8));
    EXPECT_EQ(pixelsOf(out)[0], 253);  // 2280 / 9 = 253.3
}

// Pixel spacing grows with the factor, 0.3 * 2 = 0.6, and is written with six decimals. Slice
// thickness does not depend on the factor; only a given slice spacing replaces it.
TEST(ReduceSlice, GeometryAndSpacing) {
    SliceFields s;
    s.pixelSpacing = "0.3\\0.3";
    s.thickness = "0.3";
    const Bytes src = test::nativeSlice(s, test::ramp(64));
    auto all = test::elementsOf(bytes(reduce(src, 2, 16)));
    ASSERT_TRUE(test::find(all, 0x0028, 0x0030));
    EXPECT_EQ(test::find(all, 0x0028, 0x0030)->value, "0.600000\\0.600000 ");  // padded to even length
    EXPECT_EQ(test::find(all, 0x0018, 0x0050)->value, "0.3 ");                 // spacing 0: the source's value
    // Without a slice spacing the Spacing Between Slices element is left out rather than written
    // as zero.
    EXPECT_FALSE(test::find(all, 0x0018, 0x0088));
    // 8 rows by 2 give 4, as a little-endian word. The explicit length of 2 is needed because the
    // string would otherwise end at the zero byte.
    EXPECT_EQ(test::find(all, 0x0028, 0x0010)->value, std::string("\x04\x00", 2));

    all = test::elementsOf(bytes(reduce(src, 2, 16, 0.9)));
    EXPECT_EQ(test::find(all, 0x0018, 0x0050)->value, "0.900000");
    // One given spacing fills both thickness and Spacing Between Slices. Its eight characters are
    // already even, so no blank follows.
    EXPECT_EQ(test::find(all, 0x0018, 0x0088)->value, "0.900000");
}

TEST(ReduceSlice, LossySourcesAreMarked) {
    SliceFields s;
    s.bitsAllocated = 8;
    s.bitsStored = 8;
    s.rows = 16;
    s.columns = 16;
    const std::vector<uint16_t> samples = test::makeSamples(16, 16, 8);
    for (const auto& [ts, stream, lossy] :
         {std::tuple{"1.2.840.10008.1.2.4.50", test::encodeJpegLossy(samples, 16, 16, 8, 90), true},
          std::tuple{"1.2.840.10008.1.2.4.70", test::encodeJpegLossless(samples, 16, 16, 8, 1), false}}) {
        s.ts = ts;
        test::DicomBuilder b = test::sliceStart(s);
        b.encapsulatedPixelData({}, {stream});
        char err[192] = {};
        const Bytes out = bytes(reduce(b.bytes(), 2, 8, 0, err));
        ASSERT_FALSE(out.empty()) << ts << ": " << err;
        const auto all = test::elementsOf(out);
        const test::Written* mark = test::find(all, 0x0028, 0x2110);
        // A lossless source must carry no mark at all, so the element's presence is tested and not
        // just its value.
        EXPECT_EQ(mark != nullptr, lossy) << ts;
        if (mark) {
            EXPECT_EQ(mark->value, "01");
        }
    }
}

// Each case must return no data and a message naming its cause. Several texts are compared exactly
// or by their beginning, so rewording a message in the reduction breaks this test.
TEST(ReduceSlice, Failures) {
    SliceFields s;
    Bytes src = test::nativeSlice(s, test::ramp(64));
    src.pop_back();  // one byte short of the matrix
    // Keep the declared length consistent with the shorter value.
    ImageHeader h = headerOf(src);
    // The length field is the four bytes before the value. 64 samples of two bytes make 128, so
    // lowering its first, least significant byte gives 127 without a borrow.
    src[h.pixelDataValueOffset - 4] -= 1;
    char err[192] = {};
    EXPECT_FALSE(reduce(src, 2, 16, 0, err).data);
    EXPECT_STREQ(err, "PixelData 长度不足");

    s.ts = "1.2.840.10008.1.2.4.100";  // MPEG-2: no decoder here
    test::DicomBuilder mpeg = test::sliceStart(s);
    mpeg.encapsulatedPixelData({}, {test::counting(32)});
    EXPECT_FALSE(reduce(mpeg.bytes(), 2, 16, 0, err).data);
    EXPECT_NE(std::strstr(err, "1.2.840.10008.1.2.4.100"), nullptr) << err;

    s.ts = "1.2.840.10008.1.2.4.90";  // a codestream that is none
    test::DicomBuilder j2k = test::sliceStart(s);
    j2k.encapsulatedPixelData({}, {test::counting(32)});
    EXPECT_FALSE(reduce(j2k.bytes(), 2, 16, 0, err).data);
    // Only the beginning is fixed; the rest of the message may vary.
    EXPECT_EQ(std::string(err).rfind("jpeg2000: header rejected", 0), 0u) << err;

    s.ts = "1.2.840.10008.1.2.4.70";
    test::DicomBuilder two = test::sliceStart(s);
    // Two entries in the offset table announce two frames, while a slice must hold exactly one.
    two.encapsulatedPixelData({0, 20}, {test::counting(16), test::counting(16)});
    EXPECT_FALSE(reduce(two.bytes(), 2, 16, 0, err).data);
    EXPECT_STREQ(err, "多帧");

    s.ts = "1.2.840.10008.1.2.4.70";
    test::DicomBuilder notEncapsulated = test::sliceStart(s);
    // The value has the full 128 bytes the matrix needs, so the length cannot be the reason for
    // the failure: the syntax calls for encapsulated fragments and finds plain samples.
    notEncapsulated.pixelData(test::counting(128));
    EXPECT_FALSE(reduce(notEncapsulated.bytes(), 2, 16, 0, err).data);
    EXPECT_EQ(std::strncmp(err, "封装解析失败：", std::strlen("封装解析失败：")), 0) << err;
}

}  // namespace
}  // namespace talvo
