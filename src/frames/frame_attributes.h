// What a split frame carries beyond its geometry: the values the single-frame class needs from the functional
// groups, the empty Type 2 attributes, the sequences without items, and each class's own multi-frame attributes
// made fit for one frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frames/element_list.h"

namespace talvo {

// One value found in the source, by offset; the source outlives the split.
struct FoundValue {
    uint32_t tag = 0;
    char vr[2] = {0, 0};
    uint64_t offset = 0;
    uint32_t length = 0;
};

// Gathered once per multi-frame file.
struct FrameAttributes {
    std::vector<FoundValue> common;        // top level and shared functional groups, in that order
    std::vector<FoundValue> perFrame;      // per-frame functional group values, frame by frame
    std::vector<uint32_t> frameStart;      // frame k's values are perFrame[frameStart[k] .. frameStart[k + 1])
    std::vector<uint32_t> emptySequences;  // top-level sequences with no item
    FoundValue frameIncrementPointer;      // (0028,0009), length 0 when absent
    bool functionalGroups = false;         // the source has shared or per-frame functional groups
};

// Walks the source's top level and functional groups once. False when memory runs out; a malformed group
// only ends the walk there.
bool collectFrameAttributes(const uint8_t* data, size_t size, uint32_t frames, FrameAttributes& out) noexcept;

// True for a top-level element that a frame of this class must not carry although it is copied otherwise.
bool droppedFromFrame(const FrameAttributes& a, const char* frameClass, uint32_t tag) noexcept;

// Puts frame `frame`'s class attributes into a list that holds the copied top-level elements. Runs before the
// frame's geometry is put, which replaces what it must; empty Type 2 attributes come after, see below.
void putClassAttributes(ElementList& list, const uint8_t* data, const FrameAttributes& a, uint32_t frame,
                        const char* frameClass) noexcept;

// Writes the Type 2 attributes the frame's class requires and the list still lacks, empty.
void putEmptyType2(ElementList& list, const char* frameClass) noexcept;

}  // namespace talvo
