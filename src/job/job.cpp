// Detail log and progress pair of the job records.
#include "job/job.h"

#include <cstdarg>
#include <cstring>
#include <utility>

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

void addReport(JobReport& to, const JobReport& from) noexcept {
    to.entries += from.entries;
    to.dicom += from.dicom;
    to.written += from.written;
    to.skipped_color += from.skipped_color;
    to.skipped_multiframe += from.skipped_multiframe;
    to.split_files += from.split_files;
    to.expanded_frames += from.expanded_frames;
    to.skipped_syntax += from.skipped_syntax;
    to.failed += from.failed;
    to.series += from.series;
    to.series_slices += from.series_slices;
    const char* notes = from.notes;
    const size_t len = strnlen(notes, kNotesCapacity);
    for (size_t at = 0; at < len;) {
        const char* end = static_cast<const char*>(std::memchr(notes + at, '\n', len - at));
        const size_t n = end ? static_cast<size_t>(end - (notes + at)) : len - at;
        appendDetail(to, "%.*s", static_cast<int>(n), notes + at);
        at += n + 1;
    }
}

int addCompressed(JobContext& context, CompressedEntry& entry, char* err, size_t cap) noexcept {
    if (!context.sink) return addCompressedCase(context.zip, entry, err, cap);
    EntrySink& sink = *context.sink;
    try {
        sink.entries.push_back(std::move(entry));
    } catch (...) {
        return fail(err, cap, -1, "内存不足");
    }
    return sink.flush ? sink.flush(sink, err, cap) : 0;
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
