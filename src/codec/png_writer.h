// PNG encoder over libpng: 8-bit grey or RGB pixels in, a complete PNG file out.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace talvo {

// Largest side written; beyond it a caller scales down first.
inline constexpr uint32_t kPngMaxSide = 16384;

// Encodes width x height pixels of `channels` samples each (1 grey, 3 RGB), rows top to bottom without padding,
// into out (replaced). False when the arguments do not describe the pixels, or libpng fails or memory runs out.
bool encodePng(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, int channels,
               std::vector<uint8_t>& out) noexcept;

}  // namespace talvo
