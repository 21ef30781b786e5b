// One image of a package as the page shows it: the slice's pixels after the rescale, at the window the slice
// carries, as an 8-bit PNG.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace talvo {

// Longest side of a preview; a larger image is scaled down by a whole factor (block average) to fit.
inline constexpr uint32_t kPreviewMaxSide = 2048;

struct PreviewImage {
    std::vector<uint8_t> png;
    uint32_t width = 0, height = 0;  // of the PNG
    uint32_t rows = 0, columns = 0;  // of the slice
    bool color = false;
    bool burnedIn = false;  // BurnedInAnnotation is present and other than "NO"
};

// Renders the first frame of one DICOM file. Grey: stored values (BitsStored, PixelRepresentation) times
// RescaleSlope plus RescaleIntercept, then the linear window of PS3.3 C.11.2.1.2 from the first WindowCenter and
// WindowWidth, or, without a usable window, min..max of the slice spread over 0..255; MONOCHROME1 inverted.
// Colour (RGB, YBR_FULL, or decoded from JPEG and JPEG 2000) as RGB. False when the file holds no image this
// can show.
bool renderPreview(std::span<const uint8_t> file, PreviewImage& out) noexcept;

// The 8-bit value of a rescaled sample x at window centre c and width w (w >= 1), PS3.3 C.11.2.1.2.1.
uint8_t windowLinear(double x, double c, double w) noexcept;

}  // namespace talvo
