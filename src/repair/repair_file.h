// Per-file repair flow: one DICOM candidate in, zero or more package entries out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "job/job.h"

namespace talvo {

// 1 wrote at least one entry, 0 handled without output, -1 failed with the message in err.
int repairFile(JobContext& context, const uint8_t* data, size_t size, int depth, char* err, size_t cap);

}  // namespace talvo
