// Per-file repair flow: one DICOM candidate in, zero or more package entries out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "job/job.h"
#include "dicom/element_writer.h"
#include "dicom/image_header.h"

namespace talvo {

// 1 wrote at least one entry, 0 handled without output, -1 failed with the message in err.
int repairFile(JobContext& context, const uint8_t* data, size_t size, int depth, char* err, size_t cap);

// The same for a file handed over: its bytes are freed once rewritten, before the compression, so a frame
// being split is not held twice while its entry is made.
int repairOwnedFile(JobContext& context, OwnedBytes& file, int depth, char* err, size_t cap);

// A DICOMDIR is an index of the media, not an image: true, with its line under the shown name, when the header
// is one, so that repair and share skip it alike.
bool skipMediaDirectory(JobReport& report, const ImageHeader& header, const char* name) noexcept;

}  // namespace talvo
