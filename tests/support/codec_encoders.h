// Test-side encoders that make compressed frame fixtures with the codecs' own encoders, plus an RLE encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace talvo::test {

// A deterministic grayscale image of width x height samples in 0 .. 2^precision - 1: gradients, a few edges and
// some noise, so every predictor and run length is exercised.
std::vector<uint16_t> makeSamples(int width, int height, int precision, uint32_t seed = 1);

// The native pixel buffer of the samples: one byte each for bitsAllocated <= 8, else two bytes little-endian.
std::vector<uint8_t> toNative(const std::vector<uint16_t>& samples, int bitsAllocated);

// JPEG lossless (process 14) with TurboJPEG 3: precision 2..16, predictor (PSV) 1..7; grayscale, or
// interleaved samples of `components` (1 or 3) per pixel. Empty on failure.
std::vector<uint8_t> encodeJpegLossless(const std::vector<uint16_t>& samples, int width, int height, int precision,
                                        int predictor, int components = 1);

// Lossy DCT JPEG with TurboJPEG 3: precision 8 (baseline) or 12 (extended), quality 1..100; grayscale, or
// interleaved RGB samples when components is 3. Empty on failure.
std::vector<uint8_t> encodeJpegLossy(const std::vector<uint16_t>& samples, int width, int height, int precision,
                                     int quality, int components = 1);

// JPEG-LS with CharLS: bitsPerSample 2..16, nearLossless 0 for lossless; `components` interleaved samples per
// pixel, coded with the interleave mode given (0 none, 1 line, 2 sample). Empty on failure.
std::vector<uint8_t> encodeJpegLs(const std::vector<uint16_t>& samples, int width, int height, int bitsPerSample,
                                  int nearLossless = 0, int components = 1, int interleave = 2);

// JPEG 2000 codestream (J2K, no JP2 boxes) with OpenJPEG: precision 1..16, `components` interleaved samples per
// pixel (1 or 3, with the component transform for 3); reversible 5/3 wavelet when lossless, else the 9/7
// wavelet at about the given compression ratio; signed marks the samples as two's complement of `precision`
// bits; a tileSize above 0 cuts the image into square tiles of that side. Empty on failure.
std::vector<uint8_t> encodeJpeg2000(const std::vector<uint16_t>& samples, int width, int height, int precision,
                                    int components = 1, bool lossless = true, float ratio = 10.0f,
                                    bool isSigned = false, int tileSize = 0);

// PackBits encoding of one byte plane as DICOM RLE expects it (PS3.5 G.3.1), padded to an even length.
std::vector<uint8_t> packBits(const uint8_t* plane, size_t size);

// An RLE frame: the 64-byte header with segment count and offsets, then the given segments in order.
std::vector<uint8_t> rleFrame(const std::vector<std::vector<uint8_t>>& segments);

// An RLE frame of a native pixel buffer: one segment when bitsAllocated <= 8, else two (high bytes, low bytes);
// with `components` interleaved samples per pixel, that many segments for each sample in turn.
std::vector<uint8_t> encodeRle(const std::vector<uint8_t>& native, int bitsAllocated, int components = 1);

}  // namespace talvo::test
