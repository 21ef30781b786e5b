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

int addToSink(EntrySink& sink, const uint8_t* data, size_t size, char* err, size_t cap) noexcept {
    if (!data && size) return fail(err, cap, -1, "内存不足");
    try {
        sink.entries.emplace_back();
    } catch (...) {
        return fail(err, cap, -1, "内存不足");
    }
    if (!compressEntry(data, size, sink.entries.back())) {
        sink.entries.pop_back();
        return fail(err, cap, -1, "内存不足");
    }
    return sink.flush ? sink.flush(sink, err, cap) : 0;
}

}  // namespace talvo
