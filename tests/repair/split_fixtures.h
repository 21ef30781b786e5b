// Multi-frame sources that look like what scanners write: enhanced CT and MR with their functional groups, and
// classic US, XA and NM multi-frame files with cine and vector attributes. Elements are gathered by tag and
// written in ascending order, so a fixture reads as a list of attributes.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/dicom_builder.h"

namespace talvo::test {

// One data set (or item) under construction.
class Elements {
public:
    // The lambda runs later, when writeTo() is called, so vr is first copied into a string that
    // the closure owns. Capturing the bare pointer would leave it depending on the caller's buffer
    // still being alive. The value is captured by copy for the same reason.
    Elements& text(uint16_t g, uint16_t e, const char* vr, const std::string& v) {
        const std::string vrs = vr;
        return put(g, e, [=](DicomBuilder& b) { b.text(g, e, vrs.c_str(), v); });
    }
    Elements& ui(uint16_t g, uint16_t e, const std::string& v) {
        return put(g, e, [=](DicomBuilder& b) { b.ui(g, e, v); });
    }
    // Packs the values back to back, low byte first, whatever the host's byte order: 0x0102
    // becomes 02 01. Several values make one multi-valued element, and an empty list makes a
    // zero-length one.
    Elements& us(uint16_t g, uint16_t e, std::vector<uint16_t> values) {
        Bytes v;
        for (uint16_t x : values) v.insert(v.end(), {uint8_t(x), uint8_t(x >> 8)});
        return raw(g, e, "US", v);
    }
    Elements& ul(uint16_t g, uint16_t e, std::vector<uint32_t> values) {
        Bytes v;
        for (uint32_t x : values) v.insert(v.end(), {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)});
        return raw(g, e, "UL", v);
    }
    // memcpy reads the double's bytes without breaking aliasing rules. They come out in host
    // order, which on a little-endian host is the order that us() and ul() build by shifting.
    Elements& fd(uint16_t g, uint16_t e, double value) {
        Bytes v(8);
        std::memcpy(v.data(), &value, 8);
        return raw(g, e, "FD", v);
    }
    // Takes each tag as group << 16 | element and writes the group first, each half low byte
    // first. 0x00181063 becomes 18 00 63 10, which differs from the plain 32-bit little-endian
    // order that ul() would give.
    Elements& at(uint16_t g, uint16_t e, std::vector<uint32_t> tags) {
        Bytes v;
        for (uint32_t t : tags) v.insert(v.end(), {uint8_t(t >> 16), uint8_t(t >> 24), uint8_t(t), uint8_t(t >> 8)});
        return raw(g, e, "AT", v);
    }
    // Stores a value that is already encoded. The bytes are copied into the closure, so the caller
    // may change or drop its buffer before the element is written.
    Elements& raw(uint16_t g, uint16_t e, const char* vr, const Bytes& v) {
        const std::string vrs = vr;
        return put(g, e, [=](DicomBuilder& b) { b.element(g, e, vrs.c_str(), v); });
    }
    // A sequence of the given items; no items gives an empty sequence (undefined length unless told).
    Elements& seq(uint16_t g, uint16_t e, std::vector<Elements> items, bool undefinedLength = true) {
        // The items are held through a shared pointer because copying an Elements copies its
        // closures, and nested sequences would otherwise be duplicated at every level. Sharing is
        // sound since the closure only reads them. They are a snapshot: changing the caller's item
        // after this call does not alter the sequence.
        auto shared = std::make_shared<std::vector<Elements>>(std::move(items));
        return put(g, e, [=](DicomBuilder& b) {
            b.beginSequence(g, e, undefinedLength);
            for (const Elements& item : *shared) {
                b.beginItem();
                // Recurses into the item's own map, so each nesting level is sorted by tag
                // independently and sequences may nest to any depth.
                item.writeTo(b);
                b.endItem();
            }
            b.endSequence();
        });
    }
    // A functional group macro: a sequence of one item.
    Elements& macro(uint16_t g, uint16_t e, Elements item) { return seq(g, e, {std::move(item)}); }
    // Drops an attribute from this level only; one inside a sequence item cannot be reached from
    // here. Erasing a tag that was never added does nothing.
    Elements& erase(uint16_t g, uint16_t e) {
        puts_.erase(uint32_t(g) << 16 | e);
        return *this;
    }

    // The map key has the group in its high half, so iteration yields ascending group, then
    // element, regardless of the order of the calls. Writing leaves the map unchanged and can be
    // repeated.
    void writeTo(DicomBuilder& b) const {
        for (const auto& [tag, write] : puts_) write(b);
    }

    // Preamble, meta, the elements and native Pixel Data.
    Bytes file(const std::string& sopClass, const std::string& sopInstance, const Bytes& pixels,
               const char* pixelVr) const {
        // Declares Explicit VR Little Endian, which the value encoders above must match. Pixel
        // Data goes last because its tag (7FE0,0010) follows every element used by these fixtures.
        // The two UIDs fill only the meta header here, so callers pass the same ones they gave
        // studyElements().
        DicomBuilder b;
        b.preamble().meta("1.2.840.10008.1.2.1", sopClass, sopInstance);
        writeTo(b);
        b.pixelData(pixels, pixelVr);
        return b.bytes();
    }

private:
    // A second put for the same tag replaces the first, so a caller can override a default set
    // earlier. The group is widened to uint32_t before the shift because a uint16_t would promote
    // to signed int and could overflow.
    Elements& put(uint16_t g, uint16_t e, std::function<void(DicomBuilder&)> write) {
        puts_[uint32_t(g) << 16 | e] = std::move(write);
        return *this;
    }
    std::map<uint32_t, std::function<void(DicomBuilder&)>> puts_;
};

inline std::string ds(double v) {
    char t[32];
    std::snprintf(t, sizeof t, "%g", v);
    return t;
}

// Patient, study, series, equipment, frame of reference and SOP common of a synthetic study. Left out on purpose:
// ReferringPhysicianName, StudyID and PositionReferenceIndicator (Type 2 the frames must write empty).
inline Elements studyElements(const char* modality, const std::string& sopClass, const std::string& sopInstance) {
    Elements d;
    d.text(0x0008, 0x0005, "CS", "ISO_IR 100");
    d.text(0x0008, 0x0012, "DA", "20240102").text(0x0008, 0x0013, "TM", "030405");
    d.ui(0x0008, 0x0016, sopClass).ui(0x0008, 0x0018, sopInstance);
    d.text(0x0008, 0x0020, "DA", "20240102").text(0x0008, 0x0030, "TM", "030405");
    d.text(0x0008, 0x0021, "DA", "20240102").text(0x0008, 0x0031, "TM", "030405");
    d.text(0x0008, 0x0023, "DA", "20240102").text(0x0008, 0x0033, "TM", "030405");
    d.text(0x0008, 0x0050, "SH", "A0001").text(0x0008, 0x0060, "CS", modality);
    d.text(0x0008, 0x0070, "LO", "SYNTHETIC").text(0x0008, 0x1090, "LO", "PHANTOM");
    d.text(0x0010, 0x0010, "PN", "Phantom^Enhanced").text(0x0010, 0x0020, "LO", "P0001");
    d.text(0x0010, 0x0030, "DA", "19800101").text(0x0010, 0x0040, "CS", "O");
    d.seq(0x0010, 0x2293, {});  // PatientBreedCodeSequence without items
    d.text(0x0018, 0x1000, "LO", "SN1").text(0x0018, 0x1020, "LO", "1.0");
    d.text(0x0018, 0x5100, "CS", "HFS");
    // The study, series and frame of reference UIDs are constants, so all fixtures share them
    // whatever their modality; only the SOP class and instance UIDs vary.
    d.ui(0x0020, 0x000D, "1.2.826.0.1.3680043.2.1125.7.1").ui(0x0020, 0x000E, "1.2.826.0.1.3680043.2.1125.7.2");
    d.text(0x0020, 0x0011, "IS", "2").text(0x0020, 0x0013, "IS", "1");
    d.ui(0x0020, 0x0052, "1.2.826.0.1.3680043.2.1125.7.3");
    d.seq(0x0040, 0x0555, {}, false);  // AcquisitionContextSequence, defined length 0
    return d;
}

// Describes unsigned samples that use all 16 bits, with the high bit at 15. The caller must supply
// frames * rows * columns * 2 bytes of pixels, which is 128 bytes for each 8 x 8 frame.
inline void grey16(Elements& d, uint32_t frames, uint16_t rows, uint16_t columns) {
    d.us(0x0028, 0x0002, {1}).text(0x0028, 0x0004, "CS", "MONOCHROME2");
    d.text(0x0028, 0x0008, "IS", std::to_string(frames));
    d.us(0x0028, 0x0010, {rows}).us(0x0028, 0x0011, {columns});
    d.us(0x0028, 0x0100, {16}).us(0x0028, 0x0101, {16}).us(0x0028, 0x0102, {15}).us(0x0028, 0x0103, {0});
}

// The one-byte counterpart of grey16(): high bit 7 and frames * rows * columns bytes of pixels, so
// 64 for each 8 x 8 frame.
inline void grey8(Elements& d, uint32_t frames, uint16_t rows, uint16_t columns) {
    d.us(0x0028, 0x0002, {1}).text(0x0028, 0x0004, "CS", "MONOCHROME2");
    d.text(0x0028, 0x0008, "IS", std::to_string(frames));
    d.us(0x0028, 0x0010, {rows}).us(0x0028, 0x0011, {columns});
    d.us(0x0028, 0x0100, {8}).us(0x0028, 0x0101, {8}).us(0x0028, 0x0102, {7}).us(0x0028, 0x0103, {0});
}

// The enhanced modules both CT and MR share: image description, dimensions, geometry macros.
inline void enhancedCommon(Elements& d, Elements& shared, const char* imageType) {
    d.text(0x0008, 0x0008, "CS", imageType);
    d.text(0x0008, 0x002A, "DT", "20240102030405");
    d.text(0x0008, 0x9205, "CS", "MONOCHROME").text(0x0008, 0x9206, "CS", "VOLUME");
    d.text(0x0008, 0x9207, "CS", "NONE");
    d.text(0x0018, 0x9004, "CS", "PRODUCT");
    Elements org;
    // This organization UID must equal the one in the index item below, since the index refers to
    // its organization by that value.
    org.ui(0x0020, 0x9164, "1.2.826.0.1.3680043.2.1125.7.4");
    d.seq(0x0020, 0x9221, {org});
    Elements index;
    // The index points at In-Stack Position Number (0020,9057) inside the Frame Content macro
    // (0020,9111). frameContentAndPosition() writes both that number and the matching Dimension
    // Index Value for each frame, so the three places must change together.
    index.ui(0x0020, 0x9164, "1.2.826.0.1.3680043.2.1125.7.4").at(0x0020, 0x9165, {0x00209057});
    index.at(0x0020, 0x9167, {0x00209111});
    d.seq(0x0020, 0x9222, {index});
    d.text(0x0028, 0x0301, "CS", "NO").text(0x0028, 0x2110, "CS", "00").text(0x2050, 0x0020, "CS", "IDENTITY");
    // These macros go into the caller's shared item, not into d. The caller attaches that item as
    // (5200,9229) once it has added its own macros.
    Elements orientation, measures, voi;
    // In the C++ literal each double backslash is one backslash, the DICOM separator between
    // values. Rows run along x and columns along y, so the slice normal is z, the axis along which
    // the frame positions advance.
    orientation.text(0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0");
    shared.macro(0x0020, 0x9116, orientation);
    measures.text(0x0018, 0x0050, "DS", "1.5").text(0x0028, 0x0030, "DS", "0.5\\0.5");
    shared.macro(0x0028, 0x9110, measures);
    voi.text(0x0028, 0x1050, "DS", "40").text(0x0028, 0x1051, "DS", "400");
    shared.macro(0x0028, 0x9132, voi);
}

// Builds the per-frame item from a zero-based k, while the stack position and dimension index
// count from 1. The z position advances by 1.5, equal to the shared slice thickness: k = 2 gives
// index 3 and position -10\-20\33.
inline Elements frameContentAndPosition(uint32_t k, uint16_t acquisition) {
    Elements item, content, position;
    content.text(0x0020, 0x9056, "SH", "1").ul(0x0020, 0x9057, {k + 1}).ul(0x0020, 0x9157, {k + 1});
    content.us(0x0020, 0x9156, {acquisition});
    item.macro(0x0020, 0x9111, content);
    position.text(0x0020, 0x0032, "DS", "-10\\-20\\" + ds(30 + 1.5 * k));
    item.macro(0x0020, 0x9113, position);
    return item;
}

// An Enhanced CT of 8 x 8 16-bit native frames with CT Acquisition Details, CT Exposure and CT X-Ray Details
// shared; FrameAcquisitionNumber k / 4 + 1 per frame. With privateKvp each frame item also holds a private
// sequence repeating another KVP.
inline Bytes enhancedCtSource(uint32_t frames, bool privateKvp = false) {
    const std::string cls = "1.2.840.10008.5.1.4.1.1.2.1";
    const std::string uid = "1.2.826.0.1.3680043.2.1125.7.10";
    Elements d = studyElements("CT", cls, uid);
    Elements shared;
    enhancedCommon(d, shared, "ORIGINAL\\PRIMARY\\AXIAL\\NONE");
    d.text(0x0020, 0x0012, "IS", "1");
    grey16(d, frames, 8, 8);
    Elements details, exposure, xray, frameType, rescale;
    details.text(0x0018, 0x0090, "DS", "160").text(0x0018, 0x1120, "DS", "0").text(0x0018, 0x1130, "DS", "100");
    details.text(0x0018, 0x1140, "CS", "CW").text(0x0018, 0x9302, "CS", "SEQUENCED");
    details.fd(0x0018, 0x9305, 1.0).fd(0x0018, 0x9306, 0.5).fd(0x0018, 0x9307, 4.0);
    shared.macro(0x0018, 0x9301, details);
    // The three values agree with each other: 1000 ms at 8 mA is 8 mAs.
    exposure.fd(0x0018, 0x9328, 1000.0).fd(0x0018, 0x9330, 8.0).fd(0x0018, 0x9332, 8.0);
    shared.macro(0x0018, 0x9321, exposure);
    xray.text(0x0018, 0x0060, "DS", "120").text(0x0018, 0x1160, "SH", "FLAT").text(0x0018, 0x1190, "DS", "0.5");
    xray.text(0x0018, 0x7050, "CS", "ALUMINUM");
    shared.macro(0x0018, 0x9325, xray);
    frameType.text(0x0008, 0x9007, "CS", "ORIGINAL\\PRIMARY\\AXIAL\\NONE").text(0x0008, 0x9205, "CS", "MONOCHROME");
    frameType.text(0x0008, 0x9206, "CS", "VOLUME").text(0x0008, 0x9207, "CS", "NONE");
    shared.macro(0x0018, 0x9329, frameType);
    rescale.text(0x0028, 0x1052, "DS", "-1024").text(0x0028, 0x1053, "DS", "1").text(0x0028, 0x1054, "LO", "HU");
    shared.macro(0x0028, 0x9145, rescale);
    // Must follow the last shared.macro() call, because seq() takes a copy of the item and later
    // additions would not reach the file.
    d.seq(0x5200, 0x9229, {shared});
    std::vector<Elements> items;
    for (uint32_t k = 0; k < frames; ++k) {
        // Integer division groups the frames by four: k = 0 to 3 give acquisition 1, and k = 4 to
        // 7 give acquisition 2.
        Elements item = frameContentAndPosition(k, uint16_t(k / 4 + 1));
        if (privateKvp) {
            Elements inner;
            // Differs from the shared KVP of 120, so a reader that searches nested sequences by
            // tag alone and picks this one up shows a visibly wrong value.
            inner.text(0x0018, 0x0060, "DS", "80");
            // The creator element (0029,0010) reserves block 10 of the group, which is what makes
            // (0029,1010) a valid private element.
            item.text(0x0029, 0x0010, "LO", "VENDOR").seq(0x0029, 0x1010, {inner});
        }
        items.push_back(item);
    }
    d.seq(0x5200, 0x9230, items);
    Bytes pixels(size_t(frames) * 8 * 8 * 2);
    // The bytes wrap modulo 256. With 128 bytes per frame, neighbouring frames differ by 128 in
    // every byte, and the pattern repeats every two frames.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7);
    return d.file(cls, uid, pixels, "OW");
}

// The MR Pulse Sequence and MR Modifier terms that decide ScanningSequence, SequenceVariant and ScanOptions.
struct MrPulse {
    const char* echoPulse;    // SPIN, GRADIENT, BOTH
    // This term and spoiling are written into the shared MR Modifier macro; the other five go to
    // the top level of the data set.
    const char* inversion;    // YES, NO
    const char* echoPlanar;   // YES, NO
    const char* spoiling;     // RF, GRADIENT, RF_AND_GRADIENT, NONE
    const char* steadyState;  // NONE, FREE_PRECESSION, ...
    const char* segmented;    // SINGLE, PARTIAL, FULL
    const char* suppression;  // NONE, FAT, ...
};

// An Enhanced MR of 8 x 8 16-bit native frames: MR Timing, MR Modifier, MR Image Frame Type, Frame Anatomy
// shared; MR Echo per frame with EffectiveEchoTime 2.5 + 2k.
inline Bytes enhancedMrSource(uint32_t frames,
                              const MrPulse& p = {"GRADIENT", "NO", "NO", "RF", "NONE", "SINGLE", "NONE"}) {
    const std::string cls = "1.2.840.10008.5.1.4.1.1.4.1";
    const std::string uid = "1.2.826.0.1.3680043.2.1125.7.20";
    Elements d = studyElements("MR", cls, uid);
    Elements shared;
    enhancedCommon(d, shared, "ORIGINAL\\PRIMARY\\M\\NONE");
    d.text(0x0008, 0x9208, "CS", "MAGNITUDE").text(0x0008, 0x9209, "CS", "T1");
    d.text(0x0018, 0x0023, "CS", "3D").text(0x0018, 0x0087, "DS", "3");
    // The terms are copied into strings during this call, so they need not outlive it. None may be
    // null, as both std::string and strcmp read them.
    d.text(0x0018, 0x9005, "SH", "fl3d").text(0x0018, 0x9008, "CS", p.echoPulse);
    d.text(0x0018, 0x9011, "CS", "NO").text(0x0018, 0x9012, "CS", "NO").text(0x0018, 0x9014, "CS", "NO");
    d.text(0x0018, 0x9015, "CS", "NO").text(0x0018, 0x9017, "CS", p.steadyState);
    d.text(0x0018, 0x9018, "CS", p.echoPlanar).text(0x0018, 0x9024, "CS", "NO");
    d.text(0x0018, 0x9025, "CS", p.suppression).text(0x0018, 0x9029, "CS", "NONE");
    d.text(0x0018, 0x9032, "CS", "RECTILINEAR").text(0x0018, 0x9033, "CS", p.segmented);
    d.text(0x0018, 0x9034, "CS", "LINEAR").text(0x0018, 0x9064, "CS", "NONE");
    d.us(0x0018, 0x9093, {1}).text(0x0018, 0x9100, "CS", "1H");
    d.text(0x0020, 0x0012, "IS", "1");
    grey16(d, frames, 8, 8);
    Elements timing, modifier, frameType, anatomy, region, rescale;
    timing.text(0x0018, 0x0080, "DS", "8.5").text(0x0018, 0x0091, "IS", "1").text(0x0018, 0x1314, "DS", "12");
    shared.macro(0x0018, 0x9112, timing);
    modifier.text(0x0018, 0x9009, "CS", p.inversion).text(0x0018, 0x9010, "CS", "NONE");
    modifier.text(0x0018, 0x9016, "CS", p.spoiling).text(0x0018, 0x9020, "CS", "NONE");
    modifier.text(0x0018, 0x9021, "CS", "NO").text(0x0018, 0x9026, "CS", "NO").text(0x0018, 0x9028, "CS", "NONE");
    // Inversion Times is present only when the term is exactly "YES"; with any other value the
    // attribute is left out altogether.
    if (std::strcmp(p.inversion, "YES") == 0) modifier.fd(0x0018, 0x9079, 900.0);
    modifier.text(0x0018, 0x9081, "CS", "NO");
    shared.macro(0x0018, 0x9115, modifier);
    frameType.text(0x0008, 0x9007, "CS", "ORIGINAL\\PRIMARY\\M\\NONE").text(0x0008, 0x9205, "CS", "MONOCHROME");
    frameType.text(0x0008, 0x9206, "CS", "VOLUME").text(0x0008, 0x9207, "CS", "NONE");
    frameType.text(0x0008, 0x9208, "CS", "MAGNITUDE").text(0x0008, 0x9209, "CS", "T1");
    shared.macro(0x0018, 0x9226, frameType);
    region.text(0x0008, 0x0100, "SH", "T-15720").text(0x0008, 0x0102, "SH", "SRT");
    region.text(0x0008, 0x0104, "LO", "Knee joint");
    // Nests three levels deep: the anatomy macro's single item holds a region sequence, whose item
    // holds the code, scheme and meaning.
    anatomy.seq(0x0008, 0x2218, {region}).text(0x0020, 0x9072, "CS", "R");
    shared.macro(0x0020, 0x9071, anatomy);
    rescale.text(0x0028, 0x1052, "DS", "0").text(0x0028, 0x1053, "DS", "1").text(0x0028, 0x1054, "LO", "US");
    shared.macro(0x0028, 0x9145, rescale);
    d.seq(0x5200, 0x9229, {shared});
    std::vector<Elements> items;
    for (uint32_t k = 0; k < frames; ++k) {
        Elements item = frameContentAndPosition(k, 1);
        Elements echo;
        // Echo times run 2.5, 4.5, 6.5 and so on, so each frame has its own value and cannot be
        // described by a shared macro.
        echo.fd(0x0018, 0x9082, 2.5 + 2.0 * k);
        item.macro(0x0018, 0x9114, echo);
        items.push_back(item);
    }
    d.seq(0x5200, 0x9230, items);
    Bytes pixels(size_t(frames) * 8 * 8 * 2);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 5);
    return d.file(cls, uid, pixels, "OW");
}

// Selects the SOP class, instance UID, modality and image type in cineSource(), along with the
// attributes that only one of the two kinds carries.
enum class Cine { Ultrasound, Angiography };

// A classic US or XA multi-frame cine of 8-bit 8 x 8 frames timed by FrameTime.
inline Bytes cineSource(Cine kind, uint32_t frames) {
    const bool us = kind == Cine::Ultrasound;
    const std::string cls = us ? "1.2.840.10008.5.1.4.1.1.3.1" : "1.2.840.10008.5.1.4.1.1.12.1";
    const std::string uid = us ? "1.2.826.0.1.3680043.2.1125.7.30" : "1.2.826.0.1.3680043.2.1125.7.40";
    Elements d = studyElements(us ? "US" : "XA", cls, uid);
    d.text(0x0008, 0x0008, "CS", us ? "ORIGINAL\\PRIMARY\\CARDIAC" : "ORIGINAL\\PRIMARY\\SINGLE PLANE");
    // The rates and the frame time agree: 25 frames per second is 1000 / 25 = 40 ms per frame.
    d.text(0x0008, 0x2144, "IS", "25").text(0x0018, 0x0040, "IS", "25").text(0x0018, 0x1063, "DS", "40");
    d.us(0x0018, 0x1244, {0});
    d.text(0x0020, 0x0020, "CS", "L\\F");
    grey8(d, frames, 8, 8);
    // Frame Increment Pointer names Frame Time (0018,1063), set above, as the attribute that
    // spaces the frames. Erasing that element would leave the pointer dangling.
    d.at(0x0028, 0x0009, {0x00181063});
    if (us) {
        d.text(0x0018, 0x5010, "LO", "T4");
    } else {
        d.text(0x0018, 0x0060, "DS", "70").text(0x0018, 0x1155, "CS", "GR");
        d.text(0x0018, 0x1500, "CS", "STATIC").text(0x0018, 0x1510, "DS", "0").text(0x0018, 0x1511, "DS", "0");
        d.text(0x0028, 0x1040, "CS", "LIN").text(0x0028, 0x1090, "CS", "SUB");
        d.text(0x0020, 0x0012, "IS", "1");
        Elements mask;
        // Averaged subtraction with frame 1 as the only mask frame; frame numbers count from 1, so
        // the source needs at least one frame.
        mask.text(0x0028, 0x6101, "CS", "AVG_SUB").us(0x0028, 0x6110, {1});
        d.seq(0x0028, 0x6100, {mask});
    }
    Bytes pixels(size_t(frames) * 8 * 8);
    // With 64 bytes per frame, each frame starts 192 further on modulo 256, so the content repeats
    // every four frames.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 3);
    return d.file(cls, uid, pixels, "OB");
}

// A classic NM multi-frame of 16-bit 8 x 8 frames: one energy window, one slice per frame.
inline Bytes nmSource(uint32_t frames) {
    const std::string cls = "1.2.840.10008.5.1.4.1.1.20";
    const std::string uid = "1.2.826.0.1.3680043.2.1125.7.50";
    Elements d = studyElements("NM", cls, uid);
    d.text(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY\\RECON TOMO\\EMISSION");
    d.text(0x0020, 0x0020, "CS", "L\\F");
    grey16(d, frames, 8, 8);
    // Points at the energy window and slice vectors written below. Each holds one entry per frame,
    // so entry k gives the window and slice of frame k.
    d.at(0x0028, 0x0009, {0x00540010, 0x00540080});
    d.text(0x0028, 0x0051, "CS", "NORM");
    std::vector<uint16_t> ones(frames, 1), slices;
    for (uint32_t k = 0; k < frames; ++k) slices.push_back(uint16_t(k + 1));
    d.us(0x0054, 0x0010, ones).us(0x0054, 0x0011, {1});
    Elements window, range;
    // The limits are 10% either side of the 140 keV peak of technetium-99m: 126 and 154.
    range.text(0x0054, 0x0014, "DS", "126").text(0x0054, 0x0015, "DS", "154");
    window.seq(0x0054, 0x0013, {range}).text(0x0054, 0x0018, "SH", "TC99M");
    d.seq(0x0054, 0x0012, {window});
    // The slice count equals the frame count, matching the vector that runs from 1 to frames. The
    // cast to 16 bits keeps these numbers right only up to 65535.
    d.us(0x0054, 0x0080, slices).us(0x0054, 0x0081, {uint16_t(frames)});
    Bytes pixels(size_t(frames) * 8 * 8 * 2);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i);
    return d.file(cls, uid, pixels, "OW");
}

}  // namespace talvo::test
