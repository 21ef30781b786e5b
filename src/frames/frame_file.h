// One frame of an analysed multi-frame file as a single-frame file of its own, and what that file's header says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dicom/element_writer.h"
#include "dicom/image_header.h"
#include "dicom/multi_frame.h"
#include "frames/frame_attributes.h"

namespace talvo {

// One top-level element of the source that every frame file carries unchanged.
struct CopiedElement {
    uint32_t tag;
    uint64_t start;   // first byte of its tag
    uint64_t length;  // header and value
};

// What every frame file of one source shares, gathered once per file: stepping over the functional groups for
// every frame would cost frames x groups.
struct FrameSource {
    std::vector<CopiedElement> copied;
    FrameAttributes attributes;
};

// Walks the source once for its frames' shared part. False when memory runs out.
bool prepareFrameSource(const uint8_t* data, size_t size, const MultiFrameInfo& info, FrameSource& out) noexcept;

// Builds the complete single-frame file of frame `frame` (from 0) of an analysed multi-frame file: its own
// geometry, UIDs and SOP class, native pixels, or a JPEG 2000 bitstream kept as one fragment. 0 with the file in
// out (the caller's), or -1 with the message in err.
int extractFrame(const uint8_t* data, size_t size, const ImageHeader& header, const MultiFrameInfo& info,
                 const FrameSource& source, uint32_t frame, OwnedBytes& out, char* err, size_t cap) noexcept;

// The same for one frame alone, the shared part gathered for it.
int extractFrame(const uint8_t* data, size_t size, const ImageHeader& header, const MultiFrameInfo& info,
                 uint32_t frame, OwnedBytes& out, char* err, size_t cap) noexcept;

// The image header that frame `frame`'s file will have, without building the file: one frame, its instance
// number, and its position, orientation, spacing and thickness where the analysis found them.
void deriveFrameHeader(const ImageHeader& header, const MultiFrameInfo& info, uint32_t frame,
                       ImageHeader& out) noexcept;

// The SOP Instance UID of frame `frame` (from 0): the source UID with ".<frame + 1>", or, when that is empty or
// longer than 64 characters, one under the UID root derived from a hash of the source UID.
void frameInstanceUid(const char* sourceUid, uint32_t frame, char* out, size_t cap) noexcept;

// The single-image SOP class of a frame: enhanced and legacy converted CT and MR map to CT and MR Image Storage,
// an empty class to CT, every other class stays.
const char* frameSopClass(const char* sourceClass) noexcept;

}  // namespace talvo
