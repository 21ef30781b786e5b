// Share job benchmark: runs one share job and reports every size-fitting pass: the working target it was given,
// the plan it chose, the slices it wrote and its time; then the page's previews of the package, as the service
// makes them after the job, with their time beside the job's.
//
//   talvo_share_bench INPUT.zip OUTPUT.zip SIZE_MB
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "preview/package_preview.h"
#include "runner/job_runner.h"
#include "share/share_pipeline.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Pass {
    double workingMb = 0;
    int factor = 0, stride = 0, written = 0, failed = 0;
    double seconds = 0;
};
std::vector<Pass> passes;

int timedShare(talvo::JobContext& context, const char* path, char* err, size_t cap) {
    const Clock::time_point t0 = Clock::now();
    const int rc = talvo::buildSharePackage(context, path, err, cap);
    const talvo::JobReport& r = context.report;
    passes.push_back({context.options.size, r.factor, r.stride, r.written, r.failed,
                      std::chrono::duration<double>(Clock::now() - t0).count()});
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s INPUT.zip OUTPUT.zip SIZE_MB\n", argv[0]);
        return 2;
    }
    talvo::JobOptions options;
    options.mode = talvo::JobMode::share;
    options.size = std::atof(argv[3]);
    talvo::JobProducers producers = talvo::defaultProducers();
    producers.share = timedShare;
    talvo::JobReport report;
    char err[512] = {};
    const Clock::time_point t0 = Clock::now();
    const int rc = talvo::runJob(argv[1], argv[2], options, report, err, sizeof err, producers);
    const double total = std::chrono::duration<double>(Clock::now() - t0).count();
    if (rc != 0) {
        std::fprintf(stderr, "share job failed: %s\n", err);
        return 1;
    }
    for (size_t i = 0; i < passes.size(); ++i) {
        const Pass& p = passes[i];
        std::printf("   pass %zu: working target %.2f MB, factor %d, stride %d, %d slices written, %d failed, %.2f s\n",
                    i + 1, p.workingMb, p.factor, p.stride, p.written, p.failed, p.seconds);
    }
    std::printf("   target %.0f MB: package %.2f MB after %zu pass(es), %.2f s in all\n", options.size, report.outputMb,
                passes.size(), total);
    const Clock::time_point p0 = Clock::now();
    const std::vector<talvo::PackagePreview> previews = talvo::makePackagePreviews(argv[2], options.mode, report);
    const double shown = std::chrono::duration<double>(Clock::now() - p0).count();
    size_t bytes = 0;
    for (const talvo::PackagePreview& p : previews) bytes += p.image.png.size();
    std::printf("   previews: %zu images, %zu KiB of PNG, %.3f s (%.2f %% of the job)\n", previews.size(), bytes / 1024,
                shown, total > 0 ? 100.0 * shown / total : 0.0);
    return 0;
}
