// Structurally unusual files through the repair flow: real files beside the project and small made ones, each
// output read by DCMTK and its pixels compared with what DCMTK writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "repair/repair_writer.h"
#include "repair_fixtures.h"
#include "support/dcmtk_runner.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

struct Repaired {
    int rc = 0;
    std::string message;
    std::string notes;
    std::vector<test::ZipEntry> entries;
};

// One file through repairFile, named as the walker names it.
Repaired repairOne(const Bytes& data, const std::string& name) {
    test::RepairRun run;
    run.context().fileName = name.c_str();
    Repaired r;
    r.rc = run.run(data);
    r.message = run.message;
    r.notes = run.notes();
    r.entries = run.finish();
    return r;
}

fs::path quirk(const char* name) { return test::corpusDir() / "quirks" / name; }

// dcmdump's listing of a file (defined-length UN converted to its dictionary VR); empty when it reports an error.
std::string dcmdumpListing(const fs::path& file) {
    std::string listing;
    const int rc = test::runCapture("(exec 2>&1; dcmdump +uc " + test::shellQuote(file.string()) + ")", listing);
    if (rc != 0 || listing.find("\nE: ") != std::string::npos || listing.rfind("E: ", 0) == 0) return "";
    return listing;
}

// The Pixel Data value of a file written by DCMTK or by us.
Bytes pixelValue(const Bytes& file) {
    ImageHeader h;
    if (readImageHeader(file.data(), file.size(), h) != 0 || !h.pixelDataStart || h.pixelDataEnd > file.size())
        return {};
    return Bytes(file.begin() + long(h.pixelDataValueOffset), file.begin() + long(h.pixelDataEnd));
}

bool dcmtkMissing(std::initializer_list<const char*> tools, std::string& which) {
    for (const char* t : tools)
        if (!test::toolAvailable(t)) {
            which = t;
            return true;
        }
    return false;
}

TEST(RepairQuirks, ZeroLengthPixelDataFails) {
    const fs::path path = quirk("GH1146.dcm");
    if (!fs::exists(path)) GTEST_SKIP() << "corpus file absent: " << path;
    const Repaired r = repairOne(test::readWholeFile(path), "GH1146.dcm");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.message, "PixelData 长度不足");
    EXPECT_TRUE(r.entries.empty());
}

// ACR-NEMA style files without a meta group, in Implicit VR: repaired as Implicit VR Little Endian with the pixels
// DCMTK reads from them.
TEST(RepairQuirks, HeadlessImplicitFilesMatchDcmtk) {
    std::string tool;
    if (dcmtkMissing({"dcmdump", "dcmconv"}, tool)) GTEST_SKIP() << test::toolMissing(tool.c_str());
    for (const char* name : {"CT_Implicit_Little_Headless_Retired.dcm", "GH340.dcm"}) {
        SCOPED_TRACE(name);
        const fs::path path = quirk(name);
        if (!fs::exists(path)) GTEST_SKIP() << "corpus file absent: " << path;
        const Repaired r = repairOne(test::readWholeFile(path), name);
        ASSERT_EQ(r.rc, 1) << r.message;
        ASSERT_EQ(r.entries.size(), 1u);
        const test::Output out = test::readOutput(r.entries[0].data);
        EXPECT_STREQ(out.header.transferSyntaxUid, test::kImplicitTs);

        test::TempDir dir;
        const fs::path ours = dir.path() / "ours.dcm", reference = dir.path() / "reference.dcm";
        ASSERT_TRUE(test::writeWholeFile(ours, r.entries[0].data.data(), r.entries[0].data.size()));
        EXPECT_NE(dcmdumpListing(ours), "");
        std::string log;
        ASSERT_EQ(test::runCapture("dcmconv +te " + test::shellQuote(path.string()) + " " +
                                       test::shellQuote(reference.string()),
                                   log),
                  0);
        const Bytes theirs = pixelValue(test::readWholeFile(reference));
        ASSERT_FALSE(theirs.empty());
        EXPECT_TRUE(out.pixelValue == theirs) << "pixels differ from dcmconv's";
    }
}

// An item tag at the top level is left out with its line; dcmdump then reads the output, and the pixels are those
// DCMTK decodes from the same file with only that item left out.
TEST(RepairQuirks, StrayTopLevelItemIsLeftOut) {
    std::string tool;
    if (dcmtkMissing({"dcmdump", "dcmdjpls"}, tool)) GTEST_SKIP() << test::toolMissing(tool.c_str());
    const fs::path path = quirk("GH364.dcm");
    if (!fs::exists(path)) GTEST_SKIP() << "corpus file absent: " << path;
    const Bytes source = test::readWholeFile(path);
    const Repaired r = repairOne(source, "GH364.dcm");
    ASSERT_EQ(r.rc, 1) << r.message;
    EXPECT_EQ(r.notes, "GH364.dcm：已略去数据集顶层的游离条目\n");
    ASSERT_EQ(r.entries.size(), 1u);

    test::TempDir dir;
    const fs::path ours = dir.path() / "ours.dcm", kept = dir.path() / "kept.dcm",
                   reference = dir.path() / "reference.dcm";
    ASSERT_TRUE(test::writeWholeFile(ours, r.entries[0].data.data(), r.entries[0].data.size()));
    EXPECT_NE(dcmdumpListing(ours), "") << "dcmdump cannot read the repaired file";

    // The same rewrite without decoding keeps the JPEG-LS stream for DCMTK to decode.
    RepairOptions options;
    options.rebuildUndefinedLengths = 1;
    OwnedBytes keptBytes;
    char err[192] = "";
    ASSERT_EQ(rewrite(source.data(), source.size(), options, keptBytes, err, sizeof err), 0) << err;
    ASSERT_TRUE(test::writeWholeFile(kept, keptBytes.data.get(), size_t(keptBytes.length)));
    std::string log;
    ASSERT_EQ(test::runCapture(
                  "dcmdjpls " + test::shellQuote(kept.string()) + " " + test::shellQuote(reference.string()), log),
              0);
    const Bytes theirs = pixelValue(test::readWholeFile(reference));
    ASSERT_FALSE(theirs.empty());
    EXPECT_TRUE(test::readOutput(r.entries[0].data).pixelValue == theirs) << "pixels differ from dcmdjpls's";
}

// CP-246: an undefined-length UN holding an implicit VR sequence is kept, and DCMTK lists its items; one that is
// no sequence either way is left out with its line.
TEST(RepairQuirks, UndefinedLengthUnSequencesAreKept) {
    if (const std::string why = test::toolMissing("dcmdump"); !why.empty()) GTEST_SKIP() << why;
    test::DicomBuilder b;
    b.preamble().meta(test::kExplicitTs, test::kCtClass, "1.2.3.4.5.6.7");
    b.ui(0x0008, 0x0016, test::kCtClass).ui(0x0008, 0x0018, "1.2.3.4.5.6.7");
    test::DicomBuilder item(false);
    item.ui(0x0008, 0x1150, test::kCtClass).ui(0x0008, 0x1155, "1.2.3.4.9");
    b.beginSequence(0x0008, 0x2112, true, "UN").beginItem().raw(item.bytes()).endItem().endSequence();
    b.us(0x0028, 0x0010, 2).us(0x0028, 0x0011, 2).us(0x0028, 0x0100, 16).pixelData(test::counting(8));

    struct Case {
        std::string name;
        Bytes data;
    };
    std::vector<Case> cases = {{"made.dcm", b.bytes()}};
    const fs::path gh177 = quirk("GH177_D_CLUNIE_CT1_IVRLE_BigEndian_ELE_undefinded_length.dcm");
    if (fs::exists(gh177))
        cases.push_back({gh177.filename().string(), test::readWholeFile(gh177)});
    else
        std::printf("  corpus file absent: %s\n", gh177.string().c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Repaired r = repairOne(c.data, c.name);
        ASSERT_EQ(r.rc, 1) << r.message;
        EXPECT_EQ(r.notes, "");
        ASSERT_EQ(r.entries.size(), 1u);
        test::TempDir dir;
        const fs::path ours = dir.path() / "ours.dcm";
        ASSERT_TRUE(test::writeWholeFile(ours, r.entries[0].data.data(), r.entries[0].data.size()));
        const std::string listing = dcmdumpListing(ours);
        ASSERT_NE(listing, "") << "dcmdump cannot read the repaired file";
        const size_t sequence = listing.find("(0008,2112) SQ");
        ASSERT_NE(sequence, std::string::npos) << listing;
        EXPECT_NE(listing.find("  (fffe,e000)", sequence), std::string::npos);
        EXPECT_NE(listing.find("    (0008,1150) UI", sequence), std::string::npos);
    }

    // Content that reads neither as implicit nor as explicit VR: the sequence is left out and the user told.
    test::DicomBuilder bad;
    bad.preamble().meta(test::kExplicitTs, test::kCtClass, "1.2.3.4.5.6.8");
    bad.beginSequence(0x0008, 0x2112, true, "UN").itemHeader(10);
    bad.raw({0x08, 0x00, 0x50, 0x11, 'U', 'I', 0xF0, 0x7F, '1', 0}).endSequence();
    bad.us(0x0028, 0x0010, 2).us(0x0028, 0x0011, 2).us(0x0028, 0x0100, 16).pixelData(test::counting(8));
    const Repaired r = repairOne(bad.bytes(), "BAD.dcm");
    EXPECT_EQ(r.rc, 1) << r.message;
    EXPECT_EQ(r.notes, "BAD.dcm：无法重新编码的序列已略去（0008,2112）\n");
}

}  // namespace
}  // namespace talvo
