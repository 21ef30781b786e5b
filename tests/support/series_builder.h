// Generated CT series for the series-table and verify tests: one slice per file, or all slices in one
// multi-frame file, stored native or in any of the codecs the repair decodes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/dicom_builder.h"

namespace talvo::test {

struct SliceSpec {
    std::string ts = "1.2.840.10008.1.2.1";
    std::string series = "1.2.826.0.1.3680043.77.1";
    std::string sop = "1.2.826.0.1.3680043.77.1.1";
    uint16_t rows = 16, columns = 16;
    double z = 0;                // position along the normal of an axial slice
    bool position = true;        // ImagePositionPatient present
    double pixelSpacing = 0.25;  // both directions
    uint32_t seed = 1;           // the pixels' pattern
};

// One axial CT slice: 16-bit samples of 12 bits, compressed as spec.ts says (native, JPEG lossless,
// JPEG-LS, RLE, JPEG baseline with 8-bit samples, or a stand-in JPEG 2000 codestream).
Bytes seriesSlice(const SliceSpec& spec);

// A series of n slices `spacing` mm apart, named "<folder>/IM%04d"; z of slice i is i x spacing.
struct SeriesFile {
    std::string name;
    Bytes bytes;
};
std::vector<SeriesFile> makeSeries(int n, double spacing, const std::string& ts = "1.2.840.10008.1.2.1",
                                   const std::string& folder = "DICOM", const std::string& seriesUid = "");

// A classic multi-frame CT of n native frames, positions derived from ImagePositionPatient and
// SpacingBetweenSlices.
Bytes multiFrameSeries(int n, double spacing, const std::string& sop, uint16_t side = 16);

}  // namespace talvo::test
