// Job runner: one pass per package, plus the share job's size-fitting passes.
#include "app/job_runner.h"

#include <memory>

#include "base/fail.h"
#include "input/input_walker.h"
#include "platform/files.h"
#include "repair/repair_file.h"
#include "share/share_pipeline.h"

namespace talvo {

// Carries a job from the input path to a finished ZIP. runJobOnce makes one pass: it opens the
// output, lets the producer for the mode and input kind fill the context, closes the ZIP and hands
// out the report. runJob repeats the pass for share jobs whose package misses the target size,
// adjusting only the working size. Producers arrive as a table of functions, so a caller can
// replace single steps.
const JobProducers& defaultProducers() noexcept {
    static const JobProducers producers{walkArchive, walkFolder, buildSharePackage, repairFile};
    return producers;
}

double fileSizeMb(const char* path) noexcept {
    int64_t size = platform::fileSize(path);
    return size > 0 ? static_cast<double>(size) / 1048576.0 : 0.0;
}

int runJobOnce(const char* input_path, const char* output_path, const JobOptions& options, JobReport& report_out,
               char* err, size_t cap, const JobProducers& producers) {
    // Cleared first, so a failure to open the output does not leave the previous pass's numbers
    // behind.
    report_out = JobReport{};
    jobProgress().done = 0;
    jobProgress().total = 0;

    // The context holds a 2 KiB report; keep it off the (possibly small) thread stack.
    auto context = std::make_unique<JobContext>();
    context->options = options;
    context->handleFile = producers.handleFile;

    if (!openOutputZip(context->zip, output_path)) return fail(err, cap, -1, "无法创建输出 ZIP：%s", output_path);

    int result;
    const bool folder = platform::isDirectory(input_path);
    if (options.mode == JobMode::share) {
        result = folder ? fail(err, cap, -1, "分享模式请使用 ZIP / RAR 压缩包")
                        : producers.share(*context, input_path, err, cap);
    } else {
        result = folder ? producers.repairFolder(*context, input_path, err, cap)
                        : producers.repairArchive(*context, input_path, err, cap);
    }

    // Runs after a failed producer too, so the ZIP is closed on both paths; the producer's own
    // error and message are kept.
    const bool finalized = finalizeOutputZip(context->zip);
    endOutputZip(context->zip);
    report_out = context->report;
    if (finalized) {
        report_out.written = context->zip.count;
        report_out.input_mb = fileSizeMb(input_path);
        report_out.output_mb = fileSizeMb(output_path);
    } else if (result == 0) {
        result = fail(err, cap, -1, "输出 ZIP 收尾失败");
    }
    return result;
}

int runJob(const char* input_path, const char* output_path, const JobOptions& options, JobReport& report_out,
           char* err, size_t cap, const JobProducers& producers) {
    JobOptions working = options;
    int result = runJobOnce(input_path, output_path, working, report_out, err, cap, producers);
    if (result != 0 || options.mode != JobMode::share || options.factor > 0) return result;

    const double target = options.size;
    // At most two corrections follow the first pass, and the last result stands whatever its size.
    for (int pass = 0; pass < 2; ++pass) {
        const double out = report_out.output_mb;
        // A package without entries still has its ZIP end record: it is empty, and re-running cannot fill it.
        if (out <= 0 || report_out.written == 0) return 0;
        // A target of 30 MB accepts 24 to 30.9 MB.
        if (out >= 0.8 * target && out <= 1.03 * target) return 0;
        // Scales in proportion, less 5 percent: target 30, working size 30 and output 60 give
        // 14.25.
        double size = working.size * (target / out) * 0.95;
        if (size < 2) size = 2;
        if (size > 400) size = 400;
        working.size = size;
        result = runJobOnce(input_path, output_path, working, report_out, err, cap, producers);
        if (result != 0) return result;
    }
    return 0;
}

}  // namespace talvo
