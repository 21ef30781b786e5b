// The per-file repair flow: what is decoded, kept, inflated, skipped with which counter and line, or failed.
#include "repair/repair_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "repair_fixtures.h"
#include "support/codec_encoders.h"

namespace talvo {
namespace {

using test::Bytes;
using test::ImageFields;
using test::Output;
using test::RepairRun;

// Rows and columns differ so that swapping them shows up in a header or pixel comparison. One
// 8-bit plane is 12 x 16 = 192 bytes and a 16-bit one 384; the length checks and the "10/192"
// message below depend on these sizes.
constexpr uint16_t kRows = 12;
constexpr uint16_t kColumns = 16;

// Base description shared by the cases. Photometric interpretation, samples per pixel and frame
// count keep the defaults of ImageFields, so a case needing colour or several frames changes them
// on its own copy.
ImageFields fields(const char* ts, uint16_t bitsAllocated) {
    ImageFields s;
    s.ts = ts;
    s.rows = kRows;
    s.columns = kColumns;
    s.bitsAllocated = bitsAllocated;
    return s;
}

// Largest difference between two native buffers of the same sample width.
int maxDifference(const Bytes& a, const Bytes& b, int bitsAllocated) {
    // -1 marks a size mismatch, and it would satisfy an upper-bound check such as EXPECT_LE.
    // Callers therefore have to compare the sizes first, as the decoding test does with ASSERT_EQ.
    if (a.size() != b.size()) return -1;
    int worst = 0;
    // 16-bit samples are compared as whole values, not byte by byte: FF 00 against 00 01 is 255
    // against 256, a difference of 1, whereas the separate bytes would differ by 255 and 1.
    const size_t step = bitsAllocated > 8 ? 2 : 1;
    for (size_t i = 0; i + step <= a.size(); i += step) {
        int va = a[i], vb = b[i];
        if (step == 2) {
            // Native buffers hold the low byte first, so the second byte of each pair is the high
            // one. The sample is read as unsigned.
            va |= a[i + 1] << 8;
            vb |= b[i + 1] << 8;
        }
        worst = std::max(worst, std::abs(va - vb));
    }
    return worst;
}

// The single entry a successful run wrote.
Output onlyOutput(RepairRun& run) {
    // finish() hands back the entries of the package, so call this after the run has succeeded.
    // The checks here are EXPECT, since the fatal ASSERT macros can't be used in a function that
    // returns a value; the empty case needs its own return before entries[0] is touched.
    std::vector<test::ZipEntry> entries = run.finish();
    EXPECT_EQ(entries.size(), 1u);
    if (entries.empty()) return {};
    EXPECT_EQ(entries[0].name, "case/000001.dcm");
    return test::readOutput(entries[0].data);
}

// Each case encodes known samples, wraps the stream in a file, repairs it and compares the output
// with the same samples laid out natively. The expected bytes never pass through a decoder, so an
// encoder and decoder that agree on a wrong sample layout still fail.
TEST(RepairFile, DecodesEveryCompressedSyntaxToExplicitLittleEndian) {
    const std::vector<uint16_t> s16 = test::makeSamples(kColumns, kRows, 16, 3);
    const std::vector<uint16_t> s12 = test::makeSamples(kColumns, kRows, 12, 4);
    const std::vector<uint16_t> s8 = test::makeSamples(kColumns, kRows, 8, 5);
    struct Case {
        const char* name;
        const char* ts;
        // Container width, which may exceed the precision of the stream. In the "precision 8
        // widened" case an 8-bit stream sits in a 16-bit file, so the decoder must write two bytes
        // per sample, 384 in all instead of 192.
        int bitsAllocated;
        // Points at one of the sample vectors above, which must outlive the table.
        const std::vector<uint16_t>* samples;
        Bytes stream;
        int tolerance;  // lossy streams decode within their codec's error
        // Number of pieces the stream is cut into. With 3, the decoder gets a complete stream only
        // if the fragments are joined in order first.
        size_t fragments;
    };
    const Case cases[] = {
        {"lossless SV1, precision 16", test::kJpegLossless70Ts, 16, &s16,
         test::encodeJpegLossless(s16, kColumns, kRows, 16, 1), 0, 1},
        {"lossless SV1, precision 12", test::kJpegLossless70Ts, 16, &s12,
         test::encodeJpegLossless(s12, kColumns, kRows, 12, 1), 0, 1},
        {"lossless SV1, precision 8 widened", test::kJpegLossless70Ts, 16, &s8,
         test::encodeJpegLossless(s8, kColumns, kRows, 8, 1), 0, 1},
        {"lossless predictor 6, precision 16", test::kJpegLossless57Ts, 16, &s16,
         test::encodeJpegLossless(s16, kColumns, kRows, 16, 6), 0, 1},
        {"lossless predictor 7, precision 8", test::kJpegLossless57Ts, 8, &s8,
         test::encodeJpegLossless(s8, kColumns, kRows, 8, 7), 0, 1},
        {"lossless in three fragments", test::kJpegLossless70Ts, 16, &s16,
         test::encodeJpegLossless(s16, kColumns, kRows, 16, 1), 0, 3},
        {"baseline 8 bit", test::kJpegBaselineTs, 8, &s8, test::encodeJpegLossy(s8, kColumns, kRows, 8, 100), 2, 1},
        {"extended 12 bit", test::kJpegExtendedTs, 16, &s12, test::encodeJpegLossy(s12, kColumns, kRows, 12, 100), 4,
         1},
        {"JPEG-LS lossless 16 bit", test::kJpegLsTs, 16, &s16, test::encodeJpegLs(s16, kColumns, kRows, 16), 0, 1},
        {"JPEG-LS lossless 8 bit", test::kJpegLsTs, 8, &s8, test::encodeJpegLs(s8, kColumns, kRows, 8), 0, 1},
        {"JPEG-LS near-lossless 2", test::kJpegLsNearTs, 16, &s12, test::encodeJpegLs(s12, kColumns, kRows, 12, 2), 2,
         1},
        {"RLE one segment", test::kRleTs, 8, &s8, test::encodeRle(test::toNative(s8, 8), 8), 0, 1},
        {"RLE two segments", test::kRleTs, 16, &s16, test::encodeRle(test::toNative(s16, 16), 16), 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An encoder that failed would give an empty stream; stopping here keeps that from looking
        // like a repair failure.
        ASSERT_FALSE(c.stream.empty());
        RepairRun run;
        const Bytes file =
            test::encapsulatedImage(fields(c.ts, uint16_t(c.bitsAllocated)), test::splitInto(c.stream, c.fragments));
        ASSERT_EQ(run.run(file), 1) << run.message;
        const Output out = onlyOutput(run);
        EXPECT_STREQ(out.header.transferSyntaxUid, test::kExplicitTs);
        EXPECT_EQ(out.header.rows, kRows);
        EXPECT_EQ(out.header.columns, kColumns);
        EXPECT_FALSE(out.header.encapsulated);
        // The VR follows the container width, not the stream's precision: samples over 8 bits are
        // OW, 8-bit ones OB.
        EXPECT_EQ(out.pixelVr, c.bitsAllocated > 8 ? "OW" : "OB");
        EXPECT_FALSE(out.undefinedLengths);
        // The trailing space is padding: the name has 9 characters and DICOM values have an even
        // length.
        EXPECT_EQ(out.versionName, "TALVO-FIX ");
        const Bytes expected = test::toNative(*c.samples, c.bitsAllocated);
        // Fatal on purpose: the tolerance check below is only meaningful for buffers of equal
        // size.
        ASSERT_EQ(out.pixelValue.size(), expected.size());
        if (c.tolerance == 0)
            EXPECT_EQ(out.pixelValue, expected);
        else
            EXPECT_LE(maxDifference(out.pixelValue, expected, c.bitsAllocated), c.tolerance);
        // A decoded file belongs to none of the skip counters and leaves no line in the notes.
        EXPECT_EQ(run.report().skippedSyntax + run.report().skippedMultiFrame + run.report().skippedColor, 0);
        EXPECT_EQ(run.notes(), "");
    }
}

// The value of a top-level element of a written file, or "absent".
std::string topLevelValue(const Bytes& file, uint16_t group, uint16_t element) {
    // Walks the file from its start and returns the raw value, padding included, so expected
    // strings must carry their trailing space. An element that is present but empty gives "" and
    // so stays distinct from "absent".
    ElementReader reader;
    startWalk(reader, file.data(), file.size());
    ElementRecord r;
    while (nextElement(reader, r) == 1)
        if (r.group == group && r.element == element)
            return std::string(reinterpret_cast<const char*>(&file[r.valueOffset]), r.valueLength);
    return "absent";
}

// Pixels decoded from a lossy syntax carry (0028,2110) LossyImageCompression "01", inserted in tag order or
// replacing a stored value; lossless syntaxes leave the data set as it was.
TEST(RepairFile, LossyHistoryIsKeptWhenLossyPixelsAreDecoded) {
    const std::vector<uint16_t> s8 = test::makeSamples(kColumns, kRows, 8, 5);
    const std::vector<uint16_t> s12 = test::makeSamples(kColumns, kRows, 12, 4);
    // The encoded streams are made once and the cases hold pointers to them, so these locals must
    // stay alive until the loop ends.
    const Bytes baseline = test::encodeJpegLossy(s8, kColumns, kRows, 8, 90);
    const Bytes extended = test::encodeJpegLossy(s12, kColumns, kRows, 12, 90);
    const Bytes nearLossless = test::encodeJpegLs(s12, kColumns, kRows, 12, 2);
    const Bytes lossless = test::encodeJpegLossless(s8, kColumns, kRows, 8, 1);
    const Bytes rle = test::encodeRle(test::toNative(s8, 8), 8);
    struct Case {
        const char* name;
        const char* ts;
        int bitsAllocated;
        const Bytes* stream;
        const char* stored;  // (0028,2110) in the source, or null
        // Expected value after the run, where "absent" is the marker topLevelValue returns. The
        // "00" source is the telling pair: it becomes "01" when the pixels were decoded from a
        // lossy syntax and stays "00" for a lossless one.
        const char* written;
    };
    const Case cases[] = {
        {"baseline without the element", test::kJpegBaselineTs, 8, &baseline, nullptr, "01"},
        {"extended without the element", test::kJpegExtendedTs, 16, &extended, nullptr, "01"},
        {"JPEG-LS near-lossless", test::kJpegLsNearTs, 16, &nearLossless, nullptr, "01"},
        {"baseline marked 00", test::kJpegBaselineTs, 8, &baseline, "00", "01"},
        {"baseline marked 01", test::kJpegBaselineTs, 8, &baseline, "01", "01"},
        {"JPEG lossless", test::kJpegLossless70Ts, 8, &lossless, nullptr, "absent"},
        {"JPEG lossless marked 00", test::kJpegLossless70Ts, 8, &lossless, "00", "00"},
        {"RLE", test::kRleTs, 8, &rle, nullptr, "absent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The builder appends elements in call order, so (0028,2110), (0028,2114) and the pixel
        // data have to be added in ascending order for the source itself to be well ordered.
        test::DicomBuilder b = test::imageStart(fields(c.ts, uint16_t(c.bitsAllocated)));
        if (c.stored) b.text(0x0028, 0x2110, "CS", c.stored);
        b.text(0x0028, 0x2114, "CS", "ISO_10918_1");  // an element after it keeps its place
        b.encapsulatedPixelData({}, {*c.stream});
        RepairRun run;
        ASSERT_EQ(run.run(b.bytes()), 1) << run.message;
        const std::vector<test::ZipEntry> entries = run.finish();
        ASSERT_EQ(entries.size(), 1u);
        const Bytes& out = entries[0].data;
        EXPECT_EQ(topLevelValue(out, 0x0028, 0x2110), c.written);
        // "ISO_10918_1" has 11 characters, hence the padding space. Finding it intact shows that
        // an insertion just before it neither overwrote nor displaced it.
        EXPECT_EQ(topLevelValue(out, 0x0028, 0x2114), "ISO_10918_1 ");
        // Still in ascending tag order.
        ElementReader reader;
        startWalk(reader, out.data(), out.size());
        ElementRecord r;
        uint32_t last = 0;
        while (nextElement(reader, r) == 1) {
            // Group and element are joined into one number, (0028,2110) giving 0x00282110, so a
            // plain comparison is tag order. The comparison is strict, so a second (0028,2110)
            // written beside the stored one would fail too, not just a misplaced one.
            const uint32_t tag = uint32_t(r.group) << 16 | r.element;
            EXPECT_GT(tag, last);
            last = tag;
        }
    }
}

// A native single-frame file comes out in the syntax it came in, so implicit stays implicit.
// Multi-frame implicit files differ: BigEndianAndImplicitMultiFrameAreWritten expects their frames
// in explicit little endian.
TEST(RepairFile, NativeFilesKeepTheirSyntaxAndPixels) {
    struct Case {
        const char* ts;
        uint16_t bitsAllocated;
    };
    for (const Case& c : {Case{test::kExplicitTs, 16}, Case{test::kExplicitTs, 8}, Case{test::kImplicitTs, 16}}) {
        SCOPED_TRACE(std::string(c.ts) + " " + std::to_string(c.bitsAllocated));
        // Exactly the length the header calls for, 384 bytes at 16 bits and 192 at 8; a shorter
        // value would be refused as too short.
        const Bytes pixels = test::counting(size_t(kRows) * kColumns * (c.bitsAllocated / 8), 3);
        RepairRun run;
        ASSERT_EQ(run.run(test::nativeImage(fields(c.ts, c.bitsAllocated), pixels)), 1) << run.message;
        const Output out = onlyOutput(run);
        EXPECT_STREQ(out.header.transferSyntaxUid, c.ts);
        EXPECT_EQ(out.pixelValue, pixels);
        EXPECT_FALSE(out.undefinedLengths);
    }
}

// JPEG 2000 pixel data is carried over without decoding, so a made-up codestream is enough here,
// and the output must keep both the transfer syntax and the encapsulated form.
TEST(RepairFile, KeepsJpeg2000BitstreamsAndReencodesSequences) {
    const std::vector<Bytes> fragments{test::fakeJ2kCodestream(40), test::counting(22, 9)};
    const Bytes file = test::encapsulatedImage(fields(test::kJ2kTs, 16), fragments);
    ImageHeader source;
    // The source's own header scan supplies the offset at which its pixel value begins, needed for
    // the comparison further down.
    ASSERT_EQ(readImageHeader(file.data(), file.size(), source), 0);
    RepairRun run;
    ASSERT_EQ(run.run(file), 1) << run.message;
    const Output out = onlyOutput(run);
    EXPECT_STREQ(out.header.transferSyntaxUid, test::kJ2kTs);
    EXPECT_TRUE(out.header.encapsulated);
    // Pixel Data is the last element of the source, so its value runs to the end of the file.
    // Comparing that whole range covers the item headers and the split into two fragments as well
    // as the codestream bytes.
    EXPECT_EQ(out.pixelValue, Bytes(file.begin() + long(source.pixelDataValueOffset), file.end()));
    // Encapsulated Pixel Data has an undefined length by definition, so this flag speaks of the
    // other elements, such as sequences.
    EXPECT_FALSE(out.undefinedLengths);
}

TEST(RepairFile, InflatesDeflatedFilesInRawAndZlibForm) {
    const Bytes pixels = test::toNative(test::makeSamples(kColumns, kRows, 16, 8), 16);
    // Also as the walk hands a file over: the handler may free or reuse the compressed bytes.
    for (int windowBits : {-15, 15}) {
        // In zlib's convention a negative window size means a raw deflate stream and a positive
        // one a stream with zlib header and checksum; both forms must be accepted.
        for (bool handedOver : {false, true}) {
            SCOPED_TRACE(std::to_string(windowBits) + (handedOver ? " handed over" : ""));
            RepairRun run;
            const Bytes file = test::deflatedImage(fields(test::kExplicitTs, 16), pixels, windowBits);
            // runDisposable stands for a caller that gives its buffer away. The result has to be
            // the same as with a borrowed buffer, so nothing may read the compressed bytes after
            // they have been released.
            ASSERT_EQ(handedOver ? run.runDisposable(file) : run.run(file), 1) << run.message;
            const Output out = onlyOutput(run);
            // Once inflated, the data set is plain explicit little endian, and the written header
            // has to say so; leaving the deflated syntax there would make readers try to inflate
            // it again.
            EXPECT_STREQ(out.header.transferSyntaxUid, test::kExplicitTs);
            EXPECT_EQ(out.header.rows, kRows);
            EXPECT_EQ(out.pixelValue, pixels);
            EXPECT_FALSE(out.undefinedLengths);
        }
    }
}

TEST(RepairFile, ColourNativeFileIsRewrittenUntouchedWithKeepColor) {
    ImageFields s = fields(test::kExplicitTs, 8);
    s.photometric = "RGB";
    s.samplesPerPixel = 3;
    const Bytes pixels = test::counting(size_t(kRows) * kColumns * 3, 1);
    // The constructor argument turns on keepColor. Without it the same kind of file is skipped and
    // counted, as the first case of SkipsAreCountedWithTheirLines shows.
    RepairRun run(true);
    ASSERT_EQ(run.run(test::nativeImage(s, pixels)), 1) << run.message;
    const Output out = onlyOutput(run);
    EXPECT_STREQ(out.header.photometricInterpretation, "RGB");
    EXPECT_EQ(out.pixelValue, pixels);
    EXPECT_EQ(run.report().skippedColor, 0);
}

// Files handled without output: each adds to one counter (not DICOM to none), with one line naming the file.
TEST(RepairFile, SkipsAreCountedWithTheirLines) {
    const Bytes grey16 = test::counting(size_t(kRows) * kColumns * 2);
    const Bytes jpeg = test::encodeJpegLossless(test::makeSamples(kColumns, kRows, 8), kColumns, kRows, 8, 1);
    // Both helpers take the fields by value and return the changed copy, so they can be nested and
    // leave the shared explicit16 and implicit16 as they were.
    auto colour = [](ImageFields s) {
        s.photometric = "RGB";
        s.samplesPerPixel = 3;
        return s;
    };
    auto frames = [](ImageFields s, int n) {
        s.frames = n;
        return s;
    };
    const ImageFields explicit16 = fields(test::kExplicitTs, 16);
    const ImageFields implicit16 = fields(test::kImplicitTs, 16);
    struct Case {
        const char* name;
        Bytes file;
        bool keepColor;
        // Expected counters. At most one of them is 1 in a row, and the two unreadable inputs
        // leave all three at 0.
        int colour, multiframe, syntax;
        const char* notes;
    };
    // The colour multi-frame files carry 12 x 384 = 4608 bytes, more than the 2 x 3 x 384 = 2304
    // their headers need, so length can't be what stops them. The big-endian colour file has only
    // 384 of its 1152 bytes and still has to be reported as colour: that check comes before the
    // length check. An offset table of two entries marks a file as multi-frame even though its
    // fields set no frame count.
    const Case cases[] = {
        {"colour single frame", test::nativeImage(colour(fields(test::kExplicitTs, 8)), Bytes(kRows * kColumns * 3)),
         false, 1, 0, 0, "F：彩色图像已跳过（需要时加 --keep-color）\n"},
        // A big-endian file is read once rewritten as little endian: its colour is seen then.
        {"big endian colour", test::bigEndianImage(colour(explicit16), grey16), false, 1, 0, 0,
         "F：彩色图像已跳过（需要时加 --keep-color）\n"},
        {"implicit colour multi-frame kept",
         test::nativeImage(frames(colour(implicit16), 2), Bytes(12 * grey16.size())), true, 0, 1, 0,
         "F：多帧文件已跳过：2 帧（彩色多帧）\n"},
        {"colour multi-frame", test::nativeImage(frames(colour(explicit16), 2), Bytes(12 * grey16.size())), false, 1, 0,
         0, "F：彩色图像已跳过（需要时加 --keep-color）\n"},
        {"colour multi-frame kept", test::nativeImage(frames(colour(explicit16), 2), Bytes(12 * grey16.size())), true,
         0, 1, 0, "F：多帧文件已跳过：2 帧（彩色多帧）\n"},
        {"offset table of two frames", test::encapsulatedImage(fields(test::kJpegLossless70Ts, 8), {jpeg}, {0, 100}),
         false, 0, 1, 0, "F：多帧文件已跳过（偏移表多于一项）\n"},
        {"unknown encapsulated syntax", test::encapsulatedImage(fields("1.2.840.10008.1.2.4.53", 16), {jpeg}), false, 0,
         0, 1, "F：不支持的传输语法：1.2.840.10008.1.2.4.53\n"},
        {"not DICOM", test::bytesOf("this is not an image, only text"), false, 0, 0, 0,
         "F：不是可读的 DICOM 文件，已略过\n"},
        {"shorter than 8 bytes", Bytes{0x08, 0x00, 0x05, 0x00}, false, 0, 0, 0, "F：不是可读的 DICOM 文件，已略过\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RepairRun run(c.keepColor);
        // The expected lines start with this name.
        run.context().fileName = "F";
        EXPECT_EQ(run.run(c.file), 0) << run.message;
        EXPECT_EQ(run.report().skippedColor, c.colour);
        EXPECT_EQ(run.report().skippedMultiFrame, c.multiframe);
        EXPECT_EQ(run.report().skippedSyntax, c.syntax);
        EXPECT_EQ(run.notes(), c.notes);
        // A skipped file must not leave an empty or partial entry in the package.
        EXPECT_TRUE(run.finish().empty());
    }
}

// Big Endian files, single- and multi-frame, and implicit multi-frame files are written, with the source's pixels.
TEST(RepairFile, BigEndianAndImplicitMultiFrameAreWritten) {
    const Bytes grey16 = test::counting(size_t(kRows) * kColumns * 2, 3);
    Bytes twoFrames = grey16;
    // XOR with a nonzero constant changes every byte, 0x03 becoming 0x59 for example, so the
    // second frame can't be mistaken for a copy of the first.
    for (size_t i = 0; i < grey16.size(); ++i) twoFrames.push_back(uint8_t(grey16[i] ^ 0x5A));
    ImageFields explicit16 = fields(test::kExplicitTs, 16);
    ImageFields implicit16 = fields(test::kImplicitTs, 16);
    ImageFields twoExplicit = explicit16, threeImplicit = implicit16;
    twoExplicit.frames = 2;
    threeImplicit.frames = 3;
    Bytes threeFrames = twoFrames;
    threeFrames.insert(threeFrames.end(), grey16.begin(), grey16.end());
    struct Case {
        const char* name;
        Bytes file;
        Bytes pixels;  // of all frames, one after another
        // One output file per frame. The run itself still returns 1 however many entries it
        // writes.
        size_t entries;
    };
    const Case cases[] = {
        {"big endian", test::bigEndianImage(explicit16, grey16), grey16, 1},
        {"big endian multi-frame", test::bigEndianImage(twoExplicit, twoFrames), twoFrames, 2},
        {"implicit multi-frame", test::nativeImage(threeImplicit, threeFrames), threeFrames, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RepairRun run;
        run.context().fileName = "F";
        ASSERT_EQ(run.run(c.file), 1) << run.message;
        EXPECT_EQ(run.report().skippedSyntax + run.report().skippedMultiFrame, 0);
        const std::vector<test::ZipEntry> entries = run.finish();
        ASSERT_EQ(entries.size(), c.entries);
        // All frames have the same size: 768 / 2 and 1152 / 3 both give 384 bytes.
        const size_t frame = c.pixels.size() / c.entries;
        for (size_t k = 0; k < entries.size(); ++k) {
            const test::Output out = test::readOutput(entries[k].data);
            EXPECT_STREQ(out.header.transferSyntaxUid, test::kExplicitTs);
            // Frame k must hold bytes k x 384 up to (k + 1) x 384 of the source, so k = 1 covers
            // 384 to 767. Entries are therefore expected in frame order. Comparing inside
            // EXPECT_TRUE keeps a failure from printing both buffers.
            EXPECT_TRUE(out.pixelValue ==
                        Bytes(c.pixels.begin() + long(k * frame), c.pixels.begin() + long((k + 1) * frame)))
                << "frame " << k + 1;
        }
    }
}

// Failures return -1 with their message and leave counting to the caller.
TEST(RepairFile, FailuresCarryTheirMessages) {
    const std::vector<uint16_t> s12 = test::makeSamples(kColumns, kRows, 12);
    const std::vector<uint16_t> s8 = test::makeSamples(kColumns, kRows, 8);
    const std::vector<uint16_t> rgb = test::makeSamples(kColumns * 3, kRows, 8);
    // 192 equal bytes: a full 8-bit plane that packs into a few runs, used for valid RLE segments.
    const Bytes plane(size_t(kRows) * kColumns, 5);
    const Bytes pixels = test::toNative(s8, 16);

    ImageFields noRows = fields(test::kExplicitTs, 16);
    noRows.rows = 0;
    ImageFields noColumns = fields(test::kExplicitTs, 16);
    noColumns.columns = 0;
    ImageFields colourJpeg = fields(test::kJpegBaselineTs, 8);
    colourJpeg.photometric = "YBR_FULL_422";
    colourJpeg.samplesPerPixel = 3;
    // The stream keeps its 12 rows while the header claims 8. The decoder has to compare the two
    // before it writes, as the output buffer follows from the header.
    ImageFields shortJpeg = fields(test::kJpegLossless70Ts, 16);
    shortJpeg.rows = 8;
    ImageFields narrowJpeg = fields(test::kJpegLossless70Ts, 16);
    narrowJpeg.columns = 8;
    ImageFields shortJpegLs = fields(test::kJpegLsTs, 16);
    shortJpegLs.rows = 8;

    // A header scan that stops on an element running past the end, before Rows.
    test::DicomBuilder truncated;
    truncated.preamble().meta(test::kExplicitTs).ui(0x0008, 0x0016, test::kCtClass);
    // The element announces 0x7000 = 28672 bytes but only 20 follow. Rows is in group 0028, after
    // this one, so the scan ends without it and the outcome is the missing Rows/Columns message.
    truncated.header(0x0008, 0x1030, "LO", 0x7000).raw(test::counting(20));
    // Everything but Pixel Data.
    const Bytes noPixels = test::imageStart(fields(test::kExplicitTs, 16)).bytes();

    const Bytes jpeg12 = test::encodeJpegLossless(s12, kColumns, kRows, 12, 1);
    // Three interleaved components: the samples are 48 wide, which makes 16 columns of 3.
    const Bytes jpegRgb = test::encodeJpegLossless(rgb, kColumns, kRows, 8, 1, 3);
    const Bytes jls12 = test::encodeJpegLs(s12, kColumns, kRows, 12);
    const Bytes packed = test::packBits(plane.data(), plane.size());
    auto one = [](const ImageFields& f, const Bytes& stream) { return test::encapsulatedImage(f, {stream}); };

    // An RLE frame starts with a 64-byte header: a 4-byte little-endian segment count, then the
    // segment offsets. Byte 4 is the low byte of the first offset, so writing 60 there points the
    // segment into the header itself.
    Bytes rleOffset60 = test::rleFrame({packed});
    rleOffset60[4] = 60;
    Bytes deflatedCut = test::deflatedImage(fields(test::kExplicitTs, 16), pixels);
    // Dropping the last 40 bytes removes the end of the deflate stream, so inflating can't finish.
    deflatedCut.resize(deflatedCut.size() - 40);

    struct Case {
        const char* name;
        Bytes file;
        // Needed for the colour JPEG case: with colour off, the file would be skipped with 0
        // before its stream is looked at.
        bool keepColor;
        // Archive nesting level given to the run. The same deflated file that is inflated at level
        // 0 is refused at level 2.
        int depth;
        std::string message;
    };
    // In the last two RLE cases the control byte decides. 0x05 announces 6 literal bytes but 3
    // follow, so the segment is cut short. -9 repeats the next byte 1 + 9 = 10 times, which leaves
    // 10 of the 192 bytes the plane needs. The native pixels under an unknown syntax fail because
    // the encapsulation is parsed first; with a proper encapsulation an unknown syntax is a
    // counted skip instead.
    const Case cases[] = {
        {"no Rows", test::nativeImage(noRows, pixels), false, 0, "缺少 Rows/Columns"},
        {"no Columns", test::nativeImage(noColumns, pixels), false, 0, "缺少 Rows/Columns"},
        {"scan stopped before Rows", truncated.bytes(), false, 0, "缺少 Rows/Columns"},
        {"no Pixel Data", noPixels, false, 0, "找不到 PixelData"},
        {"unknown syntax, native pixels", test::nativeImage(fields("1.2.840.10008.1.2.4.100", 16), pixels), false, 0,
         "封装解析失败：像素数据不是封装格式"},
        {"offset table without fragments", test::encapsulatedImage(fields(test::kJpegLossless70Ts, 16), {}), false, 0,
         "封装解析失败：封装数据里没有碎片"},
        {"Deflated inside a nested archive", test::deflatedImage(fields(test::kExplicitTs, 16), pixels), false, 2,
         "嵌套的 Deflated 文件暂不处理"},
        {"Deflated stream cut short", deflatedCut, false, 0, "Deflated 解压失败（数据损坏或超出上限）"},
        {"colour JPEG kept, grey stream", one(colourJpeg, test::encodeJpegLossy(s8, kColumns, kRows, 8, 90)), true, 0,
         "jpeg: stream is not three-component colour"},
        {"3-component JPEG in a grey file", one(fields(test::kJpegLossless70Ts, 8), jpegRgb), false, 0,
         "jpeg: multi-component (only grayscale supported)"},
        {"12-bit JPEG for BitsAllocated 8", one(fields(test::kJpegLossless70Ts, 8), jpeg12), false, 0,
         "jpeg: precision 12 needs BitsAllocated 16"},
        {"JPEG rows differ from the header", one(shortJpeg, jpeg12), false, 0, "jpeg: rows 12 != header 8"},
        {"JPEG columns differ from the header", one(narrowJpeg, jpeg12), false, 0, "jpeg: columns 16 != header 8"},
        {"JPEG-LS rows differ from the header", one(shortJpegLs, jls12), false, 0, "jpegls: rows 12 != header 8"},
        {"12-bit JPEG-LS for BitsAllocated 8", one(fields(test::kJpegLsTs, 8), jls12), false, 0,
         "jpegls: precision 12 needs BitsAllocated 16"},
        {"JPEG with BitsAllocated 12", one(fields(test::kJpegLossless70Ts, 12), jpeg12), false, 0,
         "jpeg: BitsAllocated must be 8 or 16"},
        {"JPEG-LS with BitsAllocated 12", one(fields(test::kJpegLsTs, 12), jls12), false, 0,
         "jpegls: BitsAllocated must be 8 or 16"},
        {"3-component JPEG-LS", one(fields(test::kJpegLsTs, 8), test::encodeJpegLs(rgb, kColumns, kRows, 8, 0, 3)),
         false, 0, "jpegls: multi-component (only grayscale supported)"},
        {"RLE header cut", test::encapsulatedImage(fields(test::kRleTs, 8), {Bytes(40)}), false, 0,
         "RLE 头不足 64 字节"},
        {"RLE of three segments", one(fields(test::kRleTs, 8), test::rleFrame({packed, packed, packed})), false, 0,
         "RLE 段数 3 与 BitsAllocated 8 不匹配"},
        {"RLE of one segment for 16 bits", one(fields(test::kRleTs, 16), test::rleFrame({packed})), false, 0,
         "RLE 段数 1 与 BitsAllocated 16 不匹配"},
        {"RLE segment inside the header", test::encapsulatedImage(fields(test::kRleTs, 8), {rleOffset60}), false, 0,
         "RLE 第 0 段偏移非法"},
        {"RLE literal run past its segment",
         test::encapsulatedImage(fields(test::kRleTs, 8), {test::rleFrame({Bytes{0x05, 1, 2, 3}})}), false, 0,
         "RLE 段被截断"},
        {"RLE plane left short",
         test::encapsulatedImage(fields(test::kRleTs, 8), {test::rleFrame({Bytes{uint8_t(-9), 5}})}), false, 0,
         "RLE 解出的字节数不足（10/192）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RepairRun run(c.keepColor);
        EXPECT_EQ(run.run(c.file, c.depth), -1);
        EXPECT_EQ(run.message, c.message);
        EXPECT_EQ(run.report().skippedColor + run.report().skippedMultiFrame + run.report().skippedSyntax, 0);
        EXPECT_EQ(run.notes(), "");
        // Even a failure found late, in the middle of decoding, must leave no entry behind.
        EXPECT_TRUE(run.finish().empty());
    }
}

TEST(RepairFile, NamesTheCodecThatRejectedAStream) {
    // Bytes that don't form a JPEG or JPEG-LS header, wrapped in a valid encapsulation so that the
    // codec is the part that refuses them.
    const Bytes noise = test::counting(300, 0x41);
    const struct {
        const char* ts;
        const char* prefix;
    } cases[] = {{test::kJpegLossless70Ts, "jpeg: header rejected"}, {test::kJpegLsTs, "jpegls: header rejected"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ts);
        RepairRun run;
        EXPECT_EQ(run.run(test::encapsulatedImage(fields(c.ts, 16), {noise})), -1);
        // rfind with position 0 is a starts-with test. Only the prefix is fixed; the rest of the
        // message may vary, so it isn't compared.
        EXPECT_EQ(run.message.rfind(c.prefix, 0), 0u) << run.message;
    }
}

// Calls repairFile directly, since the RepairRun used elsewhere comes with a package that can be
// written.
TEST(RepairFile, ReportsAPackageThatCannotBeWritten) {
    auto context = std::make_unique<JobContext>();  // the package was never opened
    // The image is complete, with its full 384 bytes, so every earlier check passes and the write
    // is the step that fails.
    const Bytes file = test::nativeImage(fields(test::kExplicitTs, 16), Bytes(size_t(kRows) * kColumns * 2));
    // Caller-owned message buffer, passed with its size. Zeroing it keeps it a valid empty string
    // if nothing is written to it.
    char err[192] = {};
    EXPECT_EQ(repairFile(*context, file.data(), file.size(), 0, err, sizeof err), -1);
    EXPECT_STREQ(err, "写入 ZIP 失败：case/000001.dcm");
}

}  // namespace
}  // namespace talvo

namespace talvo {
namespace {

// A DICOMDIR is the media's index: no failure, one line naming it, nothing written.
TEST(RepairFile, DicomdirIsSkippedWithItsLine) {
    // The file's class is that of a media directory, with an empty record sequence. It has no
    // Rows, Columns or Pixel Data, so it must be recognised before the image checks, which would
    // turn it into a failure.
    test::DicomBuilder b;
    b.preamble().meta(test::kExplicitTs, "1.2.840.10008.1.3.10", "1.2.3.4.99");
    b.text(0x0004, 0x1130, "CS", "TEST").ul(0x0004, 0x1200, 0);
    b.beginSequence(0x0004, 0x1220).endSequence();
    RepairRun run;
    run.context().fileName = "DICOMDIR";
    EXPECT_EQ(run.run(b.bytes()), 0) << run.message;
    EXPECT_EQ(run.notes(), "DICOMDIR：目录索引文件（DICOMDIR），已略过\n");
    EXPECT_EQ(run.report().skippedColor + run.report().skippedMultiFrame + run.report().skippedSyntax, 0);
    EXPECT_TRUE(run.finish().empty());
}

// Native Pixel Data must hold Rows x Columns x SamplesPerPixel x BitsAllocated bits per frame; longer is kept.
TEST(RepairFile, NativePixelDataTooShortForTheImageFails) {
    // 64 x 64 samples of 2 bytes need 8192 bytes, against the 100 supplied.
    ImageFields s64 = fields(test::kExplicitTs, 16);
    s64.rows = 64;
    s64.columns = 64;
    // Packed samples need the size worked out in bits: 192 x 12 / 8 = 288 bytes, the pixels * 3 /
    // 2 in the table. Rounding each sample up to two bytes would demand 384 and wrongly refuse the
    // exact case.
    ImageFields packed12 = fields(test::kImplicitTs, 12);  // 12 bits packed: 1.5 bytes per pixel
    ImageFields rgb = fields(test::kExplicitTs, 8);
    rgb.photometric = "RGB";
    rgb.samplesPerPixel = 3;
    const size_t pixels = size_t(kRows) * kColumns;
    struct Case {
        const char* name;
        ImageFields fields;
        size_t length;
        bool keepColor;
        int rc;
    };
    // The bounds are inclusive: 384 bytes pass for a 16-bit image and 382 fail, the step being two
    // because DICOM values have even lengths. For colour the samples count too, so 192 bytes are
    // one plane of the 576 required.
    const Case cases[] = {
        {"64 x 64 16-bit over 100 bytes", s64, 100, false, -1},
        {"zero-length Pixel Data", fields(test::kExplicitTs, 16), 0, false, -1},
        {"one byte short", fields(test::kExplicitTs, 16), pixels * 2 - 2, false, -1},
        {"exact", fields(test::kExplicitTs, 16), pixels * 2, false, 1},
        {"longer", fields(test::kExplicitTs, 16), pixels * 2 + 64, false, 1},
        {"12-bit packed, exact", packed12, pixels * 3 / 2, false, 1},
        {"12-bit packed, short", packed12, pixels, false, -1},
        {"colour kept, one plane only", rgb, pixels, true, -1},
        {"colour kept, three samples", rgb, pixels * 3, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RepairRun run(c.keepColor);
        EXPECT_EQ(run.run(test::nativeImage(c.fields, Bytes(c.length, 7))), c.rc);
        // A run that succeeds, even with surplus pixel bytes, must leave the message empty.
        EXPECT_EQ(run.message, c.rc < 0 ? "PixelData 长度不足" : "");
        EXPECT_EQ(run.finish().size(), c.rc > 0 ? 1u : 0u);
    }
}

}  // namespace
}  // namespace talvo
