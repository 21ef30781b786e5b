// Recognising our own packages: only a ZIP of case/%06d.dcm entries in order counts, whatever else is there.
#include "package/own_package.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "package/output_zip.h"
#include "support/archive_builder.h"
#include "support/dcmtk_runner.h"
#include "support/dicom_builder.h"
#include "support/temp_dir.h"

namespace talvo {
namespace {

using test::ArchiveItem;
using Bytes = std::vector<uint8_t>;

// Builds a package through the real writer, so the test follows whatever that writer produces.
// Entry i holds 100 bytes of value i, and zero entries still give a finalized ZIP. The file is
// read only after endOutputZip, then deleted, so the next call starts from a free name.
Bytes ownPackage(const test::TempDir& dir, int entries) {
    const std::string path = dir.file("own.zip");
    OutputZip zip;
    EXPECT_TRUE(openOutputZip(zip, path.c_str()));
    char err[192];
    for (int i = 0; i < entries; ++i) {
        const Bytes data(100, static_cast<uint8_t>(i));
        EXPECT_EQ(addCase(zip, data.data(), data.size(), err, sizeof err), 0);
    }
    EXPECT_TRUE(finalizeOutputZip(zip));
    endOutputZip(zip);
    Bytes bytes = test::readWholeFile(path);
    std::filesystem::remove(path);
    return bytes;
}

// A name ending in a slash becomes a folder entry without data, and other names get ten bytes of
// 7. Names must not be empty, because back() needs a character.
Bytes zipOf(const std::vector<std::string>& names) {
    std::vector<ArchiveItem> items;
    for (const std::string& n : names) items.push_back({n, n.back() == '/' ? Bytes{} : Bytes(10, 7)});
    return test::buildArchive("zip", "none", items);
}

TEST(OwnPackage, OnlyPackagesOfNumberedCaseEntriesCount) {
    test::TempDir dir;
    const Bytes ours = ownPackage(dir, 3);
    const Bytes empty = ownPackage(dir, 0);
    // One byte short leaves the end record incomplete, although the entries and the directory are
    // whole.
    Bytes cut(ours.begin(), ours.end() - 1);
    Bytes trailing = ours;
    trailing.push_back(0);
    Bytes commented = ours;  // the same package with a two-byte archive comment
    // The end record closes with a two-byte little-endian comment length, zero here. Setting its
    // low byte to 2 announces exactly the two bytes appended below, so the ZIP stays well formed
    // and only the comment can make it foreign.
    commented[commented.size() - 2] = 2;
    const Bytes comment = test::bytesOf("hi");
    commented.insert(commented.end(), comment.begin(), comment.end());

    struct Case {
        const char* name;
        Bytes bytes;
        bool own;
    };
    const Case cases[] = {
        {"our package", ours, true},
        {"our empty package", empty, true},
        {"any ZIP named like ours", zipOf({"case/000001.dcm", "case/000002.dcm"}), true},
        {"out of order", zipOf({"case/000002.dcm", "case/000001.dcm"}), false},
        {"not starting at one", zipOf({"case/000002.dcm"}), false},
        {"an export", zipOf({"export/DICOM/IMG001", "export/DICOM/IMG002"}), false},
        {"one foreign entry", zipOf({"case/000001.dcm", "case/notes.txt"}), false},
        {"a folder entry", zipOf({"case/", "case/000001.dcm"}), false},
        {"numbers without padding", zipOf({"case/1.dcm"}), false},
        {"archive comment", commented, false},
        {"cut short", cut, false},
        {"bytes after the end", trailing, false},
        {"a text file", test::bytesOf("case/000001.dcm\n"), false},
        {"an empty file", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("file.zip");
        // Each case rewrites the same path. A failed write has to stop the test, or the previous
        // case's bytes would be judged under this name.
        ASSERT_TRUE(test::writeBytes(path, c.bytes));
        EXPECT_EQ(isOwnPackage(path.c_str()), c.own);
    }
    EXPECT_FALSE(isOwnPackage(test::utf8(dir.path()).c_str()));  // a folder
    EXPECT_FALSE(isOwnPackage(dir.file("missing.zip").c_str()));
}

}  // namespace
}  // namespace talvo
