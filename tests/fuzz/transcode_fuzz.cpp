// Fuzz target for the rewrite of big-endian and implicit data sets as Explicit VR Little Endian, and for the
// character-set guess over what it reads and what it writes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dicom/character_set.h"
#include "dicom/image_header.h"
#include "frames/transcode.h"

namespace {

// Reading every byte lets the sanitizers see output that was never written.
volatile uint64_t sink;

uint64_t consume(const uint8_t* p, uint64_t n) {
    uint64_t sum = 0;
    for (uint64_t i = 0; i < n; ++i) sum = sum * 31 + p[i];
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sink = uint64_t(talvo::guessTextEncoding(data, size));
    talvo::OwnedBytes out;
    char err[192];
    std::memset(err, 0x55, sizeof err);
    if (talvo::toExplicitLittle(data, size, out, err, sizeof err) != 0) {
        if (out.data || strnlen(err, sizeof err) >= sizeof err) __builtin_trap();
        sink = consume(reinterpret_cast<const uint8_t*>(err), std::strlen(err));
        return 0;
    }
    // What it writes names Explicit VR Little Endian and reads back as DICOM.
    talvo::ImageHeader h;
    if (!out.data || talvo::readImageHeader(out.data.get(), out.length, h) != 0 || !h.isDicom ||
        std::strcmp(h.transferSyntaxUid, talvo::kExplicitLittleUid) != 0)
        __builtin_trap();
    sink = consume(out.data.get(), out.length) + uint64_t(talvo::guessTextEncoding(out.data.get(), out.length));
    return 0;
}
