// Deflated Explicit VR Little Endian data sets: where the clear meta group ends, and the inflation of one stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dicom/transfer_syntax.h"

namespace talvo {

// The largest data set inflateStream produces.
inline constexpr size_t kInflateLimit = size_t{512} << 20;

// Window modes of inflateStream: a raw deflate stream (the DICOM form, PS3.5 A.5) or a zlib stream.
inline constexpr int kRawDeflate = -15;
inline constexpr int kZlibStream = 15;

// Inflates one whole stream in the given window mode into out. False (out empty) when the stream is damaged or
// truncated, when it would inflate to more than `limit` bytes, or when memory runs out. Bytes after the end of
// the stream are ignored.
bool inflateStream(const uint8_t* input, size_t length, int windowBits, std::vector<uint8_t>& out,
                   size_t limit = kInflateLimit) noexcept;

}  // namespace talvo
