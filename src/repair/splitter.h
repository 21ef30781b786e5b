// Multi-frame splitter entry points: whether a multi-frame file can be cut into single-frame files, and the cut.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/job.h"
#include "dicom/image_header.h"

namespace talvo {

// 1 splittable; 0 when NumberOfFrames is below 2 (no reason); -1 not splittable, with the reason in reason.
int isSplittable(const ImageHeader& header, char* reason, size_t cap) noexcept;

// Cuts a splittable file into one file per frame and sends each through repairFile at depth + 1.
// 1 when at least one frame file was added to the package, 0 when none was, -1 with the message in err.
int splitFrames(JobContext& context, const uint8_t* data, size_t size, const ImageHeader& header, int depth,
                char* err, size_t cap) noexcept;

}  // namespace talvo
