// JPEG-LS adapter over the CharLS 2.x C API: lossless and near-lossless grayscale frames into native samples.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/pixel_decoder.h"

namespace talvo {

// Decodes a JPEG-LS stream of `components` components (1, or 3 for colour) into out (outSize bytes): one byte
// per sample for bitsAllocated 8, two bytes little-endian for 16 (streams of at most 8 bits widened with a zero
// high byte); colour samples interleaved per pixel whatever the scan's interleave mode. Rows or columns of 0
// are not checked against the stream. Returns status.code, kDecodeOk on success; messages begin with "jpegls: ".
int decodeJpegLs(const uint8_t* data, size_t size, uint32_t rows, uint32_t columns, int bitsAllocated, uint8_t* out,
                 size_t outSize, DecodeStatus& status, int components = 1) noexcept;

}  // namespace talvo
