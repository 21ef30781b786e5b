// Multi-frame geometry: whether a file can be split, and each frame's position, spacing, rescale, window and pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/outcome.h"
#include "dicom/encapsulated.h"
#include "dicom/image_header.h"

namespace talvo {

inline constexpr int kWindowCenterPresent = 1;  // FrameGeometry::windowFlags bit 0
inline constexpr int kWindowWidthPresent = 2;   // bit 1

// The geometry and value transformation of one frame; every has-flag tells whether its value was found.
struct FrameGeometry {
    int hasPosition = 0;
    double position[3] = {};  // (0020,0032) x, y, z
    int hasOrientation = 0;
    double orientation[6] = {};  // (0020,0037) row cosines, then column cosines
    int hasPixelSpacing = 0;
    double pixelSpacing[2] = {};  // (0028,0030) in file order
    int hasThickness = 0;
    double thickness = 0;  // (0018,0050)
    int hasSliceSpacing = 0;
    double sliceSpacing = 0;  // (0018,0088)
    int hasIntercept = 0;
    double intercept = 0;  // (0028,1052)
    int hasSlope = 0;
    double slope = 0;           // (0028,1053)
    char rescaleType[20] = {};  // (0028,1054), at most 19 characters; empty when absent
    int windowFlags = 0;        // kWindowCenterPresent | kWindowWidthPresent
    double windowCenter = 0;    // (0028,1050) first value
    double windowWidth = 0;     // (0028,1051) first value
};

// Where the frames' positions came from; a split's line says which.
enum class FramePositions : uint8_t {
    fromGroups,          // the functional groups state them
    fromFilePosition,    // stepped from the top-level ImagePositionPatient along the slice normal
    fromOrigin,          // no position at all: stepped from 0\0\0 along the slice normal
    missingOrientation,  // nothing derived: no position and no orientation
    missingSpacing,      // nothing derived: no SpacingBetweenSlices or SliceThickness above 0
    missingBoth,         // nothing derived: no position, no orientation and no spacing
    notInGroups,         // nothing derived: per-frame groups without positions, and no top-level position
};

// The words a split's line gives for it, e.g. "几何取自功能组".
Outcome framePositionsOutcome(FramePositions positions) noexcept;

// What analyzeMultiFrame found. Native frame k is frameSize bytes at pixelDataValueOffset + k * frameSize;
// encapsulated frame k is the join of its fragments in frameMap.
struct MultiFrameInfo {
    uint32_t numberOfFrames = 0;
    std::vector<FrameGeometry> frames;     // one per frame
    int geometryFromFunctionalGroups = 0;  // (5200,9229) or (5200,9230) present at top level
    FramePositions positions = FramePositions::fromGroups;
    int encapsulated = 0;
    uint64_t frameSize = 0;  // native Pixel Data only
    FrameMap frameMap;       // encapsulated Pixel Data only
};

// The slice normal of an ImageOrientationPatient value: row cosines x column cosines, not normalised.
inline void sliceNormal(const double orientation[6], double normal[3]) noexcept {
    const double* r = orientation;
    const double* c = orientation + 3;
    normal[0] = r[1] * c[2] - r[2] * c[1];
    normal[1] = r[2] * c[0] - r[0] * c[2];
    normal[2] = r[0] * c[1] - r[1] * c[0];
}

// 1 splittable; 0 when NumberOfFrames is below 2 (no reason); -1 not splittable, with the reason in reason.
int isSplittable(const ImageHeader& header, char* reason, size_t cap) noexcept;

// 0 with info filled, or -1 with the reason in err.
int analyzeMultiFrame(const uint8_t* data, size_t size, const ImageHeader& header, MultiFrameInfo& info, char* err,
                      size_t cap) noexcept;

// Applies every element of one functional group item in [start, end), at any depth, to record; private sequences
// (odd group) are walked but give nothing. Returns where the item ended; clears ok on a structural error. Element
// headers are read as explicit VR.
uint64_t applyGroupItem(const uint8_t* data, size_t size, uint64_t start, uint64_t end, int depth,
                        FrameGeometry& record, bool& ok) noexcept;

// Stores the value when the tag is one of the ten geometry elements; other tags are ignored.
void applyGeometryElement(uint16_t group, uint16_t element, const uint8_t* value, uint32_t length,
                          FrameGeometry& record) noexcept;

}  // namespace talvo
