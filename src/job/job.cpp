// Detail log and progress pair of the job records.
#include "job/job.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/fail.h"
#include "base/outcome.h"
#include "base/text.h"

namespace talvo {

int failOverBudget(const JobContext& context, uint64_t need, char* err, size_t cap) noexcept {
    const uint64_t limit = budgetLimit(context);
    if (need <= limit) return 0;
    constexpr uint64_t kMiB = 1u << 20;
    return fail(err, cap, -1, Outcome::overMemoryBudget, static_cast<unsigned long long>((need + kMiB - 1) / kMiB),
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
    char count[kTrailerRoom];
    fail(count, sizeof count, 0, Outcome::linesOmitted, report.omitted);
    std::snprintf(report.notes + len, kNotesCapacity - len, "%s\n", count);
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

namespace {

// Appends the code's entry of a listed line ("{}" when it has none), written in place; once one does not fit, no
// later one is kept, so that the entries stay a prefix of the lines.
void appendLineCode(JobReport& report, const char* name, const char* coded, size_t codedLength) noexcept {
    char* lines = report.lines;
    if (lines[kLinesCapacity - 1]) return;
    const size_t len = strnlen(lines, kLinesCapacity);
    // Room for the entry, less its line feed, the terminator and the last byte, which marks a full store.
    const size_t cap = len + 3 <= kLinesCapacity ? kLinesCapacity - 3 - len : 0;
    char* out = lines + len;
    size_t used = 0;
    auto put = [&](const char* text, size_t n) {
        if (n > cap - used) return false;
        std::memcpy(out + used, text, n);
        used += n;
        return true;
    };
    bool ok;
    if (!coded)
        ok = put("{}", 2);
    else if (name)  // {"name":"...", then the code's own object less its opening brace
        ok = codedLength > 1 && put("{\"name\":", 8) &&
             appendJsonString(out, cap, used, name, std::strlen(name), false) && put(",", 1) &&
             put(coded + 1, codedLength - 1);
    else
        ok = put(coded, codedLength);
    if (!ok) {
        std::memset(lines + len, 0, kLinesCapacity - len);
        lines[kLinesCapacity - 1] = '\x01';
        return;
    }
    out[used] = '\n';
    out[used + 1] = '\0';
}

// Appends one line, whole or not at all, with its code's entry when it goes in.
void appendLine(JobReport& report, char* line, const char* name, const char* coded, size_t codedLength) noexcept {
    if (report.omitted > 0) {
        leaveOut(report, 1);  // once one line is left out, so is every later one: the log never skips
        return;
    }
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
    appendLineCode(report, name, coded, codedLength);
}

}  // namespace

void appendDetail(JobReport& report, const char* fmt, ...) noexcept {
    char line[kNotesCapacity];
    va_list a;
    va_start(a, fmt);
    formatInto(line, sizeof line, fmt, a);
    va_end(a);
    appendLine(report, line, nullptr, nullptr, 0);
}

void addLine(JobReport& report, const char* name, MessageRef message) noexcept {
    char line[kNotesCapacity];
    const char* text = message.shown ? message.shown : message.buffer ? message.buffer : "";
    if (name)
        fail(line, sizeof line, 0, "%s：%.*s", name, static_cast<int>(strnlen(text, message.cap)), text);
    else
        fail(line, sizeof line, 0, "%.*s", static_cast<int>(strnlen(text, message.cap)), text);
    const char* coded = outcomeJson(message.buffer, message.cap);
    appendLine(report, line, name, coded, coded ? std::strlen(coded) : 0);
}

void addReport(JobReport& to, const JobReport& from) noexcept {
    to.entries += from.entries;
    to.dicom += from.dicom;
    to.written += from.written;
    to.skippedColor += from.skippedColor;
    to.skippedMultiFrame += from.skippedMultiFrame;
    to.splitFiles += from.splitFiles;
    to.expandedFrames += from.expandedFrames;
    to.skippedSyntax += from.skippedSyntax;
    to.failed += from.failed;
    to.series += from.series;
    to.seriesSlices += from.seriesSlices;
    const char* notes = from.notes;
    const size_t len = listedLength(from);
    const char* codes = from.lines;
    const size_t codesLen = strnlen(from.lines, kLinesCapacity);
    size_t codeAt = 0;
    char line[kNotesCapacity];
    for (size_t at = 0; at < len;) {
        const char* end = static_cast<const char*>(std::memchr(notes + at, '\n', len - at));
        const size_t n = end ? static_cast<size_t>(end - (notes + at)) : len - at;
        std::memcpy(line, notes + at, n < sizeof line ? n : sizeof line - 1);
        line[n < sizeof line ? n : sizeof line - 1] = '\0';
        // The line's code entry travels as it is: its name is already inside.
        const char* coded = nullptr;
        size_t codedLength = 0;
        if (codeAt < codesLen) {
            const char* stop = static_cast<const char*>(std::memchr(codes + codeAt, '\n', codesLen - codeAt));
            const size_t m = stop ? static_cast<size_t>(stop - (codes + codeAt)) : codesLen - codeAt;
            if (m > 2) {
                coded = codes + codeAt;
                codedLength = m;
            }
            codeAt += m + 1;
        }
        appendLine(to, line, nullptr, coded, codedLength);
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
        return fail(err, cap, -1, Outcome::outOfMemory);
    }
    return sink.flush ? sink.flush(sink, err, cap) : 0;
}

int addToSink(EntrySink& sink, const uint8_t* data, size_t size, char* err, size_t cap) noexcept {
    if (!data && size) return fail(err, cap, -1, Outcome::outOfMemory);
    try {
        sink.entries.emplace_back();
    } catch (...) {
        return fail(err, cap, -1, Outcome::outOfMemory);
    }
    if (!compressEntry(data, size, sink.entries.back())) {
        sink.entries.pop_back();
        return fail(err, cap, -1, Outcome::outOfMemory);
    }
    return sink.flush ? sink.flush(sink, err, cap) : 0;
}

}  // namespace talvo
