// The verify command: packages of generated series in every compression, of the shared generator's CBCT
// archives and of the corpus verify clean; one changed byte, one changed frame, a foreign input, swapped
// arguments and a share package are each told apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/cli.h"
#include "runner/job_runner.h"
#include "dicom/image_header.h"
#include "support/archive_builder.h"
#include "support/capture.h"
#include "support/dcmtk_runner.h"
#include "support/generated_cbct.h"
#include "support/series_builder.h"
#include "support/temp_dir.h"
#include "support/zip_reader.h"
#include "verify/verify.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// A failed ASSERT here returns from this helper, not from the calling test, which runs on with the
// failure recorded.
void repair(const std::string& input, const std::string& output, JobMode mode = JobMode::repair) {
    JobOptions options;
    options.mode = mode;
    if (mode == JobMode::share) options.factor = 2;
    auto report = std::make_unique<JobReport>();
    char err[512] = {};
    ASSERT_EQ(runJob(input.c_str(), output.c_str(), options, *report, err, sizeof err), 0) << err;
    // An empty package would give the verify step nothing to compare, so at least one written
    // image is required.
    ASSERT_GT(report->written, 0);
}

struct CommandRun {
    int status;
    std::string out;
};

// Runs the command in this process with its output captured. The count of 4 leaves out the closing
// null pointer. The tests below expect status 0 for full agreement, 1 for a difference, an image
// without source or a package that cannot be verified, and 2 for misuse or a share package.
CommandRun verifyCommand(const std::string& input, const std::string& package) {
    std::vector<char*> argv = {const_cast<char*>("talvo"), const_cast<char*>("verify"),
                               const_cast<char*>(input.c_str()), const_cast<char*>(package.c_str()), nullptr};
    test::Capture out;
    const int status = runCommandLine(4, argv.data(), out.file());
    return {status, out.text()};
}

// Rewrites a package with one byte of the pixel data of entry `index` (from 0) changed.
void spoil(const std::string& package, size_t index, const std::string& spoiled, size_t fromEnd = 1) {
    std::vector<test::ZipEntry> entries;
    ASSERT_TRUE(test::readZip(package, entries));
    ASSERT_LT(index, entries.size());
    std::vector<test::ArchiveItem> items;
    for (size_t i = 0; i < entries.size(); ++i) {
        test::Bytes bytes = entries[i].data;
        // Flipping a bit with XOR changes the byte whatever its value was.
        if (i == index) bytes[bytes.size() - fromEnd] ^= 0x01;  // Pixel Data is the last element
        items.push_back({entries[i].name, bytes});
    }
    ASSERT_TRUE(test::writeArchive(spoiled, "zip", "none", items));
}

std::vector<test::ArchiveItem> seriesItems(int n, const std::string& ts) {
    std::vector<test::ArchiveItem> items;
    for (auto& f : test::makeSeries(n, 0.5, ts)) items.push_back({f.name, f.bytes});
    return items;
}

TEST(Verify, GeneratedSeriesVerifyCleanInEveryCompression) {
    const char* syntaxes[] = {"1.2.840.10008.1.2.1",    "1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.57",
                              "1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.5",    "1.2.840.10008.1.2.4.50",
                              "1.2.840.10008.1.2.4.90"};
    struct Wrap {
        const char* format;
        const char* filter;
        const char* name;
    };
    const Wrap wraps[] = {{"zip", "none", "in.zip"}, {"7zip", "none", "in.7z"}, {"gnutar", "xz", "in.tar.xz"}};
    test::TempDir dir;
    int round = 0;
    for (const char* ts : syntaxes) {
        // Seven syntaxes take turns with three wrappers, so the first, fourth and seventh go into
        // a ZIP. The increment comes after the index is taken: the first round uses wraps[0] but
        // names its files with 1, as in "1in.zip".
        const Wrap& wrap = wraps[round++ % 3];
        SCOPED_TRACE(std::string(ts) + " in " + wrap.name);
        const std::string input = dir.file(std::to_string(round) + wrap.name);
        const std::string package = dir.file(std::to_string(round) + "out.zip");
        ASSERT_TRUE(test::writeArchive(input, wrap.format, wrap.filter, seriesItems(8, ts)));
        repair(input, package);
        VerifyReport report;
        char err[512] = {};
        // A return of 0 means the comparison could be carried out, not that the images agree;
        // SplitFileVerifiesFrameByFrame gets 0 with a differing frame. The counts below carry the
        // verdict.
        ASSERT_EQ(verifyPackage(input.c_str(), package.c_str(), report, err, sizeof err), 0) << err;
        EXPECT_EQ(report.images, 8);
        EXPECT_EQ(report.checked, 8);
        EXPECT_EQ(report.differ, 0);
        EXPECT_EQ(report.unmatched, 0);
        // The streamed message is evaluated just when the check fails, so front() is not called on
        // an empty vector.
        EXPECT_TRUE(report.lines.empty()) << report.lines.front();
    }
}

// The whole command: a folder and an archive nested in the input are read as the job reads them.
TEST(Verify, CommandAgreesOnANestedArchive) {
    test::TempDir dir;
    const test::Bytes inner = test::buildArchive("zip", "none", seriesItems(6, "1.2.840.10008.1.2.4.80"));
    // A file name outside ASCII takes the UTF-8 path through the writer, the job and the command.
    const std::string input = dir.file("病例.zip");
    ASSERT_TRUE(test::writeArchive(input, "zip", "none", {{"inner/export.zip", inner}}));
    const std::string package = dir.file("out.zip");
    repair(input, package);
    const CommandRun run = verifyCommand(input, package);
    EXPECT_EQ(run.status, 0) << run.out;
    // The summary says that 6 images were checked and all agree; the count shows that the inner
    // archive's slices were really reached.
    EXPECT_NE(run.out.find("共核对 6 幅图像，全部一致\n"), std::string::npos) << run.out;
}

TEST(Verify, OneChangedByteGivesOneLineAndStatusOne) {
    test::TempDir dir;
    const std::string input = dir.file("in.zip");
    ASSERT_TRUE(test::writeArchive(input, "zip", "none", seriesItems(8, "1.2.840.10008.1.2.4.70")));
    const std::string package = dir.file("out.zip");
    repair(input, package);
    const std::string spoiled = dir.file("spoiled.zip");
    // Index 4 is the fifth entry, hence case/000005.dcm and its source IM0005. A 16 x 16 slice of
    // 16-bit samples has 512 bytes, so the byte 100 from the end has the offset 512 - 100 = 412
    // from 0, which is the number the line below must name.
    spoil(package, 4, spoiled, 100);
    const CommandRun run = verifyCommand(input, spoiled);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("case/000005.dcm：与来源 DICOM/IM0005 不一致（第 412 字节起不同）\n"), std::string::npos)
        << run.out;
    // Exactly three lines show that the seven untouched images add none of their own.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 3) << run.out;  // heading, the line, the summary
    EXPECT_NE(run.out.find("共核对 8 幅图像，1 幅不一致\n"), std::string::npos) << run.out;
}

// Package entries are inflated whole and checked against their CRC-32: a damaged Deflate stream is an entry that
// cannot be read, never an image that agrees.
TEST(Verify, DamagedCompressedEntryIsNoAgreement) {
    test::TempDir dir;
    const std::string input = dir.file("in.zip"), package = dir.file("out.zip");
    ASSERT_TRUE(test::writeArchive(input, "zip", "none", seriesItems(6, "1.2.840.10008.1.2.1")));
    repair(input, package);
    std::vector<uint8_t> bytes;
    {
        std::ifstream in(test::pathOf(package), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Guards the arithmetic below: in a very small package the midpoint could fall into a header
    // instead of entry data.
    ASSERT_GT(bytes.size(), 1000u);
    // Inside the third of six similar entries' data, far from any header.
    bytes[bytes.size() / 2] ^= 0x55;
    bytes[bytes.size() / 2 + 1] ^= 0xAA;
    ASSERT_TRUE(test::writeBytes(package, bytes));
    const CommandRun run = verifyCommand(input, package);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(run.out.find("全部一致"), std::string::npos) << run.out;
    // Where the damage lands decides whether the entry is reported as unreadable or as different;
    // both are accepted, while the "all agree" summary checked above is not.
    EXPECT_TRUE(run.out.find("无法读取") != std::string::npos || run.out.find("不一致") != std::string::npos)
        << run.out;
}

TEST(Verify, SplitFileVerifiesFrameByFrame) {
    test::TempDir dir;
    const std::string input = dir.file("in.zip");
    // One input file with six frames becomes six package images, so the pairing has to work by
    // frame and not by file.
    ASSERT_TRUE(test::writeArchive(input, "zip", "none",
                                   {{"ENHANCED", test::multiFrameSeries(6, 0.5, "1.2.826.0.1.3680043.77.9")}}));
    const std::string package = dir.file("out.zip");
    repair(input, package);
    VerifyReport report;
    char err[512] = {};
    ASSERT_EQ(verifyPackage(input.c_str(), package.c_str(), report, err, sizeof err), 0) << err;
    EXPECT_EQ(report.checked, 6);
    EXPECT_EQ(report.differ, 0);

    const std::string spoiled = dir.file("spoiled.zip");
    // Index 2 is the third image, made from frame 3. With fromEnd at its default of 1, the last of
    // the frame's 512 bytes changes, which is offset 511 in the expected line.
    spoil(package, 2, spoiled);
    ASSERT_EQ(verifyPackage(input.c_str(), spoiled.c_str(), report, err, sizeof err), 0) << err;
    // The report of the first run is passed in again; 6 and not 12 shows that verifyPackage starts
    // its counts afresh.
    EXPECT_EQ(report.checked, 6);
    EXPECT_EQ(report.differ, 1);
    ASSERT_EQ(report.lines.size(), 1u);
    EXPECT_EQ(report.lines[0], "case/000003.dcm：与来源 ENHANCED 第 3 帧 不一致（第 511 字节起不同）");
}

TEST(Verify, ImagesWithoutSourceAreCounted) {
    test::TempDir dir;
    const std::string input = dir.file("in.zip");
    ASSERT_TRUE(test::writeArchive(input, "zip", "none", seriesItems(4, "1.2.840.10008.1.2.1")));
    const std::string package = dir.file("out.zip");
    repair(input, package);
    const std::string other = dir.file("other.zip");
    // The series is generated a second time with the same arguments, so its UIDs and pixels equal
    // those of the first input. Dropping the last slice leaves package image 4 without a source.
    auto items = seriesItems(4, "1.2.840.10008.1.2.1");
    items.pop_back();
    ASSERT_TRUE(test::writeArchive(other, "zip", "none", items));
    const CommandRun run = verifyCommand(other, package);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("case/000004.dcm：输入中找不到它的来源\n"), std::string::npos) << run.out;
    // The image without a source is left out of the checked count, so 3 are checked and 0 differ,
    // yet the status is still 1.
    EXPECT_NE(run.out.find("共核对 3 幅图像，0 幅不一致\n另有 1 幅在输入中找不到来源\n"), std::string::npos)
        << run.out;
}

TEST(Verify, SharePackageCannotBeVerified) {
    test::TempDir dir;
    const std::string input = dir.file("in.zip");
    ASSERT_TRUE(test::writeArchive(input, "zip", "none", seriesItems(12, "1.2.840.10008.1.2.1")));
    const std::string package = dir.file("share.zip");
    repair(input, package, JobMode::share);
    const CommandRun run = verifyCommand(input, package);
    // Status 2 sets this refusal apart from a mismatch, which gives 1; the output must also name
    // the share package as the reason.
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(run.out.find("分享包"), std::string::npos) << run.out;
}

TEST(Verify, MisuseAndUnreadablePackage) {
    test::TempDir dir;
    // The command's Chinese name is used here with the package argument left out, which is misuse
    // and gives status 2.
    std::vector<char*> argv = {const_cast<char*>("talvo"), const_cast<char*>("核对"),
                               const_cast<char*>("in.zip"), nullptr};
    test::Capture out;
    EXPECT_EQ(runCommandLine(3, argv.data(), out.file()), 2);
    const std::string input = dir.file("in.zip");
    ASSERT_TRUE(test::writeArchive(input, "zip", "none", seriesItems(2, "1.2.840.10008.1.2.1")));
    const CommandRun run = verifyCommand(input, dir.file("missing.zip"));
    // Well-formed arguments with a package that does not exist are a failure of the run, so the
    // status is 1 and not 2.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("失败：无法打开输出包"), std::string::npos) << run.out;

    // The arguments swapped: the export, whose files may say PatientIdentityRemoved YES, is no package of ours.
    const std::string package = dir.file("out.zip");
    repair(input, package);
    const CommandRun swapped = verifyCommand(package, input);
    EXPECT_EQ(swapped.status, 1) << swapped.out;
    EXPECT_NE(swapped.out.find("失败：不是本程序生成的包"), std::string::npos) << swapped.out;
    // The message must not call the input a share package, since that would send the user after
    // the wrong mistake.
    EXPECT_EQ(swapped.out.find("分享包"), std::string::npos) << swapped.out;
}

// Every archive the shared CBCT generator makes (native, JPEG lossless, JPEG-LS, RLE; enhanced files split),
// through the command as a user runs it.
TEST(Verify, GeneratedCbctArchivesVerifyClean) {
    const test::GeneratedCbct& g = test::generatedCbct();
    // This check must come before g.dir is used: it is null when the generator or its tools are
    // absent.
    if (!g.reason.empty()) GTEST_SKIP() << g.reason;
    test::TempDir dir;
    for (const char* variant : test::kCbctVariants) {
        SCOPED_TRACE(variant);
        const std::string input = test::utf8(g.dir->path() / (std::string(variant) + ".zip"));
        // The package has the same file name as its input but goes into this test's own folder, so
        // the archives shared by the process are not overwritten.
        const std::string package = dir.file(std::string(variant) + ".zip");
        repair(input, package);
        const CommandRun run = verifyCommand(input, package);
        EXPECT_EQ(run.status, 0) << run.out;
        // 14 is the slice count that generatedCbct() passes as --n, so the two must change
        // together. The enhanced variants are expected to give 14 images as well, one for each
        // frame.
        EXPECT_NE(run.out.find("共核对 14 幅图像，全部一致\n"), std::string::npos) << run.out;
    }
}

// Every folder of the corpus: series, multi-frame files split, every syntax, quirks.
TEST(Verify, CorpusPackagesVerifyClean) {
    const fs::path corpus = test::corpusDir();
    if (!fs::is_directory(corpus)) GTEST_SKIP() << "corpus folder absent: " << corpus;
    test::TempDir dir;
    for (const char* part : {"series", "multiframe", "syntax", "quirks"}) {
        SCOPED_TRACE(part);
        const std::string input = test::utf8(corpus / part);
        const std::string package = dir.file(std::string(part) + ".zip");
        // The job is run directly instead of through repair() because its written count is needed
        // below, to prove that the verifier saw every image the job wrote.
        auto jobReport = std::make_unique<JobReport>();
        char err[512] = {};
        ASSERT_EQ(runJob(input.c_str(), package.c_str(), JobOptions{}, *jobReport, err, sizeof err), 0) << err;
        VerifyReport report;
        ASSERT_EQ(verifyPackage(input.c_str(), package.c_str(), report, err, sizeof err), 0) << err;
        EXPECT_EQ(report.images, jobReport->written);
        EXPECT_EQ(report.checked, report.images);
        EXPECT_EQ(report.differ + report.unmatched, 0);
        // Each reported line becomes a failure of its own, so one run names all the images at
        // fault in a folder.
        for (const std::string& line : report.lines) ADD_FAILURE() << line;
    }
}

}  // namespace
}  // namespace talvo
