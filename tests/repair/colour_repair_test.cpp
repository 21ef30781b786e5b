// Colour files under --keep-color: every colour JPEG, JPEG-LS and RLE file is written as native interleaved
// samples equal to what DCMTK's decoders write (dcmdjpeg +cp, dcmdjpls, dcmdrle), with their
// PhotometricInterpretation and PlanarConfiguration 0; HTJ2K is decoded and JPEG 2000 kept.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "repair_fixtures.h"
#include "support/archive_builder.h"
#include "support/codec_encoders.h"
#include "support/dcmtk_runner.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::ImageFields;

constexpr uint16_t kRows = 24;
// 34 is no multiple of 8 or 16, so the JPEG blocks at the right edge are only partly filled and a
// decoder has to crop them.
constexpr uint16_t kColumns = 34;

// The three channels are made unlike each other, so swapped or shifted components show up in a
// comparison: green is the second sequence read backwards, blue the mean of both. The sum is taken
// as int, so 65535 + 65535 does not wrap at 16 bits.
std::vector<uint16_t> makeRgb(int precision) {
    const std::vector<uint16_t> a = test::makeSamples(kColumns, kRows, precision, 21);
    const std::vector<uint16_t> b = test::makeSamples(kColumns, kRows, precision, 22);
    std::vector<uint16_t> out;
    for (size_t i = 0; i < a.size(); ++i) {
        out.push_back(a[i]);
        out.push_back(b[b.size() - 1 - i]);
        out.push_back(uint16_t((a[i] + b[i]) / 2));
    }
    return out;
}

// A DCT JPEG of RGB samples as a DICOM writer makes it: YCbCr with the given subsampling, or RGB components
// without a colour transform (TurboJPEG marks those with an Adobe segment).
Bytes dctJpeg(const std::vector<uint16_t>& rgb, int precision, int subsampling, bool keepRgb) {
    // The handle is destroyed on every way out, including the early return below. The lambda
    // discards nothing but wraps tj3Destroy, so that the deleter has the declared type returning
    // int.
    std::unique_ptr<void, int (*)(void*)> tj(tj3Init(TJINIT_COMPRESS), [](void* h) {
        tj3Destroy(h);
        return 0;
    });
    // The tj3 setters return 0 on success, so one failing call ends the chain and yields an empty
    // stream.
    if (!tj || tj3Set(tj.get(), TJPARAM_QUALITY, 90) || tj3Set(tj.get(), TJPARAM_PRECISION, precision) ||
        tj3Set(tj.get(), TJPARAM_SUBSAMP, subsampling) || (keepRgb && tj3Set(tj.get(), TJPARAM_COLORSPACE, TJCS_RGB)))
        return {};
    // A null pointer lets TurboJPEG allocate the output buffer itself. It then belongs to this
    // function and has to be released with tj3Free once copied.
    unsigned char* jpeg = nullptr;
    size_t size = 0;
    int rc = -1;
    // TurboJPEG has one function per sample type, and the type must match the precision set above.
    // The pitch counts samples, not bytes, so it is 34 * 3 = 102 in both branches.
    if (precision == 8) {
        std::vector<unsigned char> src(rgb.begin(), rgb.end());
        rc = tj3Compress8(tj.get(), src.data(), kColumns, kColumns * 3, kRows, TJPF_RGB, &jpeg, &size);
    } else {
        std::vector<short> src(rgb.begin(), rgb.end());
        rc = tj3Compress12(tj.get(), src.data(), kColumns, kColumns * 3, kRows, TJPF_RGB, &jpeg, &size);
    }
    Bytes out;
    if (rc == 0) out.assign(jpeg, jpeg + size);
    tj3Free(jpeg);
    return out;
}

// bitsAllocated is the size of the sample in the file, not the precision of the codestream: the
// 12-bit JPEG is described with 16.
ImageFields colourFields(const char* ts, const char* photometric, uint16_t bitsAllocated) {
    ImageFields f;
    f.ts = ts;
    f.rows = kRows;
    f.columns = kColumns;
    f.bitsAllocated = bitsAllocated;
    f.photometric = photometric;
    f.samplesPerPixel = 3;
    return f;
}

// A colour image as DCMTK's decoders expect one: HighBit and PlanarConfiguration present (the stored
// PlanarConfiguration 1 of an RLE file names the segment order; the decoded file says 0).
Bytes colourImage(const ImageFields& f, const Bytes& stream, int planarConfiguration) {
    test::DicomBuilder b;
    b.preamble().meta(f.ts, "1.2.840.10008.5.1.4.1.1.7", f.sopInstance);
    b.ui(0x0008, 0x0016, "1.2.840.10008.5.1.4.1.1.7").ui(0x0008, 0x0018, f.sopInstance);
    b.us(0x0028, 0x0002, 3).text(0x0028, 0x0004, "CS", f.photometric);
    b.us(0x0028, 0x0006, uint16_t(planarConfiguration));
    b.us(0x0028, 0x0010, f.rows).us(0x0028, 0x0011, f.columns);
    // BitsStored is set equal to BitsAllocated, so a 12-bit codestream in this file is declared
    // with 16 stored bits and HighBit 15.
    b.us(0x0028, 0x0100, f.bitsAllocated).us(0x0028, 0x0101, f.bitsAllocated);
    b.us(0x0028, 0x0102, uint16_t(f.bitsAllocated - 1)).us(0x0028, 0x0103, 0);
    b.encapsulatedPixelData({}, {stream});
    return b.bytes();
}

// The value of a short top-level element before Pixel Data, or "" when absent.
std::string elementValue(const Bytes& file, uint16_t group, uint16_t element) {
    // Returns the raw bytes of the value, with no conversion: a US element of 0 comes back as two
    // zero bytes, and a CS value keeps any padding. An element that is present but empty cannot be
    // told from an absent one.
    ElementReader reader;
    startWalk(reader, file.data(), file.size());
    ElementRecord r;
    while (nextElement(reader, r) == 1) {
        // Elements are in ascending order, so nothing wanted comes after Pixel Data, and the walk
        // stops before entering it.
        if (r.group == 0x7FE0) break;
        // A value of undefined length has no byte count to copy, so it is passed over.
        if (r.group == group && r.element == element && r.valueLength != kUndefinedLength)
            return std::string(reinterpret_cast<const char*>(&file[r.valueOffset]), r.valueLength);
    }
    return "";
}

// The native file DCMTK's decoder makes of the source, read back.
bool dcmtkDecode(const char* tool, const Bytes& source, const fs::path& dir, Bytes& decoded) {
    const fs::path in = dir / "in.dcm";
    const fs::path out = dir / "out.dcm";
    // The cases of a test share one directory. Without this, a tool that wrote nothing could leave
    // the previous case's output to be read as its own.
    fs::remove(out);
    if (!test::writeWholeFile(in, source.data(), source.size())) return false;
    std::string log;
    // tool is not quoted, because it may carry options, as in dcmdjpeg +cp. The paths are quoted,
    // and stderr is joined to the log for the failure message.
    if (test::runCapture(std::string(tool) + " " + test::shellQuote(in.string()) + " " +
                             test::shellQuote(out.string()) + " 2>&1",
                         log) != 0) {
        ADD_FAILURE() << tool << ": " << log;
        return false;
    }
    decoded = test::readWholeFile(out);
    return !decoded.empty();
}

// One source file and what both decoders should make of it. photometric is required of the
// repaired file and of the reference alike; lossy says whether Lossy Image Compression (0028,2110)
// must read 01 or be absent.
struct Case {
    std::string name;
    const char* tool;
    Bytes file;
    const char* photometric;  // as written
    bool lossy;
};

// Repairs the file with colour kept, decodes the same source with the DCMTK tool, and compares the
// two pixel values byte for byte. A failed ASSERT leaves this function only, so the caller goes on
// with its next case.
void expectLikeDcmtk(const Case& c, const fs::path& scratch) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.file.empty());
    test::RepairRun run(true);
    // run gives 1 for a file that was written; a skipped colour file gives 0, as the test without
    // --keep-color shows.
    ASSERT_EQ(run.run(c.file), 1) << run.message;
    const std::vector<test::ZipEntry> entries = run.finish();
    ASSERT_EQ(entries.size(), 1u);
    const Bytes& ours = entries[0].data;
    const test::Output o = test::readOutput(ours);
    EXPECT_STREQ(o.header.transferSyntaxUid, test::kExplicitTs);
    EXPECT_STREQ(o.header.photometricInterpretation, c.photometric);
    EXPECT_EQ(o.header.samplesPerPixel, 3);
    // The length is given because a string built from the literal alone would end at its first
    // zero byte and be empty.
    EXPECT_EQ(elementValue(ours, 0x0028, 0x0006), std::string("\0\0", 2)) << "PlanarConfiguration 0";
    EXPECT_EQ(elementValue(ours, 0x0028, 0x2110), c.lossy ? "01" : "");

    Bytes reference;
    ASSERT_TRUE(dcmtkDecode(c.tool, c.file, scratch, reference)) << c.tool;
    const test::Output ref = test::readOutput(reference);
    EXPECT_STREQ(ref.header.photometricInterpretation, c.photometric);
    // Starts as a copy, and the reordering below reads from ref.pixelValue: moving samples within
    // a single buffer would overwrite some before they were read.
    Bytes expected = ref.pixelValue;
    if (elementValue(reference, 0x0028, 0x0006) == std::string("\1\0", 2)) {
        // dcmdrle keeps a stored PlanarConfiguration 1 and writes plane after plane; ours are interleaved.
        const size_t sampleBytes = ref.header.bitsAllocated > 8 ? 2 : 1;
        // For the 34 x 24 image at 8 bits this is 2448 / 3 / 1 = 816, the length of one plane.
        const size_t pixels = expected.size() / 3 / sampleBytes;
        // Sample c3 of pixel i moves from its plane to its place in the pixel. With 8-bit samples,
        // green of pixel 2 comes from byte 816 + 2 = 818 and goes to byte 2 * 3 + 1 = 7.
        for (size_t c3 = 0; c3 < 3; ++c3)
            for (size_t i = 0; i < pixels; ++i)
                for (size_t b = 0; b < sampleBytes; ++b)
                    expected[(i * 3 + c3) * sampleBytes + b] = ref.pixelValue[(c3 * pixels + i) * sampleBytes + b];
    } else {
        EXPECT_EQ(elementValue(reference, 0x0028, 0x0006), std::string("\0\0", 2));
    }
    // The size is compared first, so that a wrong length is reported as numbers and not just as
    // differing pixels.
    ASSERT_EQ(o.pixelValue.size(), expected.size());
    EXPECT_TRUE(o.pixelValue == expected) << "pixels differ from " << c.tool;
    // The rest of the file opens in dcmdump.
    std::string dump;
    const fs::path written = scratch / "ours.dcm";
    ASSERT_TRUE(test::writeWholeFile(written, ours.data(), ours.size()));
    EXPECT_EQ(test::runCapture("dcmdump -q " + test::shellQuote(written.string()) + " 2>&1", dump), 0) << dump;
}

TEST(RepairColour, JpegFilesMatchDcmdjpeg) {
    // The tool is looked up before any case is built, so a machine without DCMTK reports a skip
    // and not a failure.
    if (!test::toolAvailable("dcmdjpeg")) GTEST_SKIP() << test::toolMissing("dcmdjpeg");
    test::TempDir dir;
    const std::vector<uint16_t> rgb8 = makeRgb(8);
    const std::vector<uint16_t> rgb12 = makeRgb(12);
    const std::vector<uint16_t> rgb16 = makeRgb(16);
    auto one = [](const ImageFields& f, const Bytes& stream) { return colourImage(f, stream, 0); };
    // The DCT files stored as YCbCr are expected as RGB, since the decoder converts them and the
    // label has to follow the samples. Each DCT case is marked lossy and both lossless cases are
    // not, although all end up as native samples.
    const std::vector<Case> cases = {
        {"baseline YBR_FULL_422", "dcmdjpeg +cp",
         one(colourFields(test::kJpegBaselineTs, "YBR_FULL_422", 8), dctJpeg(rgb8, 8, TJSAMP_422, false)), "RGB", true},
        {"baseline YBR_FULL", "dcmdjpeg +cp",
         one(colourFields(test::kJpegBaselineTs, "YBR_FULL", 8), dctJpeg(rgb8, 8, TJSAMP_444, false)), "RGB", true},
        {"baseline RGB", "dcmdjpeg +cp",
         one(colourFields(test::kJpegBaselineTs, "RGB", 8), dctJpeg(rgb8, 8, TJSAMP_444, true)), "RGB", true},
        {"extended 12-bit YBR_FULL", "dcmdjpeg +cp",
         one(colourFields(test::kJpegExtendedTs, "YBR_FULL", 16), dctJpeg(rgb12, 12, TJSAMP_444, false)), "RGB", true},
        {"lossless RGB 8-bit", "dcmdjpeg +cp",
         one(colourFields(test::kJpegLossless70Ts, "RGB", 8), test::encodeJpegLossless(rgb8, kColumns, kRows, 8, 1, 3)),
         "RGB", false},
        {"lossless RGB 16-bit", "dcmdjpeg +cp",
         one(colourFields(test::kJpegLossless57Ts, "RGB", 16),
             test::encodeJpegLossless(rgb16, kColumns, kRows, 16, 6, 3)),
         "RGB", false},
    };
    for (const Case& c : cases) expectLikeDcmtk(c, dir.path());
}

TEST(RepairColour, JpegLsFilesOfEveryInterleaveMatchDcmdjpls) {
    if (!test::toolAvailable("dcmdjpls")) GTEST_SKIP() << test::toolMissing("dcmdjpls");
    test::TempDir dir;
    const std::vector<uint16_t> rgb8 = makeRgb(8);
    const std::vector<uint16_t> rgb16 = makeRgb(16);
    auto one = [](const ImageFields& f, const Bytes& stream) { return colourImage(f, stream, 0); };
    std::vector<Case> cases;
    // JPEG-LS can store components one after another (0), line by line (1) or sample by sample
    // (2). The output must be interleaved by pixel in each case, so the three streams of the same
    // image have to give the same order.
    for (int interleave : {0, 1, 2})
        cases.push_back({"lossless 8-bit interleave " + std::to_string(interleave), "dcmdjpls",
                         one(colourFields(test::kJpegLsTs, "RGB", 8),
                             test::encodeJpegLs(rgb8, kColumns, kRows, 8, 0, 3, interleave)),
                         "RGB", false});
    // Near-lossless coding may change the samples, so they are not compared with rgb8. The decoded
    // values are still fixed by the stream, and equality with dcmdjpls can be exact.
    cases.push_back(
        {"near-lossless 8-bit interleave 0", "dcmdjpls",
         one(colourFields(test::kJpegLsNearTs, "RGB", 8), test::encodeJpegLs(rgb8, kColumns, kRows, 8, 2, 3, 0)), "RGB",
         true});
    cases.push_back(
        {"lossless 16-bit interleave 1", "dcmdjpls",
         one(colourFields(test::kJpegLsTs, "RGB", 16), test::encodeJpegLs(rgb16, kColumns, kRows, 16, 0, 3, 1)), "RGB",
         false});
    for (const Case& c : cases) expectLikeDcmtk(c, dir.path());
}

TEST(RepairColour, RleFilesMatchDcmdrle) {
    if (!test::toolAvailable("dcmdrle")) GTEST_SKIP() << test::toolMissing("dcmdrle");
    test::TempDir dir;
    const std::vector<uint16_t> rgb8 = makeRgb(8);
    const std::vector<uint16_t> rgb16 = makeRgb(16);
    auto one = [](const ImageFields& f, const Bytes& stream) { return colourImage(f, stream, 0); };
    auto planar = [](const ImageFields& f, const Bytes& stream) { return colourImage(f, stream, 1); };
    // The first case stores PlanarConfiguration 1 and so takes the reordering path in
    // expectLikeDcmtk. The 16-bit case checks the byte order too, since RLE keeps the high and low
    // bytes of a sample in separate segments.
    const std::vector<Case> cases = {
        {"RGB 8-bit, PlanarConfiguration 1 stored", "dcmdrle",
         planar(colourFields(test::kRleTs, "RGB", 8), test::encodeRle(test::toNative(rgb8, 8), 8, 3)), "RGB", false},
        {"RGB 16-bit", "dcmdrle",
         one(colourFields(test::kRleTs, "RGB", 16), test::encodeRle(test::toNative(rgb16, 16), 16, 3)), "RGB", false},
        // RLE stores the samples as they are: YBR_FULL stays YBR_FULL, as dcmdrle writes it.
        {"YBR_FULL 8-bit", "dcmdrle",
         one(colourFields(test::kRleTs, "YBR_FULL", 8), test::encodeRle(test::toNative(rgb8, 8), 8, 3)), "YBR_FULL",
         false},
    };
    for (const Case& c : cases) expectLikeDcmtk(c, dir.path());
}

// Runs a file from the corpus through the same comparison, and is skipped if either the file or
// the tool is absent. The result must carry the lossy mark.
TEST(RepairColour, CorpusJpegLsColourFileMatchesDcmdjpls) {
    const fs::path path = test::corpusDir() / "quirks/JLSN_RGB_ILV0.dcm";
    if (!fs::exists(path)) GTEST_SKIP() << "quirks/JLSN_RGB_ILV0.dcm of the corpus is absent";
    if (!test::toolAvailable("dcmdjpls")) GTEST_SKIP() << test::toolMissing("dcmdjpls");
    test::TempDir dir;
    expectLikeDcmtk({"JLSN_RGB_ILV0", "dcmdjpls", test::readWholeFile(path), "RGB", true}, dir.path());
}

// Nothing is compared with DCMTK here, so this runs without its tools. The file is counted in
// skippedColor and the package stays empty, which keeps a skipped file from vanishing unreported.
TEST(RepairColour, WithoutKeepColorColourFilesAreStillSkipped) {
    const std::vector<uint16_t> rgb8 = makeRgb(8);
    test::RepairRun run(false);
    EXPECT_EQ(run.run(test::encapsulatedImage(colourFields(test::kRleTs, "RGB", 8),
                                              {test::encodeRle(test::toNative(rgb8, 8), 8, 3)})),
              0);
    EXPECT_EQ(run.report().skippedColor, 1u);
    EXPECT_TRUE(run.finish().empty());
}

// High-Throughput JPEG 2000 is decoded to native like JPEG-LS, with the lossy mark for the lossy syntax; classic
// JPEG 2000 keeps its codestream. OpenJPEG decodes either coding under each of these syntaxes, so a classic
// codestream stands for the frame here.
TEST(RepairJpeg2000, HighThroughputIsDecodedAndClassicIsKept) {
    const std::vector<uint16_t> grey = test::makeSamples(kColumns, kRows, 12);
    const Bytes stream = test::encodeJpeg2000(grey, kColumns, kRows, 12);
    ASSERT_FALSE(stream.empty());
    // The same codestream goes into all five files, so the outcome can depend on nothing but the
    // transfer syntax. That includes the lossy mark, which 203 must get although the samples come
    // back exact.
    struct {
        const char* ts;
        bool decoded, lossy;
    } cases[] = {{"1.2.840.10008.1.2.4.201", true, false},
                 {"1.2.840.10008.1.2.4.202", true, false},
                 {"1.2.840.10008.1.2.4.203", true, true},
                 {"1.2.840.10008.1.2.4.90", false, false},
                 {"1.2.840.10008.1.2.4.91", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ts);
        ImageFields f;
        f.ts = c.ts;
        f.rows = kRows;
        f.columns = kColumns;
        f.bitsAllocated = 16;
        test::RepairRun run;
        ASSERT_EQ(run.run(test::encapsulatedImage(f, {stream})), 1) << run.message;
        const std::vector<test::ZipEntry> entries = run.finish();
        ASSERT_EQ(entries.size(), 1u);
        const test::Output o = test::readOutput(entries[0].data);
        // A kept codestream gets no new mark, so the element stays absent for 90 and 91.
        EXPECT_EQ(elementValue(entries[0].data, 0x0028, 0x2110), c.lossy ? "01" : "");
        if (c.decoded) {
            EXPECT_STREQ(o.header.transferSyntaxUid, test::kExplicitTs);
            // Exact equality is possible because the encoder is run without loss; a lossy stream
            // would need a tolerance or another decoder to compare with.
            EXPECT_EQ(o.pixelValue, test::toNative(grey, 16));
        } else {
            EXPECT_STREQ(o.header.transferSyntaxUid, c.ts);
            // The syntax must stay with the frame: naming a native syntax over a kept codestream
            // would make the file unreadable.
            EXPECT_TRUE(o.header.encapsulated);
        }
    }
}

// As a user runs it: a clinic's archive holding a colour photograph (a JPEG turned into a DICOM secondary
// capture by DCMTK's img2dcm) beside a CBCT series, repaired by the program with --keep-color. Both are
// written; the photograph opens in dcmdump and holds the pixels dcmdjpeg +cp makes of it.
TEST(RepairColour, CommandLineWritesThePhotographBesideTheSeries) {
#ifdef _WIN32
    GTEST_SKIP() << "the DCMTK tools are Linux programs";
#else
    for (const char* tool : {"img2dcm", "dcmdjpeg", "dcmdump"})
        if (!test::toolAvailable(tool)) GTEST_SKIP() << test::toolMissing(tool);
    test::TempDir dir;
    const fs::path jpg = dir.path() / "photo.jpg";
    const fs::path photo = dir.path() / "photo.dcm";
    // Subsampled YCbCr, the usual form of a photograph, so that the repair has to restore chroma
    // and convert to RGB.
    const Bytes jpeg = dctJpeg(makeRgb(8), 8, TJSAMP_422, false);
    ASSERT_TRUE(test::writeWholeFile(jpg, jpeg.data(), jpeg.size()));
    std::string log;
    ASSERT_EQ(test::runCapture(
                  "img2dcm " + test::shellQuote(jpg.string()) + " " + test::shellQuote(photo.string()) + " 2>&1", log),
              0)
        << log;
    const Bytes photoFile = test::readWholeFile(photo);

    std::vector<test::ArchiveItem> items;
    // The photograph goes in first, and the check of entries[0] below relies on that position.
    items.push_back({"照片/口内照.dcm", photoFile});
    for (int i = 0; i < 5; ++i) {
        ImageFields f;
        f.ts = test::kJpegLossless70Ts;
        f.rows = kRows;
        f.columns = kColumns;
        // Each slice has its own instance UID and its own seed, so the five are distinct images
        // and not copies.
        f.sopInstance = "1.2.3.4.5.6." + std::to_string(i + 1);
        const std::vector<uint16_t> grey = test::makeSamples(kColumns, kRows, 16, uint32_t(i + 1));
        items.push_back({"CBCT/IMG" + std::to_string(i + 1),
                         test::encapsulatedImage(f, {test::encodeJpegLossless(grey, kColumns, kRows, 16, 1)})});
    }
    const std::string in = dir.file("export.zip"), out = dir.file("repaired.zip");
    ASSERT_TRUE(test::writeArchive(in, "zip", "none", items));

    // Starts the built program as a separate process, so argument parsing and printed output are
    // covered along with the repair.
    const std::string program = std::string(TALVO_BINARY_DIR) + "/talvo";
    std::string printed;
    ASSERT_EQ(test::runCapture(test::shellQuote(program) + " repair " + test::shellQuote(in) + " " +
                                   test::shellQuote(out) + " --keep-color 2>&1",
                               printed),
              0)
        << printed;
    // Six is the photograph plus five slices. Without --keep-color the photograph would be skipped
    // and the count would be lower.
    EXPECT_NE(printed.find("写入 6 个文件"), std::string::npos) << printed;
    std::vector<test::ZipEntry> entries;
    ASSERT_TRUE(test::readZip(out, entries));
    ASSERT_EQ(entries.size(), 6u);
    const test::ZipEntry& written = entries[0];  // the archive's first file
    const test::Output o = test::readOutput(written.data);
    EXPECT_EQ(o.header.samplesPerPixel, 3);
    EXPECT_STREQ(o.header.photometricInterpretation, "RGB");
    EXPECT_EQ(elementValue(written.data, 0x0028, 0x2110), "01");
    // The slices must stay single-sample: the colour option applies to the whole run, but it may
    // not change grey files.
    for (size_t i = 1; i < entries.size(); ++i) EXPECT_EQ(test::readOutput(entries[i].data).header.samplesPerPixel, 1);

    const fs::path ours = dir.path() / "ours.dcm";
    ASSERT_TRUE(test::writeWholeFile(ours, written.data.data(), written.data.size()));
    std::string complaints;
    // The order of the redirections matters: stderr is first sent to the captured output, then
    // stdout alone is dropped. What remains is dcmdump's complaints, which must be empty even when
    // its exit status is 0.
    EXPECT_EQ(test::runCapture("(dcmdump " + test::shellQuote(ours.string()) + " 2>&1 >/dev/null)", complaints), 0);
    EXPECT_EQ(complaints, "");
    Bytes reference;
    // The reference is made from the file as img2dcm wrote it, not from the repaired one, so both
    // decoders start from the same JPEG.
    ASSERT_TRUE(dcmtkDecode("dcmdjpeg +cp", photoFile, dir.path(), reference));
    const test::Output ref = test::readOutput(reference);
    EXPECT_STREQ(ref.header.photometricInterpretation, "RGB");
    EXPECT_TRUE(o.pixelValue == ref.pixelValue) << "pixels differ from dcmdjpeg +cp";
#endif
}

}  // namespace
}  // namespace talvo
