// Share pipeline (not built yet: share jobs fail with a clear message).
#include "share/share_pipeline.h"

#include "base/fail.h"

namespace talvo {

int runSharePipeline(JobContext&, const char*, char* err, size_t cap) {
    return fail(err, cap, -1, "分享模式尚未实现");
}

}  // namespace talvo
