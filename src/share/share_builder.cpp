// Keep-list rebuild: the source is scanned once; copied values are views into it, written once.
#include "share/share_builder.h"

#include <cstdio>
#include <cstring>

#include "base/fail.h"
#include "dicom/element_reader.h"
#include "dicom/image_header.h"
#include "dicom/number_text.h"

namespace talvo {

const KeepListEntry kKeepList[kKeepListSize] = {
    {0x0008, 0x0008, "CS"}, {0x0008, 0x0016, "UI"}, {0x0008, 0x0018, "UI"}, {0x0008, 0x0060, "CS"},
    {0x0008, 0x0070, "LO"}, {0x0008, 0x1090, "LO"}, {0x0010, 0x0020, "LO"}, {0x0018, 0x0050, "DS"},
    {0x0018, 0x0088, "DS"}, {0x0018, 0x1164, "DS"}, {0x0020, 0x000D, "UI"}, {0x0020, 0x000E, "UI"},
    {0x0020, 0x0013, "IS"}, {0x0020, 0x0032, "DS"}, {0x0020, 0x0037, "DS"}, {0x0020, 0x1041, "DS"},
    {0x0028, 0x0002, "US"}, {0x0028, 0x0004, "CS"}, {0x0028, 0x0010, "US"}, {0x0028, 0x0011, "US"},
    {0x0028, 0x0030, "DS"}, {0x0028, 0x0100, "US"}, {0x0028, 0x0101, "US"}, {0x0028, 0x0102, "US"},
    {0x0028, 0x0103, "US"}, {0x0028, 0x1050, "DS"}, {0x0028, 0x1051, "DS"}, {0x0028, 0x1052, "DS"},
    {0x0028, 0x1053, "DS"},
};

namespace {

constexpr uint32_t tagOf(uint16_t group, uint16_t element) { return uint32_t{group} << 16 | element; }

constexpr uint32_t kSopInstanceUid = tagOf(0x0008, 0x0018);
constexpr uint32_t kPatientId = tagOf(0x0010, 0x0020);
constexpr uint32_t kSliceThickness = tagOf(0x0018, 0x0050);
constexpr uint32_t kSpacingBetweenSlices = tagOf(0x0018, 0x0088);
constexpr uint32_t kStudyUid = tagOf(0x0020, 0x000D);
constexpr uint32_t kSeriesUid = tagOf(0x0020, 0x000E);
constexpr uint32_t kPosition = tagOf(0x0020, 0x0032);
constexpr uint32_t kRows = tagOf(0x0028, 0x0010);
constexpr uint32_t kColumns = tagOf(0x0028, 0x0011);
constexpr uint32_t kPixelSpacing = tagOf(0x0028, 0x0030);
constexpr uint32_t kLossyCompression = tagOf(0x0028, 0x2110);
// The de-identification attributes sit between PatientID and SliceThickness in tag order.
constexpr uint32_t kFirstAfterIdentityRemoved = tagOf(0x0018, 0x0050);

constexpr char kCtImageStorage[] = "1.2.840.10008.5.1.4.1.1.2";
// Places of the DS values a share writes, as long as they fit the 16 characters of a DS value.
constexpr int kSharePlaces = 6;
// A copied value must fit the 16-bit length of the table's VRs.
constexpr uint32_t kMaxShortValue = 0xFFFE;

struct Slot {
    bool found = false;
    uint64_t offset = 0;
    uint32_t length = 0;
};

void writeText(ByteWriter& w, uint16_t group, uint16_t element, const char* vr, const char* text) {
    writeElement(w, group, element, vr, text, std::strlen(text));
}

void writeU16(ByteWriter& w, uint16_t group, uint16_t element, uint32_t value) {
    const uint8_t v[2] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8 & 0xFF)};
    writeElement(w, group, element, "US", v, 2);
}

void writeDecimals(ByteWriter& w, uint16_t group, uint16_t element, const double* values, int count,
                   size_t capacity) {
    char buf[96];
    const size_t n = formatDecimals(buf, capacity < sizeof buf ? capacity : sizeof buf, values, count, kSharePlaces);
    writeElement(w, group, element, "DS", buf, n);
}

// Writes the new value of an "always" row or of a row whose new value is set; false when the row has none.
bool writeNewValue(ByteWriter& w, const KeepListEntry& e, const ShareSliceValues& v) {
    switch (tagOf(e.group, e.element)) {
    case kSopInstanceUid: writeText(w, e.group, e.element, "UI", v.sopInstanceUid); return true;
    case kPatientId: writeText(w, e.group, e.element, "LO", v.patientId); return true;
    case kStudyUid: writeText(w, e.group, e.element, "UI", v.studyUid); return true;
    case kSeriesUid: writeText(w, e.group, e.element, "UI", v.seriesUid); return true;
    case kRows: writeU16(w, e.group, e.element, v.rows); return true;
    case kColumns: writeU16(w, e.group, e.element, v.columns); return true;
    case kSliceThickness:
        if (!v.hasSliceThickness) return false;
        writeDecimals(w, e.group, e.element, &v.sliceThickness, 1, 64);
        return true;
    case kSpacingBetweenSlices:
        if (!v.hasSpacingBetweenSlices) return false;
        writeDecimals(w, e.group, e.element, &v.spacingBetweenSlices, 1, 64);
        return true;
    case kPosition:
        if (!v.hasPosition) return false;
        writeDecimals(w, e.group, e.element, v.position, 3, 96);
        return true;
    case kPixelSpacing:
        if (!v.hasPixelSpacing) return false;
        writeDecimals(w, e.group, e.element, v.pixelSpacing, 2, 64);
        return true;
    default: return false;
    }
}

// A CS value that reads "01" once its padding is removed.
bool saysLossy(const uint8_t* value, uint32_t length) {
    while (length > 0 && (value[length - 1] == ' ' || value[length - 1] == 0)) --length;
    size_t start = 0;
    while (start < length && value[start] == ' ') ++start;
    return length - start == 2 && value[start] == '0' && value[start + 1] == '1';
}

}  // namespace

int buildSlice(const uint8_t* source, size_t size, const ShareSliceValues& values, OwnedBytes& out, char* err,
               size_t cap) noexcept {
    out = OwnedBytes{};
    ImageHeader header;
    if (readImageHeader(source, size, header) != 0 || !header.isDicom) return fail(err, cap, -1, "不是 DICOM 文件");
    if (header.pixelDataStart == 0) return fail(err, cap, -1, "找不到 PixelData");

    // Collect the copied values: top level only, first occurrence wins.
    Slot slots[kKeepListSize];
    bool sourceLossy = false;
    bool lossySeen = false;
    ElementReader reader;
    startWalk(reader, source, size);
    if (std::strcmp(header.transferSyntaxUid, kImplicitLittleUid) == 0) reader.explicitVr = false;
    ElementRecord r;
    while (nextElement(reader, r) == 1) {
        if (r.group == 0x0002 || r.valueLength == kUndefinedLength) continue;
        if (r.valueOffset > size || r.valueLength > size - r.valueOffset) continue;
        if (tagOf(r.group, r.element) == kLossyCompression) {
            if (!lossySeen) sourceLossy = saysLossy(source + r.valueOffset, r.valueLength);
            lossySeen = true;
            continue;
        }
        for (size_t i = 0; i < kKeepListSize; ++i) {
            if (kKeepList[i].group != r.group || kKeepList[i].element != r.element) continue;
            if (!slots[i].found && r.valueLength <= kMaxShortValue) slots[i] = {true, r.valueOffset, r.valueLength};
            break;
        }
    }

    ByteWriter output;

    const FileMeta meta{header.sopClassUid[0] ? header.sopClassUid : kCtImageStorage, values.sopInstanceUid,
                        kExplicitLittleUid, kShareVersionName};
    const bool metaFailed = !writeFileMetaGroup(output, meta);
    bool identityWritten = false;
    for (size_t i = 0; i < kKeepListSize; ++i) {
        const KeepListEntry& e = kKeepList[i];
        if (!identityWritten && tagOf(e.group, e.element) >= kFirstAfterIdentityRemoved) {
            writeText(output, 0x0012, 0x0062, "CS", "YES");
            writeText(output, 0x0012, 0x0063, "LO", kDeidentificationMethod);
            identityWritten = true;
        }
        if (writeNewValue(output, e, values)) continue;
        if (slots[i].found) writeElement(output, e.group, e.element, e.vr, source + slots[i].offset, slots[i].length);
    }
    // A source that was lossy-compressed once keeps saying so, even when it now arrives native.
    if (values.lossySource || sourceLossy) writeText(output, 0x0028, 0x2110, "CS", "01");
    writeElement(output, 0x7FE0, 0x0010, values.bitsAllocated > 8 ? "OW" : "OB", values.pixels, values.pixelsLength);

    if (output.failed || metaFailed) return fail(err, cap, -1, "内存不足");
    out = takeBytes(output);
    return 0;
}

}  // namespace talvo
