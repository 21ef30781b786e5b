#include "share/share_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/uid_root.h"
#include "share/share_fixtures.h"

namespace talvo {
namespace {

using test::Bytes;
using test::SliceFields;
using test::Written;

ShareSliceValues newValues(const Bytes& pixels, int bits = 16) {
    ShareSliceValues v;
    v.pixels = pixels.data();
    v.pixelsLength = pixels.size();
    v.rows = 2;
    v.columns = 2;
    v.bitsAllocated = bits;
    v.studyUid = "9.1";
    v.seriesUid = "9.2";
    v.patientId = "P12345678";
    v.sopInstanceUid = "9.3";
    return v;
}

Bytes build(const Bytes& src, const ShareSliceValues& v, std::string* message = nullptr) {
    OwnedBytes out;
    char err[192] = {};
    const int rc = buildSlice(src.data(), src.size(), v, out, err, sizeof err);
    if (message) *message = err;
    if (rc != 0) {
        EXPECT_FALSE(out.data);
        return {};
    }
    return Bytes(out.data.get(), out.data.get() + out.length);
}

bool onKeepList(uint16_t group, uint16_t element) {
    for (const KeepListEntry& e : kKeepList)
        if (e.group == group && e.element == element) return true;
    return false;
}

TEST(BuildSlice, KeepsOnlyTheListInTagOrderWithFreshMeta) {
    const Bytes pixels(8, 0x11);
    const Bytes src = test::nativeSlice(SliceFields{}, test::ramp(64));
    const Bytes out = build(src, newValues(pixels));
    ASSERT_FALSE(out.empty());
    const auto all = test::elementsOf(out);

    uint32_t last = 0;
    uint64_t metaBytes = 0;
    for (const Written& w : all) {
        const uint32_t tag = uint32_t(w.group) << 16 | w.element;
        EXPECT_GT(tag, last) << "ascending tags";
        last = tag;
        if (w.group == 0x0002) {
            if (w.element != 0x0000) metaBytes += 8 + (w.vr == "OB" ? 4 : 0) + w.value.size();
            continue;
        }
        if (w.group == 0x7FE0) continue;
        EXPECT_TRUE(onKeepList(w.group, w.element) || (w.group == 0x0012 && (w.element == 0x0062 || w.element == 0x0063)))
            << std::hex << w.group << "," << w.element;
        for (const char* vr : {"PN", "DA", "TM", "DT", "SQ"}) EXPECT_NE(w.vr, vr);
        EXPECT_EQ(w.group % 2, 0) << "private group";
    }
    ASSERT_GE(all.size(), 8u);
    EXPECT_EQ(all[0].value, std::string("\0\0\0\0", 4).replace(0, 4, reinterpret_cast<const char*>(&metaBytes), 4));
    EXPECT_EQ(test::find(all, 0x0002, 0x0002)->value, std::string(test::kCtStorage) + '\0');
    EXPECT_EQ(test::find(all, 0x0002, 0x0003)->value, std::string("9.3") + '\0');
    EXPECT_EQ(test::find(all, 0x0002, 0x0010)->value, "1.2.840.10008.1.2.1" + std::string(1, '\0'));
    EXPECT_EQ(test::find(all, 0x0002, 0x0012)->value.substr(0, std::strlen(kUidRoot)), kUidRoot);
    EXPECT_EQ(test::find(all, 0x0002, 0x0013)->value, "TALVO-SHARE ");
    EXPECT_EQ(test::find(all, 0x0010, 0x0020)->value, "P12345678 ");
    EXPECT_EQ(test::find(all, 0x0020, 0x000D)->value, std::string("9.1") + '\0');
    EXPECT_EQ(test::find(all, 0x0008, 0x0018)->value, std::string("9.3") + '\0');
    EXPECT_EQ(test::find(all, 0x0012, 0x0062)->value, "YES ");
    EXPECT_EQ(test::find(all, 0x0012, 0x0063)->value, kDeidentificationMethod);
    EXPECT_EQ(test::find(all, 0x0008, 0x0070)->value, "Maker ");  // copied unchanged
    EXPECT_EQ(test::find(all, 0x0020, 0x0013)->value, "1 ");
    EXPECT_FALSE(test::find(all, 0x0028, 0x2110));
    EXPECT_EQ(test::find(all, 0x0028, 0x0030)->value, "0.3\\0.3 ") << "no new spacing: the source's is copied";
    const Written* px = test::find(all, 0x7FE0, 0x0010);
    ASSERT_TRUE(px);
    EXPECT_EQ(px->vr, "OW");
    EXPECT_EQ(px->value, std::string(8, '\x11'));
}

TEST(BuildSlice, ImplicitSourceGetsTheTableVrs) {
    SliceFields s;
    s.ts = test::kImplicitLe;
    test::DicomBuilder b = test::sliceStart(s);
    b.pixelData(Bytes(128, 1));
    const Bytes pixels(4, 7);
    const auto all = test::elementsOf(build(b.bytes(), newValues(pixels, 8)));
    ASSERT_TRUE(test::find(all, 0x0028, 0x0100));
    EXPECT_EQ(test::find(all, 0x0028, 0x0100)->vr, "US");
    EXPECT_EQ(test::find(all, 0x0020, 0x0032)->vr, "DS");
    EXPECT_EQ(test::find(all, 0x0008, 0x0060)->value, "CT");
    EXPECT_EQ(test::find(all, 0x7FE0, 0x0010)->vr, "OB");
    EXPECT_EQ(test::find(all, 0x0010, 0x0020)->vr, "LO");
}

TEST(BuildSlice, FirstTopLevelOccurrenceWinsAndSequencesAreNotSearched) {
    test::DicomBuilder b;
    b.preamble().meta();
    b.text(0x0008, 0x0060, "CS", "CT");
    b.beginSequence(0x5200, 0x9230).beginItem().text(0x0020, 0x0032, "DS", "7\\7\\7").endItem().endSequence();
    b.text(0x0008, 0x0060, "CS", "MR");  // a repeat after the sequence
    b.us(0x0028, 0x0010, 2).us(0x0028, 0x0011, 2);
    b.pixelData(Bytes(8, 0));
    const Bytes pixels(8, 0);
    const auto all = test::elementsOf(build(b.bytes(), newValues(pixels)));
    EXPECT_EQ(test::find(all, 0x0008, 0x0060)->value, "CT");
    EXPECT_FALSE(test::find(all, 0x0020, 0x0032));
}

TEST(BuildSlice, NewValuesAndDefaults) {
    // Neither SOPClassUID nor MediaStorageSOPClassUID: no (0008,0016), and CT Image Storage in the meta group.
    test::DicomBuilder b(true);
    b.text(0x0008, 0x0060, "CS", "CT").us(0x0028, 0x0010, 2).us(0x0028, 0x0011, 2).text(0x0028, 0x0030, "DS", "1\\1");
    b.pixelData(Bytes(8, 0));
    const Bytes pixels(8, 0);
    ShareSliceValues v = newValues(pixels);
    v.hasPosition = 1;
    v.position[0] = -1.5;
    v.position[1] = 2;
    v.position[2] = 1e6;
    v.hasPixelSpacing = 1;
    v.pixelSpacing[0] = v.pixelSpacing[1] = 0.5;
    v.lossySource = 1;
    const Bytes out = build(b.bytes(), v);
    ASSERT_FALSE(out.empty());
    const auto all = test::elementsOf(out);
    EXPECT_FALSE(test::find(all, 0x0008, 0x0016));
    EXPECT_EQ(test::find(all, 0x0002, 0x0002)->value, std::string(test::kCtStorage) + '\0');
    EXPECT_EQ(test::find(all, 0x0020, 0x0032)->value, "-1.500000\\2.000000\\1000000.000000 ");
    EXPECT_EQ(test::find(all, 0x0028, 0x0030)->value, "0.500000\\0.500000 ");
    EXPECT_EQ(test::find(all, 0x0028, 0x2110)->value, "01");
}

TEST(BuildSlice, SourceLossyHistoryIsKept) {
    for (const char* mark : {"01", "00"}) {
        test::DicomBuilder b;
        b.preamble().meta();
        b.us(0x0028, 0x0010, 2).us(0x0028, 0x0011, 2).text(0x0028, 0x2110, "CS", mark);
        b.pixelData(Bytes(8, 0));
        const Bytes pixels(8, 0);
        const auto all = test::elementsOf(build(b.bytes(), newValues(pixels)));
        const Written* w = test::find(all, 0x0028, 0x2110);
        EXPECT_EQ(w != nullptr, std::string(mark) == "01") << mark;
    }
}

TEST(BuildSlice, Failures) {
    const Bytes pixels(8, 0);
    std::string message;
    EXPECT_TRUE(build(Bytes(16, 0xAB), newValues(pixels), &message).empty());
    EXPECT_EQ(message, "不是 DICOM 文件");
    test::DicomBuilder b;
    b.preamble().meta().us(0x0028, 0x0010, 2);
    EXPECT_TRUE(build(b.bytes(), newValues(pixels), &message).empty());
    EXPECT_EQ(message, "找不到 PixelData");
}

}  // namespace
}  // namespace talvo
