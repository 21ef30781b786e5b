// Verify reads a big-endian file and an implicit multi-frame file as the repair does, rewritten as Explicit VR
// Little Endian first: their packages verify clean, and one changed byte in a frame is found.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "repair/split_fixtures.h"
#include "runner/job_runner.h"
#include "support/archive_builder.h"
#include "support/dcmtk_runner.h"
#include "support/temp_dir.h"
#include "support/zip_reader.h"
#include "verify/verify.h"

namespace talvo {
namespace {

using test::Bytes;

// Round-trips the bytes through two fixed file names in `dir`, so calls sharing a directory must
// run one after another. A failed write or conversion is only recorded by EXPECT, and the test
// carries on with whatever was read back.
Bytes converted(const Bytes& source, const char* option, const test::TempDir& dir) {
    const std::string in = dir.file("in.dcm"), out = dir.file("out.dcm");
    EXPECT_TRUE(test::writeWholeFile(in, source.data(), source.size()));
    std::string ignored;
    EXPECT_EQ(test::runCapture(std::string("dcmconv ") + option + " " + in + " " + out, ignored), 0);
    return test::readWholeFile(out);
}

TEST(VerifySyntaxes, BigEndianAndImplicitMultiFrameVerifyClean) {
    if (const std::string why = test::toolMissing("dcmconv"); !why.empty()) GTEST_SKIP() << why;
    test::TempDir dir;
    // `+tb` makes dcmconv write Explicit VR Big Endian, `+ti` Implicit VR Little Endian. The frame
    // counts give the 12 used below: 4 + 3 + 5.
    const std::vector<test::ArchiveItem> items = {
        {"be/ct", converted(test::enhancedCtSource(4), "+tb", dir)},
        {"be/nm", converted(test::nmSource(3), "+tb", dir)},
        {"implicit/mr", converted(test::enhancedMrSource(5), "+ti", dir)},
    };
    const std::string input = dir.file("input.zip"), package = dir.file("package.zip");
    ASSERT_TRUE(test::writeArchive(input, "zip", "none", items));
    JobOptions options;
    auto report = std::make_unique<JobReport>();
    char err[512] = {};
    ASSERT_EQ(runJob(input.c_str(), package.c_str(), options, *report, err, sizeof err), 0) << err;
    ASSERT_EQ(report->written, 12) << report->notes;

    VerifyReport result;
    ASSERT_EQ(verifyPackage(input.c_str(), package.c_str(), result, err, sizeof err), 0) << err;
    // Zero differences alone would also hold if nothing had been compared, so the count must reach
    // all 12.
    EXPECT_EQ(result.checked, 12);
    EXPECT_EQ(result.differ + result.unmatched, 0);
    for (const std::string& line : result.lines) ADD_FAILURE() << line;

    // One pixel byte of the fifth entry (a frame of the big-endian NM) changed.
    std::vector<test::ZipEntry> entries;
    ASSERT_TRUE(test::readZip(package, entries));
    std::vector<test::ArchiveItem> spoiled;
    for (size_t i = 0; i < entries.size(); ++i) {
        Bytes bytes = entries[i].data;
        // Index 4 is the first NM frame, after the four CT frames at 0 to 3, and is named
        // case/000005.dcm. XOR with 1 flips one bit, so the byte is certain to change.
        if (i == 4) bytes.back() ^= 0x01;
        spoiled.push_back({entries[i].name, bytes});
    }
    const std::string bad = dir.file("spoiled.zip");
    ASSERT_TRUE(test::writeArchive(bad, "zip", "none", spoiled));
    // A differing image still returns 0: the status says that the comparison ran, and the finding
    // is in `differ` and `lines`.
    ASSERT_EQ(verifyPackage(input.c_str(), bad.c_str(), result, err, sizeof err), 0) << err;
    EXPECT_EQ(result.differ, 1);
    ASSERT_EQ(result.lines.size(), 1u);
    EXPECT_NE(result.lines[0].find("case/000005.dcm"), std::string::npos) << result.lines[0];
}

}  // namespace
}  // namespace talvo
