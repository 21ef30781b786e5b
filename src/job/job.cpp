// Detail log and progress pair of the job records.
#include "job/job.h"

#include <cstdarg>
#include <cstring>

#include "base/fail.h"

namespace talvo {

JobProgress& jobProgress() noexcept {
    static JobProgress progress;
    return progress;
}

void appendDetail(JobReport& report, const char* fmt, ...) noexcept {
    char* notes = report.notes;
    size_t len = strnlen(notes, kNotesCapacity);
    if (len >= kNotesCapacity - 2) return;  // 2046 bytes or more: the line is dropped
    va_list a;
    va_start(a, fmt);
    formatInto(notes + len, kNotesCapacity - len, fmt, a);
    va_end(a);
    len = strnlen(notes, kNotesCapacity);
    if (len < kNotesCapacity - 2) {
        notes[len] = '\n';
        notes[len + 1] = '\0';
    }
}

}  // namespace talvo
