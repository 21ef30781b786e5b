// Detail log and progress pair of the job records.
#include "job/job.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/fail.h"
#include "base/text.h"

namespace talvo {

int failOverBudget(const JobContext& context, uint64_t need, char* err, size_t cap) noexcept {
    const uint64_t limit = budgetLimit(context);
    if (need <= limit) return 0;
    constexpr uint64_t kMiB = 1u << 20;
    return fail(err, cap, -1, "图像需要约 %llu MiB 内存（解码后的像素与解码器缓冲），超过内存预算 %llu MiB",
                static_cast<unsigned long long>((need + kMiB - 1) / kMiB),
                static_cast<unsigned long long>(limit / kMiB));
}

JobProgress& jobProgress() noexcept {
    static JobProgress progress;
    return progress;
}

namespace {

// Room kept at the end of the log for the line that says how many lines were left out.
constexpr size_t kTrailerRoom = 64;

// Length of the listed lines: the whole text, less the closing count once lines were left out.
size_t listedLength(const JobReport& report) noexcept {
    size_t len = strnlen(report.notes, kNotesCapacity);
    if (report.omitted <= 0 || len == 0) return len;
    len -= 1;  // the count's own line feed
    while (len > 0 && report.notes[len - 1] != '\n') --len;
    return len;
}

void leaveOut(JobReport& report, int lines) noexcept {
    const size_t len = listedLength(report);
    report.omitted = report.omitted > INT_MAX - lines ? INT_MAX : report.omitted + lines;
    std::snprintf(report.notes + len, kNotesCapacity - len, "……另有 %d 条明细未列出\n", report.omitted);
}

// Values taken from files reach lines through the arguments: no control character may start a line of
// its own or move the terminal's cursor, and no invisible character may hide or reorder text. Each becomes "?".
void cleanControls(char* text) noexcept {
    char* out = text;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    size_t left = std::strlen(text);
    while (left > 0) {
        const size_t hidden = hiddenCharacterLength(p, left);
        if (hidden) {
            *out++ = '?';
            p += hidden;
            left -= hidden;
        } else {
            *out++ = static_cast<char>(*p++);
            left -= 1;
        }
    }
    *out = '\0';
}

}  // namespace

void appendDetail(JobReport& report, const char* fmt, ...) noexcept {
    if (report.omitted > 0) {
        leaveOut(report, 1);  // once one line is left out, so is every later one: the log never skips
        return;
    }
    char line[kNotesCapacity];
    va_list a;
    va_start(a, fmt);
    formatInto(line, sizeof line, fmt, a);
    va_end(a);
    cleanControls(line);
    const size_t len = strnlen(report.notes, kNotesCapacity);
    const size_t n = std::strlen(line);
    // The line, its line feed and the terminator, with room left for the count.
    if (len > kNotesCapacity - kTrailerRoom || n + 2 > kNotesCapacity - kTrailerRoom - len) {
        leaveOut(report, 1);
        return;
    }
    std::memcpy(report.notes + len, line, n);
    report.notes[len + n] = '\n';
    report.notes[len + n + 1] = '\0';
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
    const size_t len = listedLength(from);
    for (size_t at = 0; at < len;) {
        const char* end = static_cast<const char*>(std::memchr(notes + at, '\n', len - at));
        const size_t n = end ? static_cast<size_t>(end - (notes + at)) : len - at;
        appendDetail(to, "%.*s", static_cast<int>(n), notes + at);
        at += n + 1;
    }
    if (from.omitted > 0) leaveOut(to, from.omitted);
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
