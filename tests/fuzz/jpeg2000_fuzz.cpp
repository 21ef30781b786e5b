// Fuzz target for the JPEG 2000 adapter: codestreams (or JP2 files) of any of its syntaxes, grey or colour, with
// small Rows/Columns from the input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/jpeg2000.h"
#include "codec/pixel_decoder.h"

namespace {

// Reading every byte lets the sanitizers see output that was never written.
volatile uint8_t sink;

void consume(const std::vector<uint8_t>& pixels) {
    uint8_t sum = 0;
    for (uint8_t b : pixels) sum = uint8_t(sum + b);
    sink = sum;
}

}  // namespace

// Byte 0: Rows - 1 (1..64); byte 1: Columns - 1 (1..64); byte 2: low bit BitsAllocated 8 or 16, bit 1 three
// samples per pixel, bits 2-3 the syntax; the rest is the codestream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint32_t rows = (data[0] & 63u) + 1;
    const uint32_t columns = (data[1] & 63u) + 1;
    const int bitsAllocated = data[2] & 1 ? 16 : 8;
    const int samplesPerPixel = data[2] & 2 ? 3 : 1;
    static const char* const uids[] = {"1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.91", "1.2.840.10008.1.2.4.201",
                                       "1.2.840.10008.1.2.4.203"};
    const char* uid = uids[(data[2] >> 2) & 3];
    // A copy, so reads past the stream hit the heap redzone.
    const std::vector<uint8_t> stream(data + 3, data + size);

    std::vector<uint8_t> pixels;
    char err[192];
    const int rc = talvo::decodeFrame(uid, stream.data(), stream.size(), rows, columns, bitsAllocated, samplesPerPixel,
                                      pixels, err, sizeof err);
    if (rc == 0) {
        const size_t expected = size_t(rows) * columns * size_t(samplesPerPixel) * (bitsAllocated <= 8 ? 1 : 2);
        if (pixels.size() != expected) __builtin_trap();
        consume(pixels);
    } else if (!pixels.empty()) {
        __builtin_trap();
    }

    // Straight into the adapter with Rows and Columns unchecked: the stream's own size decides, within a cap.
    std::vector<uint8_t> out(64 * 64 * 3 * 2);
    talvo::DecodeStatus status;
    if (talvo::decodeJpeg2000(stream.data(), stream.size(), 0, 0, bitsAllocated, out.data(), out.size(), status,
                              samplesPerPixel) == talvo::kDecodeOk)
        consume(out);
    return 0;
}
