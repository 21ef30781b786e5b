// The repair rewrite: a fresh meta group, the data set with undefined lengths re-encoded, the pixel data kept
// or replaced by decoded native pixels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "repair/byte_writer.h"

namespace talvo {

struct RepairOptions {
    int rebuildUndefinedLengths = 0;     // re-encode every undefined-length element before Pixel Data
    int replacePixelData = 0;            // write pixelData in place of the stored Pixel Data element
    const uint8_t* pixelData = nullptr;  // borrowed: decoded native pixels of one frame
    uint64_t pixelDataLength = 0;
    uint16_t rows = 0;
    uint16_t columns = 0;
    const char* transferSyntaxUid = nullptr;  // null or empty: the file's own, as the image header read it
};

// Rewrites one DICOM file held in memory into out (a new heap buffer, the caller's). 0 on success; -1 with the
// message in err (cut to cap) and out left empty. The source is not changed.
int rewrite(const uint8_t* source, size_t size, const RepairOptions& options, OwnedBytes& out, char* err,
            size_t cap) noexcept;

}  // namespace talvo
