// Detail lines name a file by its path inside the input, so that an export whose series folders repeat the same
// file names (a CD with DICOMDIR, per-study DIRFILEs and I10, I20, ... in every series folder) gives no two lines
// alike: zipped, as a folder, and inside a nested archive. A share job still names places, never entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runner/job_runner.h"
#include "support/archive_builder.h"
#include "support/dcmtk_runner.h"
#include "support/dicom_builder.h"
#include "support/series_builder.h"
#include "support/temp_dir.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// A DICOMDIR-like index, as each study folder of the CD holds one.
Bytes directoryFile(const std::string& uid) {
    test::DicomBuilder b;
    b.preamble().meta("1.2.840.10008.1.2.1", "1.2.840.10008.1.3.10", uid);
    b.text(0x0004, 0x1130, "CS", "CD").ul(0x0004, 0x1200, 0);
    b.beginSequence(0x0004, 0x1220).endSequence();
    return b.bytes();
}

// A colour screenshot: skipped without --keep-color.
Bytes screenshot(const std::string& uid) {
    test::DicomBuilder b;
    b.preamble().meta("1.2.840.10008.1.2.1", "1.2.840.10008.5.1.4.1.1.7", uid);
    b.us(0x0028, 0x0002, 3).text(0x0028, 0x0004, "CS", "RGB").us(0x0028, 0x0006, 0);
    b.us(0x0028, 0x0010, 2).us(0x0028, 0x0011, 2).us(0x0028, 0x0100, 8).us(0x0028, 0x0101, 8);
    b.us(0x0028, 0x0102, 7).us(0x0028, 0x0103, 0).pixelData(Bytes(12, 9), "OB");
    return b.bytes();
}

// Two studies of two series each; every series folder holds I10, I20 (slices) and I40 (a screenshot), and the
// second series of each study a multi-frame I30.
std::vector<test::ArchiveItem> cdItems() {
    std::vector<test::ArchiveItem> items;
    items.push_back({"DICOMDIR", directoryFile("1.2.826.0.1.3680043.88.1")});
    int n = 0;
    for (const char* study : {"P0/S1", "P0/S2"}) {
        items.push_back({std::string("DICOM/") + study + "/DIRFILE",
                         directoryFile("1.2.826.0.1.3680043.88.2." + std::to_string(++n))});
        for (const char* series : {"SE1", "SE2"}) {
            const std::string folder = std::string("DICOM/") + study + "/" + series;
            const std::string uid = "1.2.826.0.1.3680043.88.3." + std::to_string(++n);
            test::SliceSpec spec;
            spec.series = uid;
            for (int k = 1; k <= 2; ++k) {
                spec.sop = uid + "." + std::to_string(k);
                spec.z = k;
                items.push_back({folder + "/I" + std::to_string(k * 10), test::seriesSlice(spec)});
            }
            if (std::string(series) == "SE2")
                items.push_back({folder + "/I30", test::multiFrameSeries(3, 1.0, uid + ".30")});
            items.push_back({folder + "/I40", screenshot(uid + ".40")});
        }
    }
    return items;
}

std::vector<std::string> linesOf(const char* notes) {
    std::vector<std::string> lines;
    std::istringstream in(notes);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

void expectDistinctLines(const JobReport& report, const std::string& prefix) {
    const std::vector<std::string> lines = linesOf(report.notes);
    const std::set<std::string> distinct(lines.begin(), lines.end());
    EXPECT_EQ(distinct.size(), lines.size()) << report.notes;
    for (const char* line :
         {"DICOMDIR：目录索引文件（DICOMDIR），已略过", "DICOM/P0/S1/DIRFILE：目录索引文件（DICOMDIR），已略过",
          "DICOM/P0/S2/DIRFILE：目录索引文件（DICOMDIR），已略过",
          "DICOM/P0/S1/SE1/I40：彩色图像已跳过（需要时加 --keep-color）",
          "DICOM/P0/S2/SE2/I40：彩色图像已跳过（需要时加 --keep-color）",
          "DICOM/P0/S1/SE2/I30：多帧文件已拆成 3 层（几何由顶层位置推算）",
          "DICOM/P0/S2/SE2/I30：多帧文件已拆成 3 层（几何由顶层位置推算）"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), prefix + line), lines.end()) << prefix + line << "\n"
                                                                                     << report.notes;
    EXPECT_EQ(lines.size(), 9u) << report.notes;  // 3 indexes, 4 screenshots, 2 splits
}

JobReport runRepair(const std::string& input, const std::string& output, JobMode mode = JobMode::repair) {
    JobOptions options;
    options.mode = mode;
    if (mode == JobMode::share) options.factor = 1;
    auto report = std::make_unique<JobReport>();
    char err[512] = {};
    EXPECT_EQ(runJob(input.c_str(), output.c_str(), options, *report, err, sizeof err), 0) << err;
    return *report;
}

TEST(EntryPaths, CdWithRepeatedNamesGivesNoTwoLinesAlike) {
    test::TempDir dir;
    const std::vector<test::ArchiveItem> items = cdItems();

    // Zipped as it came off the CD.
    const std::string zip = dir.file("cd.zip");
    ASSERT_TRUE(test::writeArchive(zip, "zip", "none", items));
    JobReport zipped = runRepair(zip, dir.file("out1.zip"));
    EXPECT_EQ(zipped.written, 4 * 2 + 2 * 3);
    expectDistinctLines(zipped, "");

    // The same CD copied to a folder: paths below the input folder.
    const fs::path folder = dir.path() / "cd";
    for (const test::ArchiveItem& item : items) {
        const fs::path file = folder / item.name;
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(test::writeWholeFile(file, item.bytes.data(), item.bytes.size()));
    }
    JobReport copied = runRepair(test::utf8(folder), dir.file("out2.zip"));
    EXPECT_EQ(copied.written, zipped.written);
    const std::vector<std::string> a = linesOf(zipped.notes);
    std::vector<std::string> b = linesOf(copied.notes), sortedA = a;
    std::sort(sortedA.begin(), sortedA.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(b, sortedA);  // a folder lists in its own order, with the same lines

    // Inside a nested archive: the lines start with the path of the archive that holds the file.
    const std::string outer = dir.file("outer.zip");
    ASSERT_TRUE(test::writeArchive(outer, "zip", "none", {{"患者/CD.zip", test::buildArchive("zip", "none", items)}}));
    JobReport nested = runRepair(outer, dir.file("out3.zip"));
    EXPECT_NE(std::string(nested.notes).find("患者/CD.zip/DICOM/P0/S1/SE1/I40：彩色图像已跳过"), std::string::npos)
        << nested.notes;
}

TEST(EntryPaths, ShareJobStillNamesPlacesOnly) {
    test::TempDir dir;
    const std::string zip = dir.file("cd.zip");
    ASSERT_TRUE(test::writeArchive(zip, "zip", "none", cdItems()));
    JobReport shared = runRepair(zip, dir.file("share.zip"), JobMode::share);
    const std::string notes = shared.notes;
    EXPECT_EQ(notes.find("DICOM/"), std::string::npos) << notes;
    EXPECT_EQ(notes.find("I40"), std::string::npos) << notes;
    EXPECT_NE(notes.find("个条目："), std::string::npos) << notes;
}

}  // namespace
}  // namespace talvo
