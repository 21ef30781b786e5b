// Fuzz target for inflating Deflated data sets: raw and zlib streams, and the search for the meta group's end.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/deflated.h"
#include "dicom/element_reader.h"

namespace {

volatile uint8_t sink;

void consume(const std::vector<uint8_t>& bytes) {
    uint8_t sum = 0;
    for (uint8_t b : bytes) sum = uint8_t(sum + b);
    sink = sum;
}

}  // namespace

// Byte 0: bit 0 picks the zlib window, else raw deflate; the rest is the stream. The whole input is also read
// as a file for the meta group's end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // A copy, so that a read past the stream hits the heap's redzone.
    const std::vector<uint8_t> stream(data + 1, data + size);
    std::vector<uint8_t> out;
    const int window = data[0] & 1 ? talvo::kZlibStream : talvo::kRawDeflate;
    // A small limit keeps inflation bombs quick; the limit itself is what is tested.
    const size_t limit = size_t{4} << 20;
    if (talvo::inflateStream(stream.data(), stream.size(), window, out, limit)) {
        if (out.size() > limit) __builtin_trap();
        consume(out);
    } else if (!out.empty()) {
        __builtin_trap();
    }
    const std::vector<uint8_t> file(data, data + size);
    sink = uint8_t(talvo::findMetaGroupEnd(file.data(), file.size()));
    return 0;
}
