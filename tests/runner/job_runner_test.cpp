// Job runner: one pass, the share size-fitting passes, and the whole-job failures.
#include "runner/job_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "support/temp_dir.h"
#include "support/zip_reader.h"

namespace talvo {
namespace {

// A share producer that writes a package of a scripted size per pass and records the working size it got.
struct Script {
    std::vector<double> outputMb;
    std::vector<double> workingSizes;
};
Script* script = nullptr;

int scriptedShare(JobContext& c, const char*, char* err, size_t cap) {
    size_t pass = script->workingSizes.size();
    script->workingSizes.push_back(c.options.size);
    const double mb = pass < script->outputMb.size() ? script->outputMb[pass] : 0;
    if (mb <= 0) return 0;
    // Incompressible bytes, so the package is as large as asked.
    std::vector<uint8_t> data(static_cast<size_t>(mb * 1048576));
    uint64_t x = 0x9E3779B97F4A7C15ull + pass;
    for (uint8_t& b : data) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b = static_cast<uint8_t>(x);
    }
    return addCase(c, data.data(), data.size(), err, cap);
}

struct FitCase {
    const char* name;
    double target;
    int factor;
    std::vector<double> outputs;
    std::vector<double> expectedWorking;  // the working size of every pass made
};

TEST(RunJob, ShareSizeFittingPasses) {
    const FitCase cases[] = {
        {"inside the band below", 3, 0, {2.4}, {3}},
        {"inside the band above", 3, 0, {3.05}, {3}},
        {"too large gives a second pass", 30, 0, {40, 0}, {30, 21.375}},
        {"too small is held to 400", 200, 0, {10, 0}, {200, 400}},
        {"at most three passes", 5, 0, {7, 7, 7}, {5, 5 * 5 / 7.0 * 0.95, 5 * 5 / 7.0 * 0.95 * 5 / 7.0 * 0.95}},
        {"held to 2 at the bottom", 1, 0, {2, 0.9}, {1, 2}},
        {"manual factor makes one pass", 3, 3, {4}, {3}},
        {"empty package makes one pass", 30, 0, {0}, {30}},
    };
    test::TempDir dir;
    const std::string out = dir.file("out.zip");
    JobProducers p = defaultProducers();
    p.share = scriptedShare;
    for (const FitCase& c : cases) {
        SCOPED_TRACE(c.name);
        Script s{c.outputs, {}};
        script = &s;
        JobOptions o;
        o.mode = JobMode::share;
        o.size = c.target;
        o.factor = c.factor;
        JobReport report;
        char err[512] = {};
        const int rc = runJob("in.zip", out.c_str(), o, report, err, sizeof err, p);
        ASSERT_EQ(s.workingSizes.size(), c.expectedWorking.size());
        // A last pass that wrote no image fails the job.
        if (c.outputs[s.workingSizes.size() - 1] > 0) {
            EXPECT_EQ(rc, 0) << err;
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(err, "没有写出任何图像");
        }
        // The package is a little larger than its one entry (ZIP headers), hence the tolerance.
        for (size_t i = 0; i < s.workingSizes.size(); ++i)
            EXPECT_NEAR(s.workingSizes[i], c.expectedWorking[i], c.expectedWorking[i] * 2e-3);
        EXPECT_EQ(report.written, c.outputs[s.workingSizes.size() - 1] > 0 ? 1 : 0);  // the last pass's report
    }
    script = nullptr;
}

int failingShare(JobContext&, const char*, char* err, size_t cap) {
    std::snprintf(err, cap, "producer failed");
    return -1;
}

TEST(RunJob, WholeJobFailures) {
    test::TempDir dir;
    const std::string out = dir.file("out.zip");
    JobReport report;
    char err[512] = {};
    JobOptions share;
    share.mode = JobMode::share;

    // A folder given to a share job: refused, the empty package is still finalised.
    EXPECT_EQ(runJob(test::utf8(dir.path()).c_str(), out.c_str(), share, report, err, sizeof err), -1);
    EXPECT_STREQ(err, "分享模式请使用 ZIP / RAR 压缩包");
    std::vector<test::ZipEntry> entries;
    EXPECT_TRUE(test::readZip(out, entries));

    // The output cannot be created.
    const std::string bad = dir.file("missing/out.zip");
    EXPECT_EQ(runJob("in.zip", bad.c_str(), JobOptions{}, report, err, sizeof err), -1);
    EXPECT_EQ(std::string(err), "无法创建输出 ZIP：" + bad);

    // An empty output path is refused before the job runs.
    EXPECT_EQ(runJob("in.zip", "", JobOptions{}, report, err, sizeof err), -1);
    EXPECT_STREQ(err, "无法创建输出 ZIP：");

    // A producer's failure ends the job with its message, after one pass.
    JobProducers p = defaultProducers();
    p.share = failingShare;
    EXPECT_EQ(runJob("in.zip", out.c_str(), share, report, err, sizeof err, p), -1);
    EXPECT_STREQ(err, "producer failed");
}

TEST(RunJob, RepairOfMissingPathFailsAndLeavesEmptyPackage) {
    test::TempDir dir;
    const std::string out = dir.file("out.zip");
    const std::string in = dir.file("no-such.zip");
    JobReport report;
    char err[512] = {};
    EXPECT_EQ(runJob(in.c_str(), out.c_str(), JobOptions{}, report, err, sizeof err), -1);
    EXPECT_EQ(std::string(err).rfind("打不开压缩包：", 0), 0u) << err;  // then libarchive's own text
    std::vector<test::ZipEntry> entries;
    EXPECT_TRUE(test::readZip(out, entries));
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(report.inputMb, 0);
    EXPECT_GT(report.outputMb, 0);
}

int countFolder(JobContext& c, const char*, char* err, size_t cap) {
    c.report.entries = 1;
    const uint8_t one[] = {1};
    return addCase(c, one, sizeof one, err, cap);
}

TEST(RunJob, FolderInputGoesToTheFolderWalkWithZeroInputSize) {
    test::TempDir dir;
    const std::string out = dir.file("out.zip");
    JobProducers p = defaultProducers();
    p.repairFolder = countFolder;
    JobReport report;
    char err[512] = {};
    EXPECT_EQ(runJob(test::utf8(dir.path()).c_str(), out.c_str(), JobOptions{}, report, err, sizeof err, p), 0);
    EXPECT_EQ(report.entries, 1);
    EXPECT_EQ(report.inputMb, 0);
}

}  // namespace
}  // namespace talvo
