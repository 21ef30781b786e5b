// The memory budget in whole jobs, lowered so that small fixtures meet it: an image whose decoding alone needs
// more fails with its line in repair, share and verify while the others go through, and a nested archive held
// open leaves less room for the files read out of it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "job/memory_budget.h"
#include "runner/job_runner.h"
#include "support/archive_builder.h"
#include "support/series_builder.h"
#include "support/temp_dir.h"
#include "verify/verify.h"

namespace talvo {
namespace {

constexpr char kJpegLsTs[] = "1.2.840.10008.1.2.4.80";
constexpr char kOverBudget[] = "图像需要约 2 MiB 内存（解码后的像素与解码器缓冲），超过内存预算 1 MiB";

// Lowers the budget for one test and restores it on every way out.
class LoweredBudget {
public:
    explicit LoweredBudget(uint64_t bytes) { setMemoryBudgetLimit(bytes); }
    ~LoweredBudget() { setMemoryBudgetLimit(0); }
};

test::Bytes slice(uint16_t side, int index, const std::string& ts = kJpegLsTs) {
    test::SliceSpec spec;
    spec.ts = ts;
    spec.rows = spec.columns = side;
    spec.z = index;
    spec.sop = "1.2.826.0.1.3680043.77.1." + std::to_string(index + 1);
    spec.seed = uint32_t(index + 1);
    return test::seriesSlice(spec);
}

struct JobRun {
    int rc;
    std::unique_ptr<JobReport> report;
    std::string err;
};

JobRun run(const std::string& input, const std::string& output, JobMode mode, int workers) {
    JobOptions options;
    options.mode = mode;
    options.workers = workers;
    if (mode == JobMode::share) options.factor = 2;
    JobRun r{0, std::make_unique<JobReport>(), {}};
    char err[512] = {};
    r.rc = runJob(input.c_str(), output.c_str(), options, *r.report, err, sizeof err);
    r.err = err;
    return r;
}

// Three JPEG-LS slices of 64 x 64 around one of 1024 x 1024, whose 2 MiB of decoded pixels exceed a 1 MiB budget.
std::vector<test::ArchiveItem> mixedSizes() {
    return {{"DICOM/IM0001", slice(64, 0)},
            {"DICOM/BIG", slice(1024, 1)},
            {"DICOM/IM0003", slice(64, 2)},
            {"DICOM/IM0004", slice(64, 3)}};
}

TEST(MemoryBudgetJob, RepairFailsTheImageTooLargeToDecodeAndWritesTheRest) {
    test::TempDir dir;
    const std::string input = dir.file("in.zip");
    ASSERT_TRUE(test::writeArchive(input, "zip", "none", mixedSizes()));
    LoweredBudget budget(1u << 20);
    // One worker and several give the same report: the budget decides what fails, not the timing.
    for (int workers : {1, 3}) {
        SCOPED_TRACE(workers);
        const JobRun r = run(input, dir.file("out" + std::to_string(workers) + ".zip"), JobMode::repair, workers);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.report->written, 3);
        EXPECT_EQ(r.report->failed, 1);
        EXPECT_NE(std::string(r.report->notes).find(std::string("BIG：") + kOverBudget), std::string::npos)
            << r.report->notes;
    }
}

TEST(MemoryBudgetJob, ShareFailsTheSliceTooLargeToDecode) {
    test::TempDir dir;
    const std::string input = dir.file("in.zip");
    ASSERT_TRUE(test::writeArchive(input, "zip", "none", mixedSizes()));
    LoweredBudget budget(1u << 20);
    const JobRun r = run(input, dir.file("share.zip"), JobMode::share, 0);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.report->written, 3);
    EXPECT_EQ(r.report->failed, 1);
    // Named by its place in the series, never by the file's name.
    EXPECT_NE(std::string(r.report->notes).find(std::string("第 2 层：") + kOverBudget), std::string::npos)
        << r.report->notes;
}

TEST(MemoryBudgetJob, VerifyNamesTheSourceTooLargeToDecode) {
    test::TempDir dir;
    const std::string input = dir.file("in.zip");
    const std::string package = dir.file("out.zip");
    ASSERT_TRUE(test::writeArchive(input, "zip", "none", mixedSizes()));
    ASSERT_EQ(run(input, package, JobMode::repair, 0).rc, 0);
    LoweredBudget budget(1u << 20);
    VerifyReport report;
    char err[512] = {};
    ASSERT_EQ(verifyPackage(input.c_str(), package.c_str(), report, err, sizeof err), 0) << err;
    EXPECT_EQ(report.images, 4);
    EXPECT_EQ(report.differ, 1);
    ASSERT_EQ(report.lines.size(), 1u);
    EXPECT_NE(report.lines[0].find(std::string("来源 DICOM/BIG 无法解码（") + kOverBudget), std::string::npos)
        << report.lines[0];
}

// A stored inner zip of about 800 KiB holding two native images of 400 KiB: held open in a 1 MiB budget it leaves
// no room for either, and each gets a line; the default budget repairs both.
TEST(MemoryBudgetJob, AHeldNestedArchiveLeavesLessRoom) {
    test::TempDir dir;
    const std::string native = "1.2.840.10008.1.2.1";
    const test::Bytes inner =
        test::buildArchive("zip", "none", {{"DICOM/IM1", slice(452, 0, native)}, {"DICOM/IM2", slice(452, 1, native)}},
                           false, "zip:compression=store");
    ASSERT_GT(inner.size(), 800000u);
    const std::string input = dir.file("in.zip");
    ASSERT_TRUE(test::writeArchive(input, "zip", "none", {{"export.zip", inner}}));
    {
        LoweredBudget budget(1u << 20);
        const JobRun r = run(input, dir.file("small.zip"), JobMode::repair, 0);
        EXPECT_NE(r.rc, 0);
        EXPECT_EQ(r.report->written, 0);
        EXPECT_EQ(r.report->failed, 2);
        EXPECT_NE(std::string(r.report->notes).find("IM1：未处理：需要约"), std::string::npos) << r.report->notes;
        EXPECT_NE(std::string(r.report->notes).find("与已打开的内嵌压缩包（1 MiB）合计超过内存预算 1 MiB"),
                  std::string::npos)
            << r.report->notes;
    }
    const JobRun r = run(input, dir.file("default.zip"), JobMode::repair, 0);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.report->written, 2);
}

}  // namespace
}  // namespace talvo
