// Decoding of GBK (code page 936) text, the encoding Chinese Windows stores in ZIP names without the UTF-8 flag.
// The host's converter does the work; another platform swaps the one file that implements it.
#pragma once

#include <cstddef>

namespace talvo {

// Writes the UTF-8 form of raw into out (cut to cap on a character boundary; not terminated) and returns its
// length, or -1 when raw is not GBK throughout. A character cut at the very end of raw, as a length-limited
// copy leaves it, is dropped rather than refused.
long decodeGbk(const char* raw, size_t len, char* out, size_t cap) noexcept;

}  // namespace talvo
