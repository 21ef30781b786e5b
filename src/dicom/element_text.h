// One top-level text value of a file, read by tag: the few elements a summary needs beyond the image header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo {

// Copies the value of the top-level element (group, element) into out, trailing spaces and NULs removed, cut to
// cap and terminated. False, with out empty, when the element is not found before Pixel Data.
bool readTopLevelText(const uint8_t* data, size_t size, uint16_t group, uint16_t element, char* out,
                      size_t cap) noexcept;

}  // namespace talvo
