// Entry and file names outside ASCII: Chinese names in every archive format, GBK names from Chinese Windows,
// nested archives and folders, all in a process whose locale is plain C; names with control characters.
#include "input/input_walker.h"

#ifndef _WIN32
#include <iconv.h>
#endif

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input/input_fixtures.h"
#include "runner/job_runner.h"
#include "support/archive_builder.h"
#include "support/dcmtk_runner.h"
#include "support/dicom_builder.h"
#include "support/temp_dir.h"
#include "support/zip_reader.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::ArchiveItem;
using test::dicomBytes;

#ifdef _WIN32
int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif

// The process runs as a user's shell would start it with LC_ALL=C: a locale without UTF-8.
class CLocale {
public:
    CLocale() {
        const char* old = std::getenv("LC_ALL");
        had_ = old != nullptr;
        if (old) old_ = old;
        setenv("LC_ALL", "C", 1);
#ifdef _WIN32
        // The Windows C library ignores LC_ALL: "" would take the user's ANSI code page.
        std::setlocale(LC_ALL, "C");
#else
        std::setlocale(LC_ALL, "");
#endif
    }
    ~CLocale() {
        if (had_)
            setenv("LC_ALL", old_.c_str(), 1);
        else
            unsetenv("LC_ALL");
        std::setlocale(LC_ALL, "C");
    }
    CLocale(const CLocale&) = delete;
    CLocale& operator=(const CLocale&) = delete;

private:
    bool had_ = false;
    std::string old_;
};

#ifndef _WIN32
std::string toGbk(const std::string& utf8) {
    const iconv_t cd = iconv_open("GBK", "UTF-8");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string out(utf8.size() * 2, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t left = utf8.size();
    char* to = out.data();
    size_t room = out.size();
    EXPECT_NE(iconv(cd, &in, &left, &to, &room), static_cast<size_t>(-1)) << utf8;
    iconv_close(cd);
    out.resize(out.size() - room);
    return out;
}
#endif

// A file name as a Chinese Windows disk left it on Linux: GBK bytes. Windows names are UTF-16, so there the
// same name is simply Chinese.
fs::path oldDiskName(const std::string& utf8) {
#ifdef _WIN32
    return test::pathOf(utf8);
#else
    return toGbk(utf8);
#endif
}

// The UTF-8 flag (general purpose bit 11) of every central directory record.
std::vector<bool> zipUtf8Flags(const std::vector<uint8_t>& zip) {
    std::vector<bool> flags;
    for (size_t p = 0; p + 46 <= zip.size(); ++p)
        if (std::memcmp(&zip[p], "PK\x01\x02", 4) == 0) flags.push_back((zip[p + 9] & 0x08) != 0);
    return flags;
}

// A patient export: images in a Chinese-named folder, one broken image, a text file holding DICOM that the
// name filter must drop, and a file that is not an image.
std::vector<ArchiveItem> exportItems() {
    return {
        {"患者张三/", {}},
        {"患者张三/影像001.dcm", dicomBytes("IMG001")},
        {"患者张三/影像002.dcm", dicomBytes("IMG002")},
        {"患者张三/序列二/", {}},
        {"患者张三/序列二/影像003", dicomBytes("IMG003")},
        {"患者张三/影像坏.dcm", dicomBytes("FAIL1")},
        {"患者张三/检查说明.TXT", dicomBytes("not an image")},
        {"患者张三/病历记录.bin", test::rawDataSet(0x0018, "not dicom")},
    };
}

// What a zip tool on Chinese Windows writes: GBK names, no UTF-8 flag.
constexpr char kGbkNames[] = "hdrcharset=CP936";

std::vector<std::string> packageIds(const std::string& path) {
    std::vector<test::ZipEntry> entries;
    EXPECT_TRUE(test::readZip(path, entries)) << path;
    std::vector<std::string> ids;
    for (const test::ZipEntry& e : entries) ids.push_back(test::fixtureId(e.data.data(), e.data.size()));
    return ids;
}

class Names : public ::testing::Test {
protected:
    // Runs a repair job over path with the storing handler; the report is in report.
    int run(const std::string& path) {
        JobProducers producers = defaultProducers();
        producers.handleFile = test::storeFixture;
        report = JobReport{};
        err[0] = '\0';
        return runJob(path.c_str(), out.c_str(), JobOptions{}, report, err, sizeof err, producers);
    }

    CLocale c_locale;
    test::TempDir dir;
    std::string out = dir.file("out.zip");
    JobReport report;
    char err[512] = {};
};

TEST_F(Names, ChineseNamesInEveryFormatAreReadAndShown) {
    ASSERT_EQ(MB_CUR_MAX, 1u) << "the test must run in a single-byte locale";
    const struct {
        const char* what;
        const char* format;
        const char* filter;
        bool gbk;
    } cases[] = {
        {"zip, UTF-8 names", "zip", "none", false},
        {"zip, GBK names without the UTF-8 flag", "zip", "none", true},
        {"7z", "7zip", "none", false},
        {"tar ustar", "ustar", "none", false},
        {"tar pax, gzip", "pax", "gzip", false},
        {"cpio", "cpio", "none", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> bytes =
            test::buildArchive(c.format, c.filter, exportItems(), false, c.gbk ? kGbkNames : "");
        if (std::string(c.format) == "zip") {
            EXPECT_EQ(zipUtf8Flags(bytes), std::vector<bool>(8, !c.gbk));
        }
        const std::string path = dir.file("export");
        ASSERT_TRUE(test::writeBytes(path, bytes));

        ASSERT_EQ(run(path), 0) << err;
        EXPECT_EQ(report.entries, 6);
        EXPECT_EQ(report.dicom, 4);
        EXPECT_EQ(report.failed, 1);
        EXPECT_EQ(report.written, 3);
        // The .TXT entry holds DICOM: left out by its name, with a line.
        EXPECT_STREQ(report.notes,
                     "患者张三/影像坏.dcm：坏文件\n"
                     "患者张三/检查说明.TXT：按文件名略过，但它是 DICOM 文件（未处理；需要时改掉扩展名）\n");
        EXPECT_EQ(packageIds(out), (std::vector<std::string>{"IMG001", "IMG002", "IMG003"}));
    }
}

TEST_F(Names, NestedArchiveWithChineseNamesIsOpened) {
    const struct {
        const char* what;
        const char* outer;
        const char* outer_options;
        const char* inner_options;
    } cases[] = {{"UTF-8 zip in a GBK zip", "zip", kGbkNames, ""}, {"GBK zip in a 7z", "7zip", "", kGbkNames}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> inner = test::buildArchive("zip", "none", exportItems(), false, c.inner_options);
        const std::string path = dir.file("outer");
        ASSERT_TRUE(test::writeBytes(
            path, test::buildArchive(c.outer, "none", {{"导出/患者张三.ZIP", inner}}, false, c.outer_options)));

        ASSERT_EQ(run(path), 0) << err;
        EXPECT_EQ(report.entries, 1);
        EXPECT_EQ(report.dicom, 4);
        EXPECT_EQ(report.failed, 1);
        EXPECT_EQ(report.written, 3);
        EXPECT_STREQ(
            report.notes,
            "外层没有 DICOM，已尝试展开内嵌压缩包\n导出/患者张三.ZIP/患者张三/影像坏.dcm：坏文件\n"
            "导出/患者张三.ZIP/患者张三/检查说明.TXT：按文件名略过，但它是 DICOM 文件（未处理；需要时改掉扩展名）\n");
        EXPECT_EQ(packageIds(out), (std::vector<std::string>{"IMG001", "IMG002", "IMG003"}));
    }
}

TEST_F(Names, FolderWithChineseAndGbkNames) {
    const fs::path root = dir.path() / test::pathOf("患者张三");
    for (const ArchiveItem& item : exportItems()) {
        if (item.name.back() == '/') continue;
        const fs::path file = dir.path() / test::pathOf(item.name);
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(test::writeBytes(test::utf8(file), item.bytes));
    }
    // A name copied from a Chinese Windows disk keeps its GBK bytes.
    ASSERT_TRUE(test::writeBytes(test::utf8(root / oldDiskName("影像旧.dcm")), dicomBytes("FAIL2")));

    ASSERT_EQ(run(test::utf8(root)), 0) << err;
    EXPECT_EQ(report.entries, 6);  // the .TXT file is filtered before it is counted
    EXPECT_EQ(report.dicom, 5);
    EXPECT_EQ(report.failed, 2);
    EXPECT_EQ(report.written, 3);
    const std::string notes = report.notes;
    for (const char* line : {"影像坏.dcm：坏文件\n", "影像旧.dcm：坏文件\n",
                             "检查说明.TXT：按文件名略过，但它是 DICOM 文件（未处理；需要时改掉扩展名）\n"})
        EXPECT_NE(notes.find(line), std::string::npos) << notes;
    EXPECT_EQ(std::count(notes.begin(), notes.end(), '\n'), 3) << notes;
}

TEST_F(Names, NameThatCannotBeConvertedKeepsItsEntry) {
    // A ZIP that sets the UTF-8 flag but stores bytes that are not UTF-8: the library gives no name at all.
    std::vector<uint8_t> zip =
        test::buildArchive("zip", "none", {{"影像1.dcm", dicomBytes("IMG1")}, {"影像X.dcm", dicomBytes("FAIL3")}});
    const std::string good = "影像X.dcm";
    for (size_t p = 0; p + good.size() <= zip.size(); ++p)
        if (std::memcmp(&zip[p], good.data(), good.size()) == 0) zip[p + 6] = 0xFF;  // the X
    const std::string path = dir.file("broken-names.zip");
    ASSERT_TRUE(test::writeBytes(path, zip));

    ASSERT_EQ(run(path), 0) << err;
    EXPECT_EQ(report.entries, 2);
    EXPECT_EQ(report.dicom, 2);
    EXPECT_EQ(report.written, 1);
    EXPECT_STREQ(report.notes, "条目2：坏文件\n");
}

TEST_F(Names, ControlCharactersInNamesAreShownAsQuestionMarks) {
    // A name that would clear the screen and fake a report line of its own.
    const std::string evil = "x\x1b[2J\r\n完成：ok\x7f\xc2\x9b.dcm";
    const std::string shown = "a/x?[2J??完成：ok??.dcm：坏文件\n";

    ASSERT_TRUE(test::writeArchive(dir.file("evil.tar"), "pax", "none",
                                   {{"a/" + evil, dicomBytes("FAIL4")}, {"a/IMG", dicomBytes("IMG")}}));
    ASSERT_EQ(run(dir.file("evil.tar")), 0) << err;
    EXPECT_EQ(report.failed, 1);
    EXPECT_EQ(report.notes, shown);

#ifndef _WIN32  // Windows file names cannot hold control characters
    const fs::path folder = dir.path() / "folder";
    fs::create_directories(folder);
    ASSERT_TRUE(test::writeBytes((folder / evil).string(), dicomBytes("FAIL5")));
    ASSERT_TRUE(test::writeBytes((folder / "IMG").string(), dicomBytes("IMG")));
    ASSERT_EQ(run(folder.string()), 0) << err;
    EXPECT_EQ(report.notes, shown.substr(2));  // the file lies in the input folder itself
#endif
}

// Real images the repair flow writes: 4 x 4 16-bit CT slices.
std::vector<uint8_t> ctSlice(int n) {
    const std::string uid = "1.2.3.4.5." + std::to_string(n);
    test::DicomBuilder b;
    b.preamble().meta("1.2.840.10008.1.2.1", "1.2.840.10008.5.1.4.1.1.2", uid);
    b.ui(0x0008, 0x0016, "1.2.840.10008.5.1.4.1.1.2").ui(0x0008, 0x0018, uid);
    b.us(0x0028, 0x0002, 1).text(0x0028, 0x0004, "CS", "MONOCHROME2");
    b.us(0x0028, 0x0010, 4).us(0x0028, 0x0011, 4);
    b.us(0x0028, 0x0100, 16).us(0x0028, 0x0101, 16).us(0x0028, 0x0102, 15).us(0x0028, 0x0103, 0);
    b.pixelData(test::counting(32, static_cast<uint8_t>(n)));
    return b.bytes();
}

TEST(NamesCommandLine, ChineseExportsRepairEveryFileUnderLcAllC) {
    const std::string program = std::string(TALVO_BINARY_DIR) + "/talvo";
    if (!fs::exists(program)) GTEST_SKIP() << "the talvo program is not built";
    if (const std::string why = test::toolMissing("zip"); !why.empty()) GTEST_SKIP() << why;
    test::TempDir dir;
    std::vector<ArchiveItem> slices;
    fs::create_directories(dir.path() / "患者张三");
    for (int i = 1; i <= 3; ++i) {
        slices.push_back({"患者张三/影像00" + std::to_string(i) + ".dcm", ctSlice(i)});
        ASSERT_TRUE(test::writeBytes((dir.path() / slices.back().name).string(), slices.back().bytes));
    }
    std::string output;
    ASSERT_EQ(
        test::runCapture("cd " + test::shellQuote(dir.path().string()) + " && zip -qr zip-r.zip 患者张三", output), 0);
    // 7-Zip stores names in UTF-16, which only a UTF-8 character type turns into text.
    ASSERT_TRUE(test::writeArchive(dir.file("export.7z"), "7zip", "none", slices));

    for (const char* input : {"zip-r.zip", "export.7z"}) {
        SCOPED_TRACE(input);
        const std::string out = dir.file("out.zip");
        ASSERT_EQ(test::runCapture("LC_ALL=C LANG=C " + test::shellQuote(program) + " 修复 " +
                                       test::shellQuote(dir.file(input)) + " " + test::shellQuote(out),
                                   output),
                  0)
            << output;
        EXPECT_NE(output.find("3 个条目，其中 DICOM 3 个"), std::string::npos) << output;
        EXPECT_NE(output.find("写入 3 个文件"), std::string::npos) << output;
        std::vector<test::ZipEntry> entries;
        ASSERT_TRUE(test::readZip(out, entries));
        EXPECT_EQ(entries.size(), 3u);
    }
}

}  // namespace
}  // namespace talvo
