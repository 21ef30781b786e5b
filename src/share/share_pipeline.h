// Share job: the de-identified, downsampled package of one series.
#pragma once

#include <cstddef>

#include "job/job.h"

namespace talvo {

// 0 on success, -1 with a message in err.
int runSharePipeline(JobContext& context, const char* input_path, char* err, size_t cap);

}  // namespace talvo
