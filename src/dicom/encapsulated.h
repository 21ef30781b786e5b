// Encapsulated Pixel Data as byte ranges of the file: the fragment list of one image and the frame map of many.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dicom/image_header.h"

namespace talvo {

// One fragment: its data bytes inside the file buffer (just after the 8-byte item header).
struct Fragment {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// The fragments of encapsulated Pixel Data in file order; the Basic Offset Table item is not among them.
struct FragmentList {
    std::vector<Fragment> fragments;
    uint64_t fragmentCount = 0;       // fragments.size()
    uint64_t offsetTableEntries = 0;  // length of the offset table item / 4; 0 when the table is empty
};

// Which consecutive fragments make each frame: frame k is fragments firstFragment[k] to
// firstFragment[k] + fragmentCountPerFrame[k] - 1, joined in order.
struct FrameMap {
    std::vector<Fragment> fragments;
    uint64_t fragmentCount = 0;
    std::vector<uint64_t> firstFragment;
    std::vector<uint64_t> fragmentCountPerFrame;
};

// Lists the fragments after the offset table. 0 with the list filled, or -1 with the reason in err.
int listFragments(const uint8_t* data, size_t size, const ImageHeader& header, FragmentList& list, char* err,
                  size_t cap) noexcept;

// Every fragment's bytes in list order, into out. False (out empty) when memory runs out.
bool joinFragments(const uint8_t* data, const FragmentList& list, std::vector<uint8_t>& out) noexcept;
// The same for any run of fragments, such as one frame of a FrameMap.
bool joinFragments(const uint8_t* data, std::span<const Fragment> fragments, std::vector<uint8_t>& out) noexcept;

// Assigns the fragments to frames: by the offset table when it has one entry per frame, one fragment per frame
// when the counts agree, else by codestream start markers for the JPEG family. 0 with the map filled, or -1
// with the reason in err. The caller releases the map whatever the result.
int mapFrames(const uint8_t* data, size_t size, const ImageHeader& header, uint32_t frames, FrameMap& map, char* err,
              size_t cap) noexcept;

// The fragments of frame k of a filled map; empty when k is out of range.
std::span<const Fragment> frameFragments(const FrameMap& map, uint64_t frame) noexcept;

}  // namespace talvo
