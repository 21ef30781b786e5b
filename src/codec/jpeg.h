// JPEG adapter over the TurboJPEG 3 API: baseline, extended and lossless grayscale frames into native samples.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/pixel_decoder.h"

namespace talvo {

// Decodes a grayscale JPEG stream into out (outSize bytes): one byte per sample for bitsAllocated 8, two bytes
// little-endian for 16 (8-bit streams widened with a zero high byte). With components 3 a colour stream is
// decoded to interleaved RGB samples instead (YCbCr converted as libjpeg-turbo reads the stream's markers).
// Rows or columns of 0 are not checked against the stream. Returns status.code, kDecodeOk on success; messages
// begin with "jpeg: ".
int decodeJpeg(const uint8_t* data, size_t size, uint32_t rows, uint32_t columns, int bitsAllocated, uint8_t* out,
               size_t outSize, DecodeStatus& status, int components = 1) noexcept;

}  // namespace talvo
