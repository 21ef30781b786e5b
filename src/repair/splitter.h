// Multi-frame splitter: whether a multi-frame file can be cut into single-frame files, the cut, and one frame's file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dicom/element_writer.h"
#include "dicom/image_header.h"
#include "dicom/multi_frame.h"
#include "job/job.h"
#include "package/package_identity.h"

namespace talvo {

// Cuts a splittable file into one file per frame and sends each through repairFile at depth + 1, in frame order.
// 1 when at least one frame file was added to the package, 0 when none was, -1 with the message in err (frames
// already added stay in the package).
int splitFrames(JobContext& context, const uint8_t* data, size_t size, const ImageHeader& header, int depth, char* err,
                size_t cap) noexcept;

// Builds the complete single-frame file of frame `frame` (from 0) of an analysed multi-frame file: its own
// geometry, UIDs and SOP class, native pixels, or a JPEG 2000 bitstream kept as one fragment. 0 with the file in
// out (the caller's), or -1 with the message in err.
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
