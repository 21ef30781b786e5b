// The command line's progress line: one line on standard error, redrawn while a job runs, erased before
// the report. Only on a terminal; a log file or a pipe gets nothing of it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo {

// "已处理 12 个文件，已读 3.4 / 80.1 MB，用时 5 秒" (without the archive's size while it is unknown).
void formatProgressLine(char* out, size_t cap, int files, int32_t done_kib, int32_t total_kib,
                        int64_t elapsed_ms) noexcept;

class ProgressLine;

// Starts redrawing the line from the job's progress, at most ten times a second; null when standard error
// is not a terminal or no thread can be had.
ProgressLine* startProgressLine() noexcept;

// Stops redrawing and erases the line; null is fine.
void endProgressLine(ProgressLine* line) noexcept;

}  // namespace talvo
