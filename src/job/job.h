// The records every producer shares: job mode and options, the report with its detail log,
// the per-run context and the process-wide progress pair.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/format_check.h"
#include "package/output_zip.h"

namespace talvo {

enum class JobMode { repair = 0, share = 1 };

struct JobOptions {
    JobMode mode = JobMode::repair;
    double size = 30;    // share: target package size in MB; rescaled by the size-fitting passes
    int deidentify = 1;  // "--no-deid" turns it off; carried, not consulted
    int keep_color = 0;  // repair: colour files go through the repair flow
    int factor = 0;      // share: forced in-plane factor, 0 = automatic; above 0 disables size fitting
    int stride = 0;      // share: forced slice stride, 0 = automatic
};

inline constexpr size_t kFormatCapacity = 64;
inline constexpr size_t kNotesCapacity = 2048;

struct JobReport {
    int entries = 0;
    int dicom = 0;
    int written = 0;
    int skipped_color = 0;
    int skipped_multiframe = 0;
    int split_files = 0;
    int expanded_frames = 0;
    int skipped_syntax = 0;
    int failed = 0;
    double input_mb = 0;
    double output_mb = 0;
    int series = 0;
    int series_slices = 0;
    int factor = 0;
    int stride = 0;
    char format[kFormatCapacity] = {};
    char notes[kNotesCapacity] = {};  // the detail log: lines ended by '\n', only through appendDetail
};

struct JobContext;

// Handles one DICOM candidate: 1 wrote output, 0 handled without output, -1 failed (message in err).
// The bytes stay the caller's. The repair job plugs in the per-file repair flow; tests plug in their own.
using FileHandler = int (*)(JobContext& context, const uint8_t* data, size_t size, int depth, char* err,
                            size_t cap);

struct JobContext {
    OutputZip zip;
    JobOptions options;
    JobReport report;
    FileHandler handleFile = nullptr;
    const char* fileName = nullptr;  // base name of the file being handled, for its own detail lines
};

// Archive bytes read so far and the archive's size, in KiB; written by the job, read by the status page.
struct JobProgress {
    std::atomic<int32_t> done{0};
    std::atomic<int32_t> total{0};
};
JobProgress& jobProgress() noexcept;

// Appends one formatted line to the report's detail log, bounded to 2047 bytes of text.
[[gnu::format(TALVO_PRINTF_FORMAT, 2, 3)]]
void appendDetail(JobReport& report, const char* fmt, ...) noexcept;

// Stores one finished file as the next package entry of the run.
inline int addCase(JobContext& context, const uint8_t* data, size_t size, char* err, size_t cap) noexcept {
    return addCase(context.zip, data, size, err, cap);
}

}  // namespace talvo
