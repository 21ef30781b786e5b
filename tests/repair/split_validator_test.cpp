// dciodvfy, the IOD validator, as the oracle: a split frame has no error that its source did not have, and a
// repaired single-frame file has no error that its input did not have. Skips when dciodvfy or the corpus is
// absent.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "corpus_files.h"
#include "repair_fixtures.h"
#include "split_fixtures.h"
#include "support/codec_encoders.h"
#include "support/dcmtk_runner.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::dciodvfyErrors;

// A one-way difference: only messages present in the output and absent from the source are listed,
// so an error that the output no longer has goes unreported. An empty string means nothing was
// added; otherwise each message stands on a line of its own, in the set's sorted order.
std::string newErrors(const std::set<std::string>& source, const std::set<std::string>& output) {
    std::string text;
    for (const std::string& e : output)
        if (!source.count(e)) text += "  " + e + "\n";
    return text;
}

// First, middle and last of n.
std::vector<size_t> sample(size_t n) {
    // The set drops repeats and sorts: n = 7 gives 0, 3, 6; n = 2 gives 0, 1; n = 1 gives just 0.
    // n must be at least 1, because n - 1 wraps round for an unsigned zero; the caller asserts
    // that its entries are not empty first.
    std::set<size_t> s{0, n / 2, n - 1};
    return {s.begin(), s.end()};
}

// Splits the source and checks the sampled frames against the source's errors.
void expectNoNewErrors(const Bytes& source, const std::string& label) {
    // The ASSERT macros need a function that returns void, and a failing one leaves this helper
    // only. The calling test then goes on to its next source.
    test::TempDir dir;
    const fs::path sourcePath = dir.path() / "source.dcm";
    ASSERT_TRUE(test::writeWholeFile(sourcePath, source.data(), source.size()));
    // Validated once, before the split, and reused as the baseline for every sampled frame.
    const std::set<std::string> sourceErrors = dciodvfyErrors(sourcePath);

    test::RepairRun run;
    ASSERT_EQ(run.run(source), 1) << label << ": " << run.message;
    const std::vector<test::ZipEntry> entries = run.finish();
    ASSERT_FALSE(entries.empty()) << label;
    // Only up to three frames are validated, as each costs a run of the external tool. Names and
    // messages count from 1: the samples 0, 3, 6 of seven frames become frame1, frame4 and frame7.
    for (size_t k : sample(entries.size())) {
        const fs::path framePath = dir.path() / ("frame" + std::to_string(k + 1) + ".dcm");
        ASSERT_TRUE(test::writeWholeFile(framePath, entries[k].data.data(), entries[k].data.size()));
        const std::string added = newErrors(sourceErrors, dciodvfyErrors(framePath));
        // EXPECT rather than ASSERT, so one bad frame does not hide the errors of the later
        // samples.
        EXPECT_TRUE(added.empty()) << label << " frame " << k + 1 << " of " << entries.size()
                                   << ": errors the source does not have:\n"
                                   << added;
    }
}

class SplitValidator : public testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests of this fixture need
        // no check of their own for the validator.
        if (const std::string why = test::toolMissing("dciodvfy"); !why.empty()) GTEST_SKIP() << why;
    }
};

TEST_F(SplitValidator, GeneratedEnhancedAndCineFramesAddNoError) {
    expectNoNewErrors(test::enhancedCtSource(7), "enhanced CT, 7 frames");
    expectNoNewErrors(test::enhancedMrSource(5), "enhanced MR, spoiled gradient echo");
    expectNoNewErrors(test::enhancedMrSource(3, {"SPIN", "YES", "NO", "NONE", "NONE", "SINGLE", "NONE"}),
                      "enhanced MR, inversion recovery");
    expectNoNewErrors(test::cineSource(test::Cine::Ultrasound, 4), "US cine");
    expectNoNewErrors(test::cineSource(test::Cine::Angiography, 4), "XA cine");
    expectNoNewErrors(test::nmSource(5), "NM");
}

// Every multi-frame file of the corpus that the splitter takes, but the emri_small files: stripped of every
// functional group and plane attribute, they give frames without the plane the classic MR Image needs.
const char* const kMultiFrame[] = {
    "multiframe/enhanced/eCT_Supplemental.dcm",
    "multiframe/enhanced/CT0012.fragmented_no_bot_jpeg_baseline.51.dcm",
    "multiframe/enhanced/MOVEKNEE.dcm",
    "multiframe/enhanced/mr_brucker.dcm",
    "multiframe/enhanced/philips_IM_0027_fMAP.dcm",
    "multiframe/enhanced/siemens_xa10_4files/6_1.dcm",
    "multiframe/enhanced/siemens_xa10_4files/6_2.dcm",
    "multiframe/enhanced/siemens_xa10_4files/6_3.dcm",
    "multiframe/enhanced/siemens_xa10_4files/6_4.dcm",
    "multiframe/enhanced/philips_mprage.dcm.gz",
    "multiframe/enhanced/MultiframeWindowing.dcm",
    "multiframe/classic/NM-MONO2-16-13x-heart",
    "multiframe/classic/multiframe-test1.dcm",
    "multiframe/classic/HasFragmentSequence.dcm",
    "multiframe/classic/GREYSCALE_CINE.zip",
};

TEST_F(SplitValidator, CorpusMultiFrameFramesAddNoError) {
    // An absent corpus skips the test, but once the folder exists each listed file must be there:
    // an empty read fails below instead of passing unnoticed.
    if (!fs::is_directory(test::corpusDir())) GTEST_SKIP() << "corpus folder absent: " << test::corpusDir();
    for (const char* path : kMultiFrame) {
        const Bytes source = test::corpusFile(path);
        ASSERT_FALSE(source.empty()) << path;
        expectNoNewErrors(source, path);
    }
}

// Repairs one file and checks the result against the input's errors.
void expectRepairAddsNoError(const Bytes& input, const std::string& label) {
    test::TempDir dir;
    const fs::path inputPath = dir.path() / "input.dcm";
    ASSERT_TRUE(test::writeWholeFile(inputPath, input.data(), input.size()));
    test::RepairRun run;
    ASSERT_EQ(run.run(input), 1) << label << ": " << run.message;
    const std::vector<test::ZipEntry> entries = run.finish();
    // A single-frame input must give exactly one package entry, which is what makes entries[0] the
    // repaired file.
    ASSERT_EQ(entries.size(), 1u) << label;
    const fs::path outputPath = dir.path() / "output.dcm";
    ASSERT_TRUE(test::writeWholeFile(outputPath, entries[0].data.data(), entries[0].data.size()));
    // The argument order matters: the input's errors are the baseline and the output's are
    // searched for additions. Swapped, the check would report the errors that the repair removed.
    const std::string added = newErrors(dciodvfyErrors(inputPath), dciodvfyErrors(outputPath));
    EXPECT_TRUE(added.empty()) << label << ": errors the input does not have:\n" << added;
}

// A CBCT slice as dental exports write it, 16-bit, in the given syntax.
Bytes cbctSlice(const char* ts, int index) {
    const int size = 64;
    // The last argument changes with the index, and 12 is the bit depth that Bits Stored states
    // below and that the JPEG and JPEG-LS encoders are given. These must stay in step.
    const std::vector<uint16_t> samples = test::makeSamples(size, size, 12, uint32_t(index + 1));
    const std::vector<uint8_t> native = test::toNative(samples, 16);
    test::Elements d =
        test::studyElements("CT", "1.2.840.10008.5.1.4.1.1.2", "1.2.826.0.1.3680043.2.1125.8." + std::to_string(index));
    d.text(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY\\AXIAL").text(0x0008, 0x0090, "PN", "");
    d.text(0x0018, 0x0050, "DS", "0.3").text(0x0018, 0x0060, "DS", "90").text(0x0018, 0x1150, "IS", "12000");
    d.text(0x0018, 0x1151, "IS", "8").text(0x0020, 0x0010, "SH", "1").text(0x0020, 0x0012, "IS", "1");
    d.text(0x0020, 0x0013, "IS", std::to_string(index + 1));
    // The slice is centred in x and y: 64 pixels of 0.3 mm span 19.2 mm, half of which is 9.6. In
    // z the slices lie one thickness apart, so index 1 is at 0.3.
    d.text(0x0020, 0x0032, "DS", "-9.6\\-9.6\\" + test::ds(0.3 * index));
    d.text(0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0").text(0x0020, 0x1040, "LO", "");
    d.us(0x0028, 0x0002, {1}).text(0x0028, 0x0004, "CS", "MONOCHROME2");
    d.us(0x0028, 0x0010, {size}).us(0x0028, 0x0011, {size});
    d.text(0x0028, 0x0030, "DS", "0.3\\0.3");
    // 12 bits stored in 16, high bit 11, unsigned: stored values run from 0 to 4095. With the
    // slope 1 and intercept -1000 set below, that is -1000 to 3095.
    d.us(0x0028, 0x0100, {16}).us(0x0028, 0x0101, {12}).us(0x0028, 0x0102, {11}).us(0x0028, 0x0103, {0});
    d.text(0x0028, 0x1052, "DS", "-1000").text(0x0028, 0x1053, "DS", "1");
    // The same class and UID as given to studyElements above, now for the file meta. Change both
    // places together, or the meta and the data set name different instances.
    const std::string cls = "1.2.840.10008.5.1.4.1.1.2";
    const std::string uid = "1.2.826.0.1.3680043.2.1125.8." + std::to_string(index);
    // ts is a char pointer, so it is wrapped in a string to compare the text and not the address.
    // The native syntax returns here; the code below builds encapsulated Pixel Data.
    if (std::string(ts) == test::kExplicitTs) return d.file(cls, uid, native, "OW");
    // Stays empty for a syntax without a branch below, so a syntax added to the test's list needs
    // its encoder here too.
    std::vector<uint8_t> stream;
    if (std::string(ts) == test::kJpegLossless70Ts) stream = test::encodeJpegLossless(samples, size, size, 12, 1);
    if (std::string(ts) == test::kJpegLsTs) stream = test::encodeJpegLs(samples, size, size, 12);
    if (std::string(ts) == test::kRleTs) stream = test::encodeRle(native, 16);
    // DICOM wants fragments of even length: a stream of 1001 bytes gets one zero byte and becomes
    // 1002.
    if (stream.size() % 2) stream.push_back(0);
    test::DicomBuilder b;
    b.preamble().meta(ts, cls, uid);
    d.writeTo(b);
    // An empty offset table and the whole stream as one fragment, which is enough for a single
    // frame.
    b.encapsulatedPixelData({}, {stream});
    return b.bytes();
}

TEST_F(SplitValidator, SingleFrameRepairAddsNoError) {
    // Slices of the same index share a UID across the four syntaxes. That does no harm, since each
    // goes through a RepairRun of its own.
    for (const char* ts : {test::kExplicitTs, test::kJpegLossless70Ts, test::kJpegLsTs, test::kRleTs})
        for (int i = 0; i < 2; ++i) expectRepairAddsNoError(cbctSlice(ts, i), std::string("CBCT slice, ") + ts);

    // Checked after the generated slices, so those are still validated on a machine without the
    // corpus, even though the test then ends as skipped.
    if (!fs::is_directory(test::corpusDir())) GTEST_SKIP() << "corpus folder absent: " << test::corpusDir();
    for (const char* path : {"series/ct_ge_hispeed_tilt_28/01.dcm", "series/mr_siemens_jpegll_frag_20/5001039.dcm",
                             "series/mr_pacsman_synthetic_128/slice0.dcm", "syntax/wg04_ct2/CT2_RLE",
                             "syntax/wg04_ct2/CT2_JLSL", "syntax/wg04_ct2/CT2_J2KR", "syntax/other/MR4_JPLY",
                             "quirks/GH064.dcm", "quirks/D_CLUNIE_CT1_RLE_FRAGS.dcm"}) {
        const Bytes input = test::corpusFile(path);
        ASSERT_FALSE(input.empty()) << path;
        expectRepairAddsNoError(input, path);
    }
}

// ACR-NEMA files carry no UIDs: the repair invents none and keeps their data set as it is.
TEST(SingleFrameRepair, AcrNemaFilesWithoutUidsStayAsTheyAre) {
    // A plain TEST outside the fixture, because it needs dcmdump and not the validator.
    if (const std::string why = test::toolMissing("dcmdump"); !why.empty()) GTEST_SKIP() << why;
    if (!fs::is_directory(test::corpusDir())) GTEST_SKIP() << "corpus folder absent: " << test::corpusDir();
    for (const char* path : {"quirks/CT_Implicit_Little_Headless_Retired.dcm", "quirks/GH340.dcm"}) {
        SCOPED_TRACE(path);
        const Bytes input = test::corpusFile(path);
        ASSERT_FALSE(input.empty());
        test::RepairRun run;
        ASSERT_EQ(run.run(input), 1) << run.message;
        const std::vector<test::ZipEntry> entries = run.finish();
        ASSERT_EQ(entries.size(), 1u);
        const test::Output out = test::readOutput(entries[0].data);
        // Empty strings show that no class or instance UID was made up for the output.
        EXPECT_STREQ(out.header.sopClassUid, "");
        EXPECT_STREQ(out.header.sopInstanceUid, "");
        test::TempDir dir;
        const fs::path inputPath = dir.path() / "input.dcm", outputPath = dir.path() / "output.dcm";
        ASSERT_TRUE(test::writeWholeFile(inputPath, input.data(), input.size()));
        ASSERT_TRUE(test::writeWholeFile(outputPath, entries[0].data.data(), entries[0].data.size()));
        // The dumps are used in the order of the paths: 0 is the input, 1 the output. Both must
        // have succeeded before their listings are compared, or two failed dumps could look equal.
        const std::vector<test::DataSetDump> dumps = test::dumpDataSets({inputPath, outputPath});
        ASSERT_EQ(dumps.size(), 2u);
        ASSERT_TRUE(dumps[0].ok && dumps[1].ok);
        // Newlines at the end of a listing are cut, so a difference there does not count as a
        // change of the data set.
        const auto trimmed = [](std::string t) {
            while (!t.empty() && t.back() == '\n') t.pop_back();
            return t;
        };
        EXPECT_EQ(trimmed(dumps[1].listing), trimmed(dumps[0].listing));
    }
}

}  // namespace
}  // namespace talvo
