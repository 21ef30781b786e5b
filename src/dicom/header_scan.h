// Finds the end of a file's header (everything before Pixel Data) while its bytes are still arriving.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dicom/element_reader.h"

namespace talvo {

// Where the top-level walk over the bytes so far stands. Each call goes on from the element where the last one
// stopped, so the walk costs one pass however the bytes are cut; only an undefined-length element is walked
// again, and only once the bytes beyond its start have doubled, which keeps the whole scan linear too.
struct HeaderScan {
    ElementReader walk;   // its buffer is set again on every call
    uint64_t needed = 0;  // bytes to hold before the walk can go on
    bool started = false;
};

enum class HeaderScanState { needMore, complete };

// data[0, size) are the bytes so far: those of earlier calls unchanged (the buffer may have moved), and more.
// complete when the walk has reached the Pixel Data element's header, found the bytes not to be DICOM (as
// readImageHeader would) or when atEnd says no more bytes will come; readImageHeader then reads the header
// from the same bytes in one pass.
HeaderScanState scanHeader(HeaderScan& scan, const uint8_t* data, size_t size, bool atEnd) noexcept;

}  // namespace talvo
