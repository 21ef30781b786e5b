// RLE Lossless decoder: a 64-byte segment table, then one PackBits segment per byte plane (PS3.5 G.3, G.5).
#include "codec/rle.h"

#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "base/fail.h"
#include "base/little_endian.h"
#include "base/outcome.h"

namespace talvo {

namespace {

constexpr size_t kHeaderSize = 64;
constexpr uint32_t kMaxSegments = 15;

enum class Expand { ok, truncated };

// Expands the PackBits bytes [src, src + n) into plane until it holds planeSize bytes or the bytes run out;
// written tells how far it got. Runs are clamped to the plane; bytes after a full plane are ignored.
// A null plane only counts, so a segment can be judged before any plane is allocated.
Expand expandPackBits(const uint8_t* src, size_t n, uint8_t* plane, size_t planeSize, size_t& written) noexcept {
    size_t pos = 0;
    size_t w = 0;
    while (w < planeSize && pos < n) {
        const int control = static_cast<int8_t>(src[pos++]);
        if (control >= 0) {
            // Literal run of control + 1 bytes, all of which must be inside the segment (PS3.5 G.3.1).
            const size_t run = size_t(control) + 1;
            if (run > n - pos) {
                written = w;
                return Expand::truncated;
            }
            const size_t copy = run < planeSize - w ? run : planeSize - w;
            if (plane) std::memcpy(plane + w, src + pos, copy);
            w += copy;
            pos += run;
        } else if (control != -128) {
            // Replicate run: the next byte 1 - control times; -128 is a no-op.
            if (pos >= n) {
                written = w;
                return Expand::truncated;
            }
            const size_t run = size_t(1 - control);
            const size_t fill = run < planeSize - w ? run : planeSize - w;
            if (plane) std::memset(plane + w, src[pos], fill);
            ++pos;
            w += fill;
        }
    }
    written = w;
    return Expand::ok;
}

// PS3.5 G.3.1: the longest run is a two-byte replicate run of 128 bytes, so n bytes yield at most 64 x n.
constexpr size_t kMaxExpansion = 64;

// The segment bounds as the table gives them; false when they lie outside the frame or are reversed.
bool segmentBounds(const uint8_t* data, size_t size, uint32_t segments, uint32_t s, size_t& start,
                   size_t& end) noexcept {
    start = loadU32(data + 4 + 4 * s);
    end = s + 1 < segments ? loadU32(data + 8 + 4 * s) : size;
    return start >= kHeaderSize && start <= size && end >= start && end <= size;
}

// The failure a frame whose segments cannot fill their planes ends with, found without allocating: the same
// checks in the same order as the decoding loop, counting instead of writing.
int segmentsTooShort(const uint8_t* data, size_t size, uint32_t segments, size_t planeSize, char* err,
                     size_t cap) noexcept {
    for (uint32_t s = 0; s < segments; ++s) {
        size_t start = 0, end = 0;
        if (!segmentBounds(data, size, segments, s, start, end)) return fail(err, cap, 2, Outcome::rleSegmentOffset, s);
        size_t written = 0;
        if (expandPackBits(data + start, end - start, nullptr, planeSize, written) != Expand::ok)
            return fail(err, cap, 2, Outcome::rleSegmentTruncated);
        if (written < planeSize) return fail(err, cap, 2, Outcome::rleShortOutput, written, planeSize);
    }
    return 0;
}

}  // namespace

int decodeRle(const uint8_t* data, size_t size, uint32_t rows, uint32_t columns, int bitsAllocated,
              std::vector<uint8_t>& pixels, char* err, size_t cap, int samplesPerPixel) noexcept {
    pixels.clear();
    if (!data || size < kHeaderSize) return fail(err, cap, 2, Outcome::rleHeaderShort);
    const uint32_t segments = loadU32(data);
    if (segments == 0 || segments > kMaxSegments) return fail(err, cap, 2, Outcome::rleSegmentCount, segments);
    const uint32_t sampleBytes = bitsAllocated <= 8 ? 1 : 2;
    const uint32_t components = samplesPerPixel == 3 ? 3 : 1;
    if (samplesPerPixel != 1 && samplesPerPixel != 3)
        return fail(err, cap, 2, Outcome::rleSamplesUnsupported, samplesPerPixel);
    if (components == 1 && segments != sampleBytes)
        return fail(err, cap, 2, Outcome::rleSegmentsBits, segments, bitsAllocated);
    if (segments != sampleBytes * components)
        return fail(err, cap, 2, Outcome::rleSegmentsBitsSamples, segments, bitsAllocated, components);

    size_t planeSize = 0;
    size_t total = 0;
    if (__builtin_mul_overflow(size_t{rows}, size_t{columns}, &planeSize) ||
        __builtin_mul_overflow(planeSize, size_t{segments}, &total))
        return fail(err, cap, 2, Outcome::outOfMemory);
    // A hostile header may claim a huge plane over a few bytes: refuse it before the planes are allocated.
    for (uint32_t s = 0; s < segments; ++s) {
        size_t start = 0, end = 0;
        const size_t least = planeSize / kMaxExpansion + (planeSize % kMaxExpansion != 0);
        if (!segmentBounds(data, size, segments, s, start, end) || end - start < least) {
            const int rc = segmentsTooShort(data, size, segments, planeSize, err, cap);
            if (rc != 0) return rc;
            break;
        }
    }
    std::vector<uint8_t> output;
    try {
        output.assign(total, 0);
    } catch (const std::exception&) {
        return fail(err, cap, 2, Outcome::outOfMemory);
    }
    // One segment expands straight into the output; two go to planes that are interleaved afterwards.
    // The planes are written whole before they are read, so they need no clearing.
    std::unique_ptr<uint8_t[]> planes;
    if (segments > 1) {
        planes.reset(new (std::nothrow) uint8_t[total]);
        if (!planes) return fail(err, cap, 2, Outcome::outOfMemory);
    }
    uint8_t* const base = planes ? planes.get() : output.data();

    for (uint32_t s = 0; s < segments; ++s) {
        size_t start = 0, end = 0;
        if (!segmentBounds(data, size, segments, s, start, end)) return fail(err, cap, 2, Outcome::rleSegmentOffset, s);
        size_t written = 0;
        if (expandPackBits(data + start, end - start, base + planeSize * s, planeSize, written) != Expand::ok)
            return fail(err, cap, 2, Outcome::rleSegmentTruncated);
        if (written < planeSize) return fail(err, cap, 2, Outcome::rleShortOutput, written, planeSize);
    }

    if (segments == 2) {
        // Segment 0 holds the most significant byte of each sample (PS3.5 G.2); the output is little-endian.
        const uint8_t* high = planes.get();
        const uint8_t* low = planes.get() + planeSize;
        for (size_t i = 0; i < planeSize; ++i) {
            output[2 * i] = low[i];
            output[2 * i + 1] = high[i];
        }
    } else if (segments > 2) {
        // Colour: the segments of the first sample (red) come first, each sample's most significant byte
        // first (PS3.5 G.2); the output interleaves the samples of each pixel.
        const size_t stride = size_t{components} * sampleBytes;
        for (uint32_t s = 0; s < segments; ++s) {
            const uint32_t c = s / sampleBytes;
            const uint32_t byteInSample = sampleBytes - 1 - s % sampleBytes;  // little-endian place
            const uint8_t* plane = planes.get() + planeSize * s;
            uint8_t* dst = output.data() + size_t{c} * sampleBytes + byteInSample;
            for (size_t i = 0; i < planeSize; ++i) dst[i * stride] = plane[i];
        }
    }
    pixels = std::move(output);
    return 0;
}

}  // namespace talvo
