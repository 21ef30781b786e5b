// Finds the end of a file's header while its bytes arrive, resuming the top-level walk where it stopped.
#include "dicom/header_scan.h"

#include "dicom/image_header.h"

namespace talvo {

namespace {

// The readable explicit header is at most 12 bytes (PS3.5 7.1.2).
constexpr uint64_t kLongestHeader = 12;
// A preamble and "DICM" decide where the data set starts.
constexpr uint64_t kPreambleAndPrefix = 132;

}  // namespace

HeaderScanState scanHeader(HeaderScan& scan, const uint8_t* data, size_t size, bool atEnd) noexcept {
    if (atEnd) return HeaderScanState::complete;
    if (!data || size < scan.needed) return HeaderScanState::needMore;
    if (!scan.started) {
        if (size < kPreambleAndPrefix) {
            scan.needed = kPreambleAndPrefix;
            return HeaderScanState::needMore;
        }
        if (!readsAsDicom(data, size)) return HeaderScanState::complete;
        startWalk(scan.walk, data, size);
        scan.started = true;
    }
    ElementReader& w = scan.walk;
    w.data = data;
    w.size = size;
    for (;;) {
        const uint64_t at = w.offset;
        if (!has(size, at, kLongestHeader)) {
            scan.needed = at + kLongestHeader;
            return HeaderScanState::needMore;
        }
        if (loadU16(data + at) == 0x7FE0 && loadU16(data + at + 2) == 0x0010) return HeaderScanState::complete;
        // A failed step may have moved the meta group tracking; it is taken again from the same place later.
        const ElementReader before = w;
        ElementRecord r;
        if (nextElement(w, r) == 1) continue;
        ElementRecord failed;
        const bool headerRead =
            readElementHeader(data, size, at, headerIsExplicit(loadU16(data + at), w.explicitVr), failed);
        w = before;
        if (headerRead && failed.valueLength != kUndefinedLength) {
            // The value runs past the bytes so far; readElementHeader checked nothing, so it is read whole later.
            scan.needed = failed.valueEnd;
        } else {
            // An undefined length ends only where its delimiter is found: tried again on twice the bytes.
            const uint64_t span = size - at;
            scan.needed = span > UINT64_MAX / 2 - at ? UINT64_MAX : at + 2 * span;
        }
        return HeaderScanState::needMore;
    }
}

}  // namespace talvo
