// Keep-list rebuild: one de-identified share file written from a fixed list of 29 attributes, fresh
// identifiers, new geometry and the reduced pixels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dicom/element_writer.h"

namespace talvo {

// ImplementationVersionName of share files.
inline constexpr char kShareVersionName[] = "TALVO-SHARE";
// What every share file says about how it was de-identified.
inline constexpr char kDeidentificationMethod[] = "TALVO keep list: 29 attributes, new UIDs and PatientID";

// The new values of one output slice. The pixels stay the caller's.
struct ShareSliceValues {
    const uint8_t* pixels = nullptr;
    uint64_t pixelsLength = 0;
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
    int lossySource = 0;
    const char* studyUid = "";
    const char* seriesUid = "";
    const char* patientId = "";
    const char* sopInstanceUid = "";
};

// One row of the keep list: the tag and the VR it is written with.
struct KeepListEntry {
    uint16_t group;
    uint16_t element;
    char vr[3];
};
inline constexpr size_t kKeepListSize = 29;
extern const KeepListEntry kKeepList[kKeepListSize];

// Builds the share file of one source slice (a whole single-frame file, or one frame's data set).
// 0 with the file image in out (the caller's), or -1 with the message in err and nothing handed out.
int buildSlice(const uint8_t* source, size_t size, const ShareSliceValues& values, OwnedBytes& out, char* err,
               size_t cap) noexcept;

}  // namespace talvo
