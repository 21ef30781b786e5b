// Fuzz target for the frame decoders: RLE mostly, JPEG and JPEG-LS too, with small Rows/Columns from the input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/pixel_decoder.h"
#include "codec/rle.h"

namespace {

// Reading every byte lets the sanitizers see output that was never written.
volatile uint8_t sink;

void consume(const std::vector<uint8_t>& pixels) {
    uint8_t sum = 0;
    for (uint8_t b : pixels) sum = uint8_t(sum + b);
    sink = sum;
}

}  // namespace

// Byte 0: Rows - 1 (1..64); byte 1: Columns - 1 (1..64); byte 2: low bit BitsAllocated 8 or 16, bit 1 asks for
// an odd BitsAllocated (1 or 12), bits 2-3 the codec (RLE twice as often); the rest is the bitstream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint32_t rows = (data[0] & 63u) + 1;
    const uint32_t columns = (data[1] & 63u) + 1;
    int bitsAllocated = data[2] & 1 ? 16 : 8;
    if (data[2] & 2) bitsAllocated = bitsAllocated == 16 ? 12 : 1;
    static const char* const uids[] = {"1.2.840.10008.1.2.5", "1.2.840.10008.1.2.5", "1.2.840.10008.1.2.4.70",
                                       "1.2.840.10008.1.2.4.80"};
    const char* uid = uids[(data[2] >> 2) & 3];
    const uint8_t* stream = data + 3;
    const size_t length = size - 3;

    std::vector<uint8_t> pixels;
    char err[192];
    const int rc = talvo::decodeFrame(uid, stream, length, rows, columns, bitsAllocated, pixels, err, sizeof err);
    if (rc == 0) {
        const size_t expected = size_t(rows) * columns * (bitsAllocated <= 8 ? 1 : 2);
        if (pixels.size() != expected) __builtin_trap();
        consume(pixels);
    } else if (!pixels.empty()) {
        __builtin_trap();
    }

    // Straight into the decoder as well, with a copy so reads past the stream hit the heap redzone.
    const std::vector<uint8_t> copy(stream, stream + length);
    if (talvo::decodeRle(copy.data(), copy.size(), rows, columns, bitsAllocated, pixels, err, sizeof err) == 0)
        consume(pixels);
    return 0;
}
