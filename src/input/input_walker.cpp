// Input walker (placeholder until the archive reader lands).
#include "input/input_walker.h"

#include "base/fail.h"

namespace talvo {

int walkArchive(JobContext&, const char* path, char* err, size_t cap) {
    return fail(err, cap, -1, "打不开压缩包：%s", path);
}
int walkFolder(JobContext&, const char* path, char* err, size_t cap) {
    return fail(err, cap, -1, "打不开目录：%s", path);
}
void walkNestedArchive(JobContext&, const uint8_t*, size_t, int) {}
bool isSkippedName(const char*) noexcept { return false; }
bool isNestedArchiveName(const char*) noexcept { return false; }
bool isDicomCandidate(const uint8_t*, size_t) noexcept { return false; }
bool endsWithIgnoreCase(const char*, const char*) noexcept { return false; }

}  // namespace talvo
