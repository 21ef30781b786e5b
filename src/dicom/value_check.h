// Whether an element's value bytes are what its value representation allows, in the default character
// repertoire: a value copied into a file that declares no character set must be plain ASCII.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo {

// True when the value reads as 0 values (empty, or only padding), or as minValues to maxValues values
// (maxValues 0: no upper bound) that each conform to vr. Checked: CS, DS, IS, LO, SH, UI (characters,
// lengths, forms, IS range), US and SS (a whole number of 16-bit values). Any other VR is refused.
bool valueConforms(const char vr[2], const uint8_t* value, size_t length, int minValues, int maxValues) noexcept;

}  // namespace talvo
