// RLE Lossless decoder (DICOM PS3.5 Annex G) for frames of one or two bytes per sample, grey or colour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace talvo {

// Decodes one complete RLE frame into the native pixel buffer: one segment for bitsAllocated <= 8, two (high
// byte, then low byte) above. With samplesPerPixel 3 there are that many per sample (red, green, blue, or as
// stored) and the output interleaves each pixel's samples. 0 with pixels filled, or 2 with the reason in err
// and pixels empty.
int decodeRle(const uint8_t* data, size_t size, uint32_t rows, uint32_t columns, int bitsAllocated,
              std::vector<uint8_t>& pixels, char* err, size_t cap, int samplesPerPixel = 1) noexcept;

}  // namespace talvo
