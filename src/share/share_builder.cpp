// Keep-list rebuild: the source is scanned once; copied values are views into it, checked against their VR and
// written once, merged in tag order with the new values, the required empty attributes and the markers.
#include "share/share_builder.h"

#include <cstdio>
#include <cstring>

#include "base/fail.h"
#include "base/outcome.h"
#include "dicom/element_reader.h"
#include "dicom/image_header.h"
#include "dicom/number_text.h"
#include "dicom/sop_class.h"
#include "dicom/tag.h"
#include "dicom/value_check.h"

namespace talvo {

namespace {

// Rebuilds one DICOM image as a new explicit little-endian file that holds only what a fixed
// attribute table admits. buildSlice walks the source and notes in one Slot per table row where a
// kept value lies, then judges those values against the table. It next goes down the table once
// and gives each row a caller's value, the source's bytes, a marker, a zero-length element or
// nothing. Table order is therefore both the output order and the order in which one row's result
// can steer a later row. Pixel data comes last, and write failures gather in the writer until a
// single check at the end.
constexpr ShareSource K = ShareSource::kept;
constexpr ShareSource E = ShareSource::empty;
constexpr ShareSource M = ShareSource::marker;
// An IOD mask: requiredIn is tested with a bitwise AND against the single bit from shareIodOf, so
// a row can be required in several IODs at once.
constexpr uint8_t kCtMr = kIodCt | kIodMr;

}  // namespace

// Each row gives tag, VR, name, minimum and maximum value count, the IODs that require it, and its
// source. A maximum of 0 beside a minimum of 1 or 2 leaves the count open. Example: SliceThickness
// takes exactly one DS value; a CT or MR slice without a usable one gets the element empty, while
// a secondary capture gets none. Rows must stay in ascending tag order, because lookup, output
// order and the dependencies between rows in buildSlice rest on it.
constexpr ShareAttribute kShareAttributes[kShareAttributeCount] = {
    {0x0008, 0x0008, "CS", "ImageType", 2, 0, 0, K},
    {0x0008, 0x0016, "UI", "SOPClassUID", 1, 1, 0, K},
    {0x0008, 0x0018, "UI", "SOPInstanceUID", 1, 1, 0, K},
    {0x0008, 0x0020, "DA", "StudyDate", 0, 0, kIodAll, E},
    {0x0008, 0x0030, "TM", "StudyTime", 0, 0, kIodAll, E},
    {0x0008, 0x0050, "SH", "AccessionNumber", 0, 0, kIodAll, E},
    {0x0008, 0x0060, "CS", "Modality", 1, 1, 0, K},
    {0x0008, 0x0064, "CS", "ConversionType", 1, 1, 0, K},
    {0x0008, 0x0070, "LO", "Manufacturer", 1, 1, kCtMr | kIodOther, K},
    {0x0008, 0x0090, "PN", "ReferringPhysicianName", 0, 0, kIodAll, E},
    {0x0008, 0x1090, "LO", "ManufacturerModelName", 1, 1, 0, K},
    {0x0010, 0x0010, "PN", "PatientName", 0, 0, kIodAll, E},
    {0x0010, 0x0020, "LO", "PatientID", 1, 1, 0, K},
    {0x0010, 0x0030, "DA", "PatientBirthDate", 0, 0, kIodAll, E},
    {0x0010, 0x0040, "CS", "PatientSex", 0, 0, kIodAll, E},
    {0x0012, 0x0062, "CS", "PatientIdentityRemoved", 0, 0, 0, M},
    {0x0012, 0x0063, "LO", "DeidentificationMethod", 0, 0, 0, M},
    {0x0012, 0x0064, "SQ", "DeidentificationMethodCodeSequence", 0, 0, 0, M},
    {0x0018, 0x0020, "CS", "ScanningSequence", 1, 0, 0, K},
    {0x0018, 0x0021, "CS", "SequenceVariant", 1, 0, 0, K},
    {0x0018, 0x0022, "CS", "ScanOptions", 1, 0, kIodMr, K},
    {0x0018, 0x0023, "CS", "MRAcquisitionType", 1, 1, kIodMr, K},
    {0x0018, 0x0050, "DS", "SliceThickness", 1, 1, kCtMr, K},
    {0x0018, 0x0060, "DS", "KVP", 1, 1, kIodCt, K},
    {0x0018, 0x0080, "DS", "RepetitionTime", 1, 1, kIodMr, K},
    {0x0018, 0x0081, "DS", "EchoTime", 1, 1, kIodMr, K},
    {0x0018, 0x0082, "DS", "InversionTime", 1, 1, kIodMr, K},
    {0x0018, 0x0088, "DS", "SpacingBetweenSlices", 1, 1, 0, K},
    {0x0018, 0x0091, "IS", "EchoTrainLength", 1, 1, kIodMr, K},
    {0x0018, 0x1120, "DS", "GantryDetectorTilt", 1, 1, 0, K},
    {0x0018, 0x1164, "DS", "ImagerPixelSpacing", 2, 2, 0, K},
    {0x0018, 0x5100, "CS", "PatientPosition", 1, 1, kCtMr, K},
    {0x0020, 0x000D, "UI", "StudyInstanceUID", 1, 1, 0, K},
    {0x0020, 0x000E, "UI", "SeriesInstanceUID", 1, 1, 0, K},
    {0x0020, 0x0010, "SH", "StudyID", 0, 0, kIodAll, E},
    {0x0020, 0x0011, "IS", "SeriesNumber", 0, 0, kIodAll, E},
    {0x0020, 0x0012, "IS", "AcquisitionNumber", 0, 0, kIodCt, E},
    {0x0020, 0x0013, "IS", "InstanceNumber", 1, 1, kIodAll, K},
    {0x0020, 0x0020, "CS", "PatientOrientation", 0, 0, kIodSecondaryCapture | kIodOther, E},
    {0x0020, 0x0032, "DS", "ImagePositionPatient", 3, 3, 0, K},
    {0x0020, 0x0037, "DS", "ImageOrientationPatient", 6, 6, 0, K},
    {0x0020, 0x0052, "UI", "FrameOfReferenceUID", 0, 0, 0, M},
    {0x0020, 0x0060, "CS", "Laterality", 0, 0, kIodAll, E},
    {0x0020, 0x1040, "LO", "PositionReferenceIndicator", 0, 0, 0, M},
    {0x0020, 0x1041, "DS", "SliceLocation", 1, 1, 0, K},
    {0x0028, 0x0002, "US", "SamplesPerPixel", 1, 1, 0, K},
    {0x0028, 0x0004, "CS", "PhotometricInterpretation", 1, 1, 0, K},
    {0x0028, 0x0010, "US", "Rows", 1, 1, 0, K},
    {0x0028, 0x0011, "US", "Columns", 1, 1, 0, K},
    {0x0028, 0x0030, "DS", "PixelSpacing", 2, 2, 0, K},
    {0x0028, 0x0100, "US", "BitsAllocated", 1, 1, 0, K},
    {0x0028, 0x0101, "US", "BitsStored", 1, 1, 0, K},
    {0x0028, 0x0102, "US", "HighBit", 1, 1, 0, K},
    {0x0028, 0x0103, "US", "PixelRepresentation", 1, 1, 0, K},
    {0x0028, 0x0301, "CS", "BurnedInAnnotation", 1, 1, 0, K},
    {0x0028, 0x0303, "CS", "LongitudinalTemporalInformationModified", 0, 0, 0, M},
    {0x0028, 0x1050, "DS", "WindowCenter", 1, 0, 0, K},
    {0x0028, 0x1051, "DS", "WindowWidth", 1, 0, 0, K},
    {0x0028, 0x1052, "DS", "RescaleIntercept", 1, 1, 0, K},
    {0x0028, 0x1053, "DS", "RescaleSlope", 1, 1, 0, K},
    {0x0028, 0x2110, "CS", "LossyImageCompression", 0, 0, 0, M},
};

namespace {

// Compares each row with the one before it. Equal tags fail as well as descending ones, so a
// passing table has no duplicates and rowOf can find at most one row per tag.
constexpr bool tableInOrder() {
    for (size_t i = 1; i < kShareAttributeCount; ++i)
        if (elementTag(kShareAttributes[i - 1].group, kShareAttributes[i - 1].element) >=
            elementTag(kShareAttributes[i].group, kShareAttributes[i].element))
            return false;
    return true;
}
// Counts by adding the comparison's result, 1 for a kept row and 0 for the others; rows that are
// written empty or as markers do not enter the keep-list size.
constexpr size_t keptRows() {
    size_t n = 0;
    for (const ShareAttribute& a : kShareAttributes) n += a.source == ShareSource::kept;
    return n;
}
static_assert(tableInOrder(), "the table is written in its own order, which must be ascending tag order");
static_assert(keptRows() == kKeepListSize, "the keep-list size, and the count in the method text, follow the table");

// Tags with handling of their own. They have to be compile-time constants because they serve as
// case labels and as arguments of rowIndex where its result is constexpr.
constexpr uint32_t kSopClassUid = elementTag(0x0008, 0x0016);
constexpr uint32_t kSopInstanceUid = elementTag(0x0008, 0x0018);
constexpr uint32_t kPatientId = elementTag(0x0010, 0x0020);
constexpr uint32_t kIdentityRemoved = elementTag(0x0012, 0x0062);
constexpr uint32_t kMethod = elementTag(0x0012, 0x0063);
constexpr uint32_t kMethodCodes = elementTag(0x0012, 0x0064);
constexpr uint32_t kSliceThickness = elementTag(0x0018, 0x0050);
constexpr uint32_t kSpacingBetweenSlices = elementTag(0x0018, 0x0088);
constexpr uint32_t kStudyUid = elementTag(0x0020, 0x000D);
constexpr uint32_t kSeriesUid = elementTag(0x0020, 0x000E);
constexpr uint32_t kInstanceNumber = elementTag(0x0020, 0x0013);
constexpr uint32_t kPosition = elementTag(0x0020, 0x0032);
constexpr uint32_t kOrientation = elementTag(0x0020, 0x0037);
constexpr uint32_t kScanningSequence = elementTag(0x0018, 0x0020);
constexpr uint32_t kInversionTime = elementTag(0x0018, 0x0082);
constexpr uint32_t kFrameOfReference = elementTag(0x0020, 0x0052);
constexpr uint32_t kPositionReference = elementTag(0x0020, 0x1040);
constexpr uint32_t kRows = elementTag(0x0028, 0x0010);
constexpr uint32_t kColumns = elementTag(0x0028, 0x0011);
constexpr uint32_t kPixelSpacing = elementTag(0x0028, 0x0030);
constexpr uint32_t kBurnedIn = elementTag(0x0028, 0x0301);
constexpr uint32_t kTemporalModified = elementTag(0x0028, 0x0303);
constexpr uint32_t kLossyCompression = elementTag(0x0028, 0x2110);

// Places of the DS values a share writes, as long as they fit the 16 characters of a DS value.
constexpr int kSharePlaces = 6;
// A copied value must fit the 16-bit length of the table's VRs.
constexpr uint32_t kMaxShortValue = 0xFFFE;

// The Basic Application Confidentiality Profile's code; none of its options is claimed, since none is done:
// pixels are not cleaned, and no date, UID, device, institution or patient characteristic is retained.
constexpr char kProfileCode[] = "113100";
// The scheme names the coding system that defines the code; DCM is the designator of DICOM's own
// terminology.
constexpr char kProfileScheme[] = "DCM";
constexpr char kProfileMeaning[] = "Basic Application Confidentiality Profile";

// Where one kept value lies in the source, as an offset and length rather than a copy, so it means
// something only together with that source buffer. The slot index equals the table row index.
// conforms stays false until the check after the walk, and is meaningful only when found is set.
struct Slot {
    bool found = false;
    bool conforms = false;
    uint64_t offset = 0;
    uint32_t length = 0;
};

// The row of a tag, or -1.
int rowOf(uint16_t group, uint16_t element) noexcept {
    const uint32_t t = elementTag(group, element);
    size_t lo = 0, hi = kShareAttributeCount;
    // Binary search over the half-open range [lo, hi): the row at mid is excluded on both sides,
    // so the range shrinks each round and the loop ends with lo == hi when the tag has no row.
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const uint32_t m = elementTag(kShareAttributes[mid].group, kShareAttributes[mid].element);
        if (m == t) return static_cast<int>(mid);
        if (m < t)
            lo = mid + 1;
        else
            hi = mid;
    }
    return -1;
}

// The compile-time counterpart of rowOf: a plain linear search, so that buildSlice can fix the
// indexes of the rows it treats specially without any search at run time.
constexpr int rowIndex(uint32_t tag) {
    for (size_t i = 0; i < kShareAttributeCount; ++i)
        if (elementTag(kShareAttributes[i].group, kShareAttributes[i].element) == tag) return static_cast<int>(i);
    return -1;
}

void writeText(ByteWriter& w, uint16_t group, uint16_t element, const char* vr, const char* text) {
    writeElement(w, group, element, vr, text, std::strlen(text));
}

// Writes the low 16 bits with the low byte first, as little-endian output demands: 512 is 0x0200
// and becomes the bytes 00 02. The value must not exceed 65535, since higher bits are dropped.
void writeU16(ByteWriter& w, uint16_t group, uint16_t element, uint32_t value) {
    const uint8_t v[2] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8 & 0xFF)};
    writeElement(w, group, element, "US", v, 2);
}

// Formats up to capacity characters, and never more than the local buffer holds. Three DS values
// of 16 characters with two separators need 50, so the capacities passed in this file leave room
// for one, two or three values.
void writeDecimals(ByteWriter& w, uint16_t group, uint16_t element, const double* values, int count, size_t capacity) {
    char buf[96];
    const size_t n = formatDecimals(buf, capacity < sizeof buf ? capacity : sizeof buf, values, count, kSharePlaces);
    writeElement(w, group, element, "DS", buf, n);
}

// DICOM values have even length, so an odd length counts one byte more: 3 becomes 4, 6 stays 6.
constexpr uint32_t padded(size_t n) { return static_cast<uint32_t>(n + (n & 1)); }

// One item: the profile's code, its scheme and its meaning.
void writeMethodCodes(ByteWriter& w) {
    // Lengths come before content, so they are computed up front and must match what the three
    // writeText calls emit. Each element costs an 8-byte header plus its padded text: 24 + 6 + 4 +
    // 42 = 76 bytes for the item. Changing a text adjusts this by itself; adding an element needs
    // another 8 and its text.
    constexpr uint32_t item = 3 * 8 + padded(sizeof kProfileCode - 1) + padded(sizeof kProfileScheme - 1) +
                              padded(sizeof kProfileMeaning - 1);
    // The sequence's length covers the item's own 8-byte header too: 8 + 76 = 84.
    writeElementHeader(w, true, 0x0012, 0x0064, "SQ", 8 + item);
    // The item tag has no VR field, only a tag and a 32-bit length, hence false here and a blank
    // VR.
    writeElementHeader(w, false, 0xFFFE, 0xE000, "  ", item);
    writeText(w, 0x0008, 0x0100, "SH", kProfileCode);
    writeText(w, 0x0008, 0x0102, "SH", kProfileScheme);
    writeText(w, 0x0008, 0x0104, "LO", kProfileMeaning);
}

// Writes the new value of a row that has one set; false when it has none.
bool writeNewValue(ByteWriter& w, const ShareAttribute& e, const ShareSliceValues& v, const char* sopClass) {
    // The identifiers, rows and columns are written unconditionally, so a source's own study,
    // series, instance or patient ID never gets past this switch. The remaining cases depend on a
    // has flag; returning false without writing anything lets buildSlice fall back to the source's
    // value.
    switch (elementTag(e.group, e.element)) {
    case kSopClassUid: writeText(w, e.group, e.element, "UI", sopClass); return true;
    case kSopInstanceUid: writeText(w, e.group, e.element, "UI", v.sopInstanceUid); return true;
    case kPatientId: writeText(w, e.group, e.element, "LO", v.patientId); return true;
    case kStudyUid: writeText(w, e.group, e.element, "UI", v.studyUid); return true;
    case kSeriesUid: writeText(w, e.group, e.element, "UI", v.seriesUid); return true;
    case kRows: writeU16(w, e.group, e.element, v.rows); return true;
    case kColumns: writeU16(w, e.group, e.element, v.columns); return true;
    case kInstanceNumber: {
        if (!v.hasInstanceNumber) return false;
        char buf[16];
        formatInteger(v.instanceNumber, buf, sizeof buf);
        writeText(w, e.group, e.element, "IS", buf);
        return true;
    }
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

// Whether one of a CS value's values is the code.
bool holdsCode(const uint8_t* value, uint32_t length, const char* code) {
    const size_t n = std::strlen(code);
    size_t start = 0;
    // Runs one step past the last byte so that the end of the value closes the last part just as a
    // backslash does. For "SE\IR " the parts are "SE" and "IR ", and the second matches IR once
    // its trailing space is trimmed.
    for (size_t i = 0; i <= length; ++i) {
        if (i < length && value[i] != '\\') continue;
        size_t b = start, e = i;
        while (b < e && value[b] == ' ') ++b;
        while (e > b && (value[e - 1] == ' ' || value[e - 1] == 0)) --e;
        // The length is compared as well as the bytes, so "SIR" or "IRX" does not count as IR.
        if (e - b == n && std::memcmp(value + b, code, n) == 0) return true;
        start = i + 1;
    }
    return false;
}

// A CS value that reads "01" once its padding is removed.
bool saysCode(const uint8_t* value, uint32_t length, const char* code) {
    while (length > 0 && (value[length - 1] == ' ' || value[length - 1] == 0)) --length;
    size_t start = 0;
    while (start < length && value[start] == ' ') ++start;
    const size_t n = std::strlen(code);
    // The whole value has to be the code, unlike in holdsCode: "01 " matches, but "01\00" is five
    // characters long and does not. Testing the length first also keeps memcmp within the value.
    return length - start == n && std::memcmp(value + start, code, n) == 0;
}

}  // namespace

// A null or empty UID counts as CT, in line with buildSlice, which falls back to the CT class when
// the source's class UID is unusable. Any other unrecognised class is kIodOther, which has
// required rows of its own.
uint8_t shareIodOf(const char* sopClassUid) noexcept {
    if (!sopClassUid || !*sopClassUid || std::strcmp(sopClassUid, sop_class::kCtImage) == 0) return kIodCt;
    if (std::strcmp(sopClassUid, sop_class::kMrImage) == 0) return kIodMr;
    if (std::strcmp(sopClassUid, sop_class::kSecondaryCaptureImage) == 0) return kIodSecondaryCapture;
    return kIodOther;
}

// Returns 0 with the file in out, or fails with -1 and a message. out is emptied first, so a
// failed call leaves no earlier result in it, and outcome is written only on success. With
// pixelsFollow set, out ends after the pixel data header, and the caller has to append exactly
// pixelsLength bytes.
int buildSlice(const uint8_t* source, size_t size, const ShareSliceValues& values, OwnedBytes& out, char* err,
               size_t cap, ShareSliceOutcome* outcome) noexcept {
    out = OwnedBytes{};
    ImageHeader own;
    // A caller that has already parsed the header passes it in to spare a second parse; it must
    // belong to this same source, since the walk below relies on its transfer syntax.
    if (!values.header && readImageHeader(source, size, own) != 0) return fail(err, cap, -1, Outcome::notDicom);
    const ImageHeader& header = values.header ? *values.header : own;
    if (!header.isDicom) return fail(err, cap, -1, Outcome::notDicom);
    if (header.pixelDataStart == 0) return fail(err, cap, -1, Outcome::pixelDataMissing);

    // Collect the copied values: top level only, first occurrence wins.
    Slot slots[kShareAttributeCount];
    bool sourceLossy = false;
    bool lossySeen = false;
    ElementReader reader;
    startWalk(reader, source, size);
    if (std::strcmp(header.transferSyntaxUid, kImplicitLittleUid) == 0) reader.explicitVr = false;
    ElementRecord r;
    while (nextElement(reader, r) == 1) {
        // The source's file meta group is passed over because a new one is written. Elements of
        // undefined length have no extent to copy, and no kept row is a sequence.
        if (r.group == 0x0002 || r.valueLength == kUndefinedLength) continue;
        // The offset is tested first so that the subtraction cannot wrap. With size 100 and offset
        // 90, a length of 20 exceeds the 10 bytes left and the element is skipped.
        if (r.valueOffset > size || r.valueLength > size - r.valueOffset) continue;
        // Handled before the row lookup because its row is a marker, which the filter below would
        // discard. Only the first occurrence decides; its answer is needed when the marker row is
        // written.
        if (elementTag(r.group, r.element) == kLossyCompression) {
            if (!lossySeen) sourceLossy = saysCode(source + r.valueOffset, r.valueLength, "01");
            lossySeen = true;
            continue;
        }
        const int i = rowOf(r.group, r.element);
        if (i < 0 || kShareAttributes[i].source != ShareSource::kept || slots[i].found) continue;
        // Longer values get no slot, so they are treated as absent and do not appear among the
        // rejected ones.
        if (r.valueLength <= kMaxShortValue) slots[i] = {true, false, r.valueOffset, r.valueLength};
    }
    // Values are judged only after the walk, one per row, so repeated elements cost no extra
    // checks.
    for (size_t i = 0; i < kShareAttributeCount; ++i) {
        const ShareAttribute& a = kShareAttributes[i];
        if (slots[i].found)
            slots[i].conforms =
                valueConforms(a.vr, source + slots[i].offset, slots[i].length, a.minValues, a.maxValues);
    }
    // The new position and spacing are computed from the source's geometry: none when that was not a number.
    constexpr int kPositionRow = rowIndex(kPosition);
    constexpr int kOrientationRow = rowIndex(kOrientation);
    constexpr int kPixelSpacingRow = rowIndex(kPixelSpacing);
    // Absent is not bad: only a value that was present and failed its check casts doubt on the
    // numbers derived from it.
    const auto bad = [&](int row) { return slots[row].found && !slots[row].conforms; };
    // A working copy, because the caller's values are const and flags may have to be cleared. The
    // position depends on all three geometry attributes, the spacing on its own alone. A cleared
    // flag makes writeNewValue decline the row, which then takes the source's value if that
    // conforms and is otherwise rejected.
    ShareSliceValues v = values;
    if (bad(kPositionRow) || bad(kOrientationRow) || bad(kPixelSpacingRow)) v.hasPosition = 0;
    if (bad(kPixelSpacingRow)) v.hasPixelSpacing = 0;

    // The class the file claims, in the meta group and the data set alike.
    const char* sopClass =
        header.sopClassUid[0] && valueConforms("UI", reinterpret_cast<const uint8_t*>(header.sopClassUid),
                                               std::strlen(header.sopClassUid), 1, 1)
            ? header.sopClassUid
            : sop_class::kCtImage;
    const uint8_t iod = shareIodOf(sopClass);
    // InversionTime belongs only to an inversion-recovery sequence; elsewhere it may not be present.
    constexpr int kScanningSequenceRow = rowIndex(kScanningSequence);
    // Decided before the output loop from the source's ScanningSequence. A value that is missing
    // or fails its check counts as no inversion, so InversionTime is then dropped.
    const Slot& scanning = slots[kScanningSequenceRow];
    const bool inversion =
        scanning.found && scanning.conforms && holdsCode(source + scanning.offset, scanning.length, "IR");

    ByteWriter output;
    const FileMeta meta{sopClass, v.sopInstanceUid, kExplicitLittleUid, kShareVersionName};
    // The result is held back and tested together with the writer's own flag once everything has
    // been written.
    const bool metaFailed = !writeFileMetaGroup(output, meta);

    ShareSliceOutcome result;
    bool positionWritten = false;
    bool frameOfReferenceWritten = false;
    // The order of rows matters here: ImagePositionPatient sets positionWritten before
    // FrameOfReferenceUID reads it, and that row sets frameOfReferenceWritten before
    // PositionReferenceIndicator reads it.
    for (size_t i = 0; i < kShareAttributeCount; ++i) {
        const ShareAttribute& a = kShareAttributes[i];
        const uint32_t tag = elementTag(a.group, a.element);
        // Skips the whole row, so an MR slice without inversion gets neither an empty element,
        // although the table requires the row for MR, nor an entry in the outcome.
        if (tag == kInversionTime && !inversion) continue;
        const bool required = (a.requiredIn & iod) != 0;
        bool written = false;
        switch (a.source) {
        case ShareSource::kept:
            // The caller's value takes precedence over the source's. A malformed source value that
            // is replaced this way is not reported as rejected.
            if (writeNewValue(output, a, v, sopClass)) {
                written = true;
            } else if (slots[i].found && slots[i].conforms) {
                // The bytes are copied unchanged, but the VR comes from the table, which supplies
                // it for implicit sources, where elements carry none.
                writeElement(output, a.group, a.element, a.vr, source + slots[i].offset, slots[i].length);
                written = true;
            } else if (tag == kBurnedIn && slots[i].found && header.burnedInAnnotation) {
                // "yes" or "YES\NO" is no valid CS, yet says the pixels may show text: kept, spelt right.
                writeText(output, a.group, a.element, a.vr, "YES");
                written = true;
                result.rejected[i] = kShareValueMarked;
            } else if (slots[i].found) {
                // Records what became of an unusable value; the element itself is settled after
                // the switch. A malformed KVP is emptied on a CT slice, where it is required, and
                // left out on an MR slice.
                result.rejected[i] = required ? kShareValueEmptied : kShareValueLeftOut;
            }
            // Stays false when the position was rejected or absent, which in classes other than CT
            // and MR also suppresses the frame of reference.
            if (tag == kPosition) positionWritten = written;
            break;
        // The source's value is never looked at; the row ends as a zero-length element if this IOD
        // requires it and is absent otherwise.
        case ShareSource::empty: break;
        case ShareSource::marker:
            // Marker rows decide for themselves whether they write. Setting this even when a case
            // writes nothing keeps them out of the empty-element step below.
            written = true;
            switch (tag) {
            case kIdentityRemoved:
                // Text burned into the pixels may still identify the patient, so the claim is
                // withheld when the caller reports such text.
                writeText(output, a.group, a.element, a.vr, v.burnedInAnnotation ? "NO" : "YES");
                break;
            case kMethod: writeText(output, a.group, a.element, a.vr, kDeidentificationMethod); break;
            case kMethodCodes: writeMethodCodes(output); break;
            case kFrameOfReference:
                // The package's own frame: where slices have a place in the patient, or the IOD requires one.
                frameOfReferenceWritten = v.frameOfReferenceUid[0] && (positionWritten || (iod & (kIodCt | kIodMr)));
                if (frameOfReferenceWritten) writeText(output, a.group, a.element, a.vr, v.frameOfReferenceUid);
                break;
            case kPositionReference:
                // Goes together with the frame of reference: present but empty when that was
                // written, absent when it was not.
                if (frameOfReferenceWritten) writeElement(output, a.group, a.element, a.vr, nullptr, 0);
                break;
            // Every date is left out, not shifted.
            case kTemporalModified: writeText(output, a.group, a.element, a.vr, "REMOVED"); break;
            // A source that was lossy-compressed once keeps saying so, even when it now arrives native.
            case kLossyCompression:
                // Either sign is enough: the caller's knowledge of the source or the source's own
                // "01". Without one the attribute is absent rather than "00".
                if (v.lossySource || sourceLossy) writeText(output, a.group, a.element, a.vr, "01");
                break;
            default: break;
            }
            break;
        }
        // A zero-length element states that the attribute is required but its value unknown. It is
        // written in the row's own turn, which keeps the tags ascending.
        if (!written && required) writeElement(output, a.group, a.element, a.vr, nullptr, 0);
    }
    // Samples wider than 8 bits are stored as 16-bit words, others as bytes. The pixel data tag is
    // higher than every tag in the table, so it belongs after the loop.
    const char* pixelVr = v.bitsAllocated > 8 ? "OW" : "OB";
    if (!v.pixelsFollow)
        writeElement(output, 0x7FE0, 0x0010, pixelVr, v.pixels, v.pixelsLength);
    else if ((v.pixelsLength & 1) == 0 && v.pixelsLength < kUndefinedLength)
        writeElementHeader(output, true, 0x7FE0, 0x0010, pixelVr, static_cast<uint32_t>(v.pixelsLength));
    else
        output.failed = 1;

    if (output.failed || metaFailed) return fail(err, cap, -1, Outcome::outOfMemory);
    // Hands the buffer over to the caller, so output must not be used afterwards.
    out = takeBytes(output);
    if (outcome) *outcome = result;
    return 0;
}

}  // namespace talvo
