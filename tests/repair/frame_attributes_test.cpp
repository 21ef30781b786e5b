// What a split frame carries besides its geometry: enhanced CT and MR values mapped from the functional groups
// into the classic modules, empty Type 2 attributes, sequences without items, and the cine and vector
// attributes of US, XA and NM made fit for one frame.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dicom/element_reader.h"
#include "frames/element_list.h"
#include "repair_fixtures.h"
#include "split_fixtures.h"

namespace talvo {
namespace {

using test::Bytes;

// The top-level elements of a file: value (trailing spaces and NULs cut) and VR by tag.
struct Top {
    // Both maps are keyed by elementTag and filled together, so a tag found in one is in the
    // other. If a tag occurs twice, the later element replaces the earlier one.
    std::map<uint32_t, std::string> values;
    std::map<uint32_t, std::string> vrs;

    bool has(uint32_t tag) const { return values.count(tag) > 0; }
    // A missing tag gives "<absent>" and an empty element gives "", so a test can tell a Type 2
    // attribute without a value from one that was dropped.
    std::string value(uint32_t tag) const {
        const auto it = values.find(tag);
        return it == values.end() ? std::string("<absent>") : it->second;
    }
};

// Walks the file up to group 7FE0, so pixel data is not copied. The loop also ends when the reader
// returns anything but 1; a file that breaks off early then shows up as "<absent>" values in the
// tests.
Top topLevel(const Bytes& file) {
    Top t;
    ElementReader reader;
    startWalk(reader, file.data(), file.size());
    ElementRecord e;
    while (nextElement(reader, e) == 1) {
        if (e.group == 0x7FE0) break;
        const uint32_t tag = elementTag(e.group, e.element);
        std::string v;
        // An undefined length is a marker and not a byte count, so it must not reach assign.
        // Sequences are left out here too and get their own text below.
        if (e.valueLength != kUndefinedLength && !(e.vr[0] == 'S' && e.vr[1] == 'Q'))
            v.assign(reinterpret_cast<const char*>(&file[e.valueOffset]), e.valueLength);
        const std::string vr(e.vr, 2);
        // Zero bytes at the end of a binary value are part of the number: a US of 1 is stored as
        // 01 00, and trimming it would leave one byte. The other VRs lose their padding, so tests
        // can compare plain text.
        const bool binary = vr == "US" || vr == "UL" || vr == "AT" || vr == "FD" || vr == "OB" || vr == "OW";
        while (!binary && !v.empty() && (v.back() == ' ' || v.back() == '\0')) v.pop_back();
        // A sequence is recorded by its length alone, so one without items and with a defined
        // length reads "<sq 0>".
        if (e.vr[0] == 'S' && e.vr[1] == 'Q') v = "<sq " + std::to_string(e.valueLength) + ">";
        t.values[tag] = v;
        t.vrs[tag] = std::string(e.vr, 2);
    }
    return t;
}

// Repairs source and returns one Top for each ZIP entry, in entry order, which the tests take as
// frame order. The checks in here do not stop the test, so callers assert the size again before
// they index the result.
std::vector<Top> splitToTops(const Bytes& source, size_t frames) {
    test::RepairRun run;
    EXPECT_EQ(run.run(source), 1) << run.message;
    const std::vector<test::ZipEntry> entries = run.finish();
    EXPECT_EQ(entries.size(), frames);
    std::vector<Top> out;
    for (const test::ZipEntry& e : entries) out.push_back(topLevel(e.data));
    return out;
}

constexpr uint32_t tag(uint16_t g, uint16_t e) { return elementTag(g, e); }

TEST(FrameAttributes, EnhancedCtFramesCarryTheClassicCtValues) {
    const std::vector<Top> frames = splitToTops(test::enhancedCtSource(7), 7);
    ASSERT_EQ(frames.size(), 7u);
    for (size_t k = 0; k < frames.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k + 1));
        const Top& f = frames[k];
        // The enhanced class has been replaced by the classic CT Image Storage, whose attributes
        // sit at the top level instead of in functional groups.
        EXPECT_EQ(f.value(tag(0x0008, 0x0016)), "1.2.840.10008.5.1.4.1.1.2");
        // CT X-Ray Details, CT Acquisition Details, CT Exposure (FD in ms, mA, mAs to IS), Frame Content.
        EXPECT_EQ(f.value(tag(0x0018, 0x0060)), "120");
        EXPECT_EQ(f.value(tag(0x0018, 0x1160)), "FLAT");
        EXPECT_EQ(f.value(tag(0x0018, 0x1120)), "0");
        EXPECT_EQ(f.value(tag(0x0018, 0x1150)), "1000");
        EXPECT_EQ(f.value(tag(0x0018, 0x1151)), "8");
        // The source value is an FD, so the VR is checked as well: the text "8" has to be stored
        // as an integer string to fit the classic attribute.
        EXPECT_EQ(f.vrs.at(tag(0x0018, 0x1151)), "IS");
        // Frames 1 to 4 expect acquisition 1 and frames 5 to 7 expect 2 (k = 4 gives 4 / 4 + 1),
        // so a value copied from the first frame to the rest would be caught.
        EXPECT_EQ(f.value(tag(0x0020, 0x0012)), std::to_string(k / 4 + 1));  // per-frame acquisition number
        // Sequences without items stay, as the single-frame repair keeps them.
        EXPECT_EQ(f.value(tag(0x0010, 0x2293)), "<sq 0>");
        EXPECT_EQ(f.vrs.at(tag(0x0010, 0x2293)), "SQ");
        EXPECT_EQ(f.value(tag(0x0040, 0x0555)), "<sq 0>");
        // Type 2 the source lacks: present and empty.
        for (const uint32_t t : {tag(0x0020, 0x0010), tag(0x0008, 0x0090), tag(0x0020, 0x1040)}) {
            EXPECT_TRUE(f.has(t)) << std::hex << t;
            EXPECT_EQ(f.value(t), "") << std::hex << t;
        }
        // Values the source has stay as they are.
        EXPECT_EQ(f.value(tag(0x0010, 0x0010)), "Phantom^Enhanced");
        EXPECT_EQ(f.value(tag(0x0020, 0x0011)), "2");
        // NumberOfFrames and the shared and per-frame functional groups describe the whole
        // multi-frame object and must not remain in a file with one frame.
        EXPECT_FALSE(f.has(tag(0x0028, 0x0008)));
        EXPECT_FALSE(f.has(tag(0x5200, 0x9229)));
        EXPECT_FALSE(f.has(tag(0x5200, 0x9230)));
    }
}

TEST(FrameAttributes, EnhancedMrFramesGetScanningSequenceTimingAndEcho) {
    struct Case {
        const char* name;
        test::MrPulse pulse;
        const char* scanning;
        const char* variant;
        const char* options;
    };
    // The pulse values are turned into coded terms: GRADIENT gives GR, SPIN gives SE and BOTH
    // gives both; inversion recovery adds IR and MP, echo planar adds EP. RF spoiling becomes SP,
    // a steady state SS, partial segmentation SK, and fat suppression the option FS.
    const Case cases[] = {
        {"spoiled gradient echo", {"GRADIENT", "NO", "NO", "RF", "NONE", "SINGLE", "NONE"}, "GR", "SP", ""},
        {"inversion recovery spin echo", {"SPIN", "YES", "NO", "NONE", "NONE", "SINGLE", "NONE"}, "SE\\IR", "MP", ""},
        {"segmented EPI with fat suppression",
         {"GRADIENT", "NO", "YES", "NONE", "NONE", "PARTIAL", "FAT"},
         "GR\\EP",
         "SK",
         "FS"},
        {"steady state, nothing else",
         {"BOTH", "NO", "NO", "NONE", "LONGITUDINAL", "SINGLE", "NONE"},
         "SE\\GR",
         "SS",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Top> frames = splitToTops(test::enhancedMrSource(3, c.pulse), 3);
        ASSERT_EQ(frames.size(), 3u);
        for (size_t k = 0; k < frames.size(); ++k) {
            SCOPED_TRACE("frame " + std::to_string(k + 1));
            const Top& f = frames[k];
            EXPECT_EQ(f.value(tag(0x0008, 0x0016)), "1.2.840.10008.5.1.4.1.1.4");
            EXPECT_EQ(f.value(tag(0x0018, 0x0020)), c.scanning);
            EXPECT_EQ(f.value(tag(0x0018, 0x0021)), c.variant);
            // ScanOptions must be there even when no option applies; in three of the four cases it
            // is expected present and empty.
            EXPECT_TRUE(f.has(tag(0x0018, 0x0022)));
            EXPECT_EQ(f.value(tag(0x0018, 0x0022)), c.options);
            EXPECT_EQ(f.value(tag(0x0018, 0x0080)), "8.5");  // shared MR Timing
            EXPECT_EQ(f.value(tag(0x0018, 0x0091)), "1");
            EXPECT_EQ(f.value(tag(0x0018, 0x1314)), "12");
            // Per-frame MR Echo: EffectiveEchoTime FD to EchoTime DS.
            EXPECT_EQ(f.value(tag(0x0018, 0x0081)), std::to_string(2 + 2 * int(k)) + ".5");
            EXPECT_EQ(f.vrs.at(tag(0x0018, 0x0081)), "DS");
            EXPECT_EQ(f.value(tag(0x0018, 0x0024)), "fl3d");  // PulseSequenceName
            EXPECT_EQ(f.value(tag(0x0020, 0x0062)), "R");     // FrameLaterality
            EXPECT_EQ(f.value(tag(0x0018, 0x0023)), "3D");
            // An inversion time is expected just where ScanningSequence contains IR, which here is
            // the spin echo case "SE\\IR".
            if (std::strstr(c.scanning, "IR")) {
                EXPECT_EQ(f.value(tag(0x0018, 0x0082)), "900");
            }
        }
    }
}

// The second argument adds the private sequence. Its KVP has the same tag as the standard one, so
// a search that ignored nesting could pick up the wrong value.
TEST(FrameAttributes, PrivateAndNestedValuesDoNotLeak) {
    // A private sequence in a frame item repeats KVP; the standard macro's value stands.
    const std::vector<Top> frames = splitToTops(test::enhancedCtSource(2, true), 2);
    ASSERT_EQ(frames.size(), 2u);
    for (const Top& f : frames) EXPECT_EQ(f.value(tag(0x0018, 0x0060)), "120");
}

TEST(FrameAttributes, UltrasoundCineFramesBecomeUltrasoundImages) {
    const std::vector<Top> frames = splitToTops(test::cineSource(test::Cine::Ultrasound, 4), 4);
    ASSERT_EQ(frames.size(), 4u);
    for (const Top& f : frames) {
        EXPECT_EQ(f.value(tag(0x0008, 0x0016)), "1.2.840.10008.5.1.4.1.1.6.1");
        // Frame time, cine rates, playback order and frame count describe a series of frames.
        // FrameIncrementPointer goes with them, since it names the attribute that steps from frame
        // to frame.
        for (const uint32_t t : {tag(0x0018, 0x1063), tag(0x0018, 0x0040), tag(0x0008, 0x2144), tag(0x0028, 0x0009),
                                 tag(0x0028, 0x0008), tag(0x0018, 0x1244)})
            EXPECT_FALSE(f.has(t)) << std::hex << t;
        EXPECT_EQ(f.value(tag(0x0018, 0x5010)), "T4");  // a US value that is not the cine's stays
    }
}

TEST(FrameAttributes, AngiographyFramesLoseCineAndMaskViewing) {
    const std::vector<Top> frames = splitToTops(test::cineSource(test::Cine::Angiography, 3), 3);
    ASSERT_EQ(frames.size(), 3u);
    for (const Top& f : frames) {
        EXPECT_EQ(f.value(tag(0x0008, 0x0016)), "1.2.840.10008.5.1.4.1.1.12.1");
        // Besides the cine timing, the recommended viewing mode and the mask subtraction sequence
        // must go: mask subtraction refers to other frames by number, and those are no longer in
        // the file. KVP describes the exposure and stays.
        for (const uint32_t t : {tag(0x0018, 0x1063), tag(0x0028, 0x1090), tag(0x0028, 0x6100), tag(0x0028, 0x0009)})
            EXPECT_FALSE(f.has(t)) << std::hex << t;
        EXPECT_EQ(f.value(tag(0x0018, 0x0060)), "70");
    }
}

TEST(FrameAttributes, NuclearMedicineFramesKeepAOneFrameMultiFrameModule) {
    const std::vector<Top> frames = splitToTops(test::nmSource(5), 5);
    ASSERT_EQ(frames.size(), 5u);
    for (size_t k = 0; k < frames.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k + 1));
        const Top& f = frames[k];
        EXPECT_EQ(f.value(tag(0x0008, 0x0016)), "1.2.840.10008.5.1.4.1.1.20");
        // Nuclear Medicine Image Storage is a multi-frame class even for one image, so
        // NumberOfFrames is kept and set to 1, unlike in the ultrasound frames above.
        EXPECT_EQ(f.value(tag(0x0028, 0x0008)), "1");
        ASSERT_TRUE(f.has(tag(0x0028, 0x0009)));
        // FrameIncrementPointer is an AT, with four bytes per tag, so two pointers make eight
        // bytes.
        EXPECT_EQ(f.value(tag(0x0028, 0x0009)).size(), 8u);  // the two pointers as they were
        const std::string slice = f.values.at(tag(0x0054, 0x0080));
        // A vector holds one US per frame, so a file with one frame has two bytes. The entry is 1
        // in each of the five files, not k + 1, because it counts within its own file.
        ASSERT_EQ(slice.size(), 2u);
        EXPECT_EQ(uint8_t(slice[0]), 1);  // slice 1 of 1
        const std::string energy = f.values.at(tag(0x0054, 0x0010));
        ASSERT_EQ(energy.size(), 2u);
        EXPECT_EQ(uint8_t(energy[0]), 1);
        // NumberOfSlices has to agree with the slice vector, so it is 1 as well, stored as 01 00.
        // The explicit length 2 keeps the zero byte, at which a plain C string would end.
        EXPECT_EQ(f.value(tag(0x0054, 0x0081)), std::string("\x01\0", 2));
    }
}

}  // namespace
}  // namespace talvo
