// Big-endian files and implicit multi-frame files: DCMTK's dcmconv writes each fixture in those syntaxes, and the
// repair of every one must give the package that the Explicit VR Little Endian original gives, byte for byte.
#include "repair/transcode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dicom/image_header.h"
#include "repair_fixtures.h"
#include "split_fixtures.h"
#include "support/dcmtk_runner.h"
#include "support/temp_dir.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// A single-frame CT with text, numbers of every width, a sequence and 16-bit signed pixels.
Bytes singleFrameCt() {
    // Every value sits in the fixture little-endian, so a byte order missed for one width shows up
    // as a differing byte in the repaired file.
    test::Elements d = test::studyElements("CT", test::kCtClass, "1.2.826.0.1.3680043.2.1125.7.60");
    d.text(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY\\AXIAL");
    d.text(0x0018, 0x0050, "DS", "0.3").text(0x0018, 0x0060, "DS", "90");
    d.text(0x0020, 0x0032, "DS", "-10\\-20\\30").text(0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0");
    d.us(0x0028, 0x0002, {1}).text(0x0028, 0x0004, "CS", "MONOCHROME2");
    d.us(0x0028, 0x0010, {6}).us(0x0028, 0x0011, {4}).text(0x0028, 0x0030, "DS", "0.3\\0.3");
    d.us(0x0028, 0x0100, {16}).us(0x0028, 0x0101, {12}).us(0x0028, 0x0102, {11}).us(0x0028, 0x0103, {1});
    // The bytes are given low byte first: 00 FC reads as 0xFC00, which is -1024 in signed 16 bits,
    // and FF 07 as 0x07FF, 2047.
    d.raw(0x0028, 0x0106, "SS", {0x00, 0xFC}).raw(0x0028, 0x0107, "SS", {0xFF, 0x07});  // -1024, 2047
    d.text(0x0028, 0x1052, "DS", "-1024").text(0x0028, 0x1053, "DS", "1");
    d.fd(0x0018, 0x9345, 12.5);  // CTDIvol
    d.ul(0x0018, 0x9323, {7});   // a UL value
    test::Elements code;
    code.text(0x0008, 0x0100, "SH", "113691").text(0x0008, 0x0102, "SH", "DCM");
    code.text(0x0008, 0x0104, "LO", "IEC Body Dosimetry Phantom");
    // The nested item makes the conversion go down into sequences, not only through the top-level
    // elements.
    d.seq(0x0018, 0x9346, {code});
    Bytes pixels(6 * 4 * 2);
    // The cast keeps the value modulo 256, so i = 7 gives 260 and stores 4. Neighbouring bytes
    // always differ (1, 38, 75, ...), so a 16-bit word left unswapped cannot pass for a swapped
    // one.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 37 + 1);
    return d.file(test::kCtClass, "1.2.826.0.1.3680043.2.1125.7.60", pixels, "OW");
}

// A classic 8-bit multi-frame whose pixels are OW, which Big Endian stores as 16-bit words.
Bytes eightBitWords() {
    test::Elements d = test::studyElements("OT", "1.2.840.10008.5.1.4.1.1.7.2", "1.2.826.0.1.3680043.2.1125.7.61");
    test::grey8(d, 3, 4, 6);
    Bytes pixels(3 * 4 * 6);
    // The frames start with different bytes, 0, 8 and 16 (24 * 11 = 264, 48 * 11 = 528, each
    // modulo 256), so exchanged frames would be noticed.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 11);
    return d.file("1.2.840.10008.5.1.4.1.1.7.2", "1.2.826.0.1.3680043.2.1125.7.61", pixels, "OW");
}

// dciodvfy's errors for a file held in memory.
std::set<std::string> validatorErrors(const Bytes& file) {
    test::TempDir dir;
    const fs::path path = dir.path() / "f.dcm";
    test::writeWholeFile(path, file.data(), file.size());
    return test::dciodvfyErrors(path);
}

// One conversion to try. The source is repaired both as it stands and after dcmconv, and the frame
// count is also the number of entries expected in the package.
struct Case {
    const char* name;
    Bytes source;
    const char* option;  // dcmconv's
    const char* syntax;  // what the converted file names
    uint32_t frames;
};

class Transcode : public testing::Test {
protected:
    void SetUp() override {
        // A skip raised in SetUp keeps GoogleTest from running the test body, so the tests may
        // call dcmconv without checking for it again.
        if (const std::string why = test::toolMissing("dcmconv"); !why.empty()) GTEST_SKIP() << why;
    }
};

TEST_F(Transcode, BigEndianAndImplicitMultiFrameRepairAsTheirLittleEndianOriginal) {
    const Case cases[] = {
        {"big-endian single-frame CT", singleFrameCt(), "+tb", test::kBigEndianTs, 1},
        {"big-endian enhanced CT", test::enhancedCtSource(5, true), "+tb", test::kBigEndianTs, 5},
        {"big-endian enhanced MR", test::enhancedMrSource(3), "+tb", test::kBigEndianTs, 3},
        {"big-endian NM", test::nmSource(4), "+tb", test::kBigEndianTs, 4},
        {"big-endian 8-bit in OW", eightBitWords(), "+tb", test::kBigEndianTs, 3},
        {"big-endian US cine (OB)", test::cineSource(test::Cine::Ultrasound, 4), "+tb", test::kBigEndianTs, 4},
        {"implicit enhanced CT", test::enhancedCtSource(5, true), "+ti", test::kImplicitTs, 5},
        {"implicit enhanced MR", test::enhancedMrSource(4), "+ti", test::kImplicitTs, 4},
        {"implicit NM", test::nmSource(3), "+ti", test::kImplicitTs, 3},
        {"implicit XA cine", test::cineSource(test::Cine::Angiography, 3), "+ti", test::kImplicitTs, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes converted = test::convertWithDcmconv(c.source, c.option);
        ImageHeader h{};
        // Proves that the conversion took place. If dcmconv gave back the source syntax, the
        // comparison below would match without testing anything.
        ASSERT_EQ(readImageHeader(converted.data(), converted.size(), h), 0);
        ASSERT_STREQ(h.transferSyntaxUid, c.syntax);

        test::RepairRun original, other;
        ASSERT_EQ(original.run(c.source), 1) << original.message;
        ASSERT_EQ(other.run(converted), 1) << other.message;
        const std::vector<test::ZipEntry> want = original.finish(), got = other.finish();
        // Both sizes are asserted before the loop because it indexes the two lists together, and
        // front() further down needs at least one entry.
        ASSERT_EQ(got.size(), c.frames);
        ASSERT_EQ(got.size(), want.size());
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole files, and the loop
        // goes on to report each entry that differs.
        for (size_t k = 0; k < got.size(); ++k) EXPECT_TRUE(got[k].data == want[k].data) << "entry " << k + 1;
        EXPECT_EQ(other.notes(), original.notes());
        // Unlike dcmconv, this validator is optional. The check is one-sided: with errors A and B
        // before, a result with only A passes, while A and C fails on C.
        if (test::toolAvailable("dciodvfy")) {
            const std::set<std::string> before = validatorErrors(converted);
            for (const std::string& e : validatorErrors(got.front().data))
                EXPECT_TRUE(before.count(e)) << "the first frame adds: " << e;
        }
        EXPECT_EQ(other.report().skippedSyntax, 0);
        // This counts files split, not frames made: a five-frame source gives 1 and a single-frame
        // one 0.
        EXPECT_EQ(other.report().splitFiles, c.frames > 1 ? 1 : 0);
    }
}

// The frames hold the source's frames as DCMTK reads them: dcmconv +te writes the big-endian file back.
TEST_F(Transcode, BigEndianFramesHoldTheFramesDcmtkReads) {
    const Bytes be = test::convertWithDcmconv(eightBitWords(), "+tb");
    const Bytes back = test::convertWithDcmconv(be, "+te");
    ImageHeader h{};
    ASSERT_EQ(readImageHeader(back.data(), back.size(), h), 0);
    // The value runs from its offset for its length, here 3 * 4 * 6 = 72 bytes holding the frames
    // back to back.
    const Bytes pixels(back.begin() + long(h.pixelDataValueOffset),
                       back.begin() + long(h.pixelDataValueOffset + h.pixelDataLength));
    test::RepairRun run;
    ASSERT_EQ(run.run(be), 1) << run.message;
    const std::vector<test::ZipEntry> frames = run.finish();
    ASSERT_EQ(frames.size(), 3u);
    const size_t frameSize = 4 * 6;
    for (size_t k = 0; k < frames.size(); ++k) {
        ImageHeader f{};
        ASSERT_EQ(readImageHeader(frames[k].data.data(), frames[k].data.size(), f), 0);
        // Fixes the length at 24 bytes, so the slice below covers the whole pixel value and
        // nothing after it.
        ASSERT_EQ(f.pixelDataLength, frameSize);
        const Bytes got(frames[k].data.begin() + long(f.pixelDataValueOffset),
                        frames[k].data.begin() + long(f.pixelDataValueOffset + frameSize));
        // Frame k takes bytes k * 24 up to (k + 1) * 24, so the second entry is compared with
        // bytes 24 to 47.
        EXPECT_TRUE(got == Bytes(pixels.begin() + long(k * frameSize), pixels.begin() + long((k + 1) * frameSize)))
            << "frame " << k + 1;
    }
}

// Broken input fails with a reason, never a crash: every cut of a big-endian and an implicit file.
TEST_F(Transcode, CutFilesFailWithAReason) {
    for (const char* option : {"+tb", "+ti"}) {
        const Bytes whole = test::convertWithDcmconv(test::enhancedCtSource(2), option);
        // The first cut leaves 8 bytes after the 128-byte preamble and the DICM mark. The odd step
        // makes cuts fall on even and odd offsets in turn: 140, 147, 154.
        for (size_t cut = 140; cut < whole.size(); cut += 7) {
            // The copy ends exactly at the cut, so a read past the end leaves the buffer instead
            // of quietly finding the rest of the file.
            const Bytes part(whole.begin(), whole.begin() + long(cut));
            OwnedBytes out;
            // Zeroed anew for each cut, so a message left by an earlier one cannot satisfy the
            // check.
            char err[192] = {};
            // A cut that still converts is accepted; only a failure without a message fails the
            // test.
            if (toExplicitLittle(part.data(), part.size(), out, err, sizeof err) != 0) {
                EXPECT_NE(err[0], '\0') << option << " cut at " << cut;
            }
        }
    }
}

}  // namespace
}  // namespace talvo
