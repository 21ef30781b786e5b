// Inflating one package entry read raw: libdeflate over the whole Deflate stream, with its CRC-32 checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace talvo {

// Inflates a raw Deflate stream into out, which then holds exactly `size` bytes whose CRC-32 is `crc`. False when
// the stream is damaged, inflates to another size or CRC, or memory runs out.
bool inflateEntry(const uint8_t* compressed, size_t compressedSize, uint64_t size, uint32_t crc,
                  std::vector<uint8_t>& out) noexcept;

// The CRC-32 of a stored entry's bytes.
uint32_t entryCrc(const uint8_t* data, size_t size) noexcept;

}  // namespace talvo
