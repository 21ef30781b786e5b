// The records every producer shares: job mode and options, the report with its detail log,
// the per-run context and the process-wide progress pair.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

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
    int workers = 0;     // repair: files handled at once, 0 = one per processor; 1 = one after another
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
class FilePipeline;

// Where a file handled on a worker puts its entries: compressed there, written to the package in walk
// order later. While its file is the oldest in flight, `flush` may write them at once, so that a file of
// many frames does not hold them all.
struct EntrySink {
    std::vector<CompressedEntry> entries;
    // 0, or -1 with the write's message in err; null when entries only queue.
    int (*flush)(EntrySink& sink, char* err, size_t cap) noexcept = nullptr;
    void* owner = nullptr;
};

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
    EntrySink* sink = nullptr;       // set while a file is handled on a worker; null writes to zip directly
    FilePipeline* pipeline = nullptr;  // the walk's file pipeline while it runs (input/file_pipeline.h)
    // Set while the handler's bytes are freed unread once it returns: it may then give back the pages of
    // the parts it is done with, so a large multi-frame file shrinks as it is split.
    bool inputDisposable = false;
};

// Archive bytes read so far and the archive's size, in KiB; written by the job, read by the status page.
struct JobProgress {
    std::atomic<int32_t> done{0};
    std::atomic<int32_t> total{0};
    std::atomic<int32_t> files{0};  // DICOM files handled so far
};
JobProgress& jobProgress() noexcept;

// Progress counts KiB: a byte count cut to what JobProgress holds.
inline int32_t toKiB(int64_t bytes) noexcept {
    const int64_t kib = bytes / 1024;
    return kib > INT32_MAX ? INT32_MAX : static_cast<int32_t>(kib);
}

// Appends one formatted line to the report's detail log, bounded to 2047 bytes of text.
[[gnu::format(TALVO_PRINTF_FORMAT, 2, 3)]]
void appendDetail(JobReport& report, const char* fmt, ...) noexcept;

// Compresses one finished file into the sink; -1 with "内存不足" when memory runs out, or the flush's message.
int addToSink(EntrySink& sink, const uint8_t* data, size_t size, char* err, size_t cap) noexcept;

// Adds the counters of `from` to `to`, and its detail lines one by one through appendDetail, so the log's
// bound cuts where it would had they been written to `to` directly.
void addReport(JobReport& to, const JobReport& from) noexcept;

// Stores one entry compressed beforehand as the context's next entry (into its sink when it has one).
int addCompressed(JobContext& context, CompressedEntry& entry, char* err, size_t cap) noexcept;

// Stores one finished file as the next package entry of the run.
inline int addCase(JobContext& context, const uint8_t* data, size_t size, char* err, size_t cap) noexcept {
    if (context.sink) return addToSink(*context.sink, data, size, err, cap);
    return addCase(context.zip, data, size, err, cap);
}

}  // namespace talvo
