// What the text values of a data set that declares no SpecificCharacterSet are written in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo {

enum class TextEncoding : uint8_t {
    declared,  // (0008,0005) is present at the top level: nothing to guess
    ascii,     // no text value holds a byte above 0x7F
    utf8,      // every text value with such bytes is valid UTF-8
    gb18030,   // else every run of such bytes reads as GB18030 Chinese characters or full-width punctuation
    unknown,   // neither
};

// Scans the text values (SH, LO, ST, LT, UT, PN, UC, at any depth, before Pixel Data) of a file in explicit or
// implicit VR little endian. A malformed element ends the scan with what was seen so far.
TextEncoding guessTextEncoding(const uint8_t* data, size_t size) noexcept;

// The (0008,0005) term for a guess: "ISO_IR 192", "GB18030", or null when there is none to declare.
const char* characterSetTerm(TextEncoding encoding) noexcept;

}  // namespace talvo
