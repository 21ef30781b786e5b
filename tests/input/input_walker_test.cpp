// Input walker: name filter, candidate test, archive and folder walks with their counters and detail lines.
// Whole jobs over the walk are tested in tests/runner/input_job_test.cpp.
#include "input/input_walker.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input/input_fixtures.h"
#include "support/archive_builder.h"
#include "support/dcmtk_runner.h"
#include "support/temp_dir.h"
#include "support/zip_reader.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::ArchiveItem;
using test::dicomBytes;

// What the file handler was given; a fixture whose id begins with "FAIL" fails with "坏文件".
struct Seen {
    std::string id;
    int depth;
};
std::vector<Seen> g_seen;
std::mutex g_seenLock;  // the walk hands files to the handler on several threads at once

int recordFile(JobContext&, const uint8_t* data, size_t size, int depth, char* err, size_t cap) {
    const std::string id = test::fixtureId(data, size);
    {
        std::lock_guard<std::mutex> hold(g_seenLock);
        g_seen.push_back({id, depth});
    }
    if (id.rfind("FAIL", 0) == 0) {
        std::snprintf(err, cap, "坏文件");
        return -1;
    }
    return 0;
}

std::vector<std::string> seenIds(int depth) {
    std::lock_guard<std::mutex> hold(g_seenLock);
    std::vector<std::string> ids;
    for (const Seen& s : g_seen) {
        EXPECT_EQ(s.depth, depth) << s.id;
        ids.push_back(s.id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(test::writeBytes(path.string(), bytes));
}

std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    std::sort(lines.begin(), lines.end());
    return lines;
}

class Walk : public ::testing::Test {
protected:
    void SetUp() override {
        g_seen.clear();
        jobProgress().done = 0;
        jobProgress().total = 0;
        context = std::make_unique<JobContext>();
        context->handleFile = recordFile;
    }
    JobReport& report() { return context->report; }
    std::string notes() { return context->report.notes; }
    int walk(const std::string& path, uint64_t limit = kMaxInputFileBytes) {
        return walkArchive(*context, path.c_str(), err, sizeof err, limit);
    }
    std::string archive(const std::string& name, const std::string& format, const std::string& filter,
                        const std::vector<ArchiveItem>& items, bool streamed = false) {
        const std::string path = dir.file(name);
        EXPECT_TRUE(test::writeArchive(path, format, filter, items, streamed));
        return path;
    }

    test::TempDir dir;
    std::unique_ptr<JobContext> context;
    char err[512] = {};
};

TEST(InputNames, SkippedNames) {
    struct Case {
        const char* name;
        bool skipped;
    } cases[] = {
        {"", true},
        {"__MACOSX/IMG0001", true},
        {"a/__macosx/IMG0001", true},
        {"IMG/._x", true},
        {"._IMG0001", true},
        {"a._b", false},
        {"dir/.DS_Store", true},
        {".ds_store", true},
        {"folder/", true},
        {"README.TXT", true},
        {"scan.txt", true},
        {".txt", true},  // a name equal to a suffix matches
        {"txt", false},
        {"setup.EXE", true},
        {"report.Pdf", true},
        {"tool.dll", true},
        {"a.pak", true},
        {"a.qm", true},
        {"a.sql", true},
        {"a.yfim", true},
        {"a.inf", true},
        {"a.ini", true},
        {"a.bat", true},
        {"a.json", true},
        {"a.xml", true},
        {"a.csv", true},
        {"a.lnk", true},
        {"a.db", true},
        {"a.manifest", true},
        {"a.cab", true},
        {"a.iso", true},
        {"IMG0001", false},
        {"IMG0001.dcm", false},
        {"a.txt.dcm", false},
        {"study.zip", false},
        // Only ASCII letters fold: the UTF-8 bytes of "Ｔ" (full-width) never match "t".
        {"scan.tx\xef\xbc\xb4", false},
        {"\xe5\x9b\xbe\xe5\x83\x8f.TxT", true},
    };
    for (const Case& c : cases) EXPECT_EQ(isSkippedName(c.name), c.skipped) << "'" << c.name << "'";
    EXPECT_TRUE(isSkippedName(nullptr));
}

TEST(InputNames, NestedArchiveNamesAndSuffixes) {
    for (const char* name :
         {"a.zip", "A.ZIP", "b.rar", "c.7z", "d.tar", "e.tar.gz", "f.TGZ", "g.xz", "h.bz2", "i.cab", "j.iso"})
        EXPECT_TRUE(isNestedArchiveName(name)) << name;
    for (const char* name : {"zip", "a.zipx", "a.dcm", "a.gzip", ""}) EXPECT_FALSE(isNestedArchiveName(name)) << name;

    EXPECT_TRUE(endsWithIgnoreCase("abc", "abc"));
    EXPECT_TRUE(endsWithIgnoreCase("aBC", "bc"));
    EXPECT_TRUE(endsWithIgnoreCase("abc", ""));
    EXPECT_FALSE(endsWithIgnoreCase("bc", "abc"));
    EXPECT_FALSE(endsWithIgnoreCase(nullptr, "a"));
}

TEST(InputCandidates, DicomCandidateTable) {
    std::vector<uint8_t> noPreamble18 = test::rawDataSet(0x0018, "x");
    std::vector<uint8_t> preambleOnly(132, 0);
    std::memcpy(&preambleOnly[128], "DICM", 4);
    std::vector<uint8_t> g8_131(131, 0);
    g8_131[0] = 0x08;
    std::vector<uint8_t> dicmAt128OnlyIn131(131, 0);
    std::memcpy(&dicmAt128OnlyIn131[127], "DIC", 3);
    std::vector<uint8_t> preambleAndGroup18 = preambleOnly;
    preambleAndGroup18[0] = 0x18;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool candidate;
    } cases[] = {
        {"preamble and DICM", preambleOnly, true},
        {"preamble with group 0x0018 first", preambleAndGroup18, true},
        {"group 0x0002 without preamble", test::rawDataSet(0x0002, ""), true},
        {"group 0x0008 without preamble", test::rawDataSet(0x0008, ""), true},
        {"group 0x0010 without preamble", test::rawDataSet(0x0010, ""), true},
        {"group 0x0028 without preamble", test::rawDataSet(0x0028, ""), true},
        {"group 0x0018 without preamble", noPreamble18, false},
        {"group 0x0800 (big-endian 0x0008)", {0x00, 0x08, 0, 0, 0, 0, 0, 0}, false},
        {"7 bytes starting with group 0x0008", {0x08, 0x00, 0, 0, 0, 0, 0}, false},
        {"8 bytes starting with group 0x0008", {0x08, 0x00, 0, 0, 0, 0, 0, 0}, true},
        {"131 bytes, group 0x0008", g8_131, true},
        {"131 bytes, zero group", dicmAt128OnlyIn131, false},
        {"empty", {}, false},
        {"ZIP local header", {'P', 'K', 3, 4, 0, 0, 0, 0}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(isDicomCandidate(c.bytes.data(), c.bytes.size()), c.candidate) << c.what;
    EXPECT_FALSE(isDicomCandidate(nullptr, 200));
}

// One archive of everything the walker must tell apart, written in every format it reads.
const std::vector<ArchiveItem>& mixedItems() {
    static const std::vector<ArchiveItem> items = {
        {"IMG0001", dicomBytes("IMG0001")},
        {"series/", {}},
        {"series/IMG0002.dcm", test::rawDataSet(0x0008, "IMG0002")},
        {"series/notes.bin", test::rawDataSet(0x0018, "not dicom")},
        {"__MACOSX/", {}},
        {"__MACOSX/._IMG0001", dicomBytes("mac")},
        {"series/._x", dicomBytes("dot")},
        {".DS_Store", dicomBytes("ds")},
        {"README.TXT", {'h', 'i'}},
        {"scan.txt", dicomBytes("scan")},
        {"inner.zip", test::buildArchive("zip", "none", {{"INNER", dicomBytes("INNER")}})},
        {"series/bad.dcm", dicomBytes("FAIL1")},
        {"philips_mprage.dcm.gz", test::buildArchive("raw", "gzip", {{"data", dicomBytes("GZ")}})},
    };
    return items;
}

TEST_F(Walk, EveryFormatCountsAsTheTableSays) {
    const struct {
        const char* format;
        const char* filter;
        const char* reported;
    } formats[] = {{"zip", "none", "ZIP"},  {"7zip", "none", "7-Zip"},      {"pax", "gzip", "tar"},
                   {"ustar", "xz", "tar"},  {"gnutar", "bzip2", "GNU tar"}, {"iso9660", "none", "ISO9660"},
                   {"cpio", "none", "cpio"}};
    for (const auto& f : formats) {
        SCOPED_TRACE(std::string(f.format) + "/" + f.filter);
        SetUp();
        ASSERT_EQ(walk(archive("mixed", f.format, f.filter, mixedItems())), 0) << err;
        EXPECT_EQ(report().entries, 11);  // every file entry, before the filter; directories never
        EXPECT_EQ(report().dicom, 3);
        EXPECT_EQ(report().failed, 1);
        EXPECT_EQ(report().written, 0);
        // The nested archives stay closed, since the outer level holds DICOM, and each says so; so does every
        // DICOM file the name filter passes over.
        EXPECT_EQ(
            sortedLines(notes()),
            (std::vector<std::string>{".DS_Store：按文件名略过，但它是 DICOM 文件（未处理；需要时改掉扩展名）",
                                      "__MACOSX/._IMG0001：按文件名略过，但它是 DICOM 文件（未处理；需要时改掉扩展名）",
                                      "inner.zip：内嵌压缩包未展开（外层已有 DICOM 文件）",
                                      "philips_mprage.dcm.gz：内嵌压缩包未展开（外层已有 DICOM 文件）",
                                      "scan.txt：按文件名略过，但它是 DICOM 文件（未处理；需要时改掉扩展名）",
                                      "series/._x：按文件名略过，但它是 DICOM 文件（未处理；需要时改掉扩展名）",
                                      "series/bad.dcm：坏文件"}));
        EXPECT_EQ(seenIds(0), (std::vector<std::string>{"FAIL1", "IMG0001", "IMG0002"}));
        EXPECT_NE(std::string(report().format).find(f.reported), std::string::npos) << report().format;
    }
}

// What a walk that wants only some entries, or only their beginnings, hands on.
struct Handed {
    int entry;
    size_t size;
};
std::vector<Handed> g_handed;
std::mutex g_handedLock;

int recordEntry(JobContext& context, const uint8_t*, size_t size, int, char*, size_t) {
    std::lock_guard<std::mutex> hold(g_handedLock);
    g_handed.push_back({context.entry, size});
    return 0;
}

bool evenEntries(void*, int entry) noexcept { return entry % 2 == 0; }
bool firstBlock(const uint8_t*, size_t size) noexcept { return size >= 132; }

// Entries are numbered alike by every walk of one input, skipped names and non-DICOM entries included, so a later
// walk can ask for the entries of an earlier one without reading the others; a walk that needs only the beginnings
// of the files gets those.
TEST_F(Walk, EntryNumbersSelectEntriesAndPrefixesAreHandedOn) {
    const std::vector<uint8_t> large = dicomBytes("LARGE", 200000);
    const std::string path = archive("n.zip", "zip", "none",
                                     {{"1.dcm", dicomBytes("ONE")},
                                      {"notes.txt", {1, 2, 3}},
                                      {"3.dcm", dicomBytes("THREE")},
                                      {"4.dcm", large},
                                      {"5.dcm", dicomBytes("FIVE")},
                                      {"6.dcm", dicomBytes("SIX")}});
    for (const int workers : {1, 0}) {
        g_handed.clear();
        context = std::make_unique<JobContext>();
        context->options.workers = workers;
        context->handleFile = recordEntry;
        ASSERT_EQ(walk(path), 0) << err;
        std::vector<int> all;
        for (const Handed& h : g_handed) all.push_back(h.entry);
        std::sort(all.begin(), all.end());
        EXPECT_EQ(all, (std::vector<int>{1, 3, 4, 5, 6}));

        g_handed.clear();
        context = std::make_unique<JobContext>();
        context->options.workers = workers;
        context->handleFile = recordEntry;
        context->wantsEntry = evenEntries;
        ASSERT_EQ(walk(path), 0) << err;
        std::vector<int> even;
        for (const Handed& h : g_handed) even.push_back(h.entry);
        std::sort(even.begin(), even.end());
        EXPECT_EQ(even, (std::vector<int>{4, 6}));
    }
    g_handed.clear();
    context = std::make_unique<JobContext>();
    context->options.workers = 1;
    context->handleFile = recordEntry;
    context->enoughOfFile = firstBlock;
    ASSERT_EQ(walk(path), 0) << err;
    ASSERT_EQ(g_handed.size(), 5u);
    EXPECT_EQ(g_handed[2].entry, 4);
    EXPECT_GE(g_handed[2].size, 132u);
    EXPECT_LT(g_handed[2].size, large.size());
}

TEST_F(Walk, ProgressFollowsTheOuterArchive) {
    std::vector<uint8_t> noise(300000);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    const std::string path = archive("p.zip", "zip", "none", {{"a.bin", noise}, {"IMG", dicomBytes("IMG")}});
    ASSERT_EQ(walk(path), 0) << err;
    const int32_t total = static_cast<int32_t>(fs::file_size(path) / 1024);
    EXPECT_EQ(jobProgress().total, total);
    EXPECT_GT(jobProgress().done, 0);
    EXPECT_LE(jobProgress().done, total);
}

TEST_F(Walk, OnlyANestedZipIsOpenedOneLevelDeep) {
    const std::vector<uint8_t> deeper = test::buildArchive("zip", "none", {{"DEEP", dicomBytes("DEEP")}});
    const std::vector<uint8_t> inner = test::buildArchive("zip", "none",
                                                          {{"A", dicomBytes("A")},
                                                           {"sub/B.dcm", dicomBytes("B")},
                                                           {"deeper.zip", deeper},
                                                           {"note.txt", dicomBytes("skipped")},
                                                           {"sub/broken", dicomBytes("FAIL2")}});
    ASSERT_EQ(walk(archive("outer.zip", "zip", "none", {{"export/", {}}, {"export/inner.zip", inner}})), 0) << err;
    EXPECT_EQ(report().entries, 1);
    EXPECT_EQ(report().dicom, 3);
    EXPECT_EQ(report().failed, 1);
    EXPECT_EQ(notes(), "外层没有 DICOM，已尝试展开内嵌压缩包\n"
                       "export/inner.zip/deeper.zip：内嵌压缩包未展开（只展开一层内嵌压缩包）\n"
                       "export/inner.zip/note.txt：按文件名略过，但它是 DICOM 文件（未处理；需要时改掉扩展名）\n"
                       "export/inner.zip/sub/broken：坏文件\n");
    // The inner files go on with depth 2; the ZIP inside the nested ZIP is never opened, but says so.
    EXPECT_EQ(seenIds(2), (std::vector<std::string>{"A", "B", "FAIL2"}));
}

TEST_F(Walk, NestedArchivesOfOtherFormatsAndBrokenOnes) {
    const std::vector<uint8_t> tgz = test::buildArchive("pax", "gzip", {{"T", dicomBytes("T")}});
    const std::vector<uint8_t> junk(500, 0x33);
    ASSERT_EQ(walk(archive("outer.7z", "7zip", "none",
                           {{"a.tar.gz", tgz}, {"b.zip", junk}, {"c.bin", {1, 2, 3}}, {"._d.zip", tgz}})),
              0)
        << err;
    EXPECT_EQ(report().entries, 4);
    EXPECT_EQ(report().dicom, 2);  // the nested pass applies no name filter to the archives themselves
    EXPECT_EQ(report().failed, 0);
    const std::string n = notes();
    EXPECT_EQ(n.rfind("外层没有 DICOM，已尝试展开内嵌压缩包\nb.zip：内嵌压缩包打不开：打不开内嵌压缩包：", 0), 0u) << n;
    EXPECT_EQ(seenIds(2), (std::vector<std::string>{"T", "T"}));
}

TEST_F(Walk, ArchiveWithoutArchivesOrDicomStillSucceeds) {
    ASSERT_EQ(walk(archive("plain.zip", "zip", "none", {{"a.bin", {1, 2, 3}}, {"b.txt", {4}}})), 0) << err;
    EXPECT_EQ(report().entries, 2);
    EXPECT_EQ(report().dicom, 0);
    EXPECT_EQ(notes(), "外层没有 DICOM，已尝试展开内嵌压缩包\n");
}

// Every archive left closed has its line, also one two levels down, whatever its format.
TEST_F(Walk, ArchiveTwoLevelsDownIsLeftClosedWithALine) {
    const std::vector<uint8_t> deeper7z = test::buildArchive("7zip", "none", {{"DEEP", dicomBytes("DEEP")}});
    const std::vector<uint8_t> deeperTar = test::buildArchive("gnutar", "gzip", {{"DEEP", dicomBytes("DEEP")}});
    const std::vector<uint8_t> inner = test::buildArchive(
        "zip", "none", {{"A", dicomBytes("A")}, {"more/part2.7z", deeper7z}, {"viewer.tgz", deeperTar}});
    ASSERT_EQ(walk(archive("病例.zip", "zip", "none", {{"inner.zip", inner}})), 0) << err;
    EXPECT_EQ(notes(), "外层没有 DICOM，已尝试展开内嵌压缩包\n"
                       "inner.zip/more/part2.7z：内嵌压缩包未展开（只展开一层内嵌压缩包）\n"
                       "inner.zip/viewer.tgz：内嵌压缩包未展开（只展开一层内嵌压缩包）\n");
    EXPECT_EQ(seenIds(2), std::vector<std::string>{"A"});
}

// A DICOM file under a name the filter skips stays left out, as the filter says, with a line naming it; other
// files the filter skips, and files too short to hold a preamble, get none.
TEST_F(Walk, DicomUnderASkippedNameIsLeftOutWithALine) {
    std::vector<uint8_t> shortText(131, 'x');
    ASSERT_EQ(walk(archive("in.zip", "zip", "none",
                           {{"IMG1", dicomBytes("IMG1")},
                            {"scan.txt", dicomBytes("scan")},
                            {"meta/report.JSON", dicomBytes("report")},
                            {"README.txt", {'h', 'i'}},
                            {"short.txt", shortText},
                            {"raw.xml", test::rawDataSet(0x0008, "no preamble")}})),
              0)
        << err;
    EXPECT_EQ(report().dicom, 1);
    EXPECT_EQ(notes(), "scan.txt：按文件名略过，但它是 DICOM 文件（未处理；需要时改掉扩展名）\n"
                       "meta/report.JSON：按文件名略过，但它是 DICOM 文件（未处理；需要时改掉扩展名）\n");
    EXPECT_EQ(seenIds(0), std::vector<std::string>{"IMG1"});

    // A share job names entries by their place, never by their names.
    SetUp();
    context->options.mode = JobMode::share;
    ASSERT_EQ(walk(archive("in2.zip", "zip", "none", {{"IMG1", dicomBytes("IMG1")}, {"张三.txt", dicomBytes("x")}})), 0)
        << err;
    EXPECT_EQ(notes(), "第 2 个条目：按文件名略过，但它是 DICOM 文件（未处理；需要时改掉扩展名）\n");
}

// One walk: an entry that cannot be read gets the same line and count in a folder, at the top of an archive
// and inside a nested one.
TEST_F(Walk, UnreadableEntriesGetTheSameLineOnEveryLevel) {
    const uint64_t limit = 1048576;
    const std::vector<uint8_t> big = dicomBytes("BIG", limit);
    const std::vector<ArchiveItem> items = {{"big/BIG.dcm", big}, {"SMALL", dicomBytes("SMALL")}};
    const std::string nested = "外层没有 DICOM，已尝试展开内嵌压缩包\n";
    // A stored entry whose bytes no longer match its CRC.
    std::vector<uint8_t> badCrc =
        test::buildArchive("zip", "none", {{"SMALL", dicomBytes("SMALL")}, {"BAD.dcm", dicomBytes("BADCRC", 64)}},
                           false, "zip:compression=store");
    for (size_t p = 0; p + 6 <= badCrc.size(); ++p)
        if (std::memcmp(&badCrc[p], "BADCRC", 6) == 0) badCrc[p] = 'X';

    struct Case {
        const char* what;
        std::function<int()> walk;
        std::string lines;  // before the line of the unreadable entry
        int depth;
        const char* unreadable;
    };
    const Case cases[] = {
        {"archive entry with its size declared", [&] { return walk(archive("limit", "ustar", "none", items), limit); },
         "", 0, "big/BIG.dcm：无法读取：条目过大"},
        {"archive entry streamed", [&] { return walk(archive("limit", "zip", "gzip", items, true), limit); }, "", 0,
         "big/BIG.dcm：无法读取：条目过大"},
        {"entry of a nested archive",
         [&] {
             return walk(archive("outer", "zip", "none", {{"inner.zip", test::buildArchive("zip", "none", items)}}),
                         limit);
         },
         nested, 2, "inner.zip/big/BIG.dcm：无法读取：条目过大"},
        {"folder file",
         [&] {
             writeFile(dir.path() / "folder" / "big" / "BIG.dcm", big);
             writeFile(dir.path() / "folder" / "SMALL", dicomBytes("SMALL"));
             return walkFolder(*context, test::utf8(dir.path() / "folder").c_str(), err, sizeof err, limit);
         },
         "", 0, "big/BIG.dcm：无法读取：条目过大"},
        {"bad CRC at the top",
         [&] {
             const std::string path = dir.file("crc.zip");
             EXPECT_TRUE(test::writeBytes(path, badCrc));
             return walk(path);
         },
         "", 0, "BAD.dcm：无法读取："},
        {"bad CRC in a nested archive",
         [&] {
             return walk(archive("outer-crc", "zip", "none", {{"inner.zip", badCrc}}));
         },
         nested, 2, "inner.zip/BAD.dcm：无法读取："},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        ASSERT_EQ(c.walk(), 0) << err;
        EXPECT_EQ(report().failed, 1);
        const std::string n = notes();
        EXPECT_EQ(n.rfind(c.lines + c.unreadable, 0), 0u) << n;
        EXPECT_EQ(std::count(n.begin(), n.end(), '\n'), std::count(c.lines.begin(), c.lines.end(), '\n') + 1) << n;
        EXPECT_EQ(seenIds(c.depth), std::vector<std::string>{"SMALL"});
    }
}

TEST_F(Walk, RarArchivesAreWalkedLikeAnyOther) {
    const std::string path = test::corpusArchive("test_read_format_rar4_encrypted.rar");
    if (!fs::exists(path)) GTEST_SKIP() << "corpus archives folder absent";
    ASSERT_EQ(walk(path), 0) << err;
    EXPECT_EQ(report().entries, 4);  // counted before the filter skips the .txt names, so nothing is read
    EXPECT_EQ(report().failed, 0);
    EXPECT_STREQ(report().format, "RAR");

    SetUp();
    const std::string truncated = test::corpusArchive("test_read_format_rar5_truncated_huff.rar");
    ASSERT_EQ(walk(truncated), 0) << err;  // a header error ends the listing, with a line; the job goes on
    EXPECT_EQ(report().entries, 0);
    EXPECT_EQ(report().failed, 0);
    EXPECT_EQ(notes(), "压缩包读到第 1 个条目时出错，其余内容未处理：Too small block encountered (0 bytes)\n"
                       "外层没有 DICOM，已尝试展开内嵌压缩包\n");
}

TEST_F(Walk, RarEntriesThatCannotBeDecompressedGetALine) {
    const std::string path = test::corpusArchive("test_rar_multivolume_single_file.part1.rar");
    if (!fs::exists(path)) GTEST_SKIP() << "corpus archives folder absent";
    ASSERT_EQ(walk(path), 0) << err;
    EXPECT_EQ(report().entries, 1);
    EXPECT_EQ(report().failed, 1);
    const std::string n = notes();
    EXPECT_EQ(n.rfind("LibarchiveAddingTest.html：无法读取：", 0), 0u) << n;
    EXPECT_EQ(n.substr(n.find('\n') + 1), "外层没有 DICOM，已尝试展开内嵌压缩包\n");
}

TEST_F(Walk, UnopenableArchiveFailsWithTheReadersMessage) {
    EXPECT_EQ(walk(dir.file("missing.zip")), -1);
    EXPECT_EQ(std::string(err).rfind("打不开压缩包：", 0), 0u) << err;
}

// --- folder walks ---

class FolderWalk : public Walk {
protected:
    int walkDir(const fs::path& path, uint64_t limit = kMaxInputFileBytes) {
        return walkFolder(*context, test::utf8(path).c_str(), err, sizeof err, limit);
    }
};

TEST_F(FolderWalk, CountsFilesFiltersOwnNamesAndSurvivesLinkLoops) {
#ifdef _WIN32
    GTEST_SKIP() << "folder links and FIFOs of POSIX; the plain folder walk is tested below";
#else
    const fs::path root = dir.path() / "export";
    writeFile(root / "IMG0001", dicomBytes("IMG0001"));
    writeFile(root / "scan.txt", dicomBytes("scan"));                  // skipped, not counted
    writeFile(root / "empty.dcm", {});                                 // failed, no line
    writeFile(root / "other.bin", test::rawDataSet(0x0018, "other"));  // counted, not a candidate
    writeFile(root / "__MACOSX" / "IMG0002", dicomBytes("IMG0002"));   // the folder's name is not filtered
    writeFile(root / "__MACOSX" / "._IMG0002", dicomBytes("mac"));     // the file's own name is
    writeFile(root / "sub" / "bad.dcm", dicomBytes("FAIL3"));
    writeFile(dir.path() / "elsewhere" / "IMG0003", test::rawDataSet(0x0028, "IMG0003"));
    fs::create_directory_symlink(dir.path() / "elsewhere", root / "linked");         // followed
    fs::create_directory_symlink(dir.path() / "elsewhere", root / "sub" / "again");  // same folder: once
    fs::create_directory_symlink(root, root / "sub" / "loop");                       // back to the top
    fs::create_directory_symlink(".", root / "self");
    fs::create_symlink(root / "gone", root / "dangling");     // cannot be opened: failed, no line
    ASSERT_EQ(mkfifo((root / "pipe.dcm").c_str(), 0644), 0);  // not a regular file: failed, and no wait
    {
        // A sparse 2 GiB file is over the limit without taking the space.
        std::ofstream(root / "huge.dcm").put('\0');
        fs::resize_file(root / "huge.dcm", 2ull << 30);
    }

    ASSERT_EQ(walkDir(root), 0) << err;
    EXPECT_EQ(report().entries, 9);
    EXPECT_EQ(report().dicom, 4);
    EXPECT_EQ(report().failed, 5);
    // Every file left out has its line (in the file system's order).
    EXPECT_EQ(sortedLines(notes()),
              (std::vector<std::string>{
                  "__MACOSX/._IMG0002：按文件名略过，但它是 DICOM 文件（未处理；需要时改掉扩展名）",
                  "dangling：无法读取：不是普通文件", "empty.dcm：无法读取：空文件",
                  "huge.dcm：无法读取：条目过大：超过 1073741824 字节", "pipe.dcm：无法读取：不是普通文件",
                  "scan.txt：按文件名略过，但它是 DICOM 文件（未处理；需要时改掉扩展名）", "sub/bad.dcm：坏文件"}));
    EXPECT_EQ(seenIds(0), (std::vector<std::string>{"FAIL3", "IMG0001", "IMG0002", "IMG0003"}));
    EXPECT_STREQ(report().format, "");
    EXPECT_EQ(jobProgress().done, 0);  // a folder job reports 0 of 0
    EXPECT_EQ(jobProgress().total, 0);
#endif
}

TEST_F(FolderWalk, FileOfExactlyTheLimitIsReadOneByteMoreIsNot) {
    const fs::path root = dir.path() / "limit";
    writeFile(root / "AT", dicomBytes("AT", 1000 - 132 - 2));
    writeFile(root / "OVER", dicomBytes("OVER", 1000 - 132 - 3));
    ASSERT_EQ(fs::file_size(root / "AT"), 1000u);
    ASSERT_EQ(walkDir(root, 1000), 0) << err;
    EXPECT_EQ(report().entries, 2);
    EXPECT_EQ(report().failed, 1);
    EXPECT_EQ(seenIds(0), std::vector<std::string>{"AT"});
}

TEST_F(FolderWalk, MissingFolderFails) {
    EXPECT_EQ(walkDir(dir.path() / "nope"), -1);
    EXPECT_EQ(std::string(err), "打不开目录：" + (dir.path() / "nope").string());
}

#ifndef _WIN32
// Runs fn in a child process; as root the child first becomes an unprivileged user, since permission
// bits do not stop root. Returns fn's result, or 77 when the child could not drop its privileges.
int runUnprivileged(const std::function<int()>& fn) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
        _exit(fn());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(FolderWalk, UnreadableFileAndSubfolderAreEachOneFailureWithALine) {
    const fs::path files = dir.path() / "files";
    writeFile(files / "locked.dcm", dicomBytes("locked"));
    writeFile(files / "IMG", dicomBytes("IMG"));
    fs::permissions(files / "locked.dcm", fs::perms::none);
    const fs::path folders = dir.path() / "folders";
    writeFile(folders / "locked" / "IMG", dicomBytes("hidden"));
    writeFile(folders / "open" / "IMG", dicomBytes("visible"));
    writeFile(folders / "IMG", dicomBytes("top"));
    fs::permissions(folders / "locked", fs::perms::none);
    const fs::path top = dir.path() / "top";
    writeFile(top / "IMG", dicomBytes("never"));
    fs::permissions(top, fs::perms::none);

    const int rc = runUnprivileged([&] {
        // Codes tell the parent which expectation failed.
        if (walkDir(files) != 0) return 1;
        if (report().entries != 2 || report().failed != 1 || report().dicom != 1) return 2;
        if (notes() != "locked.dcm：无法读取：打不开\n") return 3;
        // Only the top folder is the job's input: the walk goes on past a subfolder it cannot list.
        SetUp();
        if (walkDir(folders) != 0) return 4;
        if (report().entries != 2 || report().failed != 1 || report().dicom != 2) return 5;
        if (notes() != "locked：无法打开文件夹\n") return 6;
        if (seenIds(0) != std::vector<std::string>{"top", "visible"}) return 7;
        SetUp();
        if (walkDir(top) != -1 || std::string(err) != "打不开目录：" + top.string()) return 8;
        return 0;
    });
    fs::permissions(folders / "locked", fs::perms::owner_all);
    fs::permissions(top, fs::perms::owner_all);
    if (rc == 77) GTEST_SKIP() << "running as root and unable to switch to an unprivileged user";
    EXPECT_EQ(rc, 0);
}
#endif

TEST_F(FolderWalk, ArchivesBesideImagesStayClosedWithALineEach) {
    const fs::path root = dir.path() / "export";
    const std::vector<uint8_t> zip = test::buildArchive("zip", "none", {{"INNER", dicomBytes("INNER")}});
    writeFile(root / "IMG0001", dicomBytes("IMG0001"));
    writeFile(root / "sub" / "more.zip", zip);
    writeFile(root / "viewer.iso", zip);  // filtered by name, yet an archive left closed all the same
    writeFile(root / "zip-named.zip", dicomBytes("named like a zip"));  // a DICOM file, handed on
    ASSERT_EQ(walkDir(root), 0) << err;
    EXPECT_EQ(report().entries, 3);
    EXPECT_EQ(report().dicom, 2);
    EXPECT_EQ(report().failed, 0);
    EXPECT_EQ(sortedLines(notes()), (std::vector<std::string>{"sub/more.zip：内嵌压缩包未展开（外层已有 DICOM 文件）",
                                                              "viewer.iso：内嵌压缩包未展开（外层已有 DICOM 文件）"}));
}

TEST_F(FolderWalk, AFolderHoldingOnlyArchivesOpensThemOneLevelDeep) {
    const fs::path root = dir.path() / "cd";
    const std::vector<uint8_t> deeper = test::buildArchive("zip", "none", {{"DEEP", dicomBytes("DEEP")}});
    writeFile(
        root / "export.zip",
        test::buildArchive("zip", "none",
                           {{"DICOM/A", dicomBytes("A")}, {"DICOM/B", dicomBytes("FAILB")}, {"deeper.zip", deeper}}));
    writeFile(root / "readme.txt", {'h', 'i'});
    writeFile(root / "other.bin", {1, 2, 3});
    ASSERT_EQ(walkDir(root), 0) << err;
    EXPECT_EQ(report().entries, 2);  // export.zip and other.bin; the files inside are not entries
    EXPECT_EQ(report().dicom, 2);
    EXPECT_EQ(report().failed, 1);
    EXPECT_EQ(notes(), "外层没有 "
                       "DICOM，已尝试展开内嵌压缩包\nexport.zip/DICOM/B：坏文件\nexport.zip/"
                       "deeper.zip：内嵌压缩包未展开（只展开一层内嵌压缩包）\n");
    EXPECT_EQ(seenIds(2), (std::vector<std::string>{"A", "FAILB"}));
}

TEST_F(FolderWalk, TheJobsOwnFilesAreNeverRead) {
    const fs::path root = dir.path() / "in";
    writeFile(root / "IMG1", dicomBytes("IMG1"));
    writeFile(root / "out.zip", test::buildArchive("zip", "none", {{"OLD", dicomBytes("OLD")}}));
    writeFile(root / "talvo-1-0.tmp", dicomBytes("PARTIAL"));
    const std::string out = test::utf8(root / "out.zip"), temp = test::utf8(root / "talvo-1-0.tmp");
    context->ownFiles[0] = out.c_str();
    context->ownFiles[1] = temp.c_str();
    ASSERT_EQ(walkDir(root), 0) << err;
    EXPECT_EQ(report().entries, 1);
    EXPECT_EQ(notes(), "");  // no line for the package left closed beside the image either
    EXPECT_EQ(seenIds(0), std::vector<std::string>{"IMG1"});

    // Without an image beside it, the earlier package is not opened as an export's archive.
    fs::remove(root / "IMG1");
    SetUp();
    context->ownFiles[0] = out.c_str();
    context->ownFiles[1] = temp.c_str();
    ASSERT_EQ(walkDir(root), 0) << err;
    EXPECT_EQ(report().entries, 0);
    EXPECT_EQ(report().dicom, 0);
}

}  // namespace
}  // namespace talvo
