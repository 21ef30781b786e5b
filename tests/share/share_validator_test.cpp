// Share packages made by the program, checked with DICOM tools nobody on this project wrote: dcmdump reads every
// file and it holds only the share table's attributes; dciodvfy (dicom3tools) finds no error in any file of the
// package of a generated CBCT series (every variant the generator makes) or of the corpus's CT series; dcm2niix
// rebuilds a strided share without missing images and with the gantry tilt kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "share/share_fixtures.h"
#include "support/archive_builder.h"
#include "support/dcmtk_runner.h"
#include "support/generated_cbct.h"
#include "support/temp_dir.h"
#include "support/zip_reader.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// The program's share job over an archive, as a user runs it; the package's files written out to a folder.
// Empty on failure.
std::vector<fs::path> sharePackage(const std::string& archive, const fs::path& folder, int factor, int stride) {
    const std::string program = std::string(TALVO_BINARY_DIR) + "/talvo";
    const std::string package = test::utf8(folder / "package.zip");
    fs::create_directories(folder);
    std::string printed;
    const int rc = test::runCapture(test::shellQuote(program) + " share " + test::shellQuote(archive) + " " +
                                        test::shellQuote(package) + " --factor " + std::to_string(factor) +
                                        " --stride " + std::to_string(stride),
                                    printed);
    if (rc != 0) {
        ADD_FAILURE() << archive << ": exit " << rc << "\n" << printed;
        return {};
    }
    EXPECT_EQ(printed.find("失败："), std::string::npos) << printed;
    std::vector<test::ZipEntry> entries;
    EXPECT_TRUE(test::readZip(package, entries));
    std::vector<fs::path> files;
    for (const test::ZipEntry& e : entries) {
        files.push_back(folder / fs::path(e.name).filename());
        EXPECT_TRUE(test::writeWholeFile(files.back(), e.data.data(), e.data.size()));
        for (const test::Written& w : test::elementsOf(e.data))
            if (w.group != 0x0002 && w.group != 0x7FE0) test::expectShareElement(w, archive + " " + e.name);
    }
    return files;
}

// dciodvfy's findings for one file, "Error" and "Warning" lines without the file-specific values after "=<".
struct Findings {
    std::set<std::string> errors, warnings;
};

Findings validate(const fs::path& file) {
    std::string out;
    test::runCapture("(dciodvfy " + test::shellQuote(test::utf8(file)) + " 2>&1)", out);
    Findings f;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // The placeholder UID root under the example arc is a deployment setting, not a fault of the file.
        if (line.find("Inappropriate example root") != std::string::npos &&
            line.find("(0x0002,0x0012) Implementation Class UID") != std::string::npos)
            continue;
        if (line.rfind("Error", 0) == 0) f.errors.insert(line);
        if (line.rfind("Warning", 0) == 0) f.warnings.insert(line);
    }
    return f;
}

// Every file of the package is free of errors; the warnings are printed once each.
void expectValid(const std::string& what, const std::vector<fs::path>& files) {
    ASSERT_FALSE(files.empty()) << what;
    std::map<std::string, int> warnings;
    for (const fs::path& f : files) {
        const Findings found = validate(f);
        for (const std::string& e : found.errors) ADD_FAILURE() << what << " " << f.filename() << ": " << e;
        for (const std::string& w : found.warnings) warnings[w] += 1;
    }
    for (const auto& [w, n] : warnings) std::printf("%s: %d file(s): %s\n", what.c_str(), n, w.c_str());
}

TEST(ShareOfGeneratedCbct, CommandLineShareOfEveryVariantHoldsOnlyTheTableAndReadsInDcmdump) {
    if (!test::toolAvailable("dcmdump")) GTEST_SKIP() << test::toolMissing("dcmdump");
    const test::GeneratedCbct& g = test::generatedCbct();
    if (!g.reason.empty()) GTEST_SKIP() << g.reason;
    for (const char* name : test::kCbctVariants) {
        const fs::path archive = g.dir->path() / (std::string(name) + ".zip");
        ASSERT_TRUE(fs::exists(archive)) << archive;
        const std::vector<fs::path> files = sharePackage(test::utf8(archive), g.dir->path() / "cli" / name, 2, 2);
        EXPECT_EQ(files.size(), 7u) << name;
        const std::vector<std::string> dumps = test::dcmdumpEach("", files);
        ASSERT_EQ(dumps.size(), files.size());
        for (size_t i = 0; i < dumps.size(); ++i) EXPECT_FALSE(dumps[i].empty()) << name << " " << files[i];
    }
}

TEST(ShareOfGeneratedCbct, EveryVariantsSharePassesTheIodValidator) {
    if (!test::toolAvailable("dciodvfy")) GTEST_SKIP() << test::toolMissing("dciodvfy") << " (Debian's dicom3tools)";
    const test::GeneratedCbct& g = test::generatedCbct();
    if (!g.reason.empty()) GTEST_SKIP() << g.reason;
    for (const char* name : test::kCbctVariants) {
        const fs::path archive = g.dir->path() / (std::string(name) + ".zip");
        ASSERT_TRUE(fs::exists(archive)) << archive;
        expectValid(name, sharePackage(test::utf8(archive), g.dir->path() / "iod" / name, 2, 2));
    }
}

// A corpus series folder as a ZIP archive in the folder given.
std::string seriesArchive(const std::string& series, const fs::path& folder) {
    std::vector<test::ArchiveItem> items;
    for (const auto& e : fs::directory_iterator(test::corpusDir() / "series" / series))
        items.push_back({series + "/" + test::utf8(e.path().filename()), test::readWholeFile(e.path())});
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    const std::string path = test::utf8(folder / (series + ".zip"));
    EXPECT_TRUE(test::writeArchive(path, "zip", "none", items));
    return path;
}

constexpr char kTiltedCt[] = "ct_ge_hispeed_tilt_28";

TEST(ShareValidator, CorpusCtSeriesPassesTheIodValidator) {
    if (!fs::is_directory(test::corpusDir() / "series" / kTiltedCt))
        GTEST_SKIP() << "corpus series absent: " << test::utf8(test::corpusDir() / "series" / kTiltedCt);
    if (!test::toolAvailable("dciodvfy")) GTEST_SKIP() << test::toolMissing("dciodvfy") << " (Debian's dicom3tools)";
    test::TempDir work;
    const std::string archive = seriesArchive(kTiltedCt, work.path());
    expectValid(kTiltedCt, sharePackage(archive, work.path() / "out", 4, 1));
}

TEST(ShareValidator, StridedShareRebuildsInDcm2niixWithItsTilt) {
    if (!fs::is_directory(test::corpusDir() / "series" / kTiltedCt))
        GTEST_SKIP() << "corpus series absent: " << test::utf8(test::corpusDir() / "series" / kTiltedCt);
    if (!test::toolAvailable("dcm2niix")) GTEST_SKIP() << test::toolMissing("dcm2niix");
    test::TempDir work;
    const std::string archive = seriesArchive(kTiltedCt, work.path());
    const std::vector<fs::path> files = sharePackage(archive, work.path() / "dicom", 2, 2);
    ASSERT_EQ(files.size(), 14u);
    fs::remove(work.path() / "dicom" / "package.zip");
    fs::create_directories(work.path() / "nifti");
    std::string out;
    test::runCapture("(dcm2niix -z n -b y -f share -o " + test::shellQuote(test::utf8(work.path() / "nifti")) + " " +
                         test::shellQuote(test::utf8(work.path() / "dicom")) + " 2>&1)",
                     out);
    EXPECT_EQ(out.find("Missing images"), std::string::npos) << out;
    EXPECT_NE(out.find("Gantry Tilt based on 0018,1120 18.5"), std::string::npos) << out;
    bool converted = false;
    for (const auto& e : fs::directory_iterator(work.path() / "nifti")) converted |= e.path().extension() == ".nii";
    EXPECT_TRUE(converted) << out;
}

}  // namespace
}  // namespace talvo
