// Progress line: a thread that reads the job's progress atomics and redraws one line of standard error.
#include "app/progress_line.h"

#include <atomic>
#include <cstdio>
#include <new>

#include "job/job.h"
#include "platform/process.h"
#include "platform/threads.h"

namespace talvo {

// Shows a running job's progress from a separate thread that only reads the shared progress
// atomics. startProgressLine creates this object and the thread, which loops in redraw until stop
// is set. endProgressLine sets stop and joins the thread before it erases the line and deletes the
// object, because the thread uses both until then.
class ProgressLine {
public:
    std::atomic<bool> stop{false};
    int64_t start_ms = 0;
    platform::ThreadGroup* thread = nullptr;
};

namespace {

void draw(const ProgressLine& line) noexcept {
    const JobProgress& p = jobProgress();
    char text[160];
    formatProgressLine(text, sizeof text, p.files.load(), p.done.load(), p.total.load(),
                       platform::steadyMilliseconds() - line.start_ms);
    // Back to the line's start, the new text, and the rest of an older, longer text cleared.
    std::fprintf(stderr, "\r%s\033[K", text);
    std::fflush(stderr);
}

void redraw(ProgressLine& line) noexcept {
    while (!line.stop.load()) {
        draw(line);
        // Sleeps about 100 ms in ten short steps, so that a stop is noticed within about 10 ms.
        for (int i = 0; i < 10 && !line.stop.load(); ++i) platform::sleepMilliseconds(10);
    }
}

}  // namespace

void formatProgressLine(char* out, size_t cap, int files, int32_t done_kib, int32_t total_kib,
                        int64_t elapsed_ms) noexcept {
    if (!out || cap == 0) return;
    // Counts arrive in KiB: 3482 is shown as 3.4 MB.
    const double done = done_kib / 1024.0, total = total_kib / 1024.0;
    const long long seconds = static_cast<long long>(elapsed_ms > 0 ? elapsed_ms / 1000 : 0);
    if (total_kib > 0)
        std::snprintf(out, cap, "已处理 %d 个文件，已读 %.1f / %.1f MB，用时 %lld 秒", files, done, total, seconds);
    else
        std::snprintf(out, cap, "已处理 %d 个文件，用时 %lld 秒", files, seconds);
}

ProgressLine* startProgressLine() noexcept {
    if (!platform::errorIsTerminal()) return nullptr;
    auto* line = new (std::nothrow) ProgressLine;
    if (!line) return nullptr;
    // Set before the thread starts, since draw reads it at once.
    line->start_ms = platform::steadyMilliseconds();
    unsigned started = 0;
    line->thread = platform::startThreads(
        1, [line] { redraw(*line); }, started);
    // With no thread running, nothing else holds the object and it can be freed here.
    if (!line->thread) {
        delete line;
        return nullptr;
    }
    return line;
}

void endProgressLine(ProgressLine* line) noexcept {
    if (!line) return;
    line->stop = true;
    platform::joinThreads(line->thread);
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    delete line;
}

}  // namespace talvo
