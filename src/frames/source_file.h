// What the repair and the share decide alike from a source file's header before any frame of it is read.
#pragma once

#include "dicom/image_header.h"
#include "job/job.h"

namespace talvo {

// A DICOMDIR is an index of the media, not an image: true, with its line under the shown name, when the header
// is one, so that repair and share skip it alike.
bool skipMediaDirectory(JobReport& report, const ImageHeader& header, const char* name) noexcept;

}  // namespace talvo
