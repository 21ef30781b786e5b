// Fuzz target for the High-Throughput JPEG 2000 path: codestreams whose code-blocks OpenJPEG's HT decoder reads,
// under the three HTJ2K syntaxes. The input is the codestream itself, so real encoder output seeds it as it is.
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

constexpr size_t kMaxSide = 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy, so reads past the stream hit the heap redzone.
    const std::vector<uint8_t> stream(data, data + size);

    // Straight into the adapter with Rows and Columns unchecked: the stream's own size decides, within a cap.
    std::vector<uint8_t> out(kMaxSide * kMaxSide * 3 * 2);
    talvo::DecodeStatus status;
    int components = 1;
    int rc = talvo::decodeJpeg2000(stream.data(), stream.size(), 0, 0, 16, out.data(), out.size(), status, 1);
    if (rc == talvo::kDecodeMultiComponent) {
        components = 3;
        rc = talvo::decodeJpeg2000(stream.data(), stream.size(), 0, 0, 16, out.data(), out.size(), status, 3);
    }
    if (rc == talvo::kDecodeOk) consume(out);

    // Through the dispatch of each syntax, with Rows and Columns as the stream declares them.
    if (status.width <= 0 || status.height <= 0 || size_t(status.width) > kMaxSide || size_t(status.height) > kMaxSide)
        return 0;
    static const char* const uids[] = {"1.2.840.10008.1.2.4.201", "1.2.840.10008.1.2.4.202", "1.2.840.10008.1.2.4.203"};
    const char* uid = uids[size % 3];
    std::vector<uint8_t> pixels;
    char err[192];
    rc = talvo::decodeFrame(uid, stream.data(), stream.size(), uint32_t(status.height), uint32_t(status.width), 16,
                            components, pixels, err, sizeof err);
    if (rc == 0) {
        const size_t expected = size_t(status.width) * size_t(status.height) * size_t(components) * 2;
        if (pixels.size() != expected) __builtin_trap();
        consume(pixels);
    } else if (!pixels.empty()) {
        __builtin_trap();
    }
    return 0;
}
