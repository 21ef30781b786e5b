// Multi-frame splitter: a splittable file cut into its frames, each one repaired and added to the package.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dicom/element_writer.h"
#include "dicom/image_header.h"
#include "dicom/multi_frame.h"
#include "job/job.h"

namespace talvo {

// What the split's caller does with the frames it makes.
struct FrameTaker {
    // What handling one frame holds at its peak beside the source file: 0 with the bytes in `work`, or -1 with the
    // message in err when one frame alone cannot be handled within the budget (the file then fails at once).
    int (*work)(const JobContext& context, const ImageHeader& header, uint64_t frameBytes, uint64_t& work, char* err,
                size_t cap) noexcept;
    // Takes one frame's file, its own to free once read, at depth + 1 of the source: 1 added an entry, 0 none, -1
    // failed with the message in err, which ends the split. Called in a context of the frame's own (report, sink)
    // that is committed in frame order, on any processor.
    int (*take)(JobContext& context, OwnedBytes& frameFile, int depth, char* err, size_t cap);
};

// Cuts a splittable file into one file per frame and hands each to the taker, in frame order as far as the
// package and the report see it. 1 when at least one frame file was added to the package, 0 when none was, -1
// with the message in err (frames already added stay in the package).
int splitFrames(JobContext& context, const uint8_t* data, size_t size, const ImageHeader& header, int depth,
                const FrameTaker& taker, char* err, size_t cap) noexcept;

}  // namespace talvo
