// The output package: entry names and numbering, storage of tiny files, empty packages, UTF-8 paths.
#include "package/output_zip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "package/entry_inflate.h"
#include "package/own_package.h"
#include "support/dcmtk_runner.h"
#include "support/temp_dir.h"
#include "support/zip_reader.h"

namespace talvo {
namespace {

TEST(OutputZip, EntriesAreNumberedFromOneAndAFailedAddKeepsItsNumber) {
    test::TempDir dir;
    const std::string path = dir.file("out.zip");
    OutputZip zip;
    ASSERT_TRUE(openOutputZip(zip, path.c_str()));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);

    std::vector<uint8_t> big(5000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i % 7);
    const uint8_t one = 0x42;
    char err[192] = {};
    EXPECT_EQ(addCase(zip, big.data(), big.size(), err, sizeof err), 0);
    // Data missing for a nonzero size cannot be written: the number stays free for the next file.
    EXPECT_EQ(addCase(zip, nullptr, 10, err, sizeof err), -1);
    EXPECT_STREQ(err, "写入 ZIP 失败：case/000002.dcm");
    EXPECT_EQ(addCase(zip, &one, 1, err, sizeof err), 0);
    EXPECT_EQ(zip.count, 2);
    ASSERT_TRUE(finalizeOutputZip(zip));
    endOutputZip(zip);

    std::vector<test::ZipEntry> entries;
    ASSERT_TRUE(test::readZip(path, entries));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "case/000001.dcm");
    EXPECT_EQ(entries[0].method, 8);
    EXPECT_EQ(entries[0].data, big);
    EXPECT_EQ(entries[1].name, "case/000002.dcm");
    EXPECT_EQ(entries[1].method, 0);  // one byte is stored, not deflated
    EXPECT_EQ(entries[1].data, std::vector<uint8_t>{0x42});
}

TEST(OutputZip, LargeEntriesDeflatedInPiecesInflateAsOneStream) {
    test::TempDir dir;
    const std::string path = dir.file("big.zip");
    // Slowly varying 16-bit samples with noise, like a CT slice, and sizes that do not split evenly.
    std::vector<std::vector<uint8_t>> files;
    for (size_t size : {size_t{262145}, size_t{3 * 1048576 + 7}}) {
        std::vector<uint8_t> d(size);
        uint32_t x = 12345;
        for (size_t i = 0; i < size; ++i) {
            x = x * 1103515245u + 12345u;
            d[i] = static_cast<uint8_t>(i % 2 ? (i / 4096) & 0x0F : (i / 64) ^ ((x >> 16) & 7));
        }
        files.push_back(std::move(d));
    }
    OutputZip zip;
    ASSERT_TRUE(openOutputZip(zip, path.c_str()));
    char err[192] = {};
    for (const auto& f : files) ASSERT_EQ(addCase(zip, f.data(), f.size(), err, sizeof err), 0) << err;
    ASSERT_TRUE(finalizeOutputZip(zip));
    endOutputZip(zip);
    std::vector<test::ZipEntry> entries;
    ASSERT_TRUE(test::readZip(path, entries));  // inflates and checks every CRC
    ASSERT_EQ(entries.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(entries[i].method, 8);
        EXPECT_TRUE(entries[i].data == files[i]);
    }
    EXPECT_LT(std::filesystem::file_size(path), (files[0].size() + files[1].size()) / 2);
}

// Entries compressed on other threads are written in the order they are added; 3 bytes or fewer are
// stored, 4 are deflated; an entry whose compression failed is refused and its number stays free.
TEST(OutputZip, EntriesCompressedElsewhereAreWrittenInOrder) {
    test::TempDir dir;
    const std::string path = dir.file("out.zip");
    std::vector<std::vector<uint8_t>> files = {{}, {1, 2, 3}, {1, 2, 3, 4}, std::vector<uint8_t>(70000, 9)};
    std::vector<CompressedEntry> compressed(files.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < files.size(); ++i)
        threads.emplace_back([&, i] { EXPECT_TRUE(compressEntry(files[i].data(), files[i].size(), compressed[i])); });
    for (std::thread& t : threads) t.join();

    OutputZip zip;
    ASSERT_TRUE(openOutputZip(zip, path.c_str()));
    char err[192] = {};
    EXPECT_EQ(addCompressedCase(zip, CompressedEntry{}, err, sizeof err), -1);
    EXPECT_STREQ(err, "写入 ZIP 失败：case/000001.dcm");
    for (size_t i = files.size(); i-- > 0;) ASSERT_EQ(addCompressedCase(zip, compressed[i], err, sizeof err), 0) << err;
    ASSERT_TRUE(finalizeOutputZip(zip));
    endOutputZip(zip);

    std::vector<test::ZipEntry> entries;
    ASSERT_TRUE(test::readZip(path, entries));  // inflates and checks every CRC
    ASSERT_EQ(entries.size(), files.size());
    const int methods[] = {8, 8, 0, 0};
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].name, "case/00000" + std::to_string(i + 1) + ".dcm");
        EXPECT_EQ(entries[i].method, methods[i]);
        EXPECT_TRUE(entries[i].data == files[files.size() - 1 - i]);
    }
}

// Entries that end in the same bytes share one compressed tail: each entry's head is deflated on its own and the
// tail's stream continues it, so that every reader inflates head and tail as one file with one CRC.
TEST(OutputZip, EntriesSharingATailInflateToHeadAndTail) {
    test::TempDir dir;
    const std::string path = dir.file("tails.zip");
    std::vector<uint8_t> pixels(70001);
    uint32_t x = 7;
    for (uint8_t& b : pixels) b = uint8_t((x = x * 1103515245u + 12345u) >> 27);
    TailBlocks blocks;
    auto packed = std::make_shared<DeflatedTail>();
    auto own = std::make_shared<DeflatedTail>();
    ASSERT_TRUE(compressTail(pixels.data(), pixels.size(), *packed, &blocks));
    ASSERT_TRUE(compressTail(pixels.data(), pixels.size(), *own));
    // Where the stream is kept changes nothing of it.
    ASSERT_EQ(packed->length, own->length);
    EXPECT_EQ(std::memcmp(packed->data, own->data, own->length), 0);
    EXPECT_EQ(packed->size, pixels.size());

    struct Case {
        std::vector<uint8_t> head;
        std::shared_ptr<const DeflatedTail> tail;
    };
    std::vector<uint8_t> text(1300);
    for (size_t i = 0; i < text.size(); ++i) text[i] = uint8_t("DICM 2.25.123456789 "[i % 20]);
    const std::vector<Case> cases = {{text, packed}, {{'A', 'B', 'C'}, packed}, {{}, own}, {text, own}};
    OutputZip zip;
    ASSERT_TRUE(openOutputZip(zip, path.c_str()));
    char err[192] = {};
    for (const Case& c : cases) {
        CompressedEntry entry;
        ASSERT_TRUE(compressEntryWithTail(c.head.data(), c.head.size(), c.tail, entry));
        EXPECT_EQ(entry.size, c.head.size() + pixels.size());
        // The inflater the verify job uses takes each entry's stream in one call.
        std::vector<uint8_t> stream = entry.data, inflated;
        stream.insert(stream.end(), c.tail->data, c.tail->data + c.tail->length);
        ASSERT_TRUE(inflateEntry(stream.data(), stream.size(), entry.size, entry.crc, inflated));
        EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), inflated.begin()));
        ASSERT_EQ(addCompressedCase(zip, entry, err, sizeof err), 0) << err;
    }
    CompressedEntry none;
    EXPECT_FALSE(compressEntryWithTail(text.data(), text.size(), nullptr, none));
    ASSERT_TRUE(finalizeOutputZip(zip));
    endOutputZip(zip);

    std::vector<test::ZipEntry> entries;
    ASSERT_TRUE(test::readZip(path, entries));  // inflates and checks every CRC
    ASSERT_EQ(entries.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        std::vector<uint8_t> want = cases[i].head;
        want.insert(want.end(), pixels.begin(), pixels.end());
        EXPECT_EQ(entries[i].method, 8);
        EXPECT_TRUE(entries[i].data == want) << i;
    }
}

TEST(OutputZip, EmptyPackageIsAValidZip) {
    test::TempDir dir;
    const std::string path = dir.file("empty.zip");
    OutputZip zip;
    ASSERT_TRUE(openOutputZip(zip, path.c_str()));
    ASSERT_TRUE(finalizeOutputZip(zip));
    endOutputZip(zip);
    std::vector<test::ZipEntry> entries;
    EXPECT_TRUE(test::readZip(path, entries));
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(std::filesystem::file_size(path), 22u);  // the end-of-central-directory record alone
}

TEST(OutputZip, NonAsciiPathCreatesThatName) {
    test::TempDir dir;
    const std::string path = dir.file("输出 結果.zip");
    OutputZip zip;
    ASSERT_TRUE(openOutputZip(zip, path.c_str()));
    ASSERT_TRUE(finalizeOutputZip(zip));
    endOutputZip(zip);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::u8path(path)));
}

TEST(OutputZip, OpenFailsInAMissingFolder) {
    test::TempDir dir;
    OutputZip zip;
    EXPECT_FALSE(openOutputZip(zip, dir.file("no/such/folder/out.zip").c_str()));
    endOutputZip(zip);
}

uint64_t le(const std::vector<uint8_t>& b, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<size_t>(i)];
    return v;
}

// Writes a package of `entries` tiny files (stored: the end records are what counts) and returns its bytes.
std::vector<uint8_t> packageOf(const std::string& path, int entries) {
    OutputZip zip;
    EXPECT_TRUE(openOutputZip(zip, path.c_str()));
    char err[192];
    for (int i = 0; i < entries; ++i) {
        const uint8_t data[3] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0};
        if (addCase(zip, data, sizeof data, err, sizeof err) != 0) ADD_FAILURE() << err;
    }
    EXPECT_TRUE(finalizeOutputZip(zip));
    endOutputZip(zip);
    return test::readWholeFile(path);
}

// The entry count of the end records: the Zip64 one when the locator is there, else -1. b holds the file's
// last bytes, the first of them at offset `base`.
int64_t zip64Count(const std::vector<uint8_t>& b, uint64_t base = 0) {
    if (b.size() < 98 || le(b, b.size() - 42, 4) != 0x07064b50) return -1;
    const uint64_t record = le(b, b.size() - 34, 8);
    if (record != base + b.size() - 98 || le(b, b.size() - 98, 4) != 0x06064b50) return -1;
    const size_t at = b.size() - 98;
    EXPECT_EQ(le(b, at + 24, 8), le(b, at + 32, 8));
    EXPECT_EQ(le(b, at + 48, 8) + le(b, at + 40, 8), record);  // the directory ends where the records start
    return static_cast<int64_t>(le(b, at + 32, 8));
}

TEST(OutputZip, OffsetsPast4GiBKeepTheZip64RecordsMinizipWrites) {
    test::TempDir dir;
    const std::string path = dir.file("far.zip");
    // The package starts 4 GiB into a sparse file, so its offsets need Zip64 while its data stays small.
    FILE* f = std::fopen(path.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    if (fseeko(f, off_t{1} << 32, SEEK_SET) != 0) {
        std::fclose(f);
        GTEST_SKIP() << "no files past 4 GiB here";
    }
    OutputZip zip;
    ASSERT_TRUE(openOutputZip(zip, platform::FilePtr(f)));
    char err[192];
    const std::vector<uint8_t> data(1000, 9);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(addCase(zip, data.data(), data.size(), err, sizeof err), 0) << err;
    ASSERT_TRUE(finalizeOutputZip(zip));
    endOutputZip(zip);

    std::vector<uint8_t> tail(4096);
    const uint64_t size = std::filesystem::file_size(path);
    FILE* in = std::fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(fseeko(in, static_cast<off_t>(size - tail.size()), SEEK_SET), 0);
    ASSERT_EQ(std::fread(tail.data(), 1, tail.size(), in), tail.size());
    std::fclose(in);
    EXPECT_EQ(zip64Count(tail, size - tail.size()), 3);
    EXPECT_NE(le(tail, tail.size() - 98 - 20, 4), 0x07064b50u);  // one set of records, not a second one
    EXPECT_TRUE(isOwnPackage(path.c_str()));
    std::string out;
    if (test::toolAvailable("unzip")) {
        EXPECT_EQ(test::runCapture("unzip -tq " + test::shellQuote(path), out), 0) << out;
    }
}

#ifdef TALVO_SLOW_TESTS
TEST(OutputZip, ManyEntriesGetZip64EndRecordsThatOtherToolsRead) {
    test::TempDir dir;
    // Below 65,535 entries the plain end record holds the count; from there on the Zip64 records do.
    EXPECT_EQ(zip64Count(packageOf(dir.file("a.zip"), 300)), -1);
    EXPECT_EQ(zip64Count(packageOf(dir.file("b.zip"), 65535)), 65535);
    const std::string path = dir.file("many.zip");
    const std::vector<uint8_t> many = packageOf(path, 70000);
    EXPECT_EQ(zip64Count(many), 70000);
    EXPECT_EQ(le(many, many.size() - 12, 2), 0xFFFFu);
    EXPECT_TRUE(isOwnPackage(path.c_str()));

    // A package written before the Zip64 records were added still counts as ours.
    std::vector<uint8_t> older(many.begin(), many.end() - 98);
    older.insert(older.end(), many.end() - 22, many.end());
    const std::string olderPath = dir.file("older.zip");
    ASSERT_TRUE(test::writeWholeFile(olderPath, older.data(), older.size()));
    EXPECT_TRUE(isOwnPackage(olderPath.c_str()));

    std::string out;
    if (test::toolAvailable("unzip")) {
        EXPECT_EQ(test::runCapture("unzip -tq " + test::shellQuote(path), out), 0) << out;
        EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
    } else {
        std::printf("unzip not found: Info-ZIP's check skipped\n");
    }
    if (test::toolAvailable("7z")) {
        EXPECT_EQ(test::runCapture("7z t " + test::shellQuote(path), out), 0) << out;
        EXPECT_NE(out.find("Files: 70000"), std::string::npos) << out;
    } else {
        std::printf("7z not found: 7-Zip's check skipped\n");
    }
}
#endif

}  // namespace
}  // namespace talvo
