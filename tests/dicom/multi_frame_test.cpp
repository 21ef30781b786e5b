// Multi-frame analysis: checks and messages, functional groups, derived positions, and the real multi-frame files.
#include "dicom/multi_frame.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dicom/number_text.h"
#include "support/dicom_builder.h"
#include "support/zip_reader.h"

namespace talvo {
namespace {

using test::Bytes;
using test::DicomBuilder;

constexpr char kExplicit[] = "1.2.840.10008.1.2.1";
constexpr char kEnhancedCt[] = "1.2.840.10008.5.1.4.1.1.2.1";

// Preamble, meta and a grey image module.
DicomBuilder image(uint16_t rows, uint16_t columns, uint16_t bitsAllocated, const std::string& frames,
                   const char* ts = kExplicit) {
    // The builder is returned unfinished: callers append functional groups or extra geometry and
    // then the Pixel Data themselves. Bits stored is set equal to bits allocated.
    DicomBuilder b;
    b.preamble().meta(ts, kEnhancedCt).us(0x0028, 0x0002, 1).text(0x0028, 0x0004, "CS", "MONOCHROME2");
    b.text(0x0028, 0x0008, "IS", frames).us(0x0028, 0x0010, rows).us(0x0028, 0x0011, columns);
    b.us(0x0028, 0x0100, bitsAllocated).us(0x0028, 0x0101, bitsAllocated);
    return b;
}

// One functional group macro: a sequence holding one item with the given elements.
void macro(DicomBuilder& b, uint16_t group, uint16_t element, bool undefined,
           const std::function<void(DicomBuilder&)>& content) {
    // One flag sets the length form of both the sequence and its item, so a test can run the same
    // content with delimiters and with plain lengths.
    b.beginSequence(group, element, undefined).beginItem(undefined);
    content(b);
    b.endItem().endSequence();
}

// To get a file that can be analysed, frames must equal the number of positions. The two are
// separate so that a test can make them disagree.
struct EnhancedOptions {
    bool undefined = true;  // every sequence and item of undefined length, else all defined
    uint32_t frames = 3;
    // One Per-frame item per entry, each with its Plane Position value.
    std::vector<std::string> positions = {"-100\\-120\\10", "-100\\-120\\12.5", "-100\\-120\\15"};
};

// An enhanced CT of 2 x 2 native 16-bit frames: Shared Pixel Measures, Plane Orientation and Pixel Value
// Transformation; Per-frame Plane Position and Frame VOI LUT.
Bytes enhancedCt(const EnhancedOptions& o = {}) {
    // The groups are written in the order the standard gives them, Shared before Per-frame before
    // Pixel Data. Geometry is found only inside the functional groups, as image() writes none at
    // the top level.
    DicomBuilder b = image(2, 2, 16, std::to_string(o.frames));
    const bool u = o.undefined;
    b.beginSequence(0x5200, 0x9229, u).beginItem(u);
    macro(b, 0x0028, 0x9110, u, [](DicomBuilder& m) {  // Pixel Measures
        // Row and column spacing differ, so swapped components would show.
        m.text(0x0018, 0x0050, "DS", "1.25").text(0x0028, 0x0030, "DS", "0.5\\0.6");
    });
    macro(b, 0x0020, 0x9116, u, [](DicomBuilder& m) { m.text(0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0"); });
    macro(b, 0x0028, 0x9145, u, [](DicomBuilder& m) {  // Pixel Value Transformation
        m.text(0x0028, 0x1052, "DS", "-1024").text(0x0028, 0x1053, "DS", "1").text(0x0028, 0x1054, "LO", "HU");
    });
    b.endItem().endSequence();
    b.beginSequence(0x5200, 0x9230, u);
    // The number of Per-frame items follows the positions, not the declared frame count.
    for (const std::string& position : o.positions) {
        b.beginItem(u);
        macro(b, 0x0020, 0x9113, u, [&](DicomBuilder& m) { m.text(0x0020, 0x0032, "DS", position); });
        macro(b, 0x0028, 0x9132, u, [](DicomBuilder& m) {  // Frame VOI LUT with two windows
            m.text(0x0028, 0x1050, "DS", "40\\400").text(0x0028, 0x1051, "DS", "350\\1500");
        });
        b.endItem();
    }
    b.endSequence();
    // A frame is 2 x 2 pixels of 2 bytes, 8 bytes, and the data is sized from the declared frame
    // count: 24 bytes for three frames. A wrong number of items therefore leaves the pixel length
    // right.
    b.pixelData(test::counting(8 * o.frames));
    return b.bytes();
}

// Fills the header that analyzeMultiFrame takes next to the bytes. A failed check is only
// recorded, so the caller still gets a header back.
ImageHeader headerOf(const Bytes& b) {
    ImageHeader h;
    EXPECT_EQ(readImageHeader(b.data(), b.size(), h), 0);
    EXPECT_EQ(h.isDicom, 1);
    return h;
}

// Runs the analysis; the message is empty on success.
int analyze(const Bytes& b, MultiFrameInfo& info, std::string& message) {
    // The buffer starts empty on each call, so a message in it comes from this analysis. That
    // matters because a message already present can be kept, as a later test shows.
    char err[192] = "";
    const int rc = analyzeMultiFrame(b.data(), b.size(), headerOf(b), info, err, sizeof err);
    message = err;
    return rc;
}

// The ASSERT leaves only this helper, not the test that called it. It keeps the coordinates from
// being compared when the frame has no position.
void expectPosition(const FrameGeometry& f, double x, double y, double z) {
    ASSERT_EQ(f.hasPosition, 1);
    EXPECT_DOUBLE_EQ(f.position[0], x);
    EXPECT_DOUBLE_EQ(f.position[1], y);
    EXPECT_DOUBLE_EQ(f.position[2], z);
}

// Each frame is the Shared values with its own Per-frame values laid over them: spacing,
// orientation and rescale are the same in all three, while z comes from each frame's item.
TEST(AnalyzeMultiFrame, EnhancedCtTakesSharedAndPerFrameGroups) {
    for (const bool undefined : {true, false}) {
        SCOPED_TRACE(undefined ? "undefined lengths" : "defined lengths");
        MultiFrameInfo info;
        std::string message;
        ASSERT_EQ(analyze(enhancedCt({.undefined = undefined}), info, message), 0) << message;
        EXPECT_EQ(info.numberOfFrames, 3u);
        ASSERT_EQ(info.frames.size(), 3u);
        EXPECT_EQ(info.geometryFromFunctionalGroups, 1);
        EXPECT_EQ(info.encapsulated, 0);
        // 2 rows x 2 columns x 2 bytes.
        EXPECT_EQ(info.frameSize, 8u);
        const double z[] = {10, 12.5, 15};
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            const FrameGeometry& f = info.frames[k];
            expectPosition(f, -100, -120, z[k]);
            ASSERT_EQ(f.hasOrientation, 1);
            const double orientation[] = {1, 0, 0, 0, 1, 0};
            for (int i = 0; i < 6; ++i) EXPECT_EQ(f.orientation[i], orientation[i]);
            ASSERT_EQ(f.hasPixelSpacing, 1);
            EXPECT_EQ(f.pixelSpacing[0], 0.5);
            EXPECT_EQ(f.pixelSpacing[1], 0.6);
            ASSERT_EQ(f.hasThickness, 1);
            EXPECT_EQ(f.thickness, 1.25);
            // Slice spacing is set only from its own element. It is not worked out from the 2.5
            // between the positions, nor copied from the thickness.
            EXPECT_EQ(f.hasSliceSpacing, 0);
            ASSERT_EQ(f.hasIntercept, 1);
            EXPECT_EQ(f.intercept, -1024);
            ASSERT_EQ(f.hasSlope, 1);
            EXPECT_EQ(f.slope, 1);
            EXPECT_STREQ(f.rescaleType, "HU");
            // Center and width have a flag bit each; both must be set before the pair can be used
            // as a window.
            EXPECT_EQ(f.windowFlags, kWindowCenterPresent | kWindowWidthPresent);
            EXPECT_EQ(f.windowCenter, 40);  // the first of "40\400"
            EXPECT_EQ(f.windowWidth, 350);
        }
    }
}

// Philips ends each Per-frame item with (2005,140F), whose own ImagePositionPatient lies up to a voxel away from
// Plane Position; the standard value must stand.
TEST(AnalyzeMultiFrame, PrivateSequenceInPerFrameItemDoesNotMoveTheFrame) {
    DicomBuilder b = image(2, 2, 16, "2");
    b.beginSequence(0x5200, 0x9230);
    for (const char* z : {"10", "12"}) {
        b.beginItem();
        const std::string position = std::string("1\\2\\") + z;
        macro(b, 0x0020, 0x9113, true, [&](DicomBuilder& m) { m.text(0x0020, 0x0032, "DS", position); });
        // The private sequence is written after Plane Position, so a reader that went into it
        // would end with z 99 and slope 7 in the record.
        macro(b, 0x2005, 0x140F, true,
              [](DicomBuilder& m) { m.text(0x0020, 0x0032, "DS", "-1\\0\\99").text(0x0028, 0x1053, "DS", "7"); });
        b.endItem();
    }
    b.endSequence().pixelData(test::counting(16));
    MultiFrameInfo info;
    std::string message;
    ASSERT_EQ(analyze(b.bytes(), info, message), 0) << message;
    expectPosition(info.frames[0], 1, 2, 10);
    expectPosition(info.frames[1], 1, 2, 12);
    // The only slope in the file is the one in the private sequence, so no slope may be reported
    // at all.
    EXPECT_EQ(info.frames[1].hasSlope, 0);
}

TEST(AnalyzeMultiFrame, PerFramePositionWithTwoNumbers) {
    struct Case {
        const char* name;
        std::vector<std::string> positions;
        bool topLevelPosition;
        // An empty optional means the frame must have no position, which is not the same as a
        // position with z 0.
        std::vector<std::optional<double>> z;  // frame k's z, or none
    };
    // Frame 0 decides. If it has a position, a later frame with an incomplete one is left without.
    // If it has none and the file has a top-level position, all frames are derived from that, even
    // those with values of their own: the step 1.25 is the shared slice thickness along the normal
    // (0,0,1), so frame 2 lies at 5 + 2 x 1.25 = 7.5.
    const Case cases[] = {
        // Frame 1 keeps what the shared item gave it: no position.
        {"middle frame", {"0\\0\\10", "0\\0", "0\\0\\15"}, true, {10, std::nullopt, 15}},
        // Frame 0 without one: every frame is derived from the top level (5 + 1.25 k along z).
        {"first frame", {"0\\0", "0\\0\\12.5", "0\\0\\15"}, true, {5, 6.25, 7.5}},
        {"first frame, no top-level position", {"0\\0", "0\\0\\12.5", "0\\0\\15"}, false, {std::nullopt, 12.5, 15}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = enhancedCt({.positions = c.positions});
        if (c.topLevelPosition) {
            // Insert a top-level ImagePositionPatient before the functional groups.
            Bytes file = image(2, 2, 16, "3").text(0x0020, 0x0032, "DS", "0\\0\\5").bytes();
            // The length of the part that comes before the functional groups. The cut is right
            // only while enhancedCt calls image() with these same arguments; if they differ, the
            // splice falls in the middle of an element.
            const size_t prefix = image(2, 2, 16, "3").size();
            file.insert(file.end(), b.begin() + long(prefix), b.end());
            // The result is the image module, the added position, then the functional groups and
            // pixels of the first file. The position lands after group 0028, so the tags are out
            // of order, which the walk accepts.
            b = file;
        }
        MultiFrameInfo info;
        std::string message;
        ASSERT_EQ(analyze(b, info, message), 0) << message;
        for (size_t k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            if (c.z[k]) {
                expectPosition(info.frames[k], 0, 0, *c.z[k]);
            } else {
                EXPECT_EQ(info.frames[k].hasPosition, 0);
            }
        }
    }
}

// An empty optional leaves the element out of the file. The defaults give a position and an axial
// orientation but neither thickness nor spacing, so a case with no changes cannot be stacked.
struct ClassicOptions {
    std::optional<std::string> thickness = std::nullopt;
    std::optional<std::string> spacing = std::nullopt;
    std::optional<std::string> position = "10\\20\\30";
    std::optional<std::string> orientation = "1\\0\\0\\0\\1\\0";
};

// A classic multi-frame file of four native 8-bit 2 x 2 frames with top-level geometry only.
Bytes classic(const ClassicOptions& o) {
    DicomBuilder b;
    b.preamble().meta(kExplicit, "1.2.840.10008.5.1.4.1.1.4");
    // Each element is written only if the case asks for it, because an absent spacing and a
    // spacing of 0 have different results.
    if (o.thickness) b.text(0x0018, 0x0050, "DS", *o.thickness);
    if (o.spacing) b.text(0x0018, 0x0088, "DS", *o.spacing);
    if (o.position) b.text(0x0020, 0x0032, "DS", *o.position);
    if (o.orientation) b.text(0x0020, 0x0037, "DS", *o.orientation);
    b.us(0x0028, 0x0002, 1).text(0x0028, 0x0004, "CS", "MONOCHROME2").text(0x0028, 0x0008, "IS", "4");
    b.us(0x0028, 0x0010, 2).us(0x0028, 0x0011, 2).us(0x0028, 0x0100, 8);
    // Four frames of 2 x 2 one-byte pixels, 16 bytes in all.
    b.pixelData(test::counting(16), "OB");
    return b.bytes();
}

// Frame k lies at the origin plus k steps along row x column, or along z without an orientation.
// The step is SpacingBetweenSlices if that element is present, else SliceThickness. In the
// sagittal case frame 3 lies at x = 10 + 3 x (-2) = 4, with y and z unchanged.
TEST(AnalyzeMultiFrame, ClassicPositionsFollowTheSliceNormal) {
    struct Case {
        const char* name;
        ClassicOptions options;
        double step[3];  // position of frame k = origin + k * step; all 0 means no positions
        // Tells how the positions came about or what was missing, so that a caller can explain a
        // file without positions. Only the two "from" values go with positioned frames in these
        // cases.
        FramePositions positions;
        // Defaults to the position that ClassicOptions writes; cases without a position give the
        // origin (0,0,0) instead.
        double origin[3] = {10, 20, 30};
    };
    using P = FramePositions;
    // A spacing that is present but zero or negative blocks stacking even when a usable thickness
    // exists. Missing orientation matters only without a position: with one, frames step along z;
    // without one, nothing is placed.
    const Case cases[] = {
        {"SpacingBetweenSlices", {.spacing = "0.5"}, {0, 0, 0.5}, P::fromFilePosition},
        {"SliceThickness only", {.thickness = "0.3"}, {0, 0, 0.3}, P::fromFilePosition},
        {"spacing wins over thickness", {.thickness = "0.3", .spacing = "0.5"}, {0, 0, 0.5}, P::fromFilePosition},
        {"neither", {}, {0, 0, 0}, P::missingSpacing},
        {"spacing 0 does not fall back to thickness",
         {.thickness = "0.3", .spacing = "0"},
         {0, 0, 0},
         P::missingSpacing},
        {"negative spacing", {.spacing = "-1"}, {0, 0, 0}, P::missingSpacing},
        {"no orientation steps along z", {.spacing = "2", .orientation = std::nullopt}, {0, 0, 2}, P::fromFilePosition},
        // Sagittal: row (0,1,0) x column (0,0,-1) = (-1,0,0).
        {"sagittal", {.spacing = "2", .orientation = "0\\1\\0\\0\\0\\-1"}, {-2, 0, 0}, P::fromFilePosition},
        // Orientation and spacing without a position: stacked from the origin.
        {"no top-level position", {.spacing = "0.5", .position = std::nullopt}, {0, 0, 0.5}, P::fromOrigin, {0, 0, 0}},
        {"sagittal without a position",
         {.spacing = "2", .position = std::nullopt, .orientation = "0\\1\\0\\0\\0\\-1"},
         {-2, 0, 0},
         P::fromOrigin,
         {0, 0, 0}},
        {"no position, no orientation",
         {.spacing = "0.5", .position = std::nullopt, .orientation = std::nullopt},
         {0, 0, 0},
         P::missingOrientation},
        {"no position, no spacing", {.position = std::nullopt}, {0, 0, 0}, P::missingSpacing},
        {"nothing", {.position = std::nullopt, .orientation = std::nullopt}, {0, 0, 0}, P::missingBoth},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MultiFrameInfo info;
        std::string message;
        ASSERT_EQ(analyze(classic(c.options), info, message), 0) << message;
        EXPECT_EQ(info.geometryFromFunctionalGroups, 0);
        EXPECT_EQ(info.frameSize, 4u);
        ASSERT_EQ(info.frames.size(), 4u);
        EXPECT_EQ(int(info.positions), int(c.positions));
        // The step doubles as the expectation: all zeros means that the frames must have no
        // position, so a case cannot ask for frames stacked on one point.
        const bool positioned = c.step[0] != 0 || c.step[1] != 0 || c.step[2] != 0;
        for (int k = 0; k < 4; ++k) {
            SCOPED_TRACE(k);
            if (positioned)
                expectPosition(info.frames[k], c.origin[0] + k * c.step[0], c.origin[1] + k * c.step[1],
                               c.origin[2] + k * c.step[2]);
            else
                EXPECT_EQ(info.frames[k].hasPosition, 0);
            // The top-level values reach every frame through the base record.
            EXPECT_EQ(info.frames[k].hasOrientation, c.options.orientation ? 1 : 0);
            EXPECT_EQ(info.frames[k].hasThickness, c.options.thickness ? 1 : 0);
            EXPECT_EQ(info.frames[k].hasSliceSpacing, c.options.spacing ? 1 : 0);
        }
    }
}

// The cases change the parsed header and leave the bytes alone, so each refusal comes from the
// single field that was altered. The exact messages are part of the contract and also show which
// check ran first.
TEST(AnalyzeMultiFrame, RefusesWhatCannotBeSplit) {
    struct Case {
        const char* name;
        std::function<void(ImageHeader&)> change;
        const char* message;
    };
    // Three frames need 24 bytes, so 23 is refused, and an undefined length is not taken as plenty
    // of data. The hostile matrix needs 65535 x 65535 x 2 = 8,589,672,450 bytes a frame, which
    // does not fit in 32 bits, so the sizes must be computed wider than the fields.
    const Case cases[] = {
        {"one frame", [](ImageHeader& h) { h.numberOfFrames = 1; }, "不是可拆的多帧文件"},
        {"RGB", [](ImageHeader& h) { std::strcpy(h.photometricInterpretation, "RGB"); }, "彩色多帧"},
        {"three samples", [](ImageHeader& h) { h.samplesPerPixel = 3; }, "彩色多帧"},
        {"implicit VR", [](ImageHeader& h) { std::strcpy(h.transferSyntaxUid, "1.2.840.10008.1.2"); },
         "隐式 VR 的多帧文件暂不支持"},
        {"big endian", [](ImageHeader& h) { std::strcpy(h.transferSyntaxUid, "1.2.840.10008.1.2.2"); },
         "Big Endian 多帧暂不支持"},
        {"no rows", [](ImageHeader& h) { h.rows = 0; }, "多帧文件缺少 Rows/Columns"},
        {"no columns", [](ImageHeader& h) { h.columns = 0; }, "多帧文件缺少 Rows/Columns"},
        {"12 bits allocated", [](ImageHeader& h) { h.bitsAllocated = 12; }, "多帧文件的 BitsAllocated 不是 8 或 16"},
        {"32 bits allocated", [](ImageHeader& h) { h.bitsAllocated = 32; }, "多帧文件的 BitsAllocated 不是 8 或 16"},
        {"no pixel data", [](ImageHeader& h) { h.pixelDataValueOffset = 0; }, "找不到 PixelData"},
        {"pixel data one byte short", [](ImageHeader& h) { h.pixelDataLength = 23; }, "PixelData 长度不够 3 帧"},
        {"pixel data of undefined length", [](ImageHeader& h) { h.pixelDataLength = 0xFFFFFFFF; },
         "PixelData 长度不够 3 帧"},
        // Frame counts far beyond the data fail without sizing anything from them; the Per-frame check comes first.
        {"hostile frame count", [](ImageHeader& h) { h.numberOfFrames = 0xFFFFFFFF; },
         "Per-frame 功能组有 3 项，NumberOfFrames 是 4294967295"},
        {"hostile matrix", [](ImageHeader& h) { h.rows = h.columns = 65535; }, "PixelData 长度不够 3 帧"},
    };
    const Bytes b = enhancedCt();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh header for each case, so that changes do not add up.
        ImageHeader h = headerOf(b);
        c.change(h);
        MultiFrameInfo info;
        char err[192] = "";
        EXPECT_EQ(analyzeMultiFrame(b.data(), b.size(), h, info, err, sizeof err), -1);
        EXPECT_STREQ(err, c.message);
    }
}

// Without a Per-frame group there is no item count to contradict the header, so here the length
// check has to stop the huge frame count: 4294967295 frames of 4 bytes against 16 bytes of data.
TEST(AnalyzeMultiFrame, HostileFrameCountWithoutGroups) {
    const Bytes b = classic({.spacing = "1"});
    ImageHeader h = headerOf(b);
    h.numberOfFrames = 0xFFFFFFFF;
    MultiFrameInfo info;
    char err[192] = "";
    EXPECT_EQ(analyzeMultiFrame(b.data(), b.size(), h, info, err, sizeof err), -1);
    EXPECT_STREQ(err, "PixelData 长度不够 4294967295 帧");
    // The frame list must still be empty: it may be sized only after the length check has passed,
    // or a few header bytes could ask for billions of records.
    EXPECT_TRUE(info.frames.empty());
}

// For a file that is not multi-frame the standard message is written only into an empty buffer, so
// an earlier, more telling reason from the caller survives. The analyze() helper cannot show this,
// as it always starts with an empty buffer.
TEST(AnalyzeMultiFrame, NotMultiFrameKeepsAnEarlierMessage) {
    const Bytes b = enhancedCt();
    ImageHeader h = headerOf(b);
    h.numberOfFrames = 1;
    MultiFrameInfo info;
    char err[192] = "earlier";
    EXPECT_EQ(analyzeMultiFrame(b.data(), b.size(), h, info, err, sizeof err), -1);
    EXPECT_STREQ(err, "earlier");
}

TEST(AnalyzeMultiFrame, PixelDataLengthChecks) {
    struct Case {
        const char* name;
        size_t pixelBytes;
        size_t cut;  // bytes removed from the end of the file
        int rc;
    };
    // More data than needed is accepted, less is not. The shortage may be in the declared length
    // or in the file itself, and both give the same message.
    const Case cases[] = {
        {"exactly three frames", 24, 0, 0},
        {"one byte more", 25, 0, 0},
        {"one byte less", 23, 0, -1},
        {"declared, but the file ends a byte early", 24, 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = image(2, 2, 16, "3").pixelData(test::counting(c.pixelBytes)).bytes();
        // Bytes are cut off after the file was built, so the element still declares 24 bytes while
        // the buffer holds 23 of them. Checking the declared length alone would miss this.
        b.resize(b.size() - c.cut);
        MultiFrameInfo info;
        std::string message;
        EXPECT_EQ(analyze(b, info, message), c.rc);
        if (c.rc) {
            EXPECT_EQ(message, "PixelData 长度不够 3 帧");
        }
    }
}

TEST(AnalyzeMultiFrame, PerFrameItemCountMustMatch) {
    struct Case {
        uint32_t frames;
        size_t items;
        const char* message;
    };
    // Too few items and too many are both refused; frames are not filled up from the Shared group,
    // and surplus items are not dropped.
    const Case cases[] = {
        {3, 2, "Per-frame 功能组有 2 项，NumberOfFrames 是 3"},
        {3, 4, "Per-frame 功能组有 4 项，NumberOfFrames 是 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EnhancedOptions o;
        o.frames = c.frames;
        // All items hold the same valid position, so the count is the only thing wrong with the
        // file.
        o.positions.assign(c.items, "1\\2\\3");
        MultiFrameInfo info;
        std::string message;
        EXPECT_EQ(analyze(enhancedCt(o), info, message), -1);
        EXPECT_EQ(message, c.message);
    }
}

TEST(AnalyzeMultiFrame, StructuralErrorsInFunctionalGroups) {
    const char* const kShared = "Shared Functional Groups (5200,9229) 解析失败";
    const char* const kPerFrame = "Per-frame Functional Groups (5200,9230) 解析失败";
    struct Case {
        const char* name;
        Bytes file;
        const char* message;
    };
    // A ready Pixel Data element of 16 bytes, two frames of 8, appended raw after each damaged
    // group so that the length check is not what fails.
    const Bytes pixels = DicomBuilder().pixelData(test::counting(16)).bytes();
    // The damage is inside the groups, where only the group parser looks closely. In the second
    // case the sequence is 8 bytes long, just enough for an item header, yet that item claims 20
    // more. In the third the 10 bytes are one CS element, 8 header bytes and "AB", where an item
    // should stand.
    const Case cases[] = {
        {"an item directly inside a Shared item",
         image(2, 2, 16, "2")
             .beginSequence(0x5200, 0x9229)
             .beginItem()
             .itemHeader(0)
             .endItem()
             .endSequence()
             .raw(pixels)
             .bytes(),
         kShared},
        {"a Shared item longer than its sequence",
         image(2, 2, 16, "2")
             .header(0x5200, 0x9229, "SQ", 8)
             .itemHeader(20)
             .text(0x0011, 0x0010, "LO", "PRIVATE BLOCK")  // what the walker reads as the next element
             .raw(pixels)
             .bytes(),
         kShared},
        {"a non-item in a Shared sequence of defined length",
         image(2, 2, 16, "2").header(0x5200, 0x9229, "SQ", 10).text(0x0008, 0x0005, "CS", "AB").raw(pixels).bytes(),
         kShared},
        {"an undefined-length OB in a Per-frame item",
         image(2, 2, 16, "2")
             .beginSequence(0x5200, 0x9230)
             .beginItem()
             .header(0x0009, 0x1010, "OB", 0xFFFFFFFF)
             .sequenceDelimiter()
             .endItem()
             .beginItem()
             .endItem()
             .endSequence()
             .raw(pixels)
             .bytes(),
         kPerFrame},
        {"a sequence delimiter inside a Per-frame item",
         image(2, 2, 16, "2")
             .beginSequence(0x5200, 0x9230)
             .beginItem()
             .sequenceDelimiter()
             .sequenceDelimiter()
             .raw(pixels)
             .bytes(),
         kPerFrame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageHeader h = headerOf(c.file);
        // The top-level scan must get past the damaged group and reach Pixel Data; otherwise the
        // analysis would stop with the message for missing pixels and the group parser would not
        // be tested.
        ASSERT_GT(h.pixelDataValueOffset, 0u) << h.errorText;
        MultiFrameInfo info;
        char err[192] = "";
        EXPECT_EQ(analyzeMultiFrame(c.file.data(), c.file.size(), h, info, err, sizeof err), -1);
        EXPECT_STREQ(err, c.message);
    }
}

// A Shared item whose Pixel Spacing sits inside `levels` nested sequences of defined length.
Bytes nestedShared(int levels, bool undefined = false) {
    DicomBuilder b = image(2, 2, 16, "2");
    b.beginSequence(0x5200, 0x9229, undefined).beginItem(undefined);
    // Each turn opens a sequence and an item, so one level of nesting here costs two levels of
    // depth. The tag is the standard Pixel Measures one, as private sequences are passed over
    // without using their values.
    for (int i = 0; i < levels; ++i) b.beginSequence(0x0028, 0x9110, undefined).beginItem(undefined);
    b.text(0x0028, 0x0030, "DS", "0.7\\0.8");
    // Closes what the first loop opened, innermost first; the outer item and the Shared sequence
    // are closed after it.
    for (int i = 0; i < levels; ++i) b.endItem().endSequence();
    b.endItem().endSequence();
    b.pixelData(test::counting(16));
    return b.bytes();
}

// The depth of the deepest item is 1 + 2 x levels: 31 for fifteen nested sequences and 33 for
// sixteen, so 32 itself cannot be hit from here. The ApplyGroupItem test below passes depth 32 and
// 33 directly.
TEST(AnalyzeMultiFrame, NestingIsLimitedTo32Levels) {
    // The top item is level 1; fifteen nested sequences put the deepest item at level 31, a sixteenth at 33.
    for (const bool undefined : {false, true}) {
        SCOPED_TRACE(undefined ? "undefined lengths" : "defined lengths");
        MultiFrameInfo info;
        std::string message;
        ASSERT_EQ(analyze(nestedShared(15, undefined), info, message), 0) << message;
        // Frame 1 is checked, not frame 0, which also shows that a Shared value reaches the later
        // frames.
        ASSERT_EQ(info.frames[1].hasPixelSpacing, 1);
        EXPECT_EQ(info.frames[1].pixelSpacing[1], 0.8);
    }
    MultiFrameInfo info;
    std::string message;
    // Going too deep fails the whole file; the group is not merely skipped.
    EXPECT_EQ(analyze(nestedShared(16), info, message), -1);
    EXPECT_EQ(message, "Shared Functional Groups (5200,9229) 解析失败");
}

// Calls the item parser directly, with a starting depth that a built file could reach only through
// real nesting.
TEST(ApplyGroupItem, DepthAndDelimiters) {
    const Bytes spacing = DicomBuilder().text(0x0028, 0x0030, "DS", "0.7\\0.8").bytes();
    struct Case {
        const char* name;
        Bytes item;
        int depth;
        bool ok;
        // Checked even when the parse fails: values read before the fault stay in the record, as
        // in the case of the missing delimiter. A caller must look at ok before using the record.
        int hasPixelSpacing;
    };
    // Depth 32 is the last one allowed: a plain element there is read, but a sequence is refused
    // because its content would lie deeper. A tail too short for an element header ends the item
    // without an error, whereas a value or sequence that runs past the end is an error.
    const Case cases[] = {
        {"plain element at depth 32", spacing, 32, true, 1},
        {"depth 33", spacing, 33, false, 0},
        {"nested sequence with its delimiter",
         DicomBuilder().beginSequence(0x0028, 0x9110).beginItem().raw(spacing).endItem().endSequence().bytes(), 1, true,
         1},
        {"nested sequence missing its delimiter",
         DicomBuilder().beginSequence(0x0028, 0x9110).beginItem().raw(spacing).endItem().bytes(), 1, false, 1},
        {"nested sequence at depth 32", DicomBuilder().beginSequence(0x0028, 0x9110).endSequence().bytes(), 32, false,
         0},
        {"UN of undefined length is a sequence",
         DicomBuilder()
             .beginSequence(0x0028, 0x9110, true, "UN")
             .beginItem()
             .raw(spacing)
             .endItem()
             .endSequence()
             .bytes(),
         1, true, 1},
        // Vendors repeat geometry in their own sequences; only the standard macros count.
        {"private UN sequence gives nothing",
         DicomBuilder()
             .beginSequence(0x0029, 0x1010, true, "UN")
             .beginItem()
             .raw(spacing)
             .endItem()
             .endSequence()
             .bytes(),
         1, true, 0},
        {"private SQ gives nothing, also below a standard sequence inside it",
         DicomBuilder()
             .beginSequence(0x2005, 0x140F, false)
             .beginItem(false)
             .beginSequence(0x0028, 0x9110)
             .beginItem()
             .raw(spacing)
             .endItem()
             .endSequence()
             .endItem()
             .endSequence()
             .bytes(),
         1, true, 0},
        {"private sequence missing its delimiter still fails",
         DicomBuilder().beginSequence(0x2005, 0x140F).beginItem().raw(spacing).endItem().bytes(), 1, false, 0},
        {"nested defined sequence past the file", DicomBuilder().header(0x0028, 0x9110, "SQ", 100).bytes(), 1, false,
         0},
        {"element value past the item", DicomBuilder().header(0x0028, 0x0030, "DS", 8).raw(Bytes(4, '1')).bytes(), 1,
         false, 0},
        {"a 4-byte tail ends the item", DicomBuilder().raw(spacing).raw(Bytes(4, 0)).bytes(), 1, true, 1},
        {"a long header cut short ends the item",
         DicomBuilder().raw(spacing).raw({0x09, 0, 0x10, 0, 'O', 'B', 0, 0}).bytes(), 1, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameGeometry record;
        // The parser reports trouble by clearing this flag, so it has to start as true.
        bool ok = true;
        const uint64_t end = applyGroupItem(c.item.data(), c.item.size(), 0, c.item.size(), c.depth, record, ok);
        EXPECT_EQ(ok, c.ok);
        // The returned offset must stay inside the buffer on failure too, since a caller goes on
        // reading from it.
        EXPECT_LE(end, c.item.size());
        EXPECT_EQ(record.hasPixelSpacing, c.hasPixelSpacing);
    }
}

TEST(ApplyGroupItem, ItemDelimiterEndsTheItem) {
    const Bytes b =
        DicomBuilder().text(0x0018, 0x0050, "DS", "2").itemDelimiter().text(0x0018, 0x0088, "DS", "3").bytes();
    FrameGeometry record;
    bool ok = true;
    // The thickness element takes 8 header bytes and "2" padded to 2 bytes, so 10; the delimiter
    // adds 8 and gives 18.
    EXPECT_EQ(applyGroupItem(b.data(), b.size(), 0, b.size(), 1, record, ok), 18u);  // after the delimiter
    EXPECT_TRUE(ok);
    EXPECT_EQ(record.hasThickness, 1);
    // The spacing element stands after the delimiter and so belongs to whatever follows the item,
    // although the given end would include it.
    EXPECT_EQ(record.hasSliceSpacing, 0);
}

// Returns how many numbers were read and stops at the first value that is not one. This differs
// from the position parsing in the image header scan, which reads such a value as 0 and goes on:
// "1\x\3" gives one number here and three there.
TEST(ParseDecimals, ReadsUpToCount) {
    struct Case {
        // A std::string so that the last case can hold a NUL inside its value; the NUL ends the
        // list, so the 5 behind it is not read.
        std::string value;
        int count;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {"1.5\\2\\3", 3, {1.5, 2, 3}},
        {"1\\2\\3\\4", 3, {1, 2, 3}},
        {" 7 ", 1, {7}},
        {"-.5e1\\+2\\1e\\3.", 4, {-5, 2, 1, 3}},
        {"1\\\\3", 3, {1}},   // an empty value stops the list
        {"1\\ \\3", 3, {1}},  // so does one of spaces
        {"1\\x\\3", 3, {1}},  // and one that is not a number
        {"abc", 1, {}},
        {"", 2, {}},
        {".\\1", 2, {}},
        {"-\\1", 2, {}},
        {"12abc\\5", 2, {12, 5}},  // the longest numeric prefix
        {"1e999", 1, {0}},         // beyond a double: read, as 0
        {std::string("4\0\\5", 4), 2, {4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Filled with -1, a value that no case expects, so the check at the end of the loop can
        // see a write past the numbers read.
        double out[6] = {-1, -1, -1, -1, -1, -1};
        const int n =
            parseDecimals(reinterpret_cast<const uint8_t*>(c.value.data()), uint32_t(c.value.size()), out, c.count);
        ASSERT_EQ(n, int(c.expected.size()));
        for (int i = 0; i < n; ++i) EXPECT_DOUBLE_EQ(out[i], c.expected[i]);
        for (int i = n; i < 6; ++i) EXPECT_EQ(out[i], -1);  // nothing written past what was read
    }
}

TEST(ParseDecimals, ReadsOnlyTheFirst255Bytes) {
    // 250 spaces and the five digits make exactly 255 bytes, so the backslash and the 6 fall
    // outside what is read. The result is one number, whole, although two were asked for.
    std::string value(250, ' ');
    value += "12345\\6";
    double out[2] = {};
    EXPECT_EQ(parseDecimals(reinterpret_cast<const uint8_t*>(value.data()), uint32_t(value.size()), out, 2), 1);
    EXPECT_EQ(out[0], 12345);
}

// One record takes all the elements in turn, as it does for a frame, so the order matters: each
// check sees what the earlier calls left behind.
TEST(ApplyGeometryElement, StoresOnlyWhatIsComplete) {
    const auto apply = [](FrameGeometry& r, uint16_t g, uint16_t e, const std::string& v) {
        applyGeometryElement(g, e, reinterpret_cast<const uint8_t*>(v.data()), uint32_t(v.size()), r);
    };
    FrameGeometry r;
    apply(r, 0x0020, 0x0032, "1\\2\\3");
    apply(r, 0x0020, 0x0032, "7\\8");  // two numbers: the earlier position stays
    EXPECT_EQ(r.hasPosition, 1);
    EXPECT_EQ(r.position[2], 3);
    // Five of the six numbers: nothing is stored, and the flag stays 0 instead of marking a
    // half-filled orientation.
    apply(r, 0x0020, 0x0037, "1\\0\\0\\0\\1");
    EXPECT_EQ(r.hasOrientation, 0);
    // Pixel spacing needs both numbers; a single one is not used for rows and columns alike.
    apply(r, 0x0028, 0x0030, "0.3");
    EXPECT_EQ(r.hasPixelSpacing, 0);
    // Several windows may be listed and the first is taken, so for this element one number is
    // enough.
    apply(r, 0x0028, 0x1050, "40\\400");
    EXPECT_EQ(r.windowFlags, kWindowCenterPresent);
    EXPECT_EQ(r.windowCenter, 40);
    // Width is not a number, so its flag stays off and the center that was read before remains.
    apply(r, 0x0028, 0x1051, "x");
    EXPECT_EQ(r.windowFlags, kWindowCenterPresent);
    apply(r, 0x0028, 0x1053, "2.5");
    EXPECT_EQ(r.hasSlope, 1);
    EXPECT_EQ(r.slope, 2.5);
    apply(r, 0x0028, 0x1054, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    EXPECT_STREQ(r.rescaleType, "ABCDEFGHIJKLMNOPQRS");  // 19 characters
    // Padding of both kinds is removed from the end, first the NUL and then the space. The shorter
    // text must also replace the 19 characters stored before it.
    apply(r, 0x0028, 0x1054, std::string("HU \0", 4));
    EXPECT_STREQ(r.rescaleType, "HU");
    // An empty rescale type clears the stored one, unlike the numeric elements, where an
    // incomplete value leaves the earlier one alone.
    apply(r, 0x0028, 0x1054, "");
    EXPECT_STREQ(r.rescaleType, "");
    apply(r, 0x0020, 0x0013, "5");  // not a geometry element
    apply(r, 0x0018, 0x0051, "5");
    EXPECT_EQ(r.hasThickness, 0);
    EXPECT_EQ(r.hasSliceSpacing, 0);
}

TEST(AnalyzeMultiFrame, EncapsulatedFramesAreMapped) {
    // Three fragments of 10, 6 and 4 bytes. Every fragment has an 8-byte item header, so they
    // start at 0, 10 + 8 = 18 and 18 + 6 + 8 = 32, the offsets given in the basic offset table
    // below.
    const std::vector<Bytes> fragments = {test::counting(10, 0xD0), test::counting(6), test::counting(4)};
    const Bytes b = image(2, 2, 16, "3", "1.2.840.10008.1.2.4.70")
                        .text(0x0018, 0x0088, "DS", "1")
                        .text(0x0020, 0x0032, "DS", "0\\0\\0")
                        .encapsulatedPixelData({0, 18, 32}, fragments)
                        .bytes();
    MultiFrameInfo info;
    std::string message;
    ASSERT_EQ(analyze(b, info, message), 0) << message;
    EXPECT_EQ(info.encapsulated, 1);
    EXPECT_EQ(info.frameMap.fragmentCount, 3u);
    EXPECT_EQ(info.frameMap.firstFragment, (std::vector<uint64_t>{0, 1, 2}));
    // Each table entry points at a fragment of its own, so each of the three frames has exactly
    // one.
    EXPECT_EQ(info.frameMap.fragmentCountPerFrame, (std::vector<uint64_t>{1, 1, 1}));
    // Positions are derived for encapsulated files as well: spacing 1 and no orientation put frame
    // 2 at z = 2.
    expectPosition(info.frames[2], 0, 0, 2);

    // An unmappable stream gives the frame map's message.
    const Bytes rle = image(2, 2, 16, "2", "1.2.840.10008.1.2.5").encapsulatedPixelData({}, fragments).bytes();
    // Three fragments for two frames and an empty offset table leave no way to tell where the
    // second frame starts, so the whole analysis fails.
    EXPECT_EQ(analyze(rle, info, message), -1);
    EXPECT_EQ(message, "没有基本偏移表，碎片数也和帧数对不上");
}

// ---- Real multi-frame files ----

std::filesystem::path corpus() { return TALVO_SHARED_DIR "/corpus"; }

Bytes readFile(const std::filesystem::path& p) {
    // Opened in binary so that no byte is translated. A file that cannot be opened gives an empty
    // result, which analyzeReal reports with its path.
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes gunzip(const Bytes& in) {
    Bytes out;
    z_stream z{};
    // Adding 16 to the window bits tells zlib to expect a gzip header and trailer instead of a
    // zlib one.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return out;
    // zlib declares the input pointer without const by default; inflate does not write through it.
    z.next_in = const_cast<uint8_t*>(in.data());
    z.avail_in = uInt(in.size());
    uint8_t chunk[1 << 16];
    int rc = Z_OK;
    // inflate returns Z_OK as long as it makes progress. The end of the stream gives Z_STREAM_END,
    // and input that is cut short gives an error once nothing more can be read, so the loop ends
    // in either case.
    while (rc == Z_OK) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        // avail_out is what was left unused, so only the bytes produced in this round are
        // appended, also in the last round, which seldom fills the buffer.
        out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
    }
    inflateEnd(&z);
    // Output from a damaged or cut stream is dropped whole, so a caller sees either the full file
    // or nothing.
    if (rc != Z_STREAM_END) out.clear();
    return out;
}

// The file at a corpus path; .gz and .zip are unpacked (the first entry of a zip).
Bytes corpusFile(const std::string& path) {
    const std::filesystem::path p = corpus() / path;
    if (p.extension() == ".gz") return gunzip(readFile(p));
    if (p.extension() == ".zip") {
        std::vector<test::ZipEntry> entries;
        // An unreadable or empty archive gives no bytes, the same sign of failure as a missing
        // file.
        if (!test::readZip(p.string(), entries) || entries.empty()) return {};
        return entries[0].data;
    }
    return readFile(p);
}

// Keeps the file's bytes next to the results, because the offsets in the header and the frame map
// refer to them and the tests check those offsets against the size.
struct RealResult {
    Bytes bytes;
    ImageHeader header;
    MultiFrameInfo info;
    int rc = 0;
    std::string message;
};

RealResult analyzeReal(const std::string& path) {
    RealResult r;
    r.bytes = corpusFile(path);
    // A missing or broken corpus file is reported here by path; the steps after it still run and
    // return a result that the caller's checks will fail.
    EXPECT_FALSE(r.bytes.empty()) << path;
    EXPECT_EQ(readImageHeader(r.bytes.data(), r.bytes.size(), r.header), 0);
    // Starts empty, so the message stays empty on success, and the table below uses that to mark
    // the files that must be accepted.
    char err[192] = "";
    r.rc = analyzeMultiFrame(r.bytes.data(), r.bytes.size(), r.header, r.info, err, sizeof err);
    r.message = err;
    return r;
}

// Checks the outcome for whole files: which are split, into how many frames, where the geometry
// came from, and the reason given for those that are refused. The values of the geometry are left
// to the next test.
TEST(AnalyzeMultiFrame, RealFilesGiveFramesOrReasons) {
    if (!std::filesystem::is_directory(corpus())) GTEST_SKIP() << "corpus folder not found: " << corpus();
    struct Case {
        const char* path;
        const char* message;  // empty when the analysis succeeds
        uint32_t frames;
        int fromGroups;
        int encapsulated;
        uint64_t frameSize;
    };
    // Frame size is compared only for native files, so the 0 on encapsulated rows is a filler, as
    // are the zeros on refused ones.
    const Case cases[] = {
        {"multiframe/enhanced/eCT_Supplemental.dcm", "", 2, 1, 0, 524288},
        {"multiframe/enhanced/CT0012.fragmented_no_bot_jpeg_baseline.51.dcm", "", 2, 1, 1, 0},
        {"multiframe/enhanced/MOVEKNEE.dcm", "", 19, 1, 0, 131072},
        {"multiframe/enhanced/mr_brucker.dcm", "", 4, 1, 0, 65536},
        {"multiframe/enhanced/philips_IM_0027_fMAP.dcm", "", 64, 1, 0, 8192},
        {"multiframe/enhanced/siemens_xa10_4files/6_1.dcm", "", 6, 1, 0, 8192},
        {"multiframe/enhanced/siemens_xa10_4files/6_2.dcm", "", 6, 1, 0, 8192},
        {"multiframe/enhanced/siemens_xa10_4files/6_3.dcm", "", 6, 1, 0, 8192},
        {"multiframe/enhanced/siemens_xa10_4files/6_4.dcm", "", 6, 1, 0, 8192},
        {"multiframe/enhanced/philips_mprage.dcm.gz", "", 176, 1, 0, 131072},
        {"multiframe/enhanced/emri_small.dcm", "", 10, 0, 0, 8192},
        {"multiframe/enhanced/emri_small_RLE.dcm", "", 10, 0, 1, 0},
        {"multiframe/enhanced/emri_small_jpeg_2k_lossless.dcm", "", 10, 0, 1, 0},
        {"multiframe/enhanced/emri_small_jpeg_ls_lossless.dcm", "", 10, 0, 1, 0},
        // The big-endian data set cannot be read, so its NumberOfFrames is never seen.
        {"multiframe/enhanced/emri_small_big_endian.dcm", "不是可拆的多帧文件", 0, 0, 0, 0},
        {"multiframe/enhanced/MultiframeWindowing.dcm", "", 4, 1, 0, 8},
        {"multiframe/classic/NM-MONO2-16-13x-heart", "", 13, 0, 0, 8192},
        {"multiframe/classic/multiframe-test1.dcm", "", 16, 0, 0, 65536},
        {"multiframe/classic/HasFragmentSequence.dcm", "", 96, 0, 1, 0},
        {"multiframe/classic/US-PAL-8-10x-echo", "彩色多帧", 0, 0, 0, 0},
        {"multiframe/classic/GREYSCALE_CINE.zip", "", 27, 0, 0, 480000},
        {"quirks/emri_small_jpeg_2k_lossless_too_short.dcm", "", 10, 0, 1, 0},
        {"quirks/LenaTwiceWithFragments.dcm", "彩色多帧", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const RealResult r = analyzeReal(c.path);
        EXPECT_EQ(r.message, c.message);
        // A row with a message is a refusal: the return code must be -1, and the remaining columns
        // are not looked at.
        if (*c.message) {
            EXPECT_EQ(r.rc, -1);
            continue;
        }
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.info.numberOfFrames, c.frames);
        ASSERT_EQ(r.info.frames.size(), c.frames);
        EXPECT_EQ(r.info.geometryFromFunctionalGroups, c.fromGroups);
        EXPECT_EQ(r.info.encapsulated, c.encapsulated);
        if (c.encapsulated) {
            // One entry per frame is required before the loop below asks for each frame's
            // fragments by number.
            ASSERT_EQ(r.info.frameMap.firstFragment.size(), c.frames);
            for (uint32_t k = 0; k < c.frames; ++k) {
                const auto span = frameFragments(r.info.frameMap, k);
                // Every frame must own at least one fragment; an empty span would mean a frame
                // with nothing to decode.
                ASSERT_FALSE(span.empty());
                // Offset and length come from the file's own fragment headers, so the end of each
                // is checked against the bytes really held.
                for (const Fragment& f : span) EXPECT_LE(f.offset + f.length, r.bytes.size());
            }
        } else {
            EXPECT_EQ(r.info.frameSize, c.frameSize);
            // The last frame must end inside the file: value offset plus frame size times the
            // number of frames.
            EXPECT_LE(r.header.pixelDataValueOffset + c.frameSize * c.frames, r.bytes.size());
        }
    }
}

// Geometry as pydicom reads the same files (Shared and Per-frame Functional Groups).
TEST(AnalyzeMultiFrame, RealGeometryMatchesPydicom) {
    if (!std::filesystem::is_directory(corpus())) GTEST_SKIP() << "corpus folder not found: " << corpus();
    {
        SCOPED_TRACE("eCT_Supplemental");
        const RealResult r = analyzeReal("multiframe/enhanced/eCT_Supplemental.dcm");
        ASSERT_EQ(r.rc, 0) << r.message;
        expectPosition(r.info.frames[0], 99.5, -301.5, -159);
        expectPosition(r.info.frames[1], 99.5, -301.5, -149);
        // Everything but the position comes out the same for both frames, so one loop checks them
        // together.
        for (const FrameGeometry& f : r.info.frames) {
            EXPECT_EQ(f.pixelSpacing[0], 0.388672);
            EXPECT_EQ(f.thickness, 10);
            EXPECT_EQ(f.orientation[0], -1);
            EXPECT_EQ(f.orientation[4], 1);
            EXPECT_EQ(f.intercept, -1024);
            EXPECT_EQ(f.slope, 1);
            EXPECT_STREQ(f.rescaleType, "US");
            EXPECT_EQ(f.windowCenter, 49);
            EXPECT_EQ(f.windowWidth, 102);
        }
    }
    {
        SCOPED_TRACE("CT0012 JPEG extended, split by markers");
        const RealResult r = analyzeReal("multiframe/enhanced/CT0012.fragmented_no_bot_jpeg_baseline.51.dcm");
        ASSERT_EQ(r.rc, 0) << r.message;
        expectPosition(r.info.frames[1], 99.5, -301.5, -149);
        // Two frames: the first owns fragments 0 to 5 and the second begins at 6. This is a case
        // where the number of fragments does not match the number of frames.
        EXPECT_EQ(r.info.frameMap.firstFragment, (std::vector<uint64_t>{0, 6}));
    }
    {
        SCOPED_TRACE("MOVEKNEE: position shared, windows per frame");
        const RealResult r = analyzeReal("multiframe/enhanced/MOVEKNEE.dcm");
        ASSERT_EQ(r.rc, 0) << r.message;
        // The last of 19 frames has the shared position. Frames that lie in one place keep it and
        // are not spread out along the normal.
        expectPosition(r.info.frames[18], -3, -80, 80);
        EXPECT_EQ(r.info.frames[0].windowCenter, 1518);
        EXPECT_EQ(r.info.frames[0].windowWidth, 2810);
        EXPECT_EQ(r.info.frames[18].windowCenter, 1531);
        EXPECT_EQ(r.info.frames[18].windowWidth, 2784);
        EXPECT_EQ(r.info.frames[5].pixelSpacing[1], 0.625);
    }
    {
        SCOPED_TRACE("mr_brucker");
        const RealResult r = analyzeReal("multiframe/enhanced/mr_brucker.dcm");
        ASSERT_EQ(r.rc, 0) << r.message;
        // The slices lie 1 apart, so frame 3 is at z = -6.2 + 3 = -3.2.
        for (int k = 0; k < 4; ++k) expectPosition(r.info.frames[k], -14, -9.6, -6.2 + k);
        EXPECT_EQ(r.info.frames[3].pixelSpacing[0], 0.2);
        EXPECT_EQ(r.info.frames[3].pixelSpacing[1], 0.1);
        // A tiny value with an exponent must be kept and not rounded to 0.
        EXPECT_DOUBLE_EQ(r.info.frames[3].orientation[5], 6.123031769e-17);
    }
    {
        SCOPED_TRACE("philips_IM_0027_fMAP: rescale per frame");
        const RealResult r = analyzeReal("multiframe/enhanced/philips_IM_0027_fMAP.dcm");
        ASSERT_EQ(r.rc, 0) << r.message;
        // Plane Position stands; the private sequence (2005,140F) that closes each Per-frame item carries its own
        // ImagePositionPatient 2 mm off (-129.24297738075, -121.77660465240, -38.354645685758 for frame 1).
        expectPosition(r.info.frames[0], -127.24297738075, -119.77660465240, -38.354590835260);
        expectPosition(r.info.frames[63], -127.24638080596, -119.77660465240, 85.6454091647392);
        // The rescale slope differs between frames 0 and 63, so stored pixels of this file cannot
        // be converted with one slope for all frames.
        EXPECT_EQ(r.info.frames[0].slope, 1.27985347985347);
        EXPECT_EQ(r.info.frames[63].intercept, -500);
        EXPECT_EQ(r.info.frames[63].slope, 0.24420024420024);
        EXPECT_EQ(r.info.frames[0].windowCenter, 959);
        EXPECT_EQ(r.info.frames[63].windowWidth, 1000);
    }
    {
        SCOPED_TRACE("siemens 6_1");
        const RealResult r = analyzeReal("multiframe/enhanced/siemens_xa10_4files/6_1.dcm");
        ASSERT_EQ(r.rc, 0) << r.message;
        expectPosition(r.info.frames[0], -109.79, -58.4773, -5.40356);
        // The last of six frames; y differs from frame 0 in the fourth decimal, which shows that
        // each position is read and not extrapolated from the first.
        expectPosition(r.info.frames[5], -109.79, -58.4774, 6.59644);
        EXPECT_EQ(r.info.frames[5].windowCenter, 623);
        EXPECT_EQ(r.info.frames[5].windowWidth, 1354);
    }
    {
        SCOPED_TRACE("MultiframeWindowing: Per-frame only");
        const RealResult r = analyzeReal("multiframe/enhanced/MultiframeWindowing.dcm");
        ASSERT_EQ(r.rc, 0) << r.message;
        EXPECT_EQ(r.info.frames[0].windowFlags, kWindowCenterPresent | kWindowWidthPresent);
        EXPECT_EQ(r.info.frames[0].windowCenter, 16);
        EXPECT_EQ(r.info.frames[0].windowWidth, 128);
        // Frame 0 has a window and frame 1 has none: values from one Per-frame item must not leak
        // into the next frame.
        EXPECT_EQ(r.info.frames[1].windowFlags, 0);
        EXPECT_EQ(r.info.frames[1].intercept, 100);
        // Frame 2 changes only what its own item says; with frames 1 and 3 this covers intercept
        // alone, slope alone and both together.
        EXPECT_EQ(r.info.frames[2].slope, 2);
        EXPECT_EQ(r.info.frames[3].intercept, 100);
        EXPECT_EQ(r.info.frames[3].slope, 2);
    }
    {
        SCOPED_TRACE("philips_mprage: 176 frames");
        const RealResult r = analyzeReal("multiframe/enhanced/philips_mprage.dcm.gz");
        ASSERT_EQ(r.rc, 0) << r.message;
        // Plane Position stands over the copy in the private sequence (2005,140F) that ends each Per-frame item,
        // which lies half a voxel away (92.7270389199256, -125.59411430358, 137.026392936706 for frame 1).
        expectPosition(r.info.frames[0], 92.7090416119899, -125.12766968458, 136.495256863534);
        // The last of 176 frames, so an index that slipped anywhere along the Per-frame sequence
        // would show up here.
        expectPosition(r.info.frames[175], -82.190830214181, -125.12766968458, 142.421648465096);
        EXPECT_EQ(r.info.frames[175].slope, 2.1079365079365);
    }
    {
        SCOPED_TRACE("NM classic: top-level spacing, no position");
        const RealResult r = analyzeReal("multiframe/classic/NM-MONO2-16-13x-heart");
        ASSERT_EQ(r.rc, 0) << r.message;
        for (const FrameGeometry& f : r.info.frames) {
            // A usable spacing is not enough to place the frames: the file has no top-level
            // position, and the frames must be left without one instead of getting invented
            // coordinates.
            EXPECT_EQ(f.hasPosition, 0);
            EXPECT_EQ(f.thickness, 6.231669);
            EXPECT_EQ(f.sliceSpacing, 6.231669);
            EXPECT_EQ(f.pixelSpacing[0], 3.11583);
        }
    }
}

}  // namespace
}  // namespace talvo
