/*
 * Feeds small DICOM sources built in memory to buildSlice, reads the resulting file back with
 * test::elementsOf and compares single elements. A written value has one of three origins, which
 * the tests tell apart: the source, the caller's ShareSliceValues, or buildSlice itself, as with
 * markers and empty placeholders. newValues supplies the second of these, and build turns an error
 * code into an empty result. Expected strings include the padding to even length, a NUL after a
 * UID and a space after text. Each test makes its own source, so no state passes between them.
 */
#include "share/share_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/uid_root.h"
#include "dicom/image_header.h"
#include "share/share_fixtures.h"

namespace talvo {
namespace {

using test::Bytes;
using test::SliceFields;
using test::Written;

// Values for a 2 by 2 output slice. The struct only points at the caller's pixels, so the vector
// has to outlive the build; the tests keep it in a named variable. Its size has to fit: 2 * 2
// samples make 8 bytes at 16 bits and 4 bytes at 8.
ShareSliceValues newValues(const Bytes& pixels, int bits = 16) {
    ShareSliceValues v;
    v.pixels = pixels.data();
    v.pixelsLength = pixels.size();
    v.rows = 2;
    v.columns = 2;
    v.bitsAllocated = bits;
    // Three characters in the UIDs and nine in the patient ID are odd lengths that bring out the
    // padding: "9.3" is written as four bytes, "P12345678" as ten.
    v.studyUid = "9.1";
    v.seriesUid = "9.2";
    v.patientId = "P12345678";
    v.sopInstanceUid = "9.3";
    return v;
}

// An empty result stands for failure, and then out must hold no data either. message, when given,
// receives the error text, so a test can check the reason as well.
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

// The value of a (0012,0064) sequence's items as (tag, text) pairs: the codes it holds.
std::vector<std::pair<uint32_t, std::string>> itemElements(const std::string& sequence) {
    std::vector<std::pair<uint32_t, std::string>> out;
    size_t pos = 0;
    // Little-endian. The casts to uint8_t keep a byte above 0x7F from being sign-extended: the
    // bytes FE FF read as 0xFFFE.
    auto u16 = [&](size_t at) { return uint32_t(uint8_t(sequence[at]) | uint8_t(sequence[at + 1]) << 8); };
    while (pos + 8 <= sequence.size()) {
        const uint32_t group = u16(pos), element = u16(pos + 2);
        if (group == 0xFFFE) {  // item header: tag and a 32-bit length
            // Steps over the header alone, not the item's length, so the elements inside the item
            // are read next by the same loop.
            pos += 8;
            continue;
        }
        // Explicit VR with the short header: 4 bytes of tag, 2 of VR, 2 of length, then the value.
        // This fits the SH and LO values of a code item, but not VRs with a 32-bit length such as
        // SQ or OB.
        const uint32_t length = u16(pos + 6);
        out.emplace_back(group << 16 | element, sequence.substr(pos + 8, length));
        pos += 8 + length;
    }
    return out;
}

TEST(BuildSlice, KeepsOnlyTheTableInTagOrderWithFreshMetaAndMarkers) {
    const Bytes pixels(8, 0x11);
    const Bytes src = test::nativeSlice(SliceFields{}, test::ramp(64));
    ShareSliceValues v = newValues(pixels);
    v.frameOfReferenceUid = "9.4";
    const Bytes out = build(src, v);
    ASSERT_FALSE(out.empty());
    const auto all = test::elementsOf(out);

    uint32_t last = 0;
    uint64_t metaBytes = 0;
    for (const Written& w : all) {
        const uint32_t tag = uint32_t(w.group) << 16 | w.element;
        // Strictly greater, which also rules out a tag written twice.
        EXPECT_GT(tag, last) << "ascending tags";
        last = tag;
        if (w.group == 0x0002) {
            // The group length counts the bytes after its own element, so (0002,0000) is left out.
            // An element takes an 8-byte header plus its padded value, and an OB one 12, with two
            // reserved bytes and a 32-bit length. The UID "9.3" thus adds 8 + 4 = 12.
            if (w.element != 0x0000) metaBytes += 8 + (w.vr == "OB" ? 4 : 0) + w.value.size();
            continue;
        }
        if (w.group == 0x7FE0) continue;
        test::expectShareElement(w, "share file");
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
    EXPECT_EQ(test::find(all, 0x0008, 0x0070)->value, "Maker ");  // copied unchanged
    EXPECT_EQ(test::find(all, 0x0020, 0x0013)->value, "1 ");
    EXPECT_FALSE(test::find(all, 0x0028, 0x2110));
    EXPECT_EQ(test::find(all, 0x0028, 0x0030)->value, "0.3\\0.3 ") << "no new spacing: the source's is copied";
    const Written* px = test::find(all, 0x7FE0, 0x0010);
    ASSERT_TRUE(px);
    EXPECT_EQ(px->vr, "OW");
    EXPECT_EQ(px->value, std::string(8, '\x11'));

    // The markers: identity removed, how, the profile's code alone (no option is done), no dates at all.
    EXPECT_EQ(test::find(all, 0x0012, 0x0062)->value, "YES ");
    // Compared without added padding, so the constant itself has to be of even length.
    EXPECT_EQ(test::find(all, 0x0012, 0x0063)->value, kDeidentificationMethod);
    const Written* codes = test::find(all, 0x0012, 0x0064);
    ASSERT_TRUE(codes);
    EXPECT_EQ(codes->vr, "SQ");
    const auto items = itemElements(codes->value);
    // Three elements mean a single code item: value, scheme and meaning. A code for an option
    // would add three more.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], std::make_pair(0x00080100u, std::string("113100")));
    EXPECT_EQ(items[1], std::make_pair(0x00080102u, std::string("DCM ")));
    EXPECT_EQ(items[2], std::make_pair(0x00080104u, std::string("Basic Application Confidentiality Profile ")));
    EXPECT_EQ(test::find(all, 0x0028, 0x0303)->value, "REMOVED ");
    EXPECT_EQ(test::find(all, 0x0020, 0x0052)->value, std::string("9.4") + '\0');
    // CT's Type 2 attributes the source could not give are there, empty.
    for (auto [g, e] : {std::pair{0x0010, 0x0010},
                        {0x0010, 0x0030},
                        {0x0010, 0x0040},
                        {0x0008, 0x0020},
                        {0x0008, 0x0030},
                        {0x0008, 0x0090},
                        {0x0020, 0x0010},
                        {0x0008, 0x0050},
                        {0x0020, 0x0011},
                        {0x0020, 0x1040},
                        {0x0018, 0x0060},
                        {0x0020, 0x0012},
                        {0x0020, 0x0060},
                        {0x0018, 0x5100}}) {
        const Written* w = test::find(all, uint16_t(g), uint16_t(e));
        ASSERT_TRUE(w) << std::hex << g << "," << e;
        EXPECT_EQ(w->value, "");
    }
    EXPECT_FALSE(test::find(all, 0x0018, 0x0081)) << "an MR attribute in a CT file";
}

TEST(BuildSlice, RequiredEmptyAttributesFollowTheImagesIod) {
    // Which IOD the SOP class names decides what is written empty.
    const struct {
        const char* sopClass;
        // empty lists tags that have to be present without a value, absent those that must not be
        // written at all. KVP (0018,0060), which the CT test above expects empty, is absent for
        // both classes here.
        std::vector<std::pair<uint16_t, uint16_t>> empty, absent;
    } cases[] = {
        {"1.2.840.10008.5.1.4.1.1.4",
         {{0x0018, 0x0022},
          {0x0018, 0x0023},
          {0x0018, 0x0080},
          {0x0018, 0x0081},
          {0x0018, 0x0091},
          {0x0018, 0x5100},
          {0x0020, 0x0060}},
         {{0x0018, 0x0060}, {0x0020, 0x0012}, {0x0020, 0x0020}, {0x0018, 0x0082}}},
        {"1.2.840.10008.5.1.4.1.1.7",
         {{0x0020, 0x0020}, {0x0010, 0x0010}},
         {{0x0018, 0x0060}, {0x0018, 0x0081}, {0x0018, 0x5100}, {0x0018, 0x0050}}},
    };
    for (const auto& c : cases) {
        test::DicomBuilder b;
        b.preamble().meta(test::kExplicitLe, c.sopClass, "1.2.3.4");
        // The source holds little more than its class, so the empty elements can only come from
        // the rule for that class.
        b.ui(0x0008, 0x0016, c.sopClass).text(0x0008, 0x0064, "CS", "WSD");
        b.us(0x0028, 0x0010, 2).us(0x0028, 0x0011, 2);
        b.pixelData(Bytes(8, 0));
        const Bytes pixels(8, 0);
        const auto all = test::elementsOf(build(b.bytes(), newValues(pixels)));
        EXPECT_EQ(test::find(all, 0x0002, 0x0002)->value, std::string(c.sopClass) + '\0');
        for (auto [g, e] : c.empty) {
            const Written* w = test::find(all, g, e);
            ASSERT_TRUE(w) << c.sopClass << std::hex << " " << g << "," << e;
            EXPECT_EQ(w->value, "");
        }
        for (auto [g, e] : c.absent)
            EXPECT_FALSE(test::find(all, g, e)) << c.sopClass << std::hex << " " << g << "," << e;
        EXPECT_EQ(test::find(all, 0x0008, 0x0064)->value, "WSD ") << "ConversionType is kept";
        EXPECT_FALSE(test::find(all, 0x0020, 0x0052)) << "no frame of reference was given";
    }
}

TEST(BuildSlice, ValuesThatBreakTheirVrAreLeftOutOrEmptied) {
    // Identity hidden in kept attributes: each value must vanish from the file, and the outcome names its row.
    const struct {
        uint16_t group, element;
        const char* vr;
        std::string value;
        // What should happen to the row: left out, written empty, or marked, which replaces the
        // source's text with YES.
        uint8_t expected;
    } cases[] = {
        {0x0028, 0x1050, "DS", "ZHANG SAN 1980", kShareValueLeftOut},            // WindowCenter
        {0x0020, 0x1041, "DS", "TEL 555 1234", kShareValueLeftOut},              // SliceLocation
        {0x0028, 0x1052, "DS", "1e999", kShareValueLeftOut},                     // a number, but not a finite one
        {0x0028, 0x1053, "DS", "12345678901234567", kShareValueLeftOut},         // 17 characters
        {0x0008, 0x0070, "LO", "\xE5\xBC\xA0\xE4\xB8\x89", kShareValueEmptied},  // Manufacturer, Type 2
        {0x0008, 0x1090, "LO", "Model\\Li Si", kShareValueLeftOut},              // two values where one is allowed
        {0x0018, 0x0060, "DS", "Wang Wu", kShareValueEmptied},                   // KVP, Type 2 in CT
        {0x0018, 0x1120, "DS", "18.5 Zhao", kShareValueLeftOut},                 // GantryDetectorTilt
        {0x0018, 0x5100, "CS", "hfs", kShareValueEmptied},                       // lower case; PatientPosition, Type 2C
        {0x0008, 0x0008, "CS", "ORIGINAL", kShareValueLeftOut},                  // ImageType needs two values
        {0x0020, 0x0037, "DS", "1\\0\\0\\0\\1", kShareValueLeftOut},             // ImageOrientationPatient: five values
        {0x0028, 0x0101, "US", std::string("\x0C\x00\x00", 3), kShareValueLeftOut},  // BitsStored, three bytes
        {0x0028, 0x0301, "CS", "Li Si", kShareValueMarked},  // BurnedInAnnotation: not "NO", so text may show
    };
    for (const auto& c : cases) {
        test::DicomBuilder b;
        b.preamble().meta();
        b.text(0x0008, 0x0060, "CS", "CT");
        // Added in tag order around the broken one.
        const bool beforeRows = (uint32_t(c.group) << 16 | c.element) < 0x00280010u;
        // Just one of the two calls runs. Rows is (0028,0010), so SliceLocation (0020,1041) goes
        // in before it and WindowCenter (0028,1050) after it.
        if (beforeRows) b.text(c.group, c.element, c.vr, c.value);
        b.us(0x0028, 0x0010, 2).us(0x0028, 0x0011, 2);
        if (!beforeRows) b.text(c.group, c.element, c.vr, c.value);
        b.pixelData(Bytes(8, 0));
        const Bytes pixels(8, 0);
        OwnedBytes out;
        char err[192] = {};
        // Needed to see which row was rejected; build has no way to hand it back, so buildSlice is
        // called directly.
        ShareSliceOutcome outcome;
        const Bytes src = b.bytes();
        ASSERT_EQ(buildSlice(src.data(), src.size(), newValues(pixels), out, err, sizeof err, &outcome), 0);
        const Bytes file(out.data.get(), out.data.get() + out.length);
        const auto all = test::elementsOf(file);
        const Written* w = test::find(all, c.group, c.element);
        // rejected runs parallel to kShareAttributes, so the row found here serves for both. Each
        // case needs a tag from that table, since the search ends only at a match.
        size_t row = 0;
        while (kShareAttributes[row].group != c.group || kShareAttributes[row].element != c.element) ++row;
        EXPECT_EQ(outcome.rejected[row], c.expected) << kShareAttributes[row].keyword;
        if (c.expected == kShareValueEmptied) {
            ASSERT_TRUE(w) << kShareAttributes[row].keyword;
            EXPECT_EQ(w->value, "");
        } else if (c.expected == kShareValueMarked) {
            ASSERT_TRUE(w) << kShareAttributes[row].keyword;
            EXPECT_EQ(w->value, "YES ");
        } else {
            EXPECT_FALSE(w) << kShareAttributes[row].keyword;
        }
        const std::string bytes(file.begin(), file.end());
        // The whole file is searched, meta group included. Values of up to four bytes, here "hfs"
        // and the three BitsStored bytes, are passed over, as so short a run could also occur by
        // chance.
        if (c.value.size() > 4) {
            EXPECT_EQ(bytes.find(c.value), std::string::npos) << kShareAttributes[row].keyword;
        }
        // One bad value must leave the other rows alone. Attributes that the source simply lacks
        // count as 0 too, not as rejected.
        for (size_t i = 0; i < kShareAttributeCount; ++i) {
            if (i != row) {
                EXPECT_EQ(outcome.rejected[i], 0) << kShareAttributes[i].keyword;
            }
        }
    }
}

TEST(BuildSlice, GeometryFromAValueThatIsNoNumberIsNotWritten) {
    SliceFields s;
    s.pixelSpacing = "0.3\\ZHANG";
    const Bytes src = test::nativeSlice(s, test::ramp(64));
    const Bytes pixels(8, 0);
    ShareSliceValues v = newValues(pixels);
    // The caller offers a usable spacing of 0.6, yet the unreadable source value overrules it. No
    // position is filled in: a new one would be written with six decimals, so the short "0\0\0 "
    // expected below can only be the source's.
    v.hasPixelSpacing = v.hasPosition = 1;
    v.pixelSpacing[0] = v.pixelSpacing[1] = 0.6;
    const auto all = test::elementsOf(build(src, v));
    EXPECT_FALSE(test::find(all, 0x0028, 0x0030));
    // The new position was worked out from that spacing: the source's own is kept instead.
    EXPECT_EQ(test::find(all, 0x0020, 0x0032)->value, "0\\0\\0 ");
}

TEST(BuildSlice, InversionTimeOnlyWithAnInversionRecoverySequence) {
    for (const char* sequence : {"GR\\IR", "GR", ""}) {
        test::DicomBuilder b;
        b.preamble().meta(test::kExplicitLe, "1.2.840.10008.5.1.4.1.1.4", "1.2.3.4");
        if (*sequence) b.text(0x0018, 0x0020, "CS", sequence);
        b.text(0x0018, 0x0082, "DS", "900").us(0x0028, 0x0010, 2).us(0x0028, 0x0011, 2);
        b.pixelData(Bytes(8, 0));
        const Bytes pixels(8, 0);
        const auto all = test::elementsOf(build(b.bytes(), newValues(pixels)));
        const Written* w = test::find(all, 0x0018, 0x0082);
        // Only "GR\IR" names IR. The time of 900 is a valid number in all three sources, so its
        // absence comes from the missing IR and not from the value.
        EXPECT_EQ(w != nullptr, std::string(sequence) == "GR\\IR") << sequence;
    }
}

TEST(BuildSlice, BurnedInAnnotationIsKeptAndIdentityNotClaimedRemoved) {
    for (const bool burned : {false, true}) {
        test::DicomBuilder b;
        b.preamble().meta();
        b.us(0x0028, 0x0010, 2).us(0x0028, 0x0011, 2).text(0x0028, 0x0301, "CS", burned ? "YES" : "NO");
        b.pixelData(Bytes(8, 0));
        const Bytes pixels(8, 0);
        ShareSliceValues v = newValues(pixels);
        // Set by hand to agree with the source. This flag decides (0012,0062): with text possibly
        // left in the pixels, the file has to say that identity was not removed.
        v.burnedInAnnotation = burned;
        const auto all = test::elementsOf(build(b.bytes(), v));
        EXPECT_EQ(test::find(all, 0x0028, 0x0301)->value, burned ? "YES " : "NO");
        EXPECT_EQ(test::find(all, 0x0012, 0x0062)->value, burned ? "NO" : "YES ");
    }
}

// Any value but "NO" (trimmed, any case) says the pixels may show text; a spelling that is no valid CS is kept
// spelt right, never dropped, and the package then never claims identity removed.
TEST(BuildSlice, BurnedInAnnotationSpellings) {
    // "no" and " NO " both count as no text, but lower case is not allowed in a CS, so the first
    // is left out, while the second is valid and copied with its spaces.
    const struct {
        const char* value;
        bool burned;
        const char* written;  // null: left out
    } cases[] = {
        {"YES", true, "YES "},     {"yes", true, "YES "},   {"Yes", true, "YES "},
        {"YES\\NO", true, "YES "}, {" yes ", true, "YES "}, {"NO", false, "NO"},
        {"no", false, nullptr},    {" NO ", false, " NO "}, {"", false, ""},  // empty is written as it came
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.value + "\"");
        test::DicomBuilder b;
        b.preamble().meta();
        b.us(0x0028, 0x0010, 2).us(0x0028, 0x0011, 2).text(0x0028, 0x0301, "CS", c.value);
        b.pixelData(Bytes(8, 0));
        ImageHeader h;
        ASSERT_EQ(readImageHeader(b.bytes().data(), b.size(), h), 0);
        // Two readings have to agree on each spelling: readImageHeader gives the flag that decides
        // (0012,0062), and buildSlice settles from the source what goes into (0028,0301).
        EXPECT_EQ(h.burnedInAnnotation != 0, c.burned);
        const Bytes pixels(8, 0);
        ShareSliceValues v = newValues(pixels);
        v.burnedInAnnotation = h.burnedInAnnotation;  // as the pipeline sets it for the package
        const auto all = test::elementsOf(build(b.bytes(), v));
        const Written* w = test::find(all, 0x0028, 0x0301);
        if (c.written) {
            ASSERT_TRUE(w);
            EXPECT_EQ(w->value, c.written);
        } else {
            EXPECT_FALSE(w);
        }
        EXPECT_EQ(test::find(all, 0x0012, 0x0062)->value, c.burned ? "NO" : "YES ");
    }
}

// An implicit VR source names no VRs, so those in the output have to come from the table of kept
// attributes.
TEST(BuildSlice, ImplicitSourceGetsTheTableVrs) {
    SliceFields s;
    s.ts = test::kImplicitLe;
    test::DicomBuilder b = test::sliceStart(s);
    b.pixelData(Bytes(128, 1));
    // Four bytes at 8 bits a sample, for which the pixel data is expected as OB; the 16-bit slice
    // in the first test gets OW.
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
    // The source's only position sits inside this item and newValues offers none, so a (0020,0032)
    // in the output would mean that the sequence had been searched.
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
    // New numbers get six decimals and no exponent. -1.5, 2 and 1e6 take 9 + 8 + 14 characters and
    // two separators, 33 in all, so one space of padding follows.
    v.hasPosition = 1;
    v.position[0] = -1.5;
    v.position[1] = 2;
    v.position[2] = 1e6;
    v.hasPixelSpacing = 1;
    v.pixelSpacing[0] = v.pixelSpacing[1] = 0.5;
    // The source has no lossy mark, so the "01" expected below comes from this flag alone.
    v.lossySource = 1;
    const Bytes out = build(b.bytes(), v);
    ASSERT_FALSE(out.empty());
    const auto all = test::elementsOf(out);
    // The class the meta group claims is written in the data set as well: SOPClassUID is Type 1.
    EXPECT_EQ(test::find(all, 0x0008, 0x0016)->value, std::string(test::kCtStorage) + '\0');
    EXPECT_EQ(test::find(all, 0x0002, 0x0002)->value, std::string(test::kCtStorage) + '\0');
    EXPECT_EQ(test::find(all, 0x0020, 0x0032)->value, "-1.500000\\2.000000\\1000000.000000 ");
    EXPECT_EQ(test::find(all, 0x0028, 0x0030)->value, "0.500000\\0.500000 ");
    EXPECT_EQ(test::find(all, 0x0028, 0x2110)->value, "01");
}

TEST(BuildSlice, SourceLossyHistoryIsKept) {
    // lossySource stays unset, so a mark can only come from the source. "00" says that no lossy
    // step took place and is left out, not copied.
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
    // Sixteen bytes are too few for the 128-byte preamble and the DICM mark after it, and these do
    // not read as a bare data set either.
    EXPECT_TRUE(build(Bytes(16, 0xAB), newValues(pixels), &message).empty());
    EXPECT_EQ(message, "不是 DICOM 文件");
    test::DicomBuilder b;
    // The meta group and Rows are readable but no pixel data follows: the input passes as DICOM
    // and fails later, with a message of its own.
    b.preamble().meta().us(0x0028, 0x0010, 2);
    EXPECT_TRUE(build(b.bytes(), newValues(pixels), &message).empty());
    EXPECT_EQ(message, "找不到 PixelData");
}

}  // namespace
}  // namespace talvo
