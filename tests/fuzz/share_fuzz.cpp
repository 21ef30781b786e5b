// Fuzz target for the share slice path: header scan, sample fetch and decode, block means, keep-list rebuild.
// The first byte picks the factor and the series' storage width; the rest is the slice file.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dicom/image_header.h"
#include "share/slice_reduction.h"

namespace {

volatile uint64_t sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int factor = 1 + (data[0] & 0x07);
    const int bits = data[0] & 0x08 ? 8 : 16;
    const uint8_t* file = data + 1;
    const size_t fileSize = size - 1;

    talvo::ImageHeader header;
    if (talvo::readImageHeader(file, fileSize, header) != 0 || !header.isDicom) return 0;
    // Keep one slice's samples within what the fuzzer's memory limit allows.
    if (uint64_t{header.rows} * header.columns > (uint64_t{1} << 24)) return 0;

    talvo::ShareIdentifiers ids;
    std::strcpy(ids.studyUid, "2.25.1");
    std::strcpy(ids.seriesUid, "2.25.2");
    std::strcpy(ids.patientId, "P00000000");
    talvo::SliceRebuild rebuild;
    rebuild.factor = factor;
    rebuild.seriesBitsAllocated = bits;
    rebuild.ids = &ids;
    rebuild.sopInstanceUid = "2.25.3";
    rebuild.hasPosition = header.hasImageOrientation && header.hasImagePosition && header.hasPixelSpacing;
    if (rebuild.hasPosition) talvo::blockCentrePosition(header, factor, rebuild.position);
    rebuild.sliceSpacing = 0.5;
    talvo::OwnedBytes out;
    char err[192];
    std::memset(err, 0x55, sizeof err);
    const int rc = talvo::reduceSlice(file, fileSize, header, rebuild, out, err, sizeof err);
    if (rc == 1) {
        if (!out.data) __builtin_trap();
        // The rebuilt file must scan as DICOM with its Pixel Data inside the buffer.
        talvo::ImageHeader back;
        if (talvo::readImageHeader(out.data.get(), out.length, back) != 0 || !back.isDicom || !back.pixelDataStart ||
            back.pixelDataEnd > out.length)
            __builtin_trap();
        uint64_t sum = 0;
        for (uint64_t i = 0; i < out.length; ++i) sum = sum * 31 + out.data[i];
        sink = sum;
    } else {
        if (rc != -1 || out.data || strnlen(err, sizeof err) >= sizeof err) __builtin_trap();
    }
    return 0;
}
