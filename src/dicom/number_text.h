// The text VRs that hold numbers (PS3.5 6.2): DS and IS values read into numbers and written from them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo {

// PS3.5 6.2: a DS value holds at most 16 characters, an IS value at most 12.
inline constexpr size_t kDecimalWidth = 16;

// The longest decimal number at the start of [p, end): sign, digits, point, exponent; null when none starts
// there. A number beyond the range of a double reads as 0, and *inRange (when given) says so.
const char* readDecimal(const char* p, const char* end, double& out, bool* inRange = nullptr) noexcept;

// Reads up to count backslash-separated numbers of a DS value (its first 255 bytes); a component is its
// leading spaces, then the longest prefix of sign, digits, point and exponent. Parsed with from_chars so the
// process locale never changes the decimal point; a number beyond the range of a double reads as 0. Returns how
// many components from the first held a number. The first component that is missing or holds none ends the
// walk, and nothing is written from it on; with gapsAsZero it reads as 0 and the walk goes on, so all count
// numbers are written.
int parseDecimals(const uint8_t* value, uint32_t length, double* out, int count, bool gapsAsZero = false) noexcept;

// An IS value: leading whitespace, a sign, the longest run of digits; 0 when there is none. Saturates at int32.
int64_t parseInteger(const uint8_t* value, uint32_t length) noexcept;

// One DS number in at most 16 characters. With places >= 0 it is "%.*f" with that many places when that fits;
// otherwise 0 below 1e-12 in magnitude, else "%.*g" from precision 12 down to 1 until it fits. Returns the text
// length; out is always terminated when cap > 0 and cut to fit.
size_t formatDecimal(double value, char* out, size_t cap, int places = -1) noexcept;

// Numbers as formatDecimal writes them, joined by backslashes into out; a number that would not fit is cut at the
// end of the buffer. Returns the text length.
size_t formatDecimals(char* out, size_t cap, const double* values, int count, int places = -1) noexcept;

// An IS value: the number in decimal. Returns the text length, cut to fit as above.
size_t formatInteger(int64_t value, char* out, size_t cap) noexcept;

}  // namespace talvo
