// The output package: entry names and numbering, storage of tiny files, empty packages, UTF-8 paths.
#include "package/output_zip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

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

}  // namespace
}  // namespace talvo
