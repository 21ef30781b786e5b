// Keep-list rebuild: one de-identified share file written from a fixed table of attributes: the kept ones (each
// value checked against its VR), fresh identifiers, new geometry, the reduced pixels, the empty attributes the
// image's IOD requires, and the de-identification markers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dicom/element_writer.h"
#include "dicom/image_header.h"
#include "package/package_identity.h"

namespace talvo {

// What every share file says about how it was de-identified; the count is that of the keep list below.
inline constexpr char kDeidentificationMethod[] = "TALVO keep list: 42 attributes, new UIDs and PatientID";

// The new values of one output slice. The pixels stay the caller's.
struct ShareSliceValues {
    const uint8_t* pixels = nullptr;
    uint64_t pixelsLength = 0;
    // The file ends with Pixel Data's header: its value (pixelsLength bytes, even) follows it in the package
    // entry, compressed once for every pass that writes the slice.
    int pixelsFollow = 0;
    uint32_t rows = 0;
    uint32_t columns = 0;
    int32_t bitsAllocated = 16;  // above 8: Pixel Data OW, else OB
    int hasPixelSpacing = 0;
    double pixelSpacing[2] = {};  // already multiplied by the factor
    int hasPosition = 0;
    double position[3] = {};
    int hasSliceThickness = 0;
    double sliceThickness = 0;
    int hasSpacingBetweenSlices = 0;
    double spacingBetweenSlices = 0;
    int hasInstanceNumber = 0;
    int32_t instanceNumber = 0;  // the slice's place in the package, from 1
    int lossySource = 0;
    int burnedInAnnotation = 0;  // some kept slice of the package may show text in its pixels
    const char* studyUid = "";
    const char* seriesUid = "";
    const char* patientId = "";
    const char* sopInstanceUid = "";
    const char* frameOfReferenceUid = "";  // empty: none written
    // The source's header when the caller has read it (borrowed); null reads it from the source.
    const ImageHeader* header = nullptr;
};

// Where a row's value comes from.
enum class ShareSource : uint8_t {
    kept,    // the source's value, checked against the VR; some rows get a new value instead (identifiers, geometry)
    empty,   // never copied: written with no value where the IOD requires the attribute
    marker,  // written by the rebuild itself (de-identification markers, frame of reference, lossy history)
};

// The image IODs whose required attributes the rebuild knows, as bits of ShareAttribute::requiredIn.
inline constexpr uint8_t kIodCt = 1;
inline constexpr uint8_t kIodMr = 2;
inline constexpr uint8_t kIodSecondaryCapture = 4;
inline constexpr uint8_t kIodOther = 8;
inline constexpr uint8_t kIodAll = kIodCt | kIodMr | kIodSecondaryCapture | kIodOther;

// One row of the table: the tag, the VR it is written with, its keyword for report lines, the number of values
// it may hold (maxValues 0: any), and the IODs that require it (Type 2: written empty when there is no
// conforming value).
struct ShareAttribute {
    uint16_t group;
    uint16_t element;
    char vr[3];
    const char* keyword;
    uint8_t minValues;
    uint8_t maxValues;
    uint8_t requiredIn;
    ShareSource source;
};
inline constexpr size_t kShareAttributeCount = 61;
// In ascending tag order, the order they are written in.
extern const ShareAttribute kShareAttributes[kShareAttributeCount];
// The rows whose source is kept.
inline constexpr size_t kKeepListSize = 42;

// The IOD bit of a SOP class UID (CT Image Storage when empty).
uint8_t shareIodOf(const char* sopClassUid) noexcept;

// What became of one slice's kept values: for each table row, 0, or the source value did not conform to the row
// and was left out (kShareValueLeftOut), written empty (kShareValueEmptied) or, for a BurnedInAnnotation that
// says the pixels may show text, written as "YES" (kShareValueMarked). Bits, so that a package's slices combine.
inline constexpr uint8_t kShareValueLeftOut = 1;
inline constexpr uint8_t kShareValueEmptied = 2;
inline constexpr uint8_t kShareValueMarked = 4;
struct ShareSliceOutcome {
    uint8_t rejected[kShareAttributeCount] = {};
};

// Builds the share file of one source slice (a whole single-frame file, or one frame's data set).
// 0 with the file image in out (the caller's), or -1 with the message in err and nothing handed out. The
// outcome, when given, is filled on success.
int buildSlice(const uint8_t* source, size_t size, const ShareSliceValues& values, OwnedBytes& out, char* err,
               size_t cap, ShareSliceOutcome* outcome = nullptr) noexcept;

}  // namespace talvo
