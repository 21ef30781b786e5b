// Slice reduction: samples, block means, storage width, new geometry, then the keep-list rebuild.
#include "share/slice_reduction.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/fail.h"
#include "base/outcome.h"
#include "codec/pixel_decoder.h"
#include "dicom/element_reader.h"
#include "dicom/encapsulated.h"

namespace talvo {
namespace {

// Rounds S / N to nearest, halves away from zero.
inline int64_t roundedMean(int64_t sum, int64_t count) noexcept {
    // Integer division truncates towards zero, so a negative sum is negated, rounded as a positive
    // one and negated back: 5 / 2 gives 3 and -5 / 2 gives -3. The count must be above 0.
    const int64_t half = count / 2;
    return sum >= 0 ? (sum + half) / count : -((half - sum) / count);
}

}  // namespace

// For native pixels the view borrows data, which must outlive it. For encapsulated ones bytes
// points into out.decoded, so a copied PixelView would still point into the first one's buffer.
int fetchPixels(const uint8_t* data, size_t size, const ImageHeader& header, PixelView& out, char* err,
                size_t cap) noexcept {
    out = PixelView{};
    const uint64_t n = uint64_t{header.columns} * header.rows;
    const bool wide = header.bitsAllocated > 8;
    if (isNativeLittleEndian(header.transferSyntaxUid)) {
        // The matrix must lie inside the bytes we hold.
        const uint64_t need = n * (wide ? 2 : 1);
        // The offset is tested against size before it is subtracted, because the unsigned
        // difference would otherwise wrap to a huge number and let the length test pass.
        if (header.pixelDataLength == kUndefinedLength || header.pixelDataValueOffset > size ||
            need > size - header.pixelDataValueOffset)
            return fail(err, cap, -1, Outcome::pixelDataShort);
        out.bytes = data + header.pixelDataValueOffset;
        out.wide = wide;
        return 0;
    }
    const int rc = decodeEncapsulatedFrame(data, size, header, out.decoded, err, cap);
    // Only this result gets its message here; after any other failure err stays as the decoder
    // left it.
    if (rc == kSeveralFrames) return fail(err, cap, -1, Outcome::multiFrame);
    if (rc != 0) return -1;
    // The decoder fills the whole native buffer; anything shorter is refused rather than read past.
    if (out.decoded.size() < n) return fail(err, cap, -1, Outcome::pixelDataShort);
    // The width follows from what the decoder delivered, not from BitsAllocated: 524288 bytes for
    // 512 x 512 samples make 2 per sample, hence words. Testing n first avoids a division by zero.
    out.wide = n > 0 && out.decoded.size() / n == 2;
    out.bytes = out.decoded.data();
    return 0;
}

namespace {

// Block means over any sample source: load(i) gives the i-th stored sample.
template <typename Load>
bool downsample(Load load, uint32_t rows, uint32_t columns, int factor, uint32_t pixelRepresentation,
                uint32_t bitsStored, std::vector<uint16_t>& reduced, uint32_t& newRows, uint32_t& newColumns) noexcept {
    const uint64_t f = factor < 1 ? 1 : static_cast<uint64_t>(factor);
    // Sizes are rounded up so that leftover rows and columns still get a block: 513 rows at factor
    // 2 give (513 + 1) / 2 = 257, the last block row holding one source row. The sum is taken in
    // 64 bits and cannot wrap.
    newRows = static_cast<uint32_t>((uint64_t{rows} + f - 1) / f);
    newColumns = static_cast<uint32_t>((uint64_t{columns} + f - 1) / f);
    std::vector<int64_t> sums;
    std::vector<int32_t> values;
    // All buffers get their size here, one row of block sums and one row of source values, so the
    // loops below allocate nothing. The function is noexcept, so an escaping bad_alloc would end
    // the program.
    try {
        reduced.assign(uint64_t{newRows} * newColumns, 0);
        sums.resize(newColumns);
        values.resize(columns);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // A sample as a number, unsigned or signed by BitsStored, without branches: the bits above BitsStored are
    // masked off first, so sign-extended and zero-padded storage read alike and an overlay kept in the high bits
    // never reaches the mean; for signed data the sign bit's weight is made negative.
    const bool narrow = bitsStored != 0 && bitsStored < 16;
    const int32_t mask = narrow ? (int32_t{1} << bitsStored) - 1 : 0xFFFF;
    // With 12 signed bits the mask is 0xFFF and the sign bit 0x800: stored 0xFFF becomes 0x7FF -
    // 0x800 = -1, while 0x7FF becomes 0xFFF - 0x800 = 2047. For unsigned data sign is 0 and both
    // steps change nothing.
    const int32_t sign = pixelRepresentation != 1 ? 0 : narrow ? int32_t{1} << (bitsStored - 1) : 0x8000;
    // Row by row, each block's sum gathered across its rows: the samples are read in memory order.
    for (uint64_t oy = 0; oy < newRows; ++oy) {
        const uint64_t y0 = oy * f;
        const uint64_t y1 = y0 + f < rows ? y0 + f : rows;
        // The sums belong to one row of blocks and must start from zero for each.
        std::fill(sums.begin(), sums.end(), 0);
        for (uint64_t y = y0; y < y1; ++y) {
            const uint64_t row = y * columns;
            for (uint64_t x = 0; x < columns; ++x) values[x] = ((load(row + x) & mask) ^ sign) - sign;
            // Factor 2 adds neighbours in pairs without the inner loop. With 5 columns there are 2
            // pairs and 3 output columns, and the lone fifth value goes into sums[2].
            if (f == 2) {
                const uint64_t pairs = columns / 2;
                for (uint64_t ox = 0; ox < pairs; ++ox) sums[ox] += int64_t{values[2 * ox]} + values[2 * ox + 1];
                if (columns & 1) sums[pairs] += values[columns - 1];
                continue;
            }
            for (uint64_t ox = 0, x0 = 0; ox < newColumns; ++ox, x0 += f) {
                const uint64_t x1 = x0 + f < columns ? x0 + f : columns;
                int64_t sum = 0;
                for (uint64_t x = x0; x < x1; ++x) sum += values[x];
                sums[ox] += sum;
            }
        }
        for (uint64_t ox = 0, x0 = 0; ox < newColumns; ++ox, x0 += f) {
            const uint64_t x1 = x0 + f < columns ? x0 + f : columns;
            // The divisor is the number of samples really summed, so edge blocks are not darkened:
            // a 5 x 5 image at factor 2 has blocks of 4 samples, edge blocks of 2 and a corner of
            // 1.
            const int64_t count = static_cast<int64_t>((y1 - y0) * (x1 - x0));
            // Whole blocks of factor 2 divide by a constant the compiler turns into shifts.
            const int64_t mean = count == 4 ? roundedMean(sums[ox], 4) : count == 0 ? 0 : roundedMean(sums[ox], count);
            // A mean lies within the range of its samples, so 16 bits hold it. A negative one is
            // kept in two's complement, -3 as 0xFFFD, and reducePixels casts it back to int16_t.
            reduced[oy * newColumns + ox] = static_cast<uint16_t>(mean & 0xFFFF);
        }
    }
    return true;
}

}  // namespace

bool downsamplePixels(const PixelView& pixels, uint32_t rows, uint32_t columns, int factor,
                      uint32_t pixelRepresentation, uint32_t bitsStored, std::vector<uint16_t>& reduced,
                      uint32_t& newRows, uint32_t& newColumns) noexcept {
    const uint8_t* p = pixels.bytes;
    // The width is tested once per image and selects one of two instantiations of downsample,
    // which keeps the test out of the sample loop. Both loaders return raw values; masking and
    // sign are left to downsample.
    if (pixels.wide)
        return downsample([p](uint64_t i) { return int32_t{loadU16(p + 2 * i)}; }, rows, columns, factor,
                          pixelRepresentation, bitsStored, reduced, newRows, newColumns);
    return downsample([p](uint64_t i) { return int32_t{p[i]}; }, rows, columns, factor, pixelRepresentation, bitsStored,
                      reduced, newRows, newColumns);
}

// The vector reduced must not own the memory behind samples, since downsample resizes and zeroes
// it before the first sample is read.
bool downsampleBlocks(const uint16_t* samples, uint32_t rows, uint32_t columns, int factor,
                      uint32_t pixelRepresentation, uint32_t bitsStored, std::vector<uint16_t>& reduced,
                      uint32_t& newRows, uint32_t& newColumns) noexcept {
    return downsample([samples](uint64_t i) { return int32_t{samples[i]}; }, rows, columns, factor, pixelRepresentation,
                      bitsStored, reduced, newRows, newColumns);
}

void blockCentrePosition(const ImageHeader& header, int factor, double out[3]) noexcept {
    const double* r = header.imageOrientation;
    const double* c = header.imageOrientation + 3;
    const double* p = header.imagePosition;
    // The position names the centre of the first pixel, so the centre of a block lies (factor - 1)
    // / 2 pixels further each way: at factor 4 and a spacing of 0.5 that is 1.5 x 0.5 = 0.75.
    // Factor 1 moves nothing.
    const double h = (factor - 1) * 0.5;
    const double rowStep = header.pixelSpacing[1] * h;     // along a row: the column spacing
    const double columnStep = header.pixelSpacing[0] * h;  // down a column: the row spacing
    for (int i = 0; i < 3; ++i) out[i] = p[i] + r[i] * rowStep + c[i] * columnStep;
}

int reducePixels(const uint8_t* data, size_t size, const ImageHeader& header, int factor, int seriesBitsAllocated,
                 ReducedPixels& out, char* err, size_t cap) noexcept {
    out.bytes.clear();
    std::vector<uint16_t> reduced;
    uint32_t newRows = 0, newColumns = 0;
    {
        // The view lives only in this inner scope, so a decoded full-size frame is freed before
        // the output bytes are allocated.
        PixelView pixels;
        if (fetchPixels(data, size, header, pixels, err, cap) != 0) return -1;
        if (!downsamplePixels(pixels, header.rows, header.columns, factor, header.pixelRepresentation,
                              header.bitsStored, reduced, newRows, newColumns))
            return fail(err, cap, -1, Outcome::outOfMemory);
    }

    const uint64_t count = reduced.size();
    // The series' width decides, not this slice's own, so slices of differing BitsAllocated come
    // out in one format.
    const bool wide = seriesBitsAllocated > 8;
    std::vector<uint8_t>& pixels = out.bytes;
    try {
        pixels.resize(wide ? count * 2 : count);
    } catch (const std::bad_alloc&) {
        return fail(err, cap, -1, Outcome::outOfMemory);
    }
    if (wide) {
        for (uint64_t i = 0; i < count; ++i) {
            // The low byte is written first explicitly, which makes the result independent of the
            // host's byte order.
            pixels[2 * i] = static_cast<uint8_t>(reduced[i] & 0xFF);
            pixels[2 * i + 1] = static_cast<uint8_t>(reduced[i] >> 8);
        }
    } else if (header.pixelRepresentation == 1) {
        // Signed bytes: the mean is clamped to the 8-bit range and kept in two's complement.
        for (uint64_t i = 0; i < count; ++i) {
            // The cast restores the sign before clamping: 0xFF38 is -200, becomes -128 and is
            // stored as 0x80.
            int v = static_cast<int16_t>(reduced[i]);
            v = v < -128 ? -128 : v > 127 ? 127 : v;
            pixels[i] = static_cast<uint8_t>(v & 0xFF);
        }
    } else {
        // Clamping keeps bright values bright: 300 becomes 255, where plain truncation would give
        // 44.
        for (uint64_t i = 0; i < count; ++i) pixels[i] = reduced[i] > 255 ? 255 : static_cast<uint8_t>(reduced[i]);
    }
    out.rows = newRows;
    out.columns = newColumns;
    return 0;
}

namespace {

// The new values of a slice whose pixels are reduced to rows x columns.
ShareSliceValues sliceValues(const ImageHeader& header, uint32_t rows, uint32_t columns,
                             const SliceRebuild& rebuild) noexcept {
    ShareSliceValues values;
    values.rows = rows;
    values.columns = columns;
    values.bitsAllocated = rebuild.seriesBitsAllocated;
    const int f = rebuild.factor < 1 ? 1 : rebuild.factor;
    values.hasPixelSpacing = header.hasPixelSpacing;
    // Each output pixel covers f source pixels, so spacing grows with the factor, 0.5 becoming 1.0
    // at factor 2, and the image keeps its physical scale. Without source spacing the flag above
    // stays false.
    values.pixelSpacing[0] = header.pixelSpacing[0] * f;
    values.pixelSpacing[1] = header.pixelSpacing[1] * f;
    values.hasPosition = rebuild.hasPosition;
    if (rebuild.hasPosition) std::memcpy(values.position, rebuild.position, sizeof values.position);
    if (rebuild.sliceSpacing > 0) {
        values.hasSliceThickness = values.hasSpacingBetweenSlices = 1;
        values.sliceThickness = values.spacingBetweenSlices = rebuild.sliceSpacing;
    }
    if (rebuild.instanceNumber > 0) {
        values.hasInstanceNumber = 1;
        values.instanceNumber = rebuild.instanceNumber;
    }
    const ShareIdentifiers& ids = *rebuild.ids;
    // Taken from the source's transfer syntax, because the reduced samples no longer show whether
    // they were once lossily compressed.
    values.lossySource = isLossyTransferSyntax(header.transferSyntaxUid);
    values.burnedInAnnotation = ids.burnedInAnnotation;
    values.studyUid = ids.studyUid;
    values.seriesUid = ids.seriesUid;
    values.patientId = ids.patientId;
    values.frameOfReferenceUid = ids.frameOfReferenceUid;
    values.sopInstanceUid = rebuild.sopInstanceUid ? rebuild.sopInstanceUid : "";
    return values;
}

}  // namespace

int rebuildSlice(const uint8_t* data, size_t size, const ImageHeader& header, const ReducedPixels& pixels,
                 const SliceRebuild& rebuild, OwnedBytes& out, char* err, size_t cap,
                 ShareSliceOutcome* outcome) noexcept {
    out = OwnedBytes{};
    ShareSliceValues values = sliceValues(header, pixels.rows, pixels.columns, rebuild);
    values.pixels = pixels.bytes.data();
    values.pixelsLength = pixels.bytes.size();
    // Success is 1 here but 0 in buildSlice and reducePixels, so callers must not test these
    // results alike.
    return buildSlice(data, size, values, out, err, cap, outcome) == 0 ? 1 : -1;
}

bool padPixelValue(ReducedPixels& pixels) noexcept {
    // DICOM values have even length. Only byte-wide storage can be odd: 3 x 3 samples take 9 bytes
    // and get a tenth, while rows and columns stay as they are.
    if ((pixels.bytes.size() & 1) == 0) return true;
    try {
        pixels.bytes.push_back(0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

int rebuildSliceHead(const uint8_t* data, size_t size, const ImageHeader& header, uint32_t rows, uint32_t columns,
                     uint64_t valueLength, const SliceRebuild& rebuild, OwnedBytes& out, char* err, size_t cap,
                     ShareSliceOutcome* outcome) noexcept {
    out = OwnedBytes{};
    ShareSliceValues values = sliceValues(header, rows, columns, rebuild);
    // No pixel pointer is set; only the length is announced. The caller must then write exactly
    // valueLength bytes after the head, or the file's last element is malformed.
    values.pixelsLength = valueLength;
    values.pixelsFollow = 1;
    return buildSlice(data, size, values, out, err, cap, outcome) == 0 ? 1 : -1;
}

bool sliceSkeleton(const uint8_t* data, size_t size, const ImageHeader& header, std::vector<uint8_t>& out) noexcept {
    out.clear();
    // Requiring at least 8 bytes between the element's start and its value also keeps at - 4 below
    // inside the copy.
    const uint64_t at = header.pixelDataValueOffset;
    // The element's header ends with its 4-byte length, explicit or implicit.
    if (!data || header.pixelDataStart == 0 || at < header.pixelDataStart + 8 || at > size) return false;
    if (header.pixelDataEnd != size) return false;
    try {
        out.assign(data, data + at);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The copied length would reach past the end of the shortened buffer; with 0 the element ends
    // where the copy does. The header still describes the full slice, so fetchPixels needs the
    // original bytes.
    std::memset(out.data() + at - 4, 0, 4);
    return true;
}

int reduceSlice(const uint8_t* data, size_t size, const ImageHeader& header, const SliceRebuild& rebuild,
                OwnedBytes& out, char* err, size_t cap, ShareSliceOutcome* outcome) noexcept {
    out = OwnedBytes{};
    ReducedPixels pixels;
    // Factor and width come from the same rebuild that later sets spacing and BitsAllocated. Code
    // calling the two halves separately must pass matching values, or the header will not describe
    // the pixels.
    if (reducePixels(data, size, header, rebuild.factor, rebuild.seriesBitsAllocated, pixels, err, cap) != 0) return -1;
    return rebuildSlice(data, size, header, pixels, rebuild, out, err, cap, outcome);
}

}  // namespace talvo
