// The repair job end to end: an archive or folder of mixed files through the command line and the job runner.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/cli.h"
#include "repair/repair_fixtures.h"
#include "runner/job_runner.h"
#include "support/archive_builder.h"
#include "support/capture.h"
#include "support/codec_encoders.h"
#include "support/dcmtk_runner.h"

namespace talvo {
namespace {

using test::ArchiveItem;
using test::Bytes;
using test::ImageFields;

// Side of the images built through fields(): 64 x 64 at 16 bits is 8192 bytes of native pixels.
// The 64×64 in the expected series line of the command-line test is typed out, so it must change
// together with this.
constexpr uint16_t kSide = 64;

// Sets what the tests vary and leaves the remaining ImageFields members at their defaults. The
// caller owns the UID choice: the folder test looks entries up by it, so UIDs within one mix must
// differ.
ImageFields fields(const char* ts, const char* uid, uint16_t bitsAllocated = 16) {
    ImageFields s;
    s.ts = ts;
    s.sopInstance = uid;
    s.rows = kSide;
    s.columns = kSide;
    s.bitsAllocated = bitsAllocated;
    return s;
}

// One input file and, when it is written, the transfer syntax and pixel value expected in its package entry.
struct MixFile {
    // Path inside the archive or folder. The detail log repeats it in front of its message, so
    // renaming a file that is not written also means changing the expected notes.
    std::string name;
    Bytes bytes;
    std::string uid;  // empty when the file is not written
    std::string writtenTs;
    Bytes pixels;  // the Pixel Data value expected after repair
};

// Native, JPEG lossless, JPEG-LS, RLE, colour, Deflated, Big Endian, JPEG 2000, no Rows, two frames in one JPEG
// file, a text file and a file that is not DICOM, in this order.
std::vector<MixFile> mixedExport() {
    const std::vector<uint16_t> samples = test::makeSamples(kSide, kSide, 16, 11);
    // The expected value for the native, JPEG lossless, JPEG-LS, RLE, Deflated and Big Endian
    // files alike. They all carry the same samples, so any difference after repair comes from
    // decoding or byte order, not from the fixture.
    const Bytes native = test::toNative(samples, 16);
    const Bytes j2k = test::fakeJ2kCodestream(300);
    // 8 bits and three samples per pixel, 64 x 64 x 3 = 12288 bytes. The tests here run without
    // --keep-color, so this file is skipped and counted as colour, not as a failure.
    ImageFields rgb = fields(test::kExplicitTs, "1.2.826.0.1.5", 8);
    rgb.photometric = "RGB";
    rgb.samplesPerPixel = 3;
    // A Rows value of 0 is reported like a missing one and counts as a failure, yet the job as a
    // whole still succeeds.
    ImageFields noRows = fields(test::kExplicitTs, "1.2.826.0.1.9");
    noRows.rows = 0;

    // The order is part of the fixture: package entries are numbered by it and kMixNotes follows
    // it. Of the 12 files 10 are DICOM; 7 of those are written, and one each is skipped as colour,
    // failed and skipped as multi-frame.
    std::vector<MixFile> mix;
    mix.push_back({"export/README.txt", test::bytesOf("Patient CD, open with any viewer.\r\n"), "", "", {}});
    mix.push_back({"export/DICOM/IMG001.dcm", test::nativeImage(fields(test::kExplicitTs, "1.2.826.0.1.1"), native),
                   "1.2.826.0.1.1", test::kExplicitTs, native});
    mix.push_back({"export/DICOM/IMG002",
                   test::encapsulatedImage(fields(test::kJpegLossless70Ts, "1.2.826.0.1.2"),
                                           {test::encodeJpegLossless(samples, kSide, kSide, 16, 1)}),
                   "1.2.826.0.1.2", test::kExplicitTs, native});
    mix.push_back({"export/DICOM/IMG003",
                   test::encapsulatedImage(fields(test::kJpegLsTs, "1.2.826.0.1.3"),
                                           {test::encodeJpegLs(samples, kSide, kSide, 16)}),
                   "1.2.826.0.1.3", test::kExplicitTs, native});
    mix.push_back({"export/DICOM/IMG004",
                   test::encapsulatedImage(fields(test::kRleTs, "1.2.826.0.1.4"), {test::encodeRle(native, 16)}),
                   "1.2.826.0.1.4", test::kExplicitTs, native});
    mix.push_back({"export/DICOM/IMG005", test::nativeImage(rgb, Bytes(size_t(kSide) * kSide * 3, 0x80)), "", "", {}});
    mix.push_back({"export/DICOM/IMG006", test::deflatedImage(fields(test::kExplicitTs, "1.2.826.0.1.6"), native),
                   "1.2.826.0.1.6", test::kExplicitTs, native});
    mix.push_back({"export/DICOM/IMG007", test::bigEndianImage(fields(test::kExplicitTs, "1.2.826.0.1.7"), native),
                   "1.2.826.0.1.7", test::kExplicitTs, native});
    {
        // JPEG 2000 is expected to keep its syntax and its bytes, so the expected value is cut
        // from the input itself: everything from the start of the Pixel Data value to the end of
        // the file. This holds only while Pixel Data is the last element of the fixture.
        const Bytes file = test::encapsulatedImage(fields(test::kJ2kTs, "1.2.826.0.1.8"), {j2k});
        ImageHeader h;
        EXPECT_EQ(readImageHeader(file.data(), file.size(), h), 0);
        mix.push_back({"export/DICOM/IMG008", file, "1.2.826.0.1.8", test::kJ2kTs,
                       Bytes(file.begin() + long(h.pixelDataValueOffset), file.end())});
    }
    mix.push_back({"export/DICOM/IMG009", test::nativeImage(noRows, native), "", "", {}});
    // One fragment but two offset table entries, 0 and 100. This call sets no frame count; the
    // second table entry is what the expected note gives as the reason for skipping the file.
    mix.push_back({"export/DICOM/IMG010",
                   test::encapsulatedImage(fields(test::kJpegLossless70Ts, "1.2.826.0.1.10"),
                                           {test::encodeJpegLossless(samples, kSide, kSide, 16, 1)}, {0, 100}),
                   "",
                   "",
                   {}});
    // Counts as an entry but not as DICOM, and leaves no line in the notes. It is counted in the
    // folder job too, where the text file is not: 11 entries there against 12 from the archive.
    mix.push_back({"export/thumbs.bin", test::counting(500, 0x30), "", "", {}});
    return mix;
}

// One line for each DICOM file that is not written, in input order. This fits the archive job
// alone; the folder job compares the same lines without regard to order.
const char kMixNotes[] = "export/DICOM/IMG005：彩色图像已跳过（需要时加 --keep-color）\n"
                         "export/DICOM/IMG009：缺少 Rows/Columns\n"
                         "export/DICOM/IMG010：多帧文件已跳过（偏移表多于一项）\n";

// Runs the program's command line with the words after its path; returns the exit status and what it printed.
int runProgram(const std::vector<std::string>& words, std::string& printed) {
    // The pointers refer to the strings in words, which outlive the call. The first element stands
    // for the program's path, so the words start at argv[1] as they would from a shell.
    std::vector<char*> argv{const_cast<char*>("talvo")};
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    test::Capture out;
    const int rc = runCommandLine(int(argv.size()), argv.data(), out.file());
    printed = out.text();
    return rc;
}

// Formats a size with one decimal, as the summary prints it. Expected text built from the real
// file sizes stays right when compression or a fixture changes the size of an archive.
std::string mb(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// The written entries must be the written inputs, in input order, each with its syntax and pixels.
void expectPackageOf(const std::vector<test::ZipEntry>& entries, const std::vector<MixFile>& mix) {
    // Keeps pointers into mix, so mix must outlive the checks. A file counts as written when its
    // uid is set.
    std::vector<const MixFile*> written;
    for (const MixFile& f : mix)
        if (!f.uid.empty()) written.push_back(&f);
    // Both lists are indexed together below, so a length mismatch has to stop here. A fatal
    // assertion leaves just this helper; the calling test carries on.
    ASSERT_EQ(entries.size(), written.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(written[i]->name);
        char name[32];
        // Numbers count the written files without gaps: IMG005 is skipped, so IMG006 becomes
        // case/000005.dcm and IMG008, the last one written, case/000007.dcm.
        std::snprintf(name, sizeof name, "case/%06zu.dcm", i + 1);
        EXPECT_EQ(entries[i].name, name);
        const test::Output out = test::readOutput(entries[i].data);
        EXPECT_STREQ(out.header.sopInstanceUid, written[i]->uid.c_str());
        EXPECT_STREQ(out.header.transferSyntaxUid, written[i]->writtenTs.c_str());
        EXPECT_EQ(out.pixelValue, written[i]->pixels);
        EXPECT_FALSE(out.undefinedLengths);
    }
}

// Compares the printed report as a whole, then the package. The exit status is 0 although one file
// fails: a bad file is reported without failing the job.
TEST(RepairJob, MixedArchiveFromTheCommandLine) {
    test::TempDir dir;
    const std::vector<MixFile> mix = mixedExport();
    std::vector<ArchiveItem> items;
    for (const MixFile& f : mix) items.push_back({f.name, f.bytes});
    const std::string in = dir.file("export.zip"), out = dir.file("repaired.zip");
    ASSERT_TRUE(test::writeArchive(in, "zip", "none", items));

    std::string printed;
    ASSERT_EQ(runProgram({"repair", in, out}, printed), 0) << printed;
    // Built after the run because it needs the size of the finished package. The counts follow
    // from mixedExport(): 12 entries, 10 of them DICOM, 7 + 1 + 1 + 1.
    const std::string expected = "处理中：" + in + "\n" + "\n==== 结果 ====\n" + "输入：" + mb(fileSizeMb(in.c_str())) +
                                 " MB，12 个条目，其中 DICOM 10 个\n" + "输出：" + mb(fileSizeMb(out.c_str())) +
                                 " MB，写入 7 个文件\n" +
                                 "跳过彩色：1\n"
                                 "跳过多帧：1\n"
                                 "失败：1\n"
                                 // The fixtures carry no series UID, modality or position.
                                 "序列 1：未知类型，7 幅，64×64；不是规则体数据\n"
                                 "  缺少位置：7 幅\n"
                                 "\n明细：\n" +
                                 kMixNotes + "\n完成：" + out + "\n";
    EXPECT_EQ(printed, expected);

    std::vector<test::ZipEntry> entries;
    ASSERT_TRUE(test::readZip(out, entries));
    expectPackageOf(entries, mix);

    // Placed after the checks that need no outside tool, so a machine without dcmdump still runs
    // those before the test is marked as skipped.
    if (const std::string why = test::toolMissing("dcmdump"); !why.empty())
        GTEST_SKIP() << why << ": package checked without it";
    for (const test::ZipEntry& e : entries) {
        SCOPED_TRACE(e.name);
        const std::filesystem::path file = dir.path() / "entry.dcm";
        ASSERT_TRUE(test::writeWholeFile(file, e.data.data(), e.data.size()));
        std::string complaints;  // dcmdump's log only, the listing discarded
        // The order of the redirections matters: stderr first takes over the captured stdout, then
        // stdout goes to /dev/null. Swapped, both would be discarded and the empty-log check below
        // would pass whatever dcmdump said.
        EXPECT_EQ(test::runCapture("(dcmdump " + test::shellQuote(file.string()) + " 2>&1 >/dev/null)", complaints), 0);
        EXPECT_EQ(complaints, "");
    }
}

TEST(RepairJob, MixedFolderCountsTheSameFiles) {
    test::TempDir dir;
    const std::vector<MixFile> mix = mixedExport();
    for (const MixFile& f : mix) {
        // The names contain folders, so the tree of the archive is rebuilt under "in". The package
        // is written beside that folder, not inside it, and so cannot turn up among the inputs.
        const std::filesystem::path path = dir.path() / "in" / f.name;
        std::filesystem::create_directories(path.parent_path());
        ASSERT_TRUE(test::writeBytes(path.string(), f.bytes));
    }
    const std::string out = dir.file("repaired.zip");
    JobOptions options;
    JobReport report;
    char err[512] = {};
    ASSERT_EQ(runJob(test::utf8(dir.path() / "in").c_str(), out.c_str(), options, report, err, sizeof err), 0) << err;
    EXPECT_EQ(report.entries, 11);  // the text file is filtered out before it is counted
    EXPECT_EQ(report.dicom, 10);
    EXPECT_EQ(report.written, 7);
    EXPECT_EQ(report.skippedColor, 1);
    EXPECT_EQ(report.skippedMultiFrame, 1);
    EXPECT_EQ(report.skippedSyntax, 0);
    EXPECT_EQ(report.failed, 1);
    // A folder has no archive size to report, so the input size stays 0.
    EXPECT_DOUBLE_EQ(report.inputMb, 0);
    // A folder is listed in the file system's order: the same lines, in some order.
    std::string notes = report.notes;
    for (const char* line :
         {"export/DICOM/IMG005：彩色图像已跳过（需要时加 --keep-color）\n", "export/DICOM/IMG009：缺少 Rows/Columns\n",
          "export/DICOM/IMG010：多帧文件已跳过（偏移表多于一项）\n"}) {
        // Each expected line is removed once found. A line that is missing stops the test before
        // erase() would throw on npos; a repeated or unexpected one is left over and fails the
        // check for an empty rest.
        const size_t at = notes.find(line);
        ASSERT_NE(at, std::string::npos) << line;
        notes.erase(at, std::strlen(line));
    }
    EXPECT_EQ(notes, "");
    std::vector<test::ZipEntry> entries;
    ASSERT_TRUE(test::readZip(out, entries));
    // Package order follows the folder listing, so entries are matched by SOP Instance UID instead
    // of by position.
    std::map<std::string, Bytes> byUid;
    for (const test::ZipEntry& e : entries) {
        const test::Output o = test::readOutput(e.data);
        byUid[o.header.sopInstanceUid] = o.pixelValue;
    }
    for (const MixFile& f : mix) {
        if (!f.uid.empty()) {
            // A UID absent from the package makes operator[] insert an empty value, which differs
            // from the expected pixels and so fails here.
            EXPECT_EQ(byUid[f.uid], f.pixels) << f.name;
        }
    }
}

// A Deflated file inside a nested archive is refused; the other files of that archive are repaired.
TEST(RepairJob, DeflatedFileInANestedArchiveFails) {
    test::TempDir dir;
    const Bytes native = test::toNative(test::makeSamples(kSide, kSide, 16), 16);
    // Both files hold the same pixels and differ in UID and transfer syntax. IMG006 of the mix
    // shows that a Deflated file directly in the outer archive is repaired, so the refusal belongs
    // to the nesting.
    const Bytes inner =
        test::buildArchive("zip", "none",
                           {{"a/IMG1", test::nativeImage(fields(test::kExplicitTs, "1.2.826.0.2.1"), native)},
                            {"a/IMG2", test::deflatedImage(fields(test::kExplicitTs, "1.2.826.0.2.2"), native)}});
    const std::string in = dir.file("outer.zip"), out = dir.file("repaired.zip");
    // The outer archive has no DICOM file of its own, which is what makes the job expand the inner
    // one. The note saying so comes first and is not counted as a failure.
    ASSERT_TRUE(test::writeArchive(in, "zip", "none", {{"inner.zip", inner}}));
    JobOptions options;
    JobReport report;
    char err[512] = {};
    ASSERT_EQ(runJob(in.c_str(), out.c_str(), options, report, err, sizeof err), 0) << err;
    EXPECT_EQ(report.written, 1);
    EXPECT_EQ(report.failed, 1);
    EXPECT_STREQ(report.notes, "外层没有 DICOM，已尝试展开内嵌压缩包\n"
                               "inner.zip/a/IMG2：嵌套的 Deflated 文件暂不处理\n");
}

}  // namespace
}  // namespace talvo

namespace talvo {
namespace {

// A CD-style folder: images with DCMTK's DICOMDIR beside them. The index is no failure, gets its line, and
// every image is written.
TEST(RepairJob, FolderWithDcmtkDicomdir) {
    // Checked before any work: dcmmkdir makes the index, and zip packs the folder for the share
    // job in the second half.
    for (const char* tool : {"dcmmkdir", "zip"})
        if (const std::string why = test::toolMissing(tool); !why.empty()) GTEST_SKIP() << why;
    test::TempDir dir;
    const std::filesystem::path in = dir.path() / "in";
    std::filesystem::create_directories(in / "IMAGES");
    const Bytes native = test::toNative(test::makeSamples(kSide, kSide, 16, 5), 16);
    for (int i = 1; i <= 3; ++i) {
        // What a directory record needs: patient, study, series and modality.
        const std::string uid = "1.2.826.0.3." + std::to_string(i);
        test::DicomBuilder b;
        // The UID in the file meta group must equal the SOP Instance UID in the data set. The
        // elements after it are added in ascending tag order, as a DICOM data set requires.
        b.preamble().meta(test::kExplicitTs, test::kCtClass, uid);
        b.ui(0x0008, 0x0016, test::kCtClass).ui(0x0008, 0x0018, uid).text(0x0008, 0x0060, "CS", "CT");
        b.text(0x0010, 0x0010, "PN", "TEST^CD").text(0x0010, 0x0020, "LO", "P1");
        // The three images share one study and one series UID and are told apart by SOP Instance
        // UID and instance number.
        b.ui(0x0020, 0x000D, "1.2.826.0.3.100").ui(0x0020, 0x000E, "1.2.826.0.3.101");
        b.text(0x0020, 0x0013, "IS", std::to_string(i));
        b.us(0x0028, 0x0002, 1).text(0x0028, 0x0004, "CS", "MONOCHROME2");
        b.us(0x0028, 0x0010, kSide).us(0x0028, 0x0011, kSide);
        b.us(0x0028, 0x0100, 16).us(0x0028, 0x0101, 16).us(0x0028, 0x0103, 0);
        b.pixelData(native);
        ASSERT_TRUE(test::writeBytes((in / "IMAGES" / ("IMG" + std::to_string(i))).string(), b.bytes()));
    }
    std::string log;
    // exec 2>&1 sends the tool's errors into log for the failure message. The cd makes dcmmkdir
    // write DICOMDIR at the top of the folder and record paths relative to it; +r descends into
    // IMAGES.
    ASSERT_EQ(test::runCapture("(exec 2>&1; cd " + test::shellQuote(in.string()) + " && dcmmkdir +I +r IMAGES)", log),
              0)
        << log;
    ASSERT_TRUE(std::filesystem::exists(in / "DICOMDIR"));

    const std::string out = dir.file("repaired.zip");
    JobOptions options;
    JobReport report;
    char err[512] = {};
    ASSERT_EQ(runJob(test::utf8(in).c_str(), out.c_str(), options, report, err, sizeof err), 0) << err;
    // The index counts as DICOM, making 3 + 1 = 4, but as neither written nor failed.
    EXPECT_EQ(report.dicom, 4);
    EXPECT_EQ(report.written, 3);
    EXPECT_EQ(report.failed, 0);
    EXPECT_STREQ(report.notes, "DICOMDIR：目录索引文件（DICOMDIR），已略过\n");

    // A share job of the same export, zipped, skips the index the same way (its lines name entries by place).
    const std::string zipped = dir.file("export.zip");
    // Zipped from inside the folder, so entry names are relative and the index sits at the top of
    // the archive as well.
    ASSERT_EQ(test::runCapture("(exec 2>&1; cd " + test::shellQuote(in.string()) + " && zip -qr " +
                                   test::shellQuote(zipped) + " .)",
                               log),
              0)
        << log;
    JobOptions share;
    share.mode = JobMode::share;
    // A factor of 1 drops no slices, so all three images are still expected in the package.
    share.factor = 1;
    JobReport shared;
    ASSERT_EQ(runJob(zipped.c_str(), dir.file("shared.zip").c_str(), share, shared, err, sizeof err), 0) << err;
    EXPECT_EQ(shared.written, 3);
    EXPECT_EQ(shared.failed, 0);
    EXPECT_NE(std::string(shared.notes).find("：目录索引文件（DICOMDIR），已略过\n"), std::string::npos)
        << shared.notes;
}

}  // namespace
}  // namespace talvo

namespace talvo {
namespace {

// Files handled one after another and on several workers give the same package, counters and detail log,
// also when the log overflows its bound and a multi-frame file is split among the others.
TEST(RepairJob, OneWorkerAndManyGiveTheSameResult) {
    test::TempDir dir;
    std::vector<ArchiveItem> items;
    // The copies repeat the same UIDs under different folders. The MULTI files also share a UID,
    // but their pixels differ because the copy number seeds the samples.
    for (int copy = 0; copy < 3; ++copy) {
        for (const MixFile& f : mixedExport()) items.push_back({"c" + std::to_string(copy) + "/" + f.name, f.bytes});
        ImageFields split = fields(test::kExplicitTs, "1.2.826.0.3.1");
        split.frames = 3;
        const Bytes native = test::toNative(test::makeSamples(kSide, kSide, 16, copy), 16);
        Bytes three;
        // Three equal frames of 8192 bytes make a value of 24576 bytes. With the frame count set
        // to 3 the file is split, unlike IMG010, which is skipped.
        for (int i = 0; i < 3; ++i) three.insert(three.end(), native.begin(), native.end());
        items.push_back({"c" + std::to_string(copy) + "/MULTI", test::nativeImage(split, three)});
    }
    {
        // Its second frame does not decode: the split stops there, whether frames go one by one or not.
        ImageFields broken = fields(test::kJpegLossless70Ts, "1.2.826.0.3.4");
        broken.frames = 3;
        const std::vector<uint16_t> samples = test::makeSamples(kSide, kSide, 16, 5);
        const Bytes good = test::encodeJpegLossless(samples, kSide, kSide, 16, 1);
        // The first third of a good stream, so decoding runs out of data. The intact third frame
        // shows that the split ends at the failure instead of resuming behind it.
        Bytes bad(good.begin(), good.begin() + long(good.size() / 3));
        items.push_back({"c9/BROKEN", test::encapsulatedImage(broken, {good, bad, good})});
    }
    // Enough failures with long names that the detail log reaches its bound part-way.
    ImageFields noRows = fields(test::kExplicitTs, "1.2.826.0.3.2");
    noRows.rows = 0;
    const Bytes bad = test::nativeImage(noRows, Bytes(size_t(kSide) * kSide * 2));
    // The log is bounded in bytes, and each Chinese character takes three in UTF-8, so these names
    // fill it quickly.
    for (int i = 0; i < 40; ++i) items.push_back({"late/影像文件_一个很长的名字_" + std::to_string(i) + ".dcm", bad});
    // A good file behind all the failures, so the comparison also covers work that comes after the
    // log has filled up.
    items.push_back({"late/IMG_LAST", test::nativeImage(fields(test::kExplicitTs, "1.2.826.0.3.3"),
                                                        test::toNative(test::makeSamples(kSide, kSide, 16), 16))});
    const std::string in = dir.file("export.zip");
    ASSERT_TRUE(test::writeArchive(in, "zip", "none", items));

    std::vector<test::ZipEntry> serialEntries;
    JobReport serial;
    // 1 must stay first: that run fills the baseline the others are compared with.
    for (int workers : {1, 2, 3, 8}) {
        SCOPED_TRACE(workers);
        const std::string out = dir.file("out" + std::to_string(workers) + ".zip");
        JobOptions options;
        options.workers = workers;
        JobReport report;
        char err[512] = {};
        ASSERT_EQ(runJob(in.c_str(), out.c_str(), options, report, err, sizeof err), 0) << err;
        std::vector<test::ZipEntry> entries;
        ASSERT_TRUE(test::readZip(out, entries));
        if (workers == 1) {
            serial = report;
            serialEntries = entries;
            // Proves that the log really came close to its bound; with a shorter one the
            // comparison of notes would not cover the overflow.
            EXPECT_GE(std::strlen(serial.notes), kNotesCapacity - 100);
            EXPECT_GT(serial.written, 18);
            // The three MULTI files. BROKEN is not counted as split, and its line names frame 2,
            // counted from 1.
            EXPECT_EQ(serial.splitFiles, 3);
            EXPECT_NE(std::string(serial.notes).find("BROKEN：多帧拆分失败（第 2 帧）"), std::string::npos);
            continue;
        }
        EXPECT_EQ(report.entries, serial.entries);
        EXPECT_EQ(report.dicom, serial.dicom);
        EXPECT_EQ(report.written, serial.written);
        EXPECT_EQ(report.skippedColor, serial.skippedColor);
        EXPECT_EQ(report.skippedMultiFrame, serial.skippedMultiFrame);
        EXPECT_EQ(report.splitFiles, serial.splitFiles);
        EXPECT_EQ(report.expandedFrames, serial.expandedFrames);
        EXPECT_EQ(report.skippedSyntax, serial.skippedSyntax);
        EXPECT_EQ(report.failed, serial.failed);
        EXPECT_DOUBLE_EQ(report.outputMb, serial.outputMb);
        EXPECT_STREQ(report.notes, serial.notes);
        // Equal counts are needed before indexing both lists. Names are compared as well as bytes,
        // so workers that finish out of order must not change the numbering.
        ASSERT_EQ(entries.size(), serialEntries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].name, serialEntries[i].name);
            // Compared through EXPECT_TRUE so that a failure prints the entry's name rather than
            // two whole files of bytes.
            EXPECT_TRUE(entries[i].data == serialEntries[i].data) << entries[i].name;
        }
    }
}

}  // namespace
}  // namespace talvo
