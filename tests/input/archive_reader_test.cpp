// Archive reader: every format opens and lists alike, entries read whole, failures carry the library's text.
#include "input/archive_reader.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input/input_fixtures.h"
#include "support/archive_builder.h"
#include "support/temp_dir.h"

namespace talvo {
namespace {

using test::ArchiveItem;

// One entry as listAll saw it. The size nextEntry declared is kept apart from the bytes readEntry
// delivered, because the two may disagree: a streamed entry declares 0 and still has data.
struct Listed {
    std::string name;
    uint64_t declared = 0;
    int read = 0;  // 1 read, 0 not read (refused), see `error`
    std::vector<uint8_t> bytes;
    std::string error;
};

// Lists every entry and reads each one; returns the final nextEntry result.
int listAll(ArchiveReader& reader, std::vector<Listed>& out, std::string* end_error = nullptr) {
    char name[1024];
    char err[192];
    uint64_t declared = 0;
    int rc;
    // The loop goes on while nextEntry returns 1; 0 is the end of the archive and a negative value
    // a failure. A failed read does not leave the loop, so entries after a refused one are still
    // listed.
    while ((rc = nextEntry(reader, name, sizeof name, declared, err, sizeof err)) == 1) {
        Listed l;
        l.name = name;
        l.declared = declared;
        size_t size = 0;
        // Cleared before each read, so a message from an earlier entry cannot be taken for this
        // one's.
        err[0] = '\0';
        EntryData data = readEntry(reader, size, err, sizeof err);
        // The pointer decides, not the size: an empty entry gives a non-null buffer with size 0
        // and counts as read.
        if (data) {
            l.read = 1;
            l.bytes.assign(data.get(), data.get() + size);
        }
        l.error = err;
        out.push_back(std::move(l));
    }
    // The last call before this was nextEntry, so err holds its message. At a normal end (rc 0)
    // the caller's string is left as it was.
    if (end_error && rc < 0) *end_error = err;
    return rc;
}

// Two directories, which must not be listed, and three files, one of them empty. The first test
// refers to kItems[1] and kItems[4] by index, so a new or moved item means changing those too.
const std::vector<ArchiveItem> kItems = {
    {"series/", {}},        {"series/IMG0001", test::dicomBytes("one", 3000)},  {"empty.bin", {}},
    {"series/deeper/", {}}, {"series/deeper/IMG0002", test::dicomBytes("two")},
};

// The format and filter go to the archive builder. The reported name is only searched for as a
// substring, so "tar" serves both pax and ustar.
struct FormatCase {
    const char* format;
    const char* filter;
    const char* reported;  // part of the format name libarchive reports
};
// The filter wraps the whole archive. In the last row the ZIP itself lies inside a zstd stream;
// the first row is the same format with nothing around it.
const FormatCase kFormats[] = {
    {"zip", "none", "ZIP"},         {"7zip", "none", "7-Zip"},      {"pax", "gzip", "tar"},   {"ustar", "xz", "tar"},
    {"gnutar", "bzip2", "GNU tar"}, {"iso9660", "none", "ISO9660"}, {"cpio", "none", "cpio"}, {"zip", "zstd", "ZIP"},
};

TEST(ArchiveReader, EveryFormatListsFilesAndReadsThemWhole) {
    test::TempDir dir;
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(std::string(c.format) + "/" + c.filter);
        const std::vector<uint8_t> bytes = test::buildArchive(c.format, c.filter, kItems);
        ASSERT_FALSE(bytes.empty());
        const std::string path = dir.file(std::string("a.") + c.format + "." + c.filter);
        ASSERT_TRUE(test::writeBytes(path, bytes));

        // Pass 0 opens the file and pass 1 the same bytes in memory; both must meet the same
        // checks.
        for (int from_memory = 0; from_memory < 2; ++from_memory) {
            char err[192] = {};
            ArchiveReaderPtr reader = from_memory ? openArchiveMemory(bytes.data(), bytes.size(), err, sizeof err)
                                                  : openArchiveFile(path.c_str(), err, sizeof err);
            ASSERT_TRUE(reader) << err;
            // The total is the size of the archive as stored, not the sum of its entries.
            EXPECT_EQ(totalSize(reader.get()), static_cast<int64_t>(bytes.size()));
            std::vector<Listed> listed;
            ASSERT_EQ(listAll(*reader, listed), 0);
            // Directories never come out; stored order differs by format, so compare as a set.
            ASSERT_EQ(listed.size(), 3u);
            for (const Listed& l : listed) {
                SCOPED_TRACE(l.name);
                EXPECT_EQ(l.read, 1) << l.error;
                if (l.name == "series/IMG0001") {
                    EXPECT_EQ(l.bytes, kItems[1].bytes);
                    EXPECT_EQ(l.declared, kItems[1].bytes.size());
                } else if (l.name == "series/deeper/IMG0002") {
                    EXPECT_EQ(l.bytes, kItems[4].bytes);
                } else {
                    EXPECT_EQ(l.name, "empty.bin");
                    EXPECT_TRUE(l.bytes.empty());  // an empty entry is a buffer of 0 bytes, not a failure
                    EXPECT_EQ(l.declared, 0u);
                }
            }
            // Asked only after listing, since the format name is empty until a header has been
            // read.
            EXPECT_NE(std::string(formatName(reader.get())).find(c.reported), std::string::npos)
                << formatName(reader.get());
            EXPECT_GT(bytesConsumed(reader.get()), 0);
        }
    }
}

// Judges the bytes gathered so far and ends a prefix read once it returns true. The threshold is
// 1000 bytes, not 1024, and the size check in the test below relies on that number.
bool firstKilobyte(const uint8_t*, size_t size) noexcept { return size >= 1000; }
// Is never satisfied, so a prefix read has to run to the end of the entry.
bool never(const uint8_t*, size_t) noexcept { return false; }

// A prefix read stops soon after the bytes are enough, and the next entry reads as if the first had been read
// whole, in every format: seekable ZIP, ZIP with data descriptors, and streams that must inflate what they pass.
TEST(ArchiveReader, PrefixReadStopsEarlyAndTheNextEntryReadsWhole) {
    std::vector<uint8_t> big(300000), small(5000);
    uint32_t state = 7;
    // A fixed-seed generator whose unsigned arithmetic wraps at 32 bits; the top byte of each
    // state is kept. From state 7 the next state is 3429651764, so the first byte is 204. Such
    // data hardly compresses, which leaves a long stretch of archive to pass over after the early
    // stop.
    for (uint8_t& b : big) b = uint8_t((state = state * 1103515245u + 12345u) >> 24);
    for (size_t i = 0; i < small.size(); ++i) small[i] = uint8_t(i * 31);
    struct Case {
        const char* format;
        const char* filter;
        bool streamed;
    };
    const Case cases[] = {
        {"zip", "none", false}, {"zip", "none", true}, {"ustar", "gzip", false}, {"7zip", "none", false}};
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + (c.streamed ? " streamed" : ""));
        const std::string path = dir.file(std::string("p_") + c.format + c.filter + (c.streamed ? "s" : ""));
        ASSERT_TRUE(test::writeArchive(path, c.format, c.filter, {{"a.bin", big}, {"b.bin", small}}, c.streamed));
        // Both block sizes must give the same outcome, so neither the early stop nor the skip to
        // the next entry may depend on how the file is cut into reads.
        for (const size_t block : {size_t{16384}, size_t{65536}}) {
            char err[192] = {};
            ArchiveReaderPtr reader = openArchiveFile(path.c_str(), err, sizeof err, block);
            ASSERT_TRUE(reader) << err;
            char name[256];
            uint64_t declared = 0;
            ASSERT_EQ(nextEntry(*reader, name, sizeof name, declared, err, sizeof err), 1);
            size_t size = 0;
            // Starts at the opposite of the expected value, so the check below proves that the
            // call set it. The second prefix read likewise starts from the false left by the
            // first.
            bool complete = true;
            EntryData a = readEntryPrefix(*reader, firstKilobyte, size, complete, err, sizeof err);
            ASSERT_TRUE(a) << err;
            EXPECT_FALSE(complete);
            // Where the read stops depends on how much data arrives at a time, so only bounds are
            // checked: at least the 1000 bytes asked for and less than the whole 300000.
            EXPECT_GE(size, 1000u);
            EXPECT_LT(size, big.size());
            EXPECT_EQ(std::memcmp(a.get(), big.data(), size), 0);
            // Most of a.bin may still be unread here; nextEntry has to pass over the rest to find
            // b.bin.
            ASSERT_EQ(nextEntry(*reader, name, sizeof name, declared, err, sizeof err), 1);
            EXPECT_STREQ(name, "b.bin");
            // Never enough: the whole entry, and it says so.
            EntryData b = readEntryPrefix(*reader, never, size, complete, err, sizeof err);
            ASSERT_TRUE(b) << err;
            EXPECT_TRUE(complete);
            // An assertion, because the memcmp below reads size bytes from small and must not run
            // when the sizes differ.
            ASSERT_EQ(size, small.size());
            EXPECT_EQ(std::memcmp(b.get(), small.data(), size), 0);
            EXPECT_EQ(nextEntry(*reader, name, sizeof name, declared, err, sizeof err), 0);
        }
    }
}

// nextEntry skips directories itself, so its very first call returns 0. That is a normal end, not
// an error.
TEST(ArchiveReader, ArchiveOfOnlyDirectoriesEndsAtOnce) {
    const std::vector<uint8_t> bytes = test::buildArchive("zip", "none", {{"a/", {}}, {"a/b/", {}}});
    char err[192] = {};
    ArchiveReaderPtr reader = openArchiveMemory(bytes.data(), bytes.size(), err, sizeof err);
    ASSERT_TRUE(reader) << err;
    std::vector<Listed> listed;
    EXPECT_EQ(listAll(*reader, listed), 0);
    EXPECT_TRUE(listed.empty());
}

TEST(ArchiveReader, StreamedEntryWithoutRecordedSizeIsReadWhole) {
    // A ZIP behind a gzip filter cannot seek to its central directory, so data-descriptor entries have no size.
    std::vector<uint8_t> big(3 * 1048576 + 17);
    // The i / 4096 term shifts the pattern by one in each 4096-byte block: byte 0 is 0 and byte
    // 4096 is 1. Neighbouring blocks that were swapped or repeated would therefore fail the
    // comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    const std::vector<uint8_t> bytes = test::buildArchive("zip", "gzip", {{"big", big}, {"small", {1, 2}}}, true);
    char err[192] = {};
    ArchiveReaderPtr reader = openArchiveMemory(bytes.data(), bytes.size(), err, sizeof err);
    ASSERT_TRUE(reader) << err;
    std::vector<Listed> listed;
    ASSERT_EQ(listAll(*reader, listed), 0);
    ASSERT_EQ(listed.size(), 2u);
    // Here 0 means that the size is unknown, not that the entry is empty; the full data follows
    // all the same.
    EXPECT_EQ(listed[0].declared, 0u);
    EXPECT_EQ(listed[0].bytes, big);
    EXPECT_EQ(listed[1].bytes, (std::vector<uint8_t>{1, 2}));
}

TEST(ArchiveReader, LongEntryNameIsCutToTheBuffer) {
    // The name has 1504 characters. A buffer of 1024 holds 1023 of them and the terminator, so the
    // "/IMG" tail is lost.
    const std::string longName = std::string(1500, 'n') + "/IMG";
    const std::vector<uint8_t> bytes = test::buildArchive("pax", "none", {{longName, {1}}});
    char err[192] = {};
    ArchiveReaderPtr reader = openArchiveMemory(bytes.data(), bytes.size(), err, sizeof err);
    ASSERT_TRUE(reader) << err;
    char name[1024];
    uint64_t declared = 0;
    ASSERT_EQ(nextEntry(*reader, name, sizeof name, declared, err, sizeof err), 1);
    EXPECT_EQ(std::string(name), longName.substr(0, 1023));
}

TEST(ArchiveReader, OpenFailuresCarryTheLibraryText) {
    test::TempDir dir;
    const std::string text = dir.file("notes.dat");
    ASSERT_TRUE(test::writeBytes(text, std::vector<uint8_t>(4000, 'x')));
    const std::string missing = dir.file("missing.zip");
    struct Case {
        const char* what;
        std::string path;
        const char* message;
    } cases[] = {
        {"not an archive", text, "打不开压缩包：Unrecognized archive format"},
        {"missing file", missing, "打不开压缩包：Failed to open"},
        // An empty name would make libarchive read standard input.
        {"empty path", "", "打不开压缩包："},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char err[192] = {};
        EXPECT_FALSE(openArchiveFile(c.path.c_str(), err, sizeof err));
        // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
        // rest of the library's text open. The other message checks use the same form.
        EXPECT_EQ(std::string(err).rfind(c.message, 0), 0u) << err;
    }

    const std::vector<uint8_t> junk(300, 0x5a);
    char err[192] = {};
    EXPECT_FALSE(openArchiveMemory(junk.data(), junk.size(), err, sizeof err));
    // Opening from memory has its own wording, for an embedded archive, so this prefix differs
    // from the one for files.
    EXPECT_EQ(std::string(err).rfind("打不开内嵌压缩包：", 0), 0u) << err;
}

TEST(ArchiveReader, MessagesAreCutToTheCallersBuffer) {
    char err[12];
    // Filled without a terminator, so strlen stays inside the buffer only if the call writes one.
    // The fixed Chinese prefix alone takes 21 bytes in UTF-8, more than the 12 here, so the
    // message has to be cut.
    std::memset(err, 'x', sizeof err);
    EXPECT_FALSE(openArchiveFile("no-such-file.zip", err, sizeof err));
    EXPECT_LT(std::strlen(err), sizeof err);
}

TEST(ArchiveReader, ReadWithoutCurrentEntryGivesNothingAndNoMessage) {
    const std::vector<uint8_t> bytes = test::buildArchive("zip", "none", {{"a", {1}}});
    // The marker must survive both the successful open and the read without an entry: neither may
    // write a message.
    char err[192] = "untouched";
    ArchiveReaderPtr reader = openArchiveMemory(bytes.data(), bytes.size(), err, sizeof err);
    ASSERT_TRUE(reader);
    EXPECT_STREQ(formatName(reader.get()), "");  // no header read yet
    // A nonzero start shows that the failed read resets the size to 0.
    size_t size = 7;
    EXPECT_FALSE(readEntry(*reader, size, err, sizeof err));
    EXPECT_EQ(size, 0u);
    EXPECT_STREQ(err, "untouched");
    EXPECT_STREQ(formatName(nullptr), "");
    EXPECT_EQ(bytesConsumed(nullptr), 0);
}

// The limit on one entry: a declared size past it is refused before any buffer, a streamed entry as soon as
// its data passes it; an entry of exactly the limit is read.
TEST(ArchiveReader, EntryPastTheSizeLimitIsRefused) {
    // The limit is 1048676 bytes, deliberately off a round buffer size; "over" is a single byte
    // longer and "exact" just fits.
    const uint64_t limit = 1048576 + 100;
    const std::vector<uint8_t> over(limit + 1, 0x11), exact(limit, 0x22);
    struct Case {
        const char* what;
        const char* format;
        const char* filter;
        bool streamed;
    } cases[] = {
        {"declared size", "ustar", "none", false},
        {"streamed", "zip", "gzip", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> bytes =
            test::buildArchive(c.format, c.filter, {{"over", over}, {"exact", exact}, {"after", {9}}}, c.streamed);
        char err[192] = {};
        ArchiveReaderPtr reader = openArchiveMemory(bytes.data(), bytes.size(), err, sizeof err);
        ASSERT_TRUE(reader) << err;
        // Set after opening but before the first entry is read, so it applies to all three.
        reader->max_entry_size = limit;
        std::vector<Listed> listed;
        // A refusal concerns one entry only: the listing still ends with 0, and "exact" and
        // "after" must come out intact behind the refused one.
        ASSERT_EQ(listAll(*reader, listed), 0);
        ASSERT_EQ(listed.size(), 3u);
        EXPECT_EQ(listed[0].read, 0);
        EXPECT_EQ(listed[0].error.rfind("条目过大", 0), 0u) << listed[0].error;
        EXPECT_EQ(listed[1].read, 1) << listed[1].error;
        EXPECT_EQ(listed[1].bytes, exact);
        EXPECT_EQ(listed[2].bytes, std::vector<uint8_t>{9});
    }
}

TEST(ArchiveReader, CraftedHugeDeclaredSizeIsRefusedAtTheDefaultLimit) {
    // A few bytes whose central directory claims 3 GiB: refused by size, not read and not allocated.
    // Written with a data descriptor, so the reader takes the size from the central directory.
    std::vector<uint8_t> bytes = test::buildArchive("zip", "none", {{"bomb", {1, 2, 3}}}, true);
    // 0xC0000000 is 3221225472, three times the default limit of 1073741824 checked below.
    test::patchZipDeclaredSize(bytes, "bomb", 0xC0000000u);
    char err[192] = {};
    ArchiveReaderPtr reader = openArchiveMemory(bytes.data(), bytes.size(), err, sizeof err);
    ASSERT_TRUE(reader) << err;
    EXPECT_EQ(reader->max_entry_size, 1073741824u);
    std::vector<Listed> listed;
    // The result is not checked: the test is about the refusal, not about how the listing ends
    // after it.
    listAll(*reader, listed);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].declared, 0xC0000000u);
    EXPECT_EQ(listed[0].read, 0);
    EXPECT_EQ(listed[0].error.rfind("条目过大", 0), 0u) << listed[0].error;
}

TEST(ArchiveReader, DataPastTheDeclaredSizeStillMeetsTheLimit) {
    // The central directory says 100 bytes; the data inflates to 3 MiB.
    std::vector<uint8_t> bytes = test::buildArchive("zip", "none", {{"liar", std::vector<uint8_t>(3 * 1048576)}}, true);
    // The claimed 100 bytes pass a check against the 2 MiB limit, so the refusal can come only
    // from counting the data as it inflates.
    test::patchZipDeclaredSize(bytes, "liar", 100);
    char err[192] = {};
    ArchiveReaderPtr reader = openArchiveMemory(bytes.data(), bytes.size(), err, sizeof err);
    ASSERT_TRUE(reader) << err;
    reader->max_entry_size = 2 * 1048576;
    std::vector<Listed> listed;
    listAll(*reader, listed);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].error.rfind("条目过大", 0), 0u) << listed[0].error;
}

// RAR 4 and 5 cannot be written by free tools; the corpus holds libarchive's own test archives.
TEST(ArchiveReader, RarArchivesOpenListAndFailAsExpected) {
    if (!std::filesystem::is_directory(test::corpusArchive(""))) GTEST_SKIP() << "corpus archives folder absent";
    struct Entry {
        const char* name;
        int size;             // bytes read, or -1 when reading fails
        const char* message;  // part of the read failure
    };
    struct Case {
        const char* file;
        const char* format;
        std::vector<Entry> entries;
        int end;                  // last nextEntry result
        const char* end_message;  // for end == -1
    };
    // The rows differ in where a failure shows. In the encrypted archives b.txt and d.txt fail
    // while a.txt and c.txt still read; the lone first volume lists its entry but cannot read it
    // whole; the truncated archive opens, then fails at the first nextEntry with nothing listed.
    const Case cases[] = {
        {"test_read_format_rar.rar",
         "RAR",
         {{"test.txt", 20, ""}, {"testlink", 0, ""}, {"testdir/test.txt", 20, ""}},
         0,
         ""},
        {"test_read_format_rar5_compressed.rar", "RAR5", {{"test.bin", 1200, ""}}, 0, ""},
        {"test_read_format_rar5_stored.rar", "RAR5", {{"helloworld.txt", 29, ""}}, 0, ""},
        {"test_read_format_rar5_multiple_files_solid.rar",
         "RAR5",
         {{"test1.bin", 4096, ""}, {"test2.bin", 4096, ""}, {"test3.bin", 4096, ""}, {"test4.bin", 4096, ""}},
         0,
         ""},
        {"test_read_format_rar5_unicode.rar",
         "RAR5",
         {{"\U0001F44B\U0001F30E.txt", 13, ""},
          {"\u24BD\u24D0\u24E1\u24D3 \u24C1\u24D8\u24DD\u24DA.txt", 0, ""},
          {"\U0001D4AE\U0001D4CE\U0001D4C2\U0001D4B7\U0001D45C\U0001D4C1\U0001D4BE\U0001D4B8 \U0001D43F\U0001D4BE"
           "\U0001D4C3\U0001D4C0.txt",
           0, ""}},
         0,
         ""},
        {"test_read_format_rar4_encrypted.rar",
         "RAR",
         {{"a.txt", 18, ""}, {"b.txt", -1, "解压条目失败："}, {"c.txt", 18, ""}, {"d.txt", -1, "解压条目失败："}},
         0,
         ""},
        {"test_read_format_rar5_encrypted.rar",
         "RAR5",
         {{"a.txt", 18, ""}, {"b.txt", -1, "解压条目失败："}, {"c.txt", 18, ""}, {"d.txt", -1, "解压条目失败："}},
         0,
         ""},
        {"test_rar_multivolume_single_file.part1.rar",
         "RAR",
         {{"LibarchiveAddingTest.html", -1, "解压条目失败：Truncated RAR"}},
         0,
         ""},
        {"test_read_format_rar5_truncated_huff.rar", "", {}, -1, "读取条目失败："},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        char err[192] = {};
        ArchiveReaderPtr reader = openArchiveFile(test::corpusArchive(c.file).c_str(), err, sizeof err);
        ASSERT_TRUE(reader) << err;
        std::vector<Listed> listed;
        std::string end_error;
        EXPECT_EQ(listAll(*reader, listed, &end_error), c.end);
        if (c.end < 0) {
            EXPECT_EQ(end_error.rfind(c.end_message, 0), 0u) << end_error;
        }
        // An assertion, because the loop below indexes the expected entries by position in the
        // listing.
        ASSERT_EQ(listed.size(), c.entries.size());
        for (size_t i = 0; i < listed.size(); ++i) {
            SCOPED_TRACE(listed[i].name);
            EXPECT_EQ(listed[i].name, c.entries[i].name);
            if (c.entries[i].size >= 0) {
                EXPECT_EQ(listed[i].read, 1) << listed[i].error;
                EXPECT_EQ(listed[i].bytes.size(), static_cast<size_t>(c.entries[i].size));
            } else {
                EXPECT_EQ(listed[i].read, 0);
                EXPECT_EQ(listed[i].error.rfind(c.entries[i].message, 0), 0u) << listed[i].error;
            }
        }
        // An empty format in the table means no check, as for the archive that fails before any
        // entry is listed. The others are compared exactly, so RAR and RAR5 are told apart.
        if (c.format[0]) {
            EXPECT_STREQ(formatName(reader.get()), c.format);
        }
    }
}

}  // namespace
}  // namespace talvo
