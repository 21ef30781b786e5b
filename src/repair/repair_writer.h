// The repair rewrite: a fresh meta group, the data set with undefined lengths re-encoded, the pixel data kept
// or replaced by decoded native pixels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dicom/element_writer.h"
#include "dicom/image_header.h"

namespace talvo {

struct RepairOptions {
    int rebuildUndefinedLengths = 0;     // re-encode every undefined-length element before Pixel Data
    int replacePixelData = 0;            // write pixelData in place of the stored Pixel Data element
    const uint8_t* pixelData = nullptr;  // borrowed: decoded native pixels of one frame
    uint64_t pixelDataLength = 0;
    uint16_t rows = 0;
    uint16_t columns = 0;
    const char* transferSyntaxUid = nullptr;  // null or empty: the file's own, as the image header read it
    int markLossy = 0;  // the pixels were decoded from a lossy syntax: (0028,2110) LossyImageCompression "01"
    // Decoded colour pixels (with replacePixelData): PhotometricInterpretation written as this text (null keeps the
    // stored one) and PlanarConfiguration written as 0, in place of the stored values or added where missing.
    const char* photometricInterpretation = nullptr;
    int interleaved = 0;
    // Added as (0008,0005) SpecificCharacterSet, for a file that declares none; the text values stay as stored.
    const char* specificCharacterSet = nullptr;
    // The source's header when the caller has read it (borrowed); null reads it here.
    const ImageHeader* header = nullptr;
};

// What the rewrite left out of the output, for the caller's detail lines.
struct RewriteNotes {
    uint32_t droppedSequences = 0;  // undefined-length elements that could be stepped over but not re-encoded
    uint32_t firstDroppedTag = 0;   // group << 16 | element of the first of them
    uint32_t strayItems = 0;        // item or delimiter tags at the top level of the data set
};

// Rewrites one DICOM file held in memory into out (a new heap buffer, the caller's). 0 on success; -1 with the
// message in err (cut to cap) and out left empty. The source is not changed. notes, when given, says what was
// left out.
int rewrite(const uint8_t* source, size_t size, const RepairOptions& options, OwnedBytes& out, char* err, size_t cap,
            RewriteNotes* notes = nullptr) noexcept;

// The same output for a file whose malloc'd buffer the caller gives up: a kept Pixel Data value stays in that
// buffer, which becomes out's, so a large image is never held twice. On failure the file is unchanged.
int rewriteInPlace(BytePtr& file, size_t size, const RepairOptions& options, OwnedBytes& out, char* err, size_t cap,
                   RewriteNotes* notes = nullptr) noexcept;

}  // namespace talvo
