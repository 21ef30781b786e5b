// Share job: the de-identified, downsampled package of one series, read from an archive in two passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dicom/image_header.h"
#include "job/job.h"

namespace talvo {

inline constexpr uint32_t kSingleFrame = 0xFFFFFFFFu;

// One candidate slice: a single-frame file, or one frame of a multi-frame file that can be split.
struct ShareSlice {
    uint32_t fileOrdinal = 0;             // among the archive's DICOM candidates, from 0 in reading order
    uint32_t frameNumber = kSingleFrame;  // from 0; kSingleFrame for a single-frame file
    ImageHeader header;                   // the frame's own header for a frame
    double sortKey = 0;
};

struct SharePlan {
    int factor = 1;         // in-plane block size
    int stride = 1;         // keep one slice of every stride
    bool fallback = false;  // nothing fitted: the largest factor was taken
};

// Position along the slice normal when the header has position and orientation, its z with position only,
// else InstanceNumber (0 when absent).
double shareSortKey(const ImageHeader& header) noexcept;

// Sort order of two slices: by sort key when both have a position and the keys differ, else by InstanceNumber
// when both have one, else by place in the archive. Negative, 0 or positive; never overflows.
int compareShareSlices(const ShareSlice& a, const ShareSlice& b) noexcept;

// Sorts with compareShareSlices. Merges with bounds checks only, so a comparison that is not a strict order
// (mixed series) gives some order but never reads outside the array. False when memory runs out.
bool sortShareSlices(std::vector<ShareSlice>& slices) noexcept;

// The factor and stride for a series of `slices` slices of rows x columns at bitsAllocated (0 = 16) that make a
// package of about sizeMb; a manual factor above 0 is taken as it is, with the manual stride or 1.
SharePlan makeSharePlan(uint32_t rows, uint32_t columns, int bitsAllocated, uint64_t slices, double sizeMb,
                        int manualFactor, int manualStride) noexcept;

// 0 on success (also when every kept slice failed), -1 with a message in err.
int buildSharePackage(JobContext& context, const char* input_path, char* err, size_t cap);

}  // namespace talvo
