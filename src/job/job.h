// The records every producer shares: job mode and options, the report with its detail log,
// the per-run context and the process-wide progress pair.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/format_check.h"
#include "base/heap_bytes.h"
#include "base/outcome.h"
#include "job/memory_budget.h"
#include "package/output_zip.h"

namespace talvo {

enum class JobMode { repair = 0, share = 1 };

struct JobOptions {
    JobMode mode = JobMode::repair;
    double size = 30;    // share: target package size in MB; rescaled by the size-fitting passes
    int deidentify = 1;  // "--no-deid" turns it off; carried, not consulted
    int keepColor = 0;   // repair: colour files go through the repair flow
    int factor = 0;      // share: forced in-plane factor, 0 = automatic; above 0 disables size fitting
    int stride = 0;      // share: forced slice stride, 0 = automatic
    int workers = 0;     // repair: files handled at once, 0 = one per processor; 1 = one after another
};

inline constexpr size_t kFormatCapacity = 64;
inline constexpr size_t kNotesCapacity = 2048;
// The codes of the listed lines, as JSON objects one a line; an uncoded line's is "{}". Room for the codes of a
// full log of lines of 20 bytes or more, each with its arguments; should it run out, the later lines go without
// their codes.
inline constexpr size_t kLinesCapacity = 16384;

// One series of the package as the report's table shows it (series/series_table.h fills it).
struct SeriesRow {
    char modality[17];
    int images;
    int rows, columns;  // of the first image in slice order
    int hasPixelSpacing;
    double pixelSpacing[2];  // row spacing, column spacing
    int distances;           // distances between neighbouring distinct positions along the slice normal
    double spacingMedian, spacingMin, spacingMax;  // of those distances; 0 when there are none
    int gaps;                                      // distances over 1.5 x the median
    int gapMissing;        // slices those gaps lack, each gap's distance / median rounded, less 1
    int gapAfter;          // the first gap follows this image, counted from 1 in slice order
    double gapAt;          // and lies at this distance along the normal, mm
    int uneven;            // other distances more than 10 % off the median
    int duplicates;        // images at a position another image of the series already has
    int mixedOrientation;  // images whose orientation, size or pixel spacing differs from the first's
    int mixedSize;
    int mixedPixelSpacing;
    int noPosition;          // images without ImagePositionPatient
    int tilt;                // steps between neighbours that leave the slice normal by over 1 % of the median
    int gantryTilt;          // images whose GantryDetectorTilt is not 0
    double gantryTiltAngle;  // the first such angle, degrees
    int volume;              // 1: a regular volume a 3D viewer stacks as it is (see summariseSeries)
    uint64_t middleImage;    // instanceKey of the image in the middle of slice order; 0 when none
};

// A SOP Instance UID as a 64-bit FNV-1a hash: the series table names an image by it, and the page's previews
// find that image in the package by it.
inline uint64_t instanceKey(const char* uid) noexcept {
    uint64_t h = 0xcbf29ce484222325u;
    for (const char* p = uid; p && *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 0x100000001b3u;
    return uid && *uid ? h : 0;
}
inline constexpr int kMaxSeriesRows = 8;

struct JobReport {
    int entries = 0;
    int dicom = 0;
    int written = 0;
    int skippedColor = 0;
    int skippedMultiFrame = 0;
    int splitFiles = 0;
    int expandedFrames = 0;
    int skippedSyntax = 0;
    int failed = 0;
    double inputMb = 0;
    double outputMb = 0;
    int series = 0;
    int seriesSlices = 0;
    int factor = 0;
    int stride = 0;
    char format[kFormatCapacity] = {};
    char notes[kNotesCapacity] = {};  // the detail log: lines ended by '\n', only through appendDetail
    int omitted = 0;                  // lines that did not fit; the log's last line then gives their number
    // Line by line beside notes: {"name":...,"code":...,"args":[...]} (name only when the line names a file or
    // a place), for the page to translate; a prefix of the listed lines when it ran out of room.
    char lines[kLinesCapacity] = {};
    int seriesTotal = 0;                         // series in the package
    SeriesRow seriesTable[kMaxSeriesRows] = {};  // the largest of them, largest first
};

struct JobContext;
class FilePipeline;

// Base of what a producer carries from pass to pass of one job.
struct PassCarry {
    virtual ~PassCarry() = default;
};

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
using FileHandler = int (*)(JobContext& context, const uint8_t* data, size_t size, int depth, char* err, size_t cap);

// What the handler will hold at its peak beside the file's own bytes (decoded frames, the decoders' buffers, the
// output), judged from the file's header on the walking thread before it is handed on; null counts nothing.
using WorkEstimate = uint64_t (*)(const JobContext& context, const uint8_t* data, size_t size, int depth);

// Sees every finished file as it goes into the package; called from any worker at once.
struct FileObserver {
    void (*seen)(void* owner, const uint8_t* data, size_t size, const char* group) noexcept = nullptr;
    void* owner = nullptr;
};

struct JobContext {
    OutputZip zip;
    JobOptions options;
    JobReport report;
    FileHandler handleFile = nullptr;
    const char* fileName = nullptr;    // base name of the file being handled, for its own detail lines
    EntrySink* sink = nullptr;         // set while a file is handled on a worker; null writes to zip directly
    FilePipeline* pipeline = nullptr;  // the walk's file pipeline while it runs (input/file_pipeline.h)
    // Set while the handler's bytes are this buffer, freed unread once it returns: the handler may give back
    // the pages of the parts it is done with (a large multi-frame file shrinks as it is split), or take the
    // buffer over and build its output in it, so a large image is not held twice.
    BytePtr* disposableInput = nullptr;
    // The job's output and the file its package is written to: a walk never reads them as input.
    const char* ownFiles[2] = {};
    void* handlerState = nullptr;  // what a producer's own file handler works on
    // For a handler that needs only the beginning of each file: an archive walk reads an entry until this says
    // the bytes so far are enough, or to its end, and passes the rest by. Folder files are read whole.
    bool (*enoughOfFile)(const uint8_t* data, size_t size) noexcept = nullptr;
    // For a walk that needs only some entries: false passes the entry by unread. Entries are numbered from 1 in
    // walk order, nested ones on from the outer ones, so two walks of one input number them alike.
    bool (*wantsEntry)(void* handlerState, int entry) noexcept = nullptr;
    int entry = 0;  // the number of the entry being handled
    // What a producer keeps from one pass of a job to the next (the input does not change between them);
    // the runner keeps it for the job's length.
    std::unique_ptr<PassCarry>* carry = nullptr;
    const FileObserver* observer = nullptr;  // copied into every context a file's work runs in
    const char* splitSource = nullptr;       // set while the frames of this SOP instance are being added
    WorkEstimate estimateWork = nullptr;     // the handler's, for the walk's budget
    MemoryBudget* budget = nullptr;  // the walk's, while it runs; copied into every context a file's work runs in
};

// The budget's limit for a context: its walk's, or the configured one when a file is handled outside a walk.
inline uint64_t budgetLimit(const JobContext& context) noexcept {
    return context.budget ? context.budget->limit() : memoryBudgetLimit();
}

// Fails with "图像需要约 %llu MiB 内存（解码后的像素与解码器缓冲），超过内存预算 %llu MiB" when an image's decoding alone
// needs more than the budget; 0 when it fits.
int failOverBudget(const JobContext& context, uint64_t need, char* err, size_t cap) noexcept;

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

// Appends one formatted line to the report's detail log, whole or not at all, with every control character
// turned into "?". A line that does not fit is left out, and so is every later one; the log's last line
// then says how many ("……另有 %d 条明细未列出"), for which room is always kept.
[[gnu::format(TALVO_PRINTF_FORMAT, 2, 3)]] void appendDetail(JobReport& report, const char* fmt, ...) noexcept;

// Appends "name：sentence" (or the sentence alone when name is null) with the message's code and arguments, under
// appendDetail's rules.
void addLine(JobReport& report, const char* name, MessageRef message) noexcept;

// Appends the line of a code and its arguments, named as addLine names it.
template <typename... A>
void addLine(JobReport& report, const char* name, Outcome code, const A&... args) noexcept {
    char message[kNotesCapacity + 1024];
    fail(message, sizeof message, 0, code, args...);
    addLine(report, name, MessageRef{message, sizeof message});
}

// Compresses one finished file into the sink; -1 with "内存不足" when memory runs out, or the flush's message.
int addToSink(EntrySink& sink, const uint8_t* data, size_t size, char* err, size_t cap) noexcept;

// Adds the counters of `from` to `to`, and its detail lines one by one through appendDetail, so the log's
// bound cuts where it would had they been written to `to` directly.
void addReport(JobReport& to, const JobReport& from) noexcept;

// Stores one entry compressed beforehand as the context's next entry (into its sink when it has one).
int addCompressed(JobContext& context, CompressedEntry& entry, char* err, size_t cap) noexcept;

// Stores one finished file as the next package entry of the run.
inline int addCase(JobContext& context, const uint8_t* data, size_t size, char* err, size_t cap) noexcept {
    const int rc =
        context.sink ? addToSink(*context.sink, data, size, err, cap) : addCase(context.zip, data, size, err, cap);
    if (rc == 0 && context.observer) context.observer->seen(context.observer->owner, data, size, context.splitSource);
    return rc;
}

}  // namespace talvo
