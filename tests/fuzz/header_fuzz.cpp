// Fuzz target for the element reader and the image header scan: header, top-level walk, undefined-length skips,
// and the scan that finds the header while the bytes arrive.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dicom/element_reader.h"
#include "dicom/header_scan.h"
#include "dicom/image_header.h"

namespace {

// Reading every byte lets the sanitizers see output that was never written.
volatile uint64_t sink;

uint64_t consume(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum = sum * 31 + b[i];
    return sum;
}

void checkText(const char* text, size_t cap) {
    if (strnlen(text, cap) >= cap) __builtin_trap();
}

// A skip either fails with a terminated message or ends inside the buffer, past where it started.
uint64_t skipBoth(const uint8_t* data, size_t size, uint64_t offset, bool explicitVr) {
    char err[128];
    char tiny[7];  // cuts the UTF-8 messages mid-character; still terminated
    std::memset(err, 0x55, sizeof err);
    std::memset(tiny, 0x55, sizeof tiny);
    const uint64_t end = talvo::skipSequence(data, size, offset, explicitVr, 0, err, sizeof err);
    if (talvo::skipSequence(data, size, offset, explicitVr, 0, tiny, sizeof tiny) != end) __builtin_trap();
    if (end == 0) {
        checkText(err, sizeof err);
        checkText(tiny, sizeof tiny);
        return consume(err, std::strlen(err));
    }
    if (end > size || end < offset + 8) __builtin_trap();
    return end;
}

}  // namespace

// The input is one whole file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint64_t sum = 0;
    talvo::ImageHeader h;
    const int rc = talvo::readImageHeader(data, size, h);
    sum += consume(&h, sizeof h);
    if (rc == 0 && h.isDicom) {
        checkText(h.transferSyntaxUid, 80);
        checkText(h.sopClassUid, 80);
        checkText(h.studyInstanceUid, 80);
        checkText(h.seriesInstanceUid, 80);
        checkText(h.sopInstanceUid, 80);
        checkText(h.photometricInterpretation, 32);
        checkText(h.errorText, 192);
        if (h.transferSyntaxUid[0] == '\0' || h.numberOfFrames == 0) __builtin_trap();
        if (h.complete != (h.errorText[0] == '\0')) __builtin_trap();
        if (h.pixelDataStart) {
            if (h.pixelDataValueOffset > size || h.pixelDataValueOffset <= h.pixelDataStart) __builtin_trap();
            if (h.encapsulated && h.pixelDataEnd > size) __builtin_trap();
            sum += talvo::transferSyntaxKind(h.transferSyntaxUid) == talvo::TransferSyntaxKind::Other;
            sum += talvo::isGrayscale(h) + talvo::isJpeg2000(h.transferSyntaxUid);
        }
    }

    // The walk moves forward, stays inside the buffer and ends.
    talvo::ElementReader reader;
    talvo::startWalk(reader, data, size);
    talvo::ElementRecord r;
    uint64_t last = reader.offset;
    bool pixelDataWalked = false;
    while (talvo::nextElement(reader, r) == 1) {
        pixelDataWalked = pixelDataWalked || (r.start == h.pixelDataStart && r.group == 0x7FE0 && r.element == 0x0010);
        if (r.start != last || r.valueEnd > size || r.valueEnd < r.valueOffset || reader.offset != r.valueEnd ||
            r.valueOffset != r.start + r.headerLength)
            __builtin_trap();
        if (r.valueLength == talvo::kUndefinedLength) {
            // The walk steps over an undefined-length value as skipUndefinedValue does: an undefined-length UN
            // is read as Implicit VR first. Both plain skips still run for their messages.
            const bool mode = talvo::headerIsExplicit(r.group, reader.explicitVr);
            if (talvo::skipUndefinedValue(data, size, r, mode, 0, nullptr, 0) != r.valueEnd) __builtin_trap();
            if (!talvo::isUndefinedLengthUn(r, mode) && skipBoth(data, size, r.valueOffset, mode) != r.valueEnd)
                __builtin_trap();
            sum += skipBoth(data, size, r.valueOffset, !mode);
        } else {
            sum += consume(data + r.valueOffset, r.valueLength < 16 ? r.valueLength : 16);
        }
        last = reader.offset;
    }

    // The scan and the walk read the same top level: a complete scan's Pixel Data is met by the walk too.
    if (rc == 0 && h.isDicom && h.complete && h.pixelDataStart && h.pixelDataEnd <= size && !pixelDataWalked)
        __builtin_trap();

    // The bytes arriving in pieces: the scan completes at the latest with the last piece, and the header read
    // from what it held then finds the same Pixel Data as the header read from the whole.
    const size_t piece = 1 + size % 97;
    talvo::HeaderScan scan;
    size_t held = 0;
    while (held < size) {
        held = size - held < piece ? size : held + piece;
        if (talvo::scanHeader(scan, data, held, held == size) == talvo::HeaderScanState::complete) break;
    }
    if (size > 0 && held == 0) __builtin_trap();
    talvo::ImageHeader prefix;
    if (talvo::readImageHeader(data, held, prefix) == 0 && h.isDicom && h.pixelDataStart &&
        prefix.pixelDataStart != h.pixelDataStart)
        __builtin_trap();

    // Skips straight from the first byte, in both modes.
    sum += skipBoth(data, size, 0, true) + skipBoth(data, size, 0, false);
    char err[64];
    const uint64_t end = talvo::skipItem(data, size, 0, false, 30, err, sizeof err);
    if (end == 0) checkText(err, sizeof err);
    sink = sum + end;
    return 0;
}
