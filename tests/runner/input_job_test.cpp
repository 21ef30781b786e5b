// Whole repair jobs over the input walk: a missing input, an archive through the runner, and archives cut
// short or unreadable, each saying where the reading stopped.
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input/input_fixtures.h"
#include "runner/job_runner.h"
#include "support/archive_builder.h"
#include "support/dcmtk_runner.h"
#include "support/temp_dir.h"
#include "support/zip_reader.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::ArchiveItem;
using test::dicomBytes;

// The ids the file handler was given; it writes nothing, so a job with it has no image to show.
std::vector<std::string> g_seen;
std::mutex g_seenLock;

int recordFile(JobContext&, const uint8_t* data, size_t size, int, char*, size_t) {
    std::lock_guard<std::mutex> hold(g_seenLock);
    g_seen.push_back(test::fixtureId(data, size));
    return 0;
}

TEST(InputJob, MissingInputFailsTheRepairJobAndLeavesAnEmptyPackage) {
    test::TempDir dir;
    JobProducers producers = defaultProducers();
    producers.handleFile = recordFile;
    JobOptions options;
    JobReport report;
    char err[512] = {};
    const std::string out = dir.file("out.zip");
    EXPECT_EQ(runJob(dir.file("nothing-here.zip").c_str(), out.c_str(), options, report, err, sizeof err, producers),
              -1);
    EXPECT_EQ(std::string(err).rfind("打不开压缩包：", 0), 0u) << err;
    std::vector<test::ZipEntry> entries;
    ASSERT_TRUE(test::readZip(out, entries));
    EXPECT_TRUE(entries.empty());
}

TEST(InputJob, RepairJobWalksAnArchiveThroughTheRunner) {
    test::TempDir dir;
    g_seen.clear();
    JobProducers producers = defaultProducers();
    producers.handleFile = recordFile;
    const std::string in = dir.file("in.zip"), out = dir.file("out.zip");
    ASSERT_TRUE(test::writeArchive(in, "zip", "none", {{"IMG1", dicomBytes("IMG1")}, {"x.bin", {1}}}));
    JobReport report;
    char err[512] = {};
    // The handler writes nothing, so the job fails for want of any image, and leaves no package.
    ASSERT_EQ(runJob(in.c_str(), out.c_str(), JobOptions{}, report, err, sizeof err, producers), -1);
    EXPECT_STREQ(err, "没有写出任何图像");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(report.entries, 2);
    EXPECT_EQ(report.dicom, 1);
    EXPECT_NE(std::string(report.format).find("ZIP"), std::string::npos);
    EXPECT_EQ(g_seen, std::vector<std::string>{"IMG1"});
}

// The whole repair job over path, each candidate stored as it is: the report and the ids in the package.
struct StoredRun {
    int rc = 0;
    JobReport report;
    std::vector<std::string> ids;
    char err[512] = {};
};

StoredRun runStoring(const std::string& path, const test::TempDir& dir) {
    JobProducers producers = defaultProducers();
    producers.handleFile = test::storeFixture;
    StoredRun run;
    const std::string out = dir.file("out.zip");
    run.rc = runJob(path.c_str(), out.c_str(), JobOptions{}, run.report, run.err, sizeof run.err, producers);
    // A job that wrote nothing fails and leaves no package.
    if (run.rc != 0) {
        EXPECT_FALSE(fs::exists(test::pathOf(out)));
        return run;
    }
    std::vector<test::ZipEntry> entries;
    EXPECT_TRUE(test::readZip(out, entries));
    for (const test::ZipEntry& e : entries) run.ids.push_back(test::fixtureId(e.data.data(), e.data.size()));
    return run;
}

// Images padded with noise that does not compress, so that a cut lands inside the entries.
std::vector<ArchiveItem> noisyImages(int count) {
    std::vector<ArchiveItem> items;
    uint32_t x = 2463534242u;  // xorshift32
    for (int i = 1; i <= count; ++i) {
        std::vector<uint8_t> bytes = dicomBytes("IMG" + std::to_string(i), 20000);
        for (size_t k = 140; k < bytes.size(); ++k) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            bytes[k] = static_cast<uint8_t>(x);
        }
        items.push_back({"export/IMG" + std::to_string(i), bytes});
    }
    return items;
}

TEST(InputReadErrors, ArchiveCutShortKeepsWhatWasReadAndSaysWhereItStopped) {
    const struct {
        const char* format;
        const char* filter;
        int percent;
    } cases[] = {{"zip", "none", 50}, {"zip", "none", 98}, {"pax", "gzip", 75}, {"pax", "gzip", 95}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + "/" + c.filter + " cut at " + std::to_string(c.percent) + "%");
        test::TempDir dir;
        std::vector<uint8_t> bytes = test::buildArchive(c.format, c.filter, noisyImages(6));
        bytes.resize(bytes.size() * c.percent / 100);
        ASSERT_TRUE(test::writeBytes(dir.file("cut"), bytes));

        const StoredRun run = runStoring(dir.file("cut"), dir);
        ASSERT_EQ(run.rc, 0) << run.err;
        // The images before the cut are in the package; one the cut went through failed with its line.
        const int kept = run.report.written;
        EXPECT_GE(kept, 1);
        EXPECT_LT(kept, 6);
        std::vector<std::string> expected;
        for (int i = 1; i <= kept; ++i) expected.push_back("IMG" + std::to_string(i));
        EXPECT_EQ(run.ids, expected);
        EXPECT_EQ(run.report.dicom, kept);
        const int failed = run.report.failed;
        EXPECT_LE(failed, 1);
        EXPECT_EQ(run.report.entries, kept + failed);
        const std::string next = std::to_string(kept + 1);
        std::string notes = run.report.notes;
        if (failed) {
            // The entry the cut went through: its own line, with the reader's reason.
            const std::string own = "export/IMG" + next + "：无法读取：";
            EXPECT_EQ(notes.rfind(own, 0), 0u) << notes;
            notes = notes.substr(notes.find('\n') + 1);
        }
        const std::string line = "压缩包读到第 " + next + " 个条目时出错，其余内容未处理：";
        EXPECT_EQ(notes.rfind(line, 0), 0u) << notes;
        EXPECT_GT(notes.size(), line.size() + 1) << "the library's message is missing";
        EXPECT_EQ(notes.find('\n', line.size()), notes.size() - 1) << notes;
    }
}

TEST(InputReadErrors, NestedArchiveCutShortSaysSoToo) {
    test::TempDir dir;
    std::vector<uint8_t> inner = test::buildArchive("zip", "none", noisyImages(3));
    inner.resize(inner.size() * 2 / 3);
    ASSERT_TRUE(test::writeArchive(dir.file("outer.7z"), "7zip", "none", {{"inner.zip", inner}}));
    const StoredRun run = runStoring(dir.file("outer.7z"), dir);
    ASSERT_EQ(run.rc, 0) << run.err;
    EXPECT_EQ(run.ids, (std::vector<std::string>{"IMG1", "IMG2"}));
    // Inside a nested archive an unreadable entry gets the line it gets at the top.
    std::string notes = run.report.notes;
    const std::string first = "外层没有 DICOM，已尝试展开内嵌压缩包\n";
    EXPECT_EQ(notes.rfind(first, 0), 0u) << notes;
    notes = notes.substr(first.size());
    if (run.report.failed) {
        EXPECT_EQ(notes.rfind("inner.zip/export/IMG3：无法读取：", 0), 0u) << notes;
        notes = notes.substr(notes.find('\n') + 1);
    }
    EXPECT_LE(run.report.failed, 1);
    EXPECT_EQ(notes.rfind("压缩包读到第 3 个条目时出错，其余内容未处理：", 0), 0u) << notes;
}

TEST(InputReadErrors, SevenZipWithEncryptedHeadersSaysWhyNothingWasRead) {
    if (const std::string why = test::toolMissing("7z"); !why.empty()) GTEST_SKIP() << why;
    test::TempDir dir;
    fs::create_directories(dir.path() / "export");
    ASSERT_TRUE(test::writeBytes((dir.path() / "export" / "IMG1.dcm").string(), dicomBytes("IMG1")));
    ASSERT_TRUE(test::writeBytes((dir.path() / "export" / "IMG2.dcm").string(), dicomBytes("IMG2")));
    std::string output;
    ASSERT_EQ(test::runCapture("cd " + test::shellQuote(dir.path().string()) +
                                   " && 7z a -bd -mhe=on -pSECRET secret.7z export",
                               output),
              0)
        << output;
    const StoredRun run = runStoring(dir.file("secret.7z"), dir);
    EXPECT_EQ(run.rc, -1);
    EXPECT_STREQ(run.err, "没有写出任何图像");
    EXPECT_EQ(run.report.entries, 0);
    EXPECT_EQ(run.report.written, 0);
    EXPECT_TRUE(run.ids.empty());
    const std::string notes = run.report.notes;
    EXPECT_EQ(notes.rfind("压缩包读到第 1 个条目时出错，其余内容未处理：", 0), 0u) << notes;
    EXPECT_NE(notes.find("encrypted"), std::string::npos) << notes;
    EXPECT_NE(notes.find("\n外层没有 DICOM，已尝试展开内嵌压缩包\n"), std::string::npos) << notes;
}

}  // namespace
}  // namespace talvo
