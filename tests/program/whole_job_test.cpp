// Whole jobs through the API with real archives: the package downloaded equals the command line's, for repair
// and share; and a bounded load of status requests while a repair job runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/cli.h"
#include "repair/repair_file.h"
#include "runner/job_runner.h"
#include "server/server_fixture.h"
#include "support/archive_builder.h"
#include "support/codec_encoders.h"
#include "support/dicom_builder.h"
#include "support/temp_dir.h"
#include "support/zip_reader.h"

namespace talvo {
namespace {

using test::Bytes;
using test::exchange;
using test::member;
using test::Reply;
using test::service;

// The SOP class of CT Image Storage, written both to the file meta group and to the data set.
constexpr char kCtClass[] = "1.2.840.10008.5.1.4.1.1.2";
constexpr int kSide = 64;

// One slice of an axial CT series; every fourth one JPEG lossless, the others native.
Bytes seriesSlice(int index) {
    // The seed depends on the index, so slices differ in their pixels and a mix-up between two of
    // them shows in a byte comparison.
    const std::vector<uint16_t> samples = test::makeSamples(kSide, kSide, 12, 100 + uint32_t(index));
    const bool jpeg = index % 4 == 3;
    // The same UID goes into the meta header and SOP Instance UID, and it is unique per slice.
    const std::string uid = "1.2.826.0.1.3680043.2.1." + std::to_string(index + 1);
    test::DicomBuilder b;
    b.preamble().meta(jpeg ? "1.2.840.10008.1.2.4.70" : "1.2.840.10008.1.2.1", kCtClass, uid);
    b.ui(0x0008, 0x0016, kCtClass).ui(0x0008, 0x0018, uid);
    b.text(0x0008, 0x0060, "CS", "CT").text(0x0010, 0x0010, "PN", "Test^Patient").text(0x0010, 0x0020, "LO", "P1");
    b.text(0x0018, 0x0050, "DS", "0.5");
    // Study and series UIDs are constant, which is what ties the slices into one series.
    b.ui(0x0020, 0x000D, "1.2.826.0.1.3680043.2.7").ui(0x0020, 0x000E, "1.2.826.0.1.3680043.2.7.1");
    b.text(0x0020, 0x0013, "IS", std::to_string(index + 1));
    // Slices lie 0.5 apart along z, equal to the slice thickness: index 3 gives 0\0\1.500000. The
    // backslash separates the values of a DICOM element and is doubled for C++.
    b.text(0x0020, 0x0032, "DS", "0\\0\\" + std::to_string(index * 0.5));
    b.text(0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0");
    b.us(0x0028, 0x0002, 1).text(0x0028, 0x0004, "CS", "MONOCHROME2");
    b.us(0x0028, 0x0010, kSide).us(0x0028, 0x0011, kSide).text(0x0028, 0x0030, "DS", "0.25\\0.25");
    b.us(0x0028, 0x0100, 16).us(0x0028, 0x0101, 12).us(0x0028, 0x0102, 11).us(0x0028, 0x0103, 0);
    if (jpeg)
        b.encapsulatedPixelData({}, {test::encodeJpegLossless(samples, kSide, kSide, 12, 1)});
    else
        b.pixelData(test::toNative(samples, 16));
    return b.bytes();
}

// Writes the slices after a plain text file, so the archive holds one entry more than it has
// images. Folder and archive names are Chinese to carry non-ASCII paths through the whole job.
// EXPECT_TRUE is used because GoogleTest's ASSERT macros need a function returning void.
std::string seriesArchive(const test::TempDir& dir, int slices) {
    std::vector<test::ArchiveItem> items;
    items.push_back({"导出/说明.txt", test::bytesOf("CD export\r\n")});
    for (int i = 0; i < slices; ++i) items.push_back({"导出/DICOM/IM" + std::to_string(i), seriesSlice(i)});
    const std::string path = dir.file("病例.zip");
    EXPECT_TRUE(test::writeArchive(path, "zip", "none", items));
    return path;
}

// Binary mode keeps the archive bytes unchanged on Windows. A file that cannot be opened gives an
// empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(test::pathOf(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The command line's package and its output; rc is the exit status.
int commandLine(const std::vector<std::string>& args, std::string& printed) {
    // The argument pointers refer to the strings in args, which outlive the call; the casts only
    // satisfy the char** parameter.
    std::vector<char*> argv{const_cast<char*>("talvo")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    FILE* out = std::tmpfile();
    int rc = runCommandLine(int(argv.size()), argv.data(), out);
    // A stream has to be repositioned between writing and reading, and the output is wanted from
    // its start.
    std::rewind(out);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) printed.append(buf, n);
    std::fclose(out);
    return rc;
}

// Sends the archive as the request body with the service's token. The name is fixed at x.zip, so
// the uploaded name differs from that of the archive on disk.
Reply upload(const std::string& archive, const std::string& query) {
    return exchange(test::post("/api/start?" + query + "&name=x.zip&t=" + service().token, readFile(archive)));
}

// Call this after waitForJob has reported the job done. The body is compared with its
// Content-Length and then saved to disk, since readZip takes a path.
std::vector<test::ZipEntry> downloadPackage(const test::TempDir& dir) {
    Reply r = exchange(test::get(test::withToken("/api/result")));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(test::header(r, "Content-Length"), std::to_string(r.body.size()));
    const std::string path = dir.file("downloaded.zip");
    test::writeBytes(path, Bytes(r.body.begin(), r.body.end()));
    std::vector<test::ZipEntry> entries;
    EXPECT_TRUE(test::readZip(path, entries));
    return entries;
}

TEST(WholeJob, RepairPackageEqualsTheCommandLines) {
    ASSERT_NE(service().port, 0);
    test::TempDir dir;
    const std::string archive = seriesArchive(dir, 12);
    const std::string cliPackage = dir.file("cli.zip");
    std::string printed;
    ASSERT_EQ(commandLine({"repair", archive, cliPackage}, printed), 0) << printed;

    Reply started = upload(archive, "mode=repair");
    ASSERT_EQ(started.status, 200) << started.raw;
    std::string s = test::waitForJob();
    ASSERT_EQ(member(s, "state"), "done") << s;
    EXPECT_EQ(member(s, "mode"), "repair");
    // The archive has 13 entries, but the text file is not counted as written or as DICOM.
    EXPECT_EQ(member(s, "written"), "12");
    EXPECT_EQ(member(s, "dicom"), "12");
    EXPECT_EQ(member(s, "format").rfind("ZIP", 0), 0u) << s;
    EXPECT_EQ(member(s, "message"), "");
    // The status counts progress in whole KiB, so the archive size is divided with the remainder
    // dropped. done may end below total but not above it.
    const int64_t kib = int64_t(std::filesystem::file_size(test::pathOf(archive))) / 1024;
    EXPECT_EQ(member(s, "total"), std::to_string(kib));
    EXPECT_GT(std::stoll(member(s, "done")), 0);
    EXPECT_LE(std::stoll(member(s, "done")), kib);
    char mb[32];
    std::snprintf(mb, sizeof mb, "%.2f", double(std::filesystem::file_size(test::pathOf(archive))) / 1048576.0);
    EXPECT_EQ(member(s, "input_mb"), mb);

    std::vector<test::ZipEntry> cli, api = downloadPackage(dir);
    ASSERT_TRUE(test::readZip(cliPackage, cli));
    ASSERT_EQ(api.size(), cli.size());
    for (size_t i = 0; i < cli.size(); ++i) {
        EXPECT_EQ(api[i].name, cli[i].name);
        // Repair gives the same bytes on each run, so the packages can be compared exactly.
        // EXPECT_TRUE around the comparison keeps a failure from printing whole files.
        EXPECT_TRUE(api[i].data == cli[i].data) << cli[i].name;
    }
    EXPECT_FALSE(std::filesystem::exists(jobSlot().input_path)) << "the upload is deleted after the job";
#ifndef _WIN32  // Windows has no mode bits: there the user's temporary folder keeps the file private
    // The package in the shared temporary folder is the user's alone.
    EXPECT_EQ(std::filesystem::status(jobSlot().output_path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

// A file cut inside its Pixel Data fails with the line it always had, and the status gives that line's code.
TEST(WholeJob, CorruptFileLineKeepsItsTextAndGainsItsCode) {
    ASSERT_NE(service().port, 0);
    test::TempDir dir;
    std::vector<test::ArchiveItem> items;
    for (int i = 0; i < 2; ++i) items.push_back({"导出/DICOM/IM" + std::to_string(i), seriesSlice(i)});
    Bytes cut = seriesSlice(2);  // a native slice
    // The slice ends with 64 * 64 * 2 = 8192 bytes of pixels. Cutting 1000 leaves 7192 behind a
    // header that still declares 8192, so the length runs past the end of the file.
    cut.resize(cut.size() - 1000);
    items.push_back({"导出/DICOM/MR_truncated.dcm", cut});
    const std::string archive = dir.file("corrupt.zip");
    ASSERT_TRUE(test::writeArchive(archive, "zip", "none", items));

    std::string printed;
    // One unreadable file does not fail the job: the exit status stays 0 and the file is reported
    // in the output.
    ASSERT_EQ(commandLine({"repair", archive, dir.file("cli.zip")}, printed), 0) << printed;
    EXPECT_NE(printed.find("\n导出/DICOM/MR_truncated.dcm：元素长度越界\n"), std::string::npos) << printed;

    ASSERT_EQ(upload(archive, "mode=repair").status, 200);
    const std::string s = test::waitForJob();
    ASSERT_EQ(member(s, "state"), "done") << s;
    EXPECT_EQ(member(s, "failed"), "1");
    // The status is JSON and member returns its text without unescaping, so the line break is
    // expected as a backslash and an n.
    EXPECT_EQ(member(s, "notes"), "导出/DICOM/MR_truncated.dcm：元素长度越界\\n");
    EXPECT_NE(s.find(R"("lines":[{"name":"导出/DICOM/MR_truncated.dcm","code":"element_out_of_bounds","args":[]}],)"),
              std::string::npos)
        << s;
}

TEST(WholeJob, SharePackageMatchesTheCommandLinesInShape) {
    ASSERT_NE(service().port, 0);
    test::TempDir dir;
    const std::string archive = seriesArchive(dir, 24);
    const std::string cliPackage = dir.file("cli.zip");
    std::string printed;
    const int rc = commandLine({"share", archive, cliPackage, "--size", "1"}, printed);
    ASSERT_EQ(rc, 0) << printed;
    // A third run calls runJob directly, because its JobReport gives the factor, stride and counts
    // as numbers to hold the status against.
    JobReport report;
    char err[512] = {};
    ASSERT_EQ(runJob(
                  archive.c_str(), dir.file("again.zip").c_str(),
                  [] {
                      JobOptions o;
                      o.mode = JobMode::share;
                      o.size = 1;
                      return o;
                  }(),
                  report, err, sizeof err),
              0)
        << err;

    ASSERT_EQ(upload(archive, "mode=share&size=1").status, 200);
    std::string s = test::waitForJob();
    ASSERT_EQ(member(s, "state"), "done") << s;
    EXPECT_EQ(member(s, "mode"), "share");
    EXPECT_EQ(member(s, "written"), std::to_string(report.written));
    EXPECT_EQ(member(s, "factor"), std::to_string(report.factor));
    EXPECT_EQ(member(s, "stride"), std::to_string(report.stride));
    EXPECT_EQ(member(s, "series_slices"), std::to_string(report.seriesSlices));

    // Fresh random identifiers differ from run to run; names and sizes do not.
    std::vector<test::ZipEntry> cli, api = downloadPackage(dir);
    ASSERT_TRUE(test::readZip(cliPackage, cli));
    ASSERT_EQ(api.size(), cli.size());
    for (size_t i = 0; i < cli.size(); ++i) {
        EXPECT_EQ(api[i].name, cli[i].name);
        // Sizes still match because replacing the identifiers leaves the length of each file
        // unchanged.
        EXPECT_EQ(api[i].data.size(), cli[i].data.size()) << cli[i].name;
    }
}

// The repair job, held at its first file until the load has been sent, so every request meets a running job.
std::atomic<bool> loadSent{false};
// Counts calls of gatedRepair. The test waits for it to leave 0, which proves that the job has
// reached its first file.
std::atomic<int> filesSeen{0};

int gatedRepair(JobContext& context, const uint8_t* data, size_t size, int depth, char* err, size_t cap) {
    // The atomic increment lets exactly one call see 0, and that call waits. The limit of 6000 *
    // 10 ms, one minute, lets the job go on even if the test stops before setting loadSent.
    if (filesSeen++ == 0)
        for (int i = 0; i < 6000 && !loadSent; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return repairFile(context, data, size, depth, err, cap);
}

// Has the signature of a job runner and swaps one producer of the default set, so the rest of the
// job runs as usual.
int gatedJob(const char* input, const char* output, const JobOptions& options, JobReport& report, char* err,
             size_t cap) {
    JobProducers producers = defaultProducers();
    producers.handleFile = gatedRepair;
    return runJob(input, output, options, report, err, cap, producers);
}

TEST(WholeJob, ThousandStatusRequestsWhileARepairJobRuns) {
    ASSERT_NE(service().port, 0);
    test::TempDir dir;
    const std::string archive = seriesArchive(dir, 16);
    const std::string cliPackage = dir.file("cli.zip");
    std::string printed;
    ASSERT_EQ(commandLine({"repair", archive, cliPackage}, printed), 0) << printed;

    setJobRunner(gatedJob);
    // Both are reset before the upload, since the job may call gatedRepair as soon as the upload
    // is accepted.
    loadSent = false;
    filesSeen = 0;
    // No mode is given, and the package is later compared with a repair package, so repair has to
    // be the default.
    ASSERT_EQ(upload(archive, "").status, 200);
    while (filesSeen == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Four clients at once, 250 requests each; each waits at most 5 s for its answer.
    std::atomic<int> ok{0}, running{0}, failed{0};
    // The threads only count; the assertions are made on the main thread after they have joined.
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&] {
            for (int i = 0; i < 250; ++i) {
                Reply r = exchange(test::get(test::withToken("/api/status")), service().port, 5000);
                if (r.status != 200 || r.timedOut) {
                    ++failed;
                    continue;
                }
                ++ok;
                if (member(r.body, "state") == "running") ++running;
            }
        });
    for (std::thread& t : clients) t.join();
    // Released only after the joins. Setting it earlier could let the job finish and a late
    // request would then see done instead of running.
    loadSent = true;
    std::string s = test::waitForJob();
    // The gated runner is unset before the checks below, because a failing ASSERT_EQ leaves the
    // test at once.
    setJobRunner(nullptr);

    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(ok.load(), 1000);
    EXPECT_EQ(running.load(), 1000);
    ASSERT_EQ(member(s, "state"), "done") << s;
    // The load must not have disturbed the job: its package still equals the one made without any
    // requests.
    std::vector<test::ZipEntry> cli, api = downloadPackage(dir);
    ASSERT_TRUE(test::readZip(cliPackage, cli));
    ASSERT_EQ(api.size(), cli.size());
    for (size_t i = 0; i < cli.size(); ++i) {
        EXPECT_EQ(api[i].name, cli[i].name);
        EXPECT_TRUE(api[i].data == cli[i].data) << cli[i].name;
    }
}

}  // namespace
}  // namespace talvo
