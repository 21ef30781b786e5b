// Source slices for the share tests, and a reader of the elements a share file holds.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dicom/element_reader.h"
#include "share/share_builder.h"
#include "support/dicom_builder.h"

namespace talvo::test {

inline constexpr char kCtStorage[] = "1.2.840.10008.5.1.4.1.1.2";
inline constexpr char kExplicitLe[] = "1.2.840.10008.1.2.1";
inline constexpr char kImplicitLe[] = "1.2.840.10008.1.2";

// What a source slice says. Empty texts and a false flag leave an element out.
struct SliceFields {
    std::string ts = kExplicitLe;
    std::string series = "1.2.3.100";
    std::string sopInstance = "1.2.3.100.1";
    int instance = 1;
    bool hasInstance = true;
    bool hasPosition = true;
    double position[3] = {0, 0, 0};
    bool hasOrientation = true;
    double orientation[6] = {1, 0, 0, 0, 1, 0};
    std::string pixelSpacing = "0.3\\0.3";
    std::string thickness = "0.3";
    std::string photometric = "MONOCHROME2";
    uint16_t rows = 8;
    uint16_t columns = 8;
    uint16_t bitsAllocated = 16;
    uint16_t bitsStored = 16;
    uint16_t pixelRepresentation = 0;
    bool identifying = true;  // names, dates, a private group and a sequence
};

inline std::string decimals(const double* v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s%g", i ? "\\" : "", v[i]);
        s += buf;
    }
    return s;
}

// The data set up to Pixel Data in tag order (meta first when withMeta).
inline DicomBuilder sliceStart(const SliceFields& s, bool withMeta = true) {
    DicomBuilder b(s.ts != kImplicitLe);
    if (withMeta) b.preamble().meta(s.ts, kCtStorage, s.sopInstance);
    b.text(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY\\AXIAL");
    b.ui(0x0008, 0x0016, kCtStorage).ui(0x0008, 0x0018, s.sopInstance);
    if (s.identifying) b.text(0x0008, 0x0020, "DA", "20240101").text(0x0008, 0x0030, "TM", "101010");
    b.text(0x0008, 0x0060, "CS", "CT").text(0x0008, 0x0070, "LO", "Maker");
    if (s.identifying) {
        b.text(0x0008, 0x0080, "LO", "Clinic").text(0x0008, 0x0090, "PN", "Doctor^Who");
        b.beginSequence(0x0008, 0x1140).beginItem().ui(0x0008, 0x1155, "1.2.3.9").endItem().endSequence();
        b.text(0x0009, 0x0010, "LO", "PRIVATE").text(0x0009, 0x1001, "LO", "secret");
        b.text(0x0010, 0x0010, "PN", "Doe^Jane").text(0x0010, 0x0020, "LO", "ID123");
        b.text(0x0010, 0x0030, "DA", "19700101");
    }
    if (!s.thickness.empty()) b.text(0x0018, 0x0050, "DS", s.thickness);
    b.ui(0x0020, 0x000D, "1.2.3.1").ui(0x0020, 0x000E, s.series);
    if (s.hasInstance) b.text(0x0020, 0x0013, "IS", std::to_string(s.instance));
    if (s.hasPosition) b.text(0x0020, 0x0032, "DS", decimals(s.position, 3));
    if (s.hasOrientation) b.text(0x0020, 0x0037, "DS", decimals(s.orientation, 6));
    b.us(0x0028, 0x0002, 1).text(0x0028, 0x0004, "CS", s.photometric);
    b.us(0x0028, 0x0010, s.rows).us(0x0028, 0x0011, s.columns);
    if (!s.pixelSpacing.empty()) b.text(0x0028, 0x0030, "DS", s.pixelSpacing);
    b.us(0x0028, 0x0100, s.bitsAllocated).us(0x0028, 0x0101, s.bitsStored);
    b.us(0x0028, 0x0102, uint16_t(s.bitsStored - 1)).us(0x0028, 0x0103, s.pixelRepresentation);
    return b;
}

// Native pixels of rows x columns samples (each stored in BitsAllocated).
inline Bytes nativeSlice(const SliceFields& s, const std::vector<uint16_t>& samples) {
    Bytes pixels;
    for (uint16_t v : samples) {
        pixels.push_back(uint8_t(v));
        if (s.bitsAllocated > 8) pixels.push_back(uint8_t(v >> 8));
    }
    DicomBuilder b = sliceStart(s);
    b.pixelData(pixels, s.bitsAllocated > 8 ? "OW" : "OB");
    return b.bytes();
}

inline std::vector<uint16_t> ramp(size_t n, uint16_t first = 0) {
    std::vector<uint16_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint16_t(first + i);
    return v;
}

// One element of a written file.
struct Written {
    uint16_t group;
    uint16_t element;
    std::string vr;
    std::string value;
};

// Every top-level element of an explicit VR file, in file order.
inline std::vector<Written> elementsOf(const Bytes& file) {
    std::vector<Written> out;
    ElementReader reader;
    startWalk(reader, file.data(), file.size());
    ElementRecord r;
    int rc;
    while ((rc = nextElement(reader, r)) == 1) {
        Written w{r.group, r.element, std::string(r.vr, 2), {}};
        if (r.valueLength != kUndefinedLength)
            w.value.assign(reinterpret_cast<const char*>(file.data() + r.valueOffset), r.valueLength);
        out.push_back(w);
    }
    EXPECT_EQ(rc, 0) << "the file must walk to its end";
    return out;
}

inline const Written* find(const std::vector<Written>& all, uint16_t group, uint16_t element) {
    for (const Written& w : all)
        if (w.group == group && w.element == element) return &w;
    return nullptr;
}

// What a share file may hold below Pixel Data: a row of the share table, with a value only where the row may
// carry one (an empty row stays empty), no name, date or time, and no sequence but the de-identification codes.
inline void expectShareElement(const Written& w, const std::string& where) {
    const ShareAttribute* row = nullptr;
    for (const ShareAttribute& a : kShareAttributes)
        if (a.group == w.group && a.element == w.element) row = &a;
    ASSERT_TRUE(row) << where << std::hex << " (" << w.group << "," << w.element << ") is not in the table";
    if (row->source == ShareSource::empty) {
        EXPECT_EQ(w.value, "") << where << " " << row->keyword;
    }
    for (const char* vr : {"PN", "DA", "TM", "DT"}) {
        if (w.vr == vr) {
            EXPECT_EQ(w.value, "") << where << " " << row->keyword;
        }
    }
    if (w.vr == "SQ") {
        EXPECT_TRUE(w.group == 0x0012 && w.element == 0x0064) << where;
    }
    EXPECT_EQ(w.group % 2, 0) << where;
}

}  // namespace talvo::test
