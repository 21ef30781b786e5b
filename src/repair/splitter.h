// Multi-frame splitter: a splittable file cut into its frames, each one repaired and added to the package.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dicom/element_writer.h"
#include "dicom/image_header.h"
#include "dicom/multi_frame.h"
#include "job/job.h"

namespace talvo {

// Cuts a splittable file into one file per frame and sends each through repairFile at depth + 1, in frame order.
// 1 when at least one frame file was added to the package, 0 when none was, -1 with the message in err (frames
// already added stay in the package).
int splitFrames(JobContext& context, const uint8_t* data, size_t size, const ImageHeader& header, int depth, char* err,
                size_t cap) noexcept;

}  // namespace talvo
