// JPEG 2000 adapter over OpenJPEG 2.5: classic (Part 1) and High-Throughput (Part 15) codestreams into native
// samples.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/pixel_decoder.h"

namespace talvo {

// Decodes a JPEG 2000 codestream (or a JP2 file, as some writers store) of `components` components (1, or 3
// for colour) into out (outSize bytes): interleaved samples, one byte each for bitsAllocated 8, two bytes
// little-endian for 16; signed samples in two's complement. The stream's size, component count and precision
// must agree with the arguments before anything is decoded. Rows or columns of 0 are not checked against the
// stream. Returns status.code, kDecodeOk on success; messages begin with "jpeg2000: ".
int decodeJpeg2000(const uint8_t* data, size_t size, uint32_t rows, uint32_t columns, int bitsAllocated, uint8_t* out,
                   size_t outSize, DecodeStatus& status, int components = 1) noexcept;

}  // namespace talvo
