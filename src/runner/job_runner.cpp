// Job runner: one pass per package, plus the share job's size-fitting passes. The package is written to a
// staging file beside the output and given the output's name when the job ends, so that a job never
// destroys a file: not the input, not a file the user keeps there, not an earlier package when it fails.
// Where the host allows, the staging file has no name (or goes with the process) until then, so a job that is
// killed leaves nothing behind either.
#include "runner/job_runner.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "base/fail.h"
#include "base/outcome.h"
#include "input/input_walker.h"
#include "package/own_package.h"
#include "platform/files.h"
#include "repair/repair_file.h"
#include "series/series_table.h"
#include "share/share_pipeline.h"

namespace talvo {

const JobProducers& defaultProducers() noexcept {
    static const JobProducers producers{walkArchive, walkFolder, buildSharePackage, repairFile, repairWork};
    return producers;
}

double fileSizeMb(const char* path) noexcept {
    int64_t size = platform::fileSize(path);
    return size > 0 ? static_cast<double>(size) / 1048576.0 : 0.0;
}

namespace {

// Where one job's package goes: the output path, and the new file its passes write until the job ends.
struct Staging {
    const char* output = nullptr;
    bool replacing = false;      // a package of ours is at the output path
    platform::StagingFile temp;  // the current pass's file; empty when there is none
    bool finalized = false;      // that file is a complete package
    bool no_image = false;       // the job failed for want of any image: its empty package is not kept either

    ~Staging() { platform::discardStagingFile(temp); }
};

// Refuses, before anything is opened, an output that is the input itself or a file that is not a package
// of ours (an export named in the wrong place, a slip of the shell).
int checkOutput(const char* input_path, Staging& s, char* err, size_t cap) {
    s.replacing = false;
    if (!*s.output) return fail(err, cap, -1, Outcome::zipCreateFailed, s.output);
    if (!platform::pathExists(s.output)) return 0;
    platform::FileId in, out;
    if (platform::fileId(s.output, out) && platform::fileId(input_path, in) && in == out)
        return fail(err, cap, -1, Outcome::overwritesInput, s.output);
    if (!isOwnPackage(s.output)) return fail(err, cap, -1, Outcome::foreignFile, s.output);
    s.replacing = true;
    return 0;
}

// The staging file of the job in progress, for the exit clean-up: fixed storage, since that may run on
// another thread at any moment.
char g_staging[4096];
std::atomic<bool> g_hasStaging{false};

void publishStaging(const char* path) noexcept {
    g_hasStaging = false;
    if (!path || std::strlen(path) >= sizeof g_staging) return;
    std::memcpy(g_staging, path, std::strlen(path) + 1);
    g_hasStaging = true;
}

void discard(Staging& s) {
    g_hasStaging = false;
    platform::discardStagingFile(s.temp);
    s.finalized = false;
}

// One pass into a fresh file beside the output; the previous pass's file is dropped first.
int runPass(const char* input_path, Staging& s, const JobOptions& options, JobReport& report_out, char* err, size_t cap,
            const JobProducers& producers, std::unique_ptr<PassCarry>* carry = nullptr) {
    report_out = JobReport{};
    jobProgress().done = 0;
    jobProgress().total = 0;
    jobProgress().files = 0;
    discard(s);
    s.no_image = false;

    // The context holds a 2 KiB report; keep it off the (possibly small) thread stack.
    auto context = std::make_unique<JobContext>();
    context->options = options;
    context->handleFile = producers.handleFile;
    context->estimateWork = producers.estimateWork;
    context->carry = carry;
    // Every file written passes the series table on its way into the package.
    auto series = std::make_unique<SeriesCollector>();
    context->observer = series->observer();

    platform::FilePtr file;
    const bool created = platform::createStagingFile(s.output, s.temp, file);
    // Only a staging file the host does not take away with the process is left for the exit clean-up.
    if (created && !s.temp.goesWithProcess) publishStaging(s.temp.path.c_str());
    if (!created || !openOutputZip(context->zip, std::move(file))) {
        discard(s);
        return fail(err, cap, -1, Outcome::zipCreateFailed, s.output);
    }
    context->ownFiles[0] = s.output;
    context->ownFiles[1] = s.temp.path.empty() ? nullptr : s.temp.path.c_str();

    int result;
    const bool folder = platform::isDirectory(input_path);
    if (options.mode == JobMode::share) {
        result =
            folder ? fail(err, cap, -1, Outcome::shareNeedsArchive) : producers.share(*context, input_path, err, cap);
    } else {
        result = folder ? producers.repairFolder(*context, input_path, err, cap)
                        : producers.repairArchive(*context, input_path, err, cap);
    }

    s.finalized = finalizeOutputZip(context->zip);
    endOutputZip(context->zip);
    series->fill(context->report);
    report_out = context->report;
    if (s.finalized) {
        report_out.written = context->zip.count;
        report_out.inputMb = fileSizeMb(input_path);
        const int64_t size = platform::stagingFileSize(s.temp);
        report_out.outputMb = size > 0 ? static_cast<double>(size) / 1048576.0 : 0.0;
    } else if (result == 0) {
        result = fail(err, cap, -1, Outcome::zipFinishFailed);
    }
    // A package without an image is no result, whatever the walk made of the input; the report keeps the
    // lines that say why.
    if (result == 0 && context->zip.count == 0) {
        s.no_image = true;
        result = fail(err, cap, -1, Outcome::noImageWritten);
    }
    return result;
}

// Ends the job: a complete package takes the output path, unless the job failed and would replace an
// earlier package; anything else is removed, so no half-written ZIP stays behind.
int finishJob(Staging& s, int result, JobReport& report_out, char* err, size_t cap) {
    if (s.temp.handle < 0) return result;
    if (!s.finalized || (result != 0 && (s.replacing || s.no_image))) {
        discard(s);
        return result;
    }
    // The output path may have changed hands while the job ran; check it again.
    bool moved = false, taken = false;
    if (s.replacing) {
        taken = !isOwnPackage(s.output);
        // The earlier package goes only once the new one is safely on the disk.
        moved = !taken && platform::syncStagingFile(s.temp) && platform::placeStagingFile(s.temp, s.output, true);
    } else {
        moved = platform::placeStagingFile(s.temp, s.output, false);
        taken = !moved && platform::pathExists(s.output);
    }
    if (moved) {
        g_hasStaging = false;
        return result;
    }
    discard(s);
    report_out.outputMb = 0;
    if (result != 0) return result;
    if (taken) return fail(err, cap, -1, Outcome::foreignFile, s.output);
    return fail(err, cap, -1, Outcome::zipCreateFailed, s.output);
}

// Clears the report and the progress, then checks the output before anything is opened.
int startJob(const char* input_path, const char* output_path, JobReport& report_out, Staging& s, char* err,
             size_t cap) {
    report_out = JobReport{};
    jobProgress().done = 0;
    jobProgress().total = 0;
    jobProgress().files = 0;
    s.output = output_path ? output_path : "";
    return checkOutput(input_path, s, err, cap);
}

}  // namespace

void removeStagingFile() noexcept {
    if (g_hasStaging.exchange(false)) platform::removeFile(g_staging);
}

int runJobOnce(const char* input_path, const char* output_path, const JobOptions& options, JobReport& report_out,
               char* err, size_t cap, const JobProducers& producers) {
    Staging s;
    if (startJob(input_path, output_path, report_out, s, err, cap) != 0) return -1;
    const int result = runPass(input_path, s, options, report_out, err, cap, producers);
    return finishJob(s, result, report_out, err, cap);
}

int runJob(const char* input_path, const char* output_path, const JobOptions& options, JobReport& report_out, char* err,
           size_t cap, const JobProducers& producers) {
    Staging s;
    if (startJob(input_path, output_path, report_out, s, err, cap) != 0) return -1;

    JobOptions working = options;
    // The passes of one job read the same input: what the first learnt of it serves the others.
    std::unique_ptr<PassCarry> carry;
    int result = runPass(input_path, s, working, report_out, err, cap, producers, &carry);
    if (result == 0 && options.mode == JobMode::share && options.factor <= 0) {
        const double target = options.size;
        for (int pass = 0; pass < 2; ++pass) {
            const double out = report_out.outputMb;
            // A package without entries still has its ZIP end record: it is empty, and re-running cannot fill it.
            if (out <= 0 || report_out.written == 0) break;
            if (out >= 0.8 * target && out <= 1.03 * target) break;
            double size = working.size * (target / out) * 0.95;
            if (size < 2) size = 2;
            if (size > 400) size = 400;
            working.size = size;
            result = runPass(input_path, s, working, report_out, err, cap, producers, &carry);
            if (result != 0) break;
        }
    }
    return finishJob(s, result, report_out, err, cap);
}

}  // namespace talvo
