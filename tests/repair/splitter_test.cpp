// The multi-frame splitter on files the tests make: frame files, their geometry, UIDs, SOP classes and pixels,
// the kept JPEG 2000 layout, the element list, and what a split adds to the package and the report.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/fail.h"
#include "base/outcome.h"
#include "base/uid_root.h"
#include "codec/pixel_decoder.h"
#include "dicom/element_reader.h"
#include "dicom/encapsulated.h"
#include "frames/frame_file.h"
#include "repair/splitter.h"
#include "repair_fixtures.h"
#include "support/codec_encoders.h"

namespace talvo {
namespace {

using test::Bytes;
using test::DicomBuilder;
using test::RepairRun;

constexpr char kEnhancedCt[] = "1.2.840.10008.5.1.4.1.1.2.1";
constexpr char kEnhancedMr[] = "1.2.840.10008.5.1.4.1.1.4.1";
constexpr char kCt[] = "1.2.840.10008.5.1.4.1.1.2";
constexpr char kMr[] = "1.2.840.10008.5.1.4.1.1.4";
constexpr char kSourceUid[] = "1.2.826.0.1.3680043.2.1125.1.5";
constexpr char kSplitLine[] = "多帧文件已拆成";

// ---------------------------------------------------------------------------------------------------------------
// Reading a frame file back.

// The top-level elements of a file: each tag with its value (trailing spaces and NULs cut), in file order.
struct Parsed {
    ImageHeader header{};
    std::vector<uint32_t> order;
    std::map<uint32_t, std::string> values;
    std::map<uint32_t, std::string> vrs;
    Bytes pixelElement;  // the whole (7FE0,0010) element, header included

    bool has(uint16_t group, uint16_t element) const { return values.count(elementTag(group, element)) > 0; }
    std::string value(uint16_t group, uint16_t element) const {
        const auto it = values.find(elementTag(group, element));
        return it == values.end() ? std::string("<absent>") : it->second;
    }
};

Parsed parse(const Bytes& file) {
    Parsed p;
    EXPECT_EQ(readImageHeader(file.data(), file.size(), p.header), 0);
    EXPECT_TRUE(p.header.isDicom && p.header.complete) << p.header.errorText;
    ElementReader reader;
    startWalk(reader, file.data(), file.size());
    ElementRecord e;
    int rc;
    while ((rc = nextElement(reader, e)) == 1) {
        const uint32_t tag = elementTag(e.group, e.element);
        p.order.push_back(tag);
        p.vrs[tag] = std::string(e.vr, 2);
        if (tag == elementTag(0x7FE0, 0x0010)) {
            p.pixelElement.assign(file.begin() + long(e.start), file.begin() + long(e.valueEnd));
            continue;
        }
        std::string v;
        if (e.valueLength != kUndefinedLength)
            v.assign(reinterpret_cast<const char*>(&file[e.valueOffset]), e.valueLength);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.pop_back();
        p.values[tag] = v;
    }
    EXPECT_EQ(rc, 0);
    return p;
}

// The native pixel bytes of a parsed file (the value of its Pixel Data element).
Bytes nativePixels(const Parsed& p) {
    if (p.pixelElement.size() < 12) return {};
    return Bytes(p.pixelElement.begin() + 12, p.pixelElement.end());
}

// ---------------------------------------------------------------------------------------------------------------
// Source files.

// Preamble, meta and the top-level elements before the image module.
DicomBuilder start(const char* ts, const char* sopClass, const std::string& sopInstance = kSourceUid) {
    DicomBuilder b;
    b.preamble().meta(ts, sopClass, sopInstance);
    b.ui(0x0008, 0x0016, sopClass);
    if (!sopInstance.empty()) b.ui(0x0008, 0x0018, sopInstance);
    b.text(0x0008, 0x0060, "CS", "CT").text(0x0010, 0x0010, "PN", "Doe^Jane");
    return b;
}

// The image pixel module of a grey multi-frame image.
void imageModule(DicomBuilder& b, uint32_t frames, uint16_t rows, uint16_t columns, uint16_t bitsAllocated) {
    b.us(0x0028, 0x0002, 1).text(0x0028, 0x0004, "CS", "MONOCHROME2");
    b.text(0x0028, 0x0008, "IS", std::to_string(frames));
    b.element(0x0028, 0x0009, "AT", {0x54, 0x00, 0x80, 0x00});  // FrameIncrementPointer
    b.us(0x0028, 0x0010, rows).us(0x0028, 0x0011, columns);
    b.us(0x0028, 0x0100, bitsAllocated).us(0x0028, 0x0101, bitsAllocated);
    b.us(0x0028, 0x0102, uint16_t(bitsAllocated - 1)).us(0x0028, 0x0103, 0);
}

// One functional group macro: a sequence holding one item.
void macro(DicomBuilder& b, uint16_t group, uint16_t element, const std::function<void(DicomBuilder&)>& content) {
    b.beginSequence(group, element).beginItem();
    content(b);
    b.endItem().endSequence();
}

// Elements a frame file must not carry over: data set trailing padding and a private block after Pixel Data.
void afterPixelData(DicomBuilder& b) {
    b.text(0x0029, 0x0010, "LO", "AFTER PIXELS").element(0xFFFC, 0xFFFC, "OB", Bytes(6, 0));
}

struct EnhancedOptions {
    std::string sopInstance = kSourceUid;
    bool topLevelSlope = false;          // RescaleSlope "2" at top level
    bool perFrameSlopeOnFrame1 = false;  // a Pixel Value Transformation with slope 3 in frame 2's item
    bool centreWithoutWidth = false;     // frame 1's Frame VOI LUT holds only a WindowCenter
};

constexpr uint16_t kRows = 4;
constexpr uint16_t kColumns = 4;

// An enhanced CT of 3 native 16-bit 4 x 4 frames: Shared Pixel Measures, Plane Orientation and Pixel Value
// Transformation; Per-frame Plane Position (-10, -20, 30 + 2.5 k) and Frame VOI LUT.
Bytes enhancedCt(const EnhancedOptions& o = {}) {
    DicomBuilder b = start("1.2.840.10008.1.2.1", kEnhancedCt, o.sopInstance);
    b.ui(0x0020, 0x000D, "1.2.3.10").ui(0x0020, 0x000E, "1.2.3.11");
    imageModule(b, 3, kRows, kColumns, 16);
    b.text(0x0028, 0x1050, "DS", "100").text(0x0028, 0x1051, "DS", "1000");
    if (o.topLevelSlope) b.text(0x0028, 0x1053, "DS", "2");
    b.beginSequence(0x5200, 0x9229).beginItem();
    macro(b, 0x0028, 0x9110,
          [](DicomBuilder& m) { m.text(0x0018, 0x0050, "DS", "2.5").text(0x0028, 0x0030, "DS", "0.25\\0.3"); });
    macro(b, 0x0020, 0x9116, [](DicomBuilder& m) { m.text(0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0"); });
    if (!o.topLevelSlope) {
        macro(b, 0x0028, 0x9145, [](DicomBuilder& m) {
            m.text(0x0028, 0x1052, "DS", "-1024").text(0x0028, 0x1053, "DS", "1").text(0x0028, 0x1054, "LO", "HU");
        });
    }
    b.endItem().endSequence();
    b.beginSequence(0x5200, 0x9230);
    for (int k = 0; k < 3; ++k) {
        b.beginItem();
        macro(b, 0x0020, 0x9113, [k](DicomBuilder& m) {
            m.text(0x0020, 0x0032, "DS", "-10\\-20\\" + std::to_string(30 + 2.5 * k).substr(0, 4));
        });
        macro(b, 0x0028, 0x9132, [&](DicomBuilder& m) {
            m.text(0x0028, 0x1050, "DS", std::to_string(40 + k) + "\\400");
            if (!(o.centreWithoutWidth && k == 1)) m.text(0x0028, 0x1051, "DS", "350");
        });
        if (o.perFrameSlopeOnFrame1 && k == 1)
            macro(b, 0x0028, 0x9145, [](DicomBuilder& m) { m.text(0x0028, 0x1053, "DS", "3"); });
        b.endItem();
    }
    b.endSequence();
    b.pixelData(test::counting(3 * kRows * kColumns * 2, 1));
    afterPixelData(b);
    return b.bytes();
}

struct ClassicOptions {
    std::optional<std::string> thickness = std::nullopt;
    std::optional<std::string> spacing = std::nullopt;
};

// A classic MR multi-frame file of four native 8-bit 3 x 3 frames (odd frame size) with top-level position
// (10, 20, 30) and orientation only.
Bytes classicMr(const ClassicOptions& o) {
    DicomBuilder b = start("1.2.840.10008.1.2.1", kMr);
    if (o.thickness) b.text(0x0018, 0x0050, "DS", *o.thickness);
    if (o.spacing) b.text(0x0018, 0x0088, "DS", *o.spacing);
    b.text(0x0020, 0x0032, "DS", "10\\20\\30").text(0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0");
    imageModule(b, 4, 3, 3, 8);
    b.text(0x0028, 0x0030, "DS", "0.7\\0.7");
    b.pixelData(test::counting(4 * 9, 3), "OB");
    return b.bytes();
}

// An encapsulated multi-frame file of 16 x 12 frames.
Bytes encapsulatedFile(const char* ts, const char* sopClass, uint32_t frames, uint16_t bitsAllocated,
                       const std::vector<Bytes>& fragments, const std::vector<uint32_t>& offsetTable = {}) {
    DicomBuilder b = start(ts, sopClass);
    imageModule(b, frames, 12, 16, bitsAllocated);
    b.encapsulatedPixelData(offsetTable, fragments);
    afterPixelData(b);
    return b.bytes();
}

Bytes even(Bytes b) {
    if (b.size() % 2) b.push_back(0);
    return b;
}

// Splits a stream in two fragments (the first of even length).
std::vector<Bytes> halves(const Bytes& stream) {
    const size_t cut = (stream.size() / 2) & ~size_t{1};
    return {Bytes(stream.begin(), stream.begin() + long(cut)), Bytes(stream.begin() + long(cut), stream.end())};
}

// Runs the analysis and extracts one frame file; the message is empty on success.
struct Extracted {
    int rc = -1;
    std::string message;
    Bytes file;
};

Extracted extract(const Bytes& source, uint32_t frame) {
    Extracted x;
    ImageHeader h;
    EXPECT_EQ(readImageHeader(source.data(), source.size(), h), 0);
    MultiFrameInfo info;
    char err[192] = "";
    if (analyzeMultiFrame(source.data(), source.size(), h, info, err, sizeof err) != 0) {
        x.message = err;
        return x;
    }
    OwnedBytes out;
    x.rc = extractFrame(source.data(), source.size(), h, info, frame, out, err, sizeof err);
    if (x.rc == 0)
        x.file.assign(out.data.get(), out.data.get() + out.length);
    else
        x.message = err;
    return x;
}

// Splits through repairFile and reads every package entry back.
struct SplitRun {
    int rc = 0;
    std::string message;
    JobReport report{};
    std::vector<test::ZipEntry> entries;
    std::vector<Parsed> frames;
};

SplitRun splitThroughRepair(const Bytes& source) {
    SplitRun s;
    RepairRun run;
    s.rc = run.run(source);
    s.message = run.message;
    s.report = run.report();
    s.entries = run.finish();
    for (const test::ZipEntry& e : s.entries) s.frames.push_back(parse(e.data));
    return s;
}

std::string frameUid(int k) { return std::string(kSourceUid) + "." + std::to_string(k); }

// ---------------------------------------------------------------------------------------------------------------

TEST(Splitter, EnhancedCtGivesOneEntryPerFrameWithItsOwnGeometry) {
    const Bytes source = enhancedCt();
    ImageHeader sourceHeader;
    ASSERT_EQ(readImageHeader(source.data(), source.size(), sourceHeader), 0);
    const size_t frameSize = kRows * kColumns * 2;
    const SplitRun s = splitThroughRepair(source);
    ASSERT_EQ(s.rc, 1) << s.message;
    EXPECT_EQ(s.report.split_files, 1);
    EXPECT_EQ(s.report.expanded_frames, 3);
    EXPECT_EQ(std::string(s.report.notes), "多帧文件已拆成 3 层（几何取自功能组）\n");
    ASSERT_EQ(s.entries.size(), 3u);
    const char* z[] = {"30", "32.5", "35"};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const Parsed& f = s.frames[size_t(k)];
        EXPECT_EQ(s.entries[size_t(k)].name, "case/00000" + std::to_string(k + 1) + ".dcm");
        EXPECT_STREQ(f.header.sopClassUid, kCt);
        EXPECT_EQ(f.value(0x0008, 0x0016), kCt);
        EXPECT_EQ(f.value(0x0008, 0x0018), frameUid(k + 1));
        EXPECT_STREQ(f.header.transferSyntaxUid, "1.2.840.10008.1.2.1");
        EXPECT_EQ(f.value(0x0020, 0x0013), std::to_string(k + 1));
        EXPECT_FALSE(f.has(0x0028, 0x0008));  // NumberOfFrames
        EXPECT_FALSE(f.has(0x0028, 0x0009));
        EXPECT_FALSE(f.has(0x5200, 0x9229));
        EXPECT_FALSE(f.has(0x5200, 0x9230));
        EXPECT_EQ(f.value(0x0020, 0x0032), std::string("-10\\-20\\") + z[k]);
        EXPECT_EQ(f.value(0x0020, 0x0037), "1\\0\\0\\0\\1\\0");
        EXPECT_EQ(f.value(0x0020, 0x1041), z[k]);  // SliceLocation along (0, 0, 1)
        EXPECT_EQ(f.value(0x0028, 0x0030), "0.25\\0.3");
        EXPECT_EQ(f.value(0x0018, 0x0050), "2.5");
        EXPECT_FALSE(f.has(0x0018, 0x0088));
        EXPECT_EQ(f.value(0x0028, 0x1052), "-1024");
        EXPECT_EQ(f.value(0x0028, 0x1053), "1");
        EXPECT_EQ(f.value(0x0028, 0x1054), "HU");
        EXPECT_EQ(f.value(0x0028, 0x1050), std::to_string(40 + k));  // the first of two values
        EXPECT_EQ(f.value(0x0028, 0x1051), "350");
        EXPECT_FALSE(f.has(0x0028, 0x2110));
        // Copied as they were, and nothing from after the source's Pixel Data.
        EXPECT_EQ(f.value(0x0010, 0x0010), "Doe^Jane");
        EXPECT_EQ(f.value(0x0020, 0x000E), "1.2.3.11");
        EXPECT_FALSE(f.has(0x0029, 0x0010));
        EXPECT_FALSE(f.has(0xFFFC, 0xFFFC));
        EXPECT_EQ(f.order.back(), elementTag(0x7FE0, 0x0010));
        EXPECT_EQ(f.vrs.at(elementTag(0x7FE0, 0x0010)), "OW");
        const long frameStart = long(sourceHeader.pixelDataValueOffset) + k * long(frameSize);
        EXPECT_EQ(nativePixels(f), Bytes(source.begin() + frameStart, source.begin() + frameStart + long(frameSize)));
    }
}

TEST(Splitter, FrameFileLayout) {
    const Bytes source = enhancedCt();
    const Extracted x = extract(source, 1);
    ASSERT_EQ(x.rc, 0) << x.message;
    const Bytes& f = x.file;
    ASSERT_GT(f.size(), 144u);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 128), Bytes(128, 0));
    EXPECT_EQ(std::string(f.begin() + 128, f.begin() + 132), "DICM");
    // (0002,0000) UL 4, then the meta items in order; its value is their length.
    const Bytes groupLength{0x02, 0x00, 0x00, 0x00, 'U', 'L', 0x04, 0x00};
    EXPECT_EQ(Bytes(f.begin() + 132, f.begin() + 140), groupLength);
    const uint32_t metaLength = loadU32(&f[140]);
    const Parsed p = parse(f);
    const std::vector<uint32_t> metaOrder = {elementTag(2, 0),   elementTag(2, 1),    elementTag(2, 2),
                                             elementTag(2, 3),   elementTag(2, 0x10), elementTag(2, 0x12),
                                             elementTag(2, 0x13)};
    ASSERT_GE(p.order.size(), metaOrder.size());
    EXPECT_EQ(std::vector<uint32_t>(p.order.begin(), p.order.begin() + 7), metaOrder);
    // The data set starts right after the group.
    EXPECT_EQ(loadU16(&f[144 + metaLength]), 0x0008);
    EXPECT_EQ(p.value(0x0002, 0x0001), std::string("\0\x01", 2));
    EXPECT_EQ(p.value(0x0002, 0x0002), kCt);
    EXPECT_EQ(p.value(0x0002, 0x0003), frameUid(2));
    EXPECT_EQ(p.value(0x0002, 0x0010), "1.2.840.10008.1.2.1");
    EXPECT_EQ(p.value(0x0002, 0x0012), kUidRoot);
    EXPECT_EQ(p.value(0x0002, 0x0013), "TALVO_FIX");
    // The data set in ascending tag order.
    for (size_t i = 8; i < p.order.size(); ++i) EXPECT_LT(p.order[i - 1], p.order[i]);
}

TEST(Splitter, ClassicPositionsAreDerivedFromTheTopLevel) {
    struct Case {
        const char* name;
        ClassicOptions options;
        std::vector<std::string> z;  // empty: no position
        const char* reason;
    };
    const Case cases[] = {
        {"SpacingBetweenSlices",
         {.thickness = "0.3", .spacing = "0.5"},
         {"30", "30.5", "31", "31.5"},
         "几何由顶层位置推算"},
        {"SliceThickness only", {.thickness = "0.3"}, {"30", "30.3", "30.6", "30.9"}, "几何由顶层位置推算"},
        // Nothing derived: the line says why, rather than claim a derivation.
        {"neither", {}, {}, "未推算位置：缺少层距"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes source = classicMr(c.options);
        const SplitRun s = splitThroughRepair(source);
        ASSERT_EQ(s.rc, 1) << s.message;
        EXPECT_EQ(std::string(s.report.notes), std::string("多帧文件已拆成 4 层（") + c.reason + "）\n");
        ASSERT_EQ(s.frames.size(), 4u);
        for (size_t k = 0; k < 4; ++k) {
            SCOPED_TRACE(k);
            const Parsed& f = s.frames[k];
            EXPECT_EQ(f.value(0x0008, 0x0016), kMr);
            EXPECT_EQ(f.value(0x0020, 0x0013), std::to_string(k + 1));
            EXPECT_FALSE(f.has(0x0028, 0x0008));
            if (c.z.empty()) {
                // The top-level position is not the first frame's: no frame gets one, nor a slice location.
                EXPECT_EQ(f.value(0x0020, 0x0032), "10\\20\\30");
                EXPECT_FALSE(f.has(0x0020, 0x1041));
            } else {
                EXPECT_EQ(f.value(0x0020, 0x0032), "10\\20\\" + c.z[k]);
                EXPECT_EQ(f.value(0x0020, 0x1041), c.z[k]);
            }
            EXPECT_EQ(f.value(0x0028, 0x0030), "0.7\\0.7");
            EXPECT_EQ(f.vrs.at(elementTag(0x7FE0, 0x0010)), "OB");
            Bytes expected = test::counting(9, uint8_t(3 + 9 * k));
            expected.push_back(0);  // an odd OB value is padded with 0x00
            EXPECT_EQ(nativePixels(f), expected);
        }
    }
}

TEST(Splitter, CompressedFramesAreDecodedWhateverTheirFragmentLayout) {
    std::vector<std::vector<uint16_t>> samples;
    std::vector<Bytes> lossless, baseline, rle, natives16;
    for (uint32_t k = 0; k < 3; ++k) {
        samples.push_back(test::makeSamples(16, 12, 12, 10 + k));
        lossless.push_back(even(test::encodeJpegLossless(samples[k], 16, 12, 12, 1)));
        natives16.push_back(test::toNative(samples[k], 16));
        rle.push_back(test::encodeRle(natives16[k], 16));
    }
    std::vector<Bytes> baselinePixels;
    for (uint32_t k = 0; k < 3; ++k) {
        const std::vector<uint16_t> s8 = test::makeSamples(16, 12, 8, 20 + k);
        baseline.push_back(even(test::encodeJpegLossy(s8, 16, 12, 8, 90)));
        std::vector<uint8_t> decoded;
        char err[192];
        EXPECT_EQ(decodeFrame(test::kJpegBaselineTs, baseline[k].data(), baseline[k].size(), 12, 16, 8, decoded, err,
                              sizeof err),
                  0);
        baselinePixels.push_back(decoded);
    }
    // Two fragments per frame, each frame's first item listed in the offset table.
    std::vector<Bytes> tableFragments;
    std::vector<uint32_t> table;
    uint32_t offset = 0;
    for (const Bytes& stream : lossless) {
        table.push_back(offset);
        for (Bytes& half : halves(stream)) {
            offset += uint32_t(8 + half.size());
            tableFragments.push_back(half);
        }
    }
    std::vector<Bytes> markerFragments;
    for (const Bytes& stream : lossless)
        for (Bytes& half : halves(stream)) markerFragments.push_back(half);

    struct Case {
        const char* name;
        const char* ts;
        uint16_t bitsAllocated;
        std::vector<Bytes> fragments;
        std::vector<uint32_t> table;
        const std::vector<Bytes>* expected;
        bool lossy;
    };
    const Case cases[] = {
        {"JPEG lossless, offset table", test::kJpegLossless70Ts, 16, tableFragments, table, &natives16, false},
        {"JPEG lossless, one fragment per frame", test::kJpegLossless70Ts, 16, lossless, {}, &natives16, false},
        {"JPEG lossless, split by start markers", test::kJpegLossless70Ts, 16, markerFragments, {}, &natives16, false},
        {"RLE", test::kRleTs, 16, rle, {}, &natives16, false},
        {"JPEG baseline", test::kJpegBaselineTs, 8, baseline, {}, &baselinePixels, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SplitRun s =
            splitThroughRepair(encapsulatedFile(c.ts, kEnhancedMr, 3, c.bitsAllocated, c.fragments, c.table));
        ASSERT_EQ(s.rc, 1) << s.message;
        EXPECT_EQ(std::string(s.report.notes), "多帧文件已拆成 3 层（未推算位置：缺少方向和层距）\n");
        ASSERT_EQ(s.frames.size(), 3u);
        for (size_t k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            const Parsed& f = s.frames[k];
            EXPECT_STREQ(f.header.transferSyntaxUid, "1.2.840.10008.1.2.1");
            EXPECT_EQ(f.value(0x0008, 0x0016), kMr);
            EXPECT_EQ(f.header.encapsulated, 0);
            EXPECT_EQ(nativePixels(f), (*c.expected)[k]);
            EXPECT_EQ(f.value(0x0028, 0x2110), c.lossy ? "01" : "<absent>");
            EXPECT_FALSE(f.has(0xFFFC, 0xFFFC));
        }
    }
}

TEST(Splitter, Jpeg2000StaysEncapsulatedAsOneFragmentPerFrame) {
    const Bytes a = test::fakeJ2kCodestream(101);  // odd: padded to 102
    const Bytes b = test::fakeJ2kCodestream(64);
    const Bytes c1 = test::fakeJ2kCodestream(40);
    const Bytes c2 = Bytes{0x11, 0x22, 0x33};  // the rest of frame 3, found by its missing start marker
    for (const char* ts : {"1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.91"}) {
        SCOPED_TRACE(ts);
        const Bytes source = encapsulatedFile(ts, kEnhancedCt, 3, 16, {a, b, c1, c2});
        Bytes thirdFrame = c1;
        thirdFrame.insert(thirdFrame.end(), c2.begin(), c2.end());
        const Bytes frames[] = {a, b, thirdFrame};

        // The frame file as the splitter builds it: OB of undefined length, an empty offset table, one item of
        // the padded length, the sequence delimiter.
        for (uint32_t k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            const Extracted x = extract(source, k);
            ASSERT_EQ(x.rc, 0) << x.message;
            const Parsed p = parse(x.file);
            EXPECT_EQ(p.value(0x0002, 0x0010), ts);
            EXPECT_FALSE(p.has(0x0028, 0x2110));
            Bytes padded = frames[k];
            if (padded.size() % 2) padded.push_back(0);
            Bytes expected{0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                           0xFE, 0xFF, 0x00, 0xE0, 0,   0,   0, 0, 0xFE, 0xFF, 0x00, 0xE0};
            for (int i = 0; i < 4; ++i) expected.push_back(uint8_t(padded.size() >> (8 * i)));
            expected.insert(expected.end(), padded.begin(), padded.end());
            expected.insert(expected.end(), {0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0});
            EXPECT_EQ(p.pixelElement, expected);
            EXPECT_EQ(p.pixelElement.size(), frames[k].size() + (frames[k].size() % 2) + 36);
        }

        // Through the repair flow the transfer syntax and the single fragment stay.
        const SplitRun s = splitThroughRepair(source);
        ASSERT_EQ(s.rc, 1) << s.message;
        ASSERT_EQ(s.entries.size(), 3u);
        for (size_t k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            const Parsed& f = s.frames[k];
            EXPECT_STREQ(f.header.transferSyntaxUid, ts);
            EXPECT_EQ(f.value(0x0008, 0x0016), kCt);
            FragmentList list;
            char err[160] = "";
            const Bytes& file = s.entries[k].data;
            ASSERT_EQ(listFragments(file.data(), file.size(), f.header, list, err, sizeof err), 0) << err;
            ASSERT_EQ(list.fragmentCount, 1u);
            EXPECT_EQ(list.offsetTableEntries, 0u);
            Bytes padded = frames[k];
            if (padded.size() % 2) padded.push_back(0);
            EXPECT_EQ(Bytes(file.begin() + long(list.fragments[0].offset),
                            file.begin() + long(list.fragments[0].offset + list.fragments[0].length)),
                      padded);
        }
    }
}

TEST(Splitter, FailureInTheThirdOfFiveFramesKeepsTheFirstTwo) {
    std::vector<Bytes> streams;
    for (uint32_t k = 0; k < 5; ++k)
        streams.push_back(even(test::encodeJpegLossless(test::makeSamples(16, 12, 12, k), 16, 12, 12, 1)));
    // Frame 3 starts like a JPEG stream and then breaks off.
    streams[2] = Bytes{0xFF, 0xD8, 0xFF, 0xC3, 0x00, 0x0B, 0x0C, 0x00};
    const SplitRun s = splitThroughRepair(encapsulatedFile(test::kJpegLossless70Ts, kEnhancedCt, 5, 16, streams));
    EXPECT_EQ(s.rc, -1);
    EXPECT_EQ(s.message.rfind("多帧拆分失败（第 3 帧）：jpeg: ", 0), 0u) << s.message;
    EXPECT_EQ(s.entries.size(), 2u);
    EXPECT_EQ(s.report.split_files, 0);
    EXPECT_EQ(s.report.expanded_frames, 0);
    EXPECT_EQ(std::string(s.report.notes).find(kSplitLine), std::string::npos);
}

// The split hands its frames to whatever takes them: here each frame file goes into the package as it is made,
// so the package shows what the taker got and in which order, on one processor and on several.
int addFrameAsItIs(JobContext& context, OwnedBytes& frameFile, int depth, char* err, size_t cap) {
    if (depth != 1) return fail(err, cap, -1, Outcome::nestedDeflated);  // any line: the depth must be the source's + 1
    return addCase(context, frameFile.data.get(), size_t(frameFile.length), err, cap) == 0 ? 1 : -1;
}

int noRoom(const JobContext&, const ImageHeader&, uint64_t, uint64_t& work, char* err, size_t cap) noexcept {
    work = 0;
    return fail(err, cap, -1, Outcome::outOfMemory);
}

int noWork(const JobContext&, const ImageHeader&, uint64_t, uint64_t& work, char*, size_t) noexcept {
    work = 0;
    return 0;
}

TEST(Splitter, HandsEveryFrameFileToItsTakerInFrameOrder) {
    const Bytes source = enhancedCt();
    ImageHeader h;
    ASSERT_EQ(readImageHeader(source.data(), source.size(), h), 0);
    for (const int workers : {1, 4}) {
        SCOPED_TRACE(workers);
        RepairRun run;
        run.context().options.workers = workers;
        char err[192] = "";
        const FrameTaker taker{noWork, addFrameAsItIs};
        EXPECT_EQ(splitFrames(run.context(), source.data(), source.size(), h, 0, taker, err, sizeof err), 1) << err;
        EXPECT_EQ(run.report().split_files, 1);
        const std::vector<test::ZipEntry> entries = run.finish();
        ASSERT_EQ(entries.size(), 3u);
        for (uint32_t k = 0; k < 3; ++k) {
            const Extracted x = extract(source, k);
            ASSERT_EQ(x.rc, 0) << x.message;
            EXPECT_EQ(entries[k].data, x.file) << "frame " << k + 1;
        }
    }
    // A frame that cannot get its room fails the file before any frame is made.
    RepairRun run;
    char err[192] = "";
    const FrameTaker refusing{noRoom, addFrameAsItIs};
    EXPECT_EQ(splitFrames(run.context(), source.data(), source.size(), h, 0, refusing, err, sizeof err), -1);
    EXPECT_STREQ(err, "多帧拆分失败：内存不足");
    EXPECT_TRUE(run.finish().empty());
}

// A caller that frees the file's bytes unread afterwards lets the split give back the pages of the frames it
// has committed, on one processor or several: no frame, line or message changes for it, also when a frame
// fails part-way.
TEST(Splitter, GivingBackTheFilesPagesChangesNoFrame) {
    constexpr uint16_t kSide = 96;  // a frame spans several pages
    constexpr uint32_t kFrames = 40;
    DicomBuilder native = start("1.2.840.10008.1.2.1", kEnhancedCt);
    imageModule(native, kFrames, kSide, kSide, 16);
    native.pixelData(test::counting(size_t(kFrames) * kSide * kSide * 2, 7));
    std::vector<Bytes> streams;
    for (uint32_t k = 0; k < kFrames; ++k)
        streams.push_back(even(test::encodeJpegLossless(test::makeSamples(kSide, kSide, 12, k), kSide, kSide, 12, 1)));
    DicomBuilder compressed = start(test::kJpegLossless70Ts, kEnhancedCt);
    imageModule(compressed, kFrames, kSide, kSide, 16);
    compressed.encapsulatedPixelData({}, streams);
    streams[30].resize(streams[30].size() / 2);  // breaks off in its scan
    DicomBuilder broken = start(test::kJpegLossless70Ts, kEnhancedCt);
    imageModule(broken, kFrames, kSide, kSide, 16);
    broken.encapsulatedPixelData({}, streams);

    for (const Bytes& source : {native.bytes(), compressed.bytes(), broken.bytes()}) {
        RepairRun reference;
        reference.context().options.workers = 1;
        const int expectedRc = reference.run(source);
        const std::string expectedMessage = reference.message;
        const std::string expectedNotes = reference.notes();
        const std::vector<test::ZipEntry> expected = reference.finish();
        ASSERT_GE(expected.size(), 30u);
        for (int workers : {1, 2, 3}) {
            SCOPED_TRACE(workers);
            Bytes given;
            RepairRun run;
            run.context().options.workers = workers;
            EXPECT_EQ(run.runDisposable(source, &given), expectedRc);
            EXPECT_EQ(run.message, expectedMessage);
            EXPECT_EQ(run.notes(), expectedNotes);
            const std::vector<test::ZipEntry> entries = run.finish();
            ASSERT_EQ(entries.size(), expected.size());
            for (size_t i = 0; i < entries.size(); ++i) EXPECT_TRUE(entries[i].data == expected[i].data) << i;
#ifndef _WIN32
            // The pages did go back: what the split read first now reads as zeros.
            EXPECT_NE(given, source);
#endif
        }
    }
}

TEST(Splitter, FailuresBeforeAndDuringTheFrames) {
    // Native Pixel Data one byte short of three frames.
    DicomBuilder shortPixels = start("1.2.840.10008.1.2.1", kEnhancedCt);
    imageModule(shortPixels, 3, 2, 2, 16);
    shortPixels.pixelData(Bytes(23, 1));
    // A syntax no decoder knows, mapped one fragment per frame.
    const char* mpeg2 = "1.2.840.10008.1.2.4.100";
    struct Case {
        const char* name;
        Bytes file;
        const char* message;
    };
    const Case cases[] = {
        {"analysis fails", shortPixels.bytes(), "多帧拆分失败：PixelData 长度不够 3 帧"},
        {"unknown syntax", encapsulatedFile(mpeg2, kEnhancedCt, 2, 8, {Bytes(10, 1), Bytes(10, 2)}),
         "多帧拆分失败（第 1 帧）：多帧里的传输语法不支持：1.2.840.10008.1.2.4.100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SplitRun s = splitThroughRepair(c.file);
        EXPECT_EQ(s.rc, -1);
        EXPECT_EQ(s.message, c.message);
        EXPECT_TRUE(s.entries.empty());
        EXPECT_EQ(s.report.split_files, 0);
    }
    const Extracted x = extract(enhancedCt(), 3);
    EXPECT_EQ(x.rc, -1);
    EXPECT_EQ(x.message, "帧号越界");
}

TEST(Splitter, FrameValuesReplaceTopLevelOnlyWherePresent) {
    const Bytes source = enhancedCt({.topLevelSlope = true, .perFrameSlopeOnFrame1 = true, .centreWithoutWidth = true});
    const SplitRun s = splitThroughRepair(source);
    ASSERT_EQ(s.rc, 1) << s.message;
    ASSERT_EQ(s.frames.size(), 3u);
    // The top-level slope stays where no frame value replaces it.
    EXPECT_EQ(s.frames[0].value(0x0028, 0x1053), "2");
    EXPECT_EQ(s.frames[1].value(0x0028, 0x1053), "3");
    EXPECT_EQ(s.frames[2].value(0x0028, 0x1053), "2");
    EXPECT_FALSE(s.frames[0].has(0x0028, 0x1054));
    // A centre without a width puts neither; the top-level pair stays.
    EXPECT_EQ(s.frames[0].value(0x0028, 0x1050), "40");
    EXPECT_EQ(s.frames[1].value(0x0028, 0x1050), "100");
    EXPECT_EQ(s.frames[1].value(0x0028, 0x1051), "1000");
    EXPECT_EQ(s.frames[2].value(0x0028, 0x1051), "350");
}

TEST(Splitter, LongOrMissingSourceUidFallsBackUnderTheRoot) {
    const std::string root = std::string(kUidRoot) + ".9.";
    // 63 characters: with ".1" the frame UID would pass 64.
    const std::string long63 = "1.2.826.0.1.3680043.8.498.1234567890123456789012345678901234567";
    ASSERT_EQ(long63.size(), 63u);
    const Extracted x = extract(enhancedCt({.sopInstance = long63}), 1);
    ASSERT_EQ(x.rc, 0) << x.message;
    const Parsed p = parse(x.file);
    const std::string uid = p.value(0x0008, 0x0018);
    EXPECT_EQ(uid.rfind(root, 0), 0u) << uid;
    EXPECT_EQ(uid.substr(uid.size() - 2), ".2");
    EXPECT_LE(uid.size(), 64u);
    EXPECT_EQ(p.value(0x0002, 0x0003), uid);

    char out[80];
    // An empty UID hashes to the start value itself.
    frameInstanceUid("", 0, out, sizeof out);
    EXPECT_EQ(std::string(out), root + "1469598103934665604.1");
    const Extracted none = extract(enhancedCt({.sopInstance = ""}), 0);
    ASSERT_EQ(none.rc, 0) << none.message;
    EXPECT_EQ(parse(none.file).value(0x0008, 0x0018), root + "1469598103934665604.1");
    // The same source gives the same UIDs; another frame differs only in its last part.
    char again[80];
    frameInstanceUid(long63.c_str(), 1, again, sizeof again);
    EXPECT_EQ(std::string(again), uid);
    frameInstanceUid(long63.c_str(), 2, out, sizeof out);
    EXPECT_EQ(std::string(out), uid.substr(0, uid.size() - 1) + "3");
    // 62 characters plus ".1" is 64, still the source's own form.
    frameInstanceUid(long63.substr(0, 62).c_str(), 0, out, sizeof out);
    EXPECT_EQ(std::string(out), long63.substr(0, 62) + ".1");
    frameInstanceUid(long63.substr(0, 62).c_str(), 9, out, sizeof out);
    EXPECT_EQ(std::string(out).rfind(root, 0), 0u);
}

TEST(Splitter, IsSplittable) {
    const struct {
        const char* name;
        uint32_t frames;
        const char* photometric;
        const char* ts;
        uint32_t rows;
        int32_t bits;
        int result;
        const char* reason;
    } cases[] = {
        {"single frame", 1, "MONOCHROME2", "1.2.840.10008.1.2.1", 8, 16, 0, ""},
        {"colour", 2, "RGB", "1.2.840.10008.1.2.2", 8, 16, -1, "彩色多帧"},
        {"implicit", 2, "MONOCHROME2", "1.2.840.10008.1.2", 8, 16, -1, "隐式 VR 的多帧文件暂不支持"},
        {"big endian", 2, "MONOCHROME2", "1.2.840.10008.1.2.2", 0, 16, -1, "Big Endian 多帧暂不支持"},
        {"no rows", 2, "MONOCHROME1", "1.2.840.10008.1.2.1", 0, 16, -1, "多帧文件缺少 Rows/Columns"},
        {"12 bits", 2, "MONOCHROME2", "1.2.840.10008.1.2.1", 8, 12, -1, "多帧文件的 BitsAllocated 不是 8 或 16"},
        {"splittable", 2, "MONOCHROME2", "1.2.840.10008.1.2.4.90", 8, 8, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageHeader h{};
        h.numberOfFrames = c.frames;
        h.samplesPerPixel = 1;
        std::strcpy(h.photometricInterpretation, c.photometric);
        std::strcpy(h.transferSyntaxUid, c.ts);
        h.rows = c.rows;
        h.columns = 8;
        h.bitsAllocated = c.bits;
        char reason[160] = "";
        EXPECT_EQ(isSplittable(h, reason, sizeof reason), c.result);
        EXPECT_STREQ(reason, c.reason);
    }
}

TEST(Splitter, DeriveFrameHeader) {
    const Bytes source = enhancedCt();
    ImageHeader h;
    ASSERT_EQ(readImageHeader(source.data(), source.size(), h), 0);
    MultiFrameInfo info;
    char err[192] = "";
    ASSERT_EQ(analyzeMultiFrame(source.data(), source.size(), h, info, err, sizeof err), 0) << err;
    ImageHeader f;
    deriveFrameHeader(h, info, 2, f);
    EXPECT_EQ(f.numberOfFrames, 1u);
    EXPECT_EQ(f.hasInstanceNumber, 1);
    EXPECT_EQ(f.instanceNumber, 3);
    ASSERT_EQ(f.hasImagePosition, 1);
    EXPECT_EQ(f.imagePosition[2], 35);
    ASSERT_EQ(f.hasImageOrientation, 1);
    EXPECT_EQ(f.imageOrientation[4], 1);
    ASSERT_EQ(f.hasPixelSpacing, 1);
    EXPECT_EQ(f.pixelSpacing[1], 0.3);
    ASSERT_EQ(f.hasSliceThickness, 1);
    EXPECT_EQ(f.sliceThickness, 2.5);
    EXPECT_EQ(f.hasSpacingBetweenSlices, 0);
    EXPECT_STREQ(f.sopInstanceUid, kSourceUid);
    // Beyond the last frame only the count and the number change.
    deriveFrameHeader(h, info, 3, f);
    EXPECT_EQ(f.instanceNumber, 4);
    EXPECT_EQ(f.hasImagePosition, 0);
}

}  // namespace
}  // namespace talvo
