// Preview of one image: the display values a viewer would show at the slice's own window, as a PNG.
#include "preview/preview_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/pixel_decoder.h"
#include "codec/png_writer.h"
#include "dicom/element_reader.h"
#include "dicom/image_header.h"
#include "dicom/number_text.h"

namespace talvo {
namespace {

// The display attributes a preview needs beyond the image header, read in one walk up to Pixel Data.
struct Display {
    double slope = 1, intercept = 0;
    bool hasWindow = false;
    double center = 0, width = 0;
    int planar = 0;
    bool burnedIn = false;
};

void readDisplay(std::span<const uint8_t> file, Display& d) noexcept {
    double center = 0, width = 0;
    bool hasCenter = false, hasWidth = false;
    ElementReader reader;
    startWalk(reader, file.data(), file.size());
    ElementRecord r;
    while (nextElement(reader, r) == 1) {
        if (r.group == 0x7FE0 || r.group > 0x0028) break;
        if (r.group != 0x0028 || r.valueLength == kUndefinedLength || !has(file.size(), r.valueOffset, r.valueLength))
            continue;
        const uint8_t* v = file.data() + r.valueOffset;
        double number = 0;
        switch (r.element) {
        case 0x0006:
            if (r.valueLength == 2) d.planar = v[0] | v[1] << 8;
            break;
        case 0x0301: {
            // PS3.3 C.7.6.1.1.4: "YES" or "NO"; any other word is no promise that the pixels are clean.
            size_t n = r.valueLength;
            while (n > 0 && (v[n - 1] == ' ' || v[n - 1] == '\0')) --n;
            size_t s = 0;
            while (s < n && v[s] == ' ') ++s;
            d.burnedIn = n > s && !(n - s == 2 && std::memcmp(v + s, "NO", 2) == 0);
            break;
        }
        case 0x1050: hasCenter = parseDecimals(v, r.valueLength, &center, 1) == 1; break;
        case 0x1051: hasWidth = parseDecimals(v, r.valueLength, &width, 1) == 1; break;
        case 0x1052:
            if (parseDecimals(v, r.valueLength, &number, 1) == 1) d.intercept = number;
            break;
        case 0x1053:
            // A slope of 0 would flatten the image; PS3.3 allows none.
            if (parseDecimals(v, r.valueLength, &number, 1) == 1 && number != 0) d.slope = number;
            break;
        default: break;
        }
    }
    // PS3.3 C.11.2.1.2.1: the width is at least 1.
    d.hasWindow = hasCenter && hasWidth && std::isfinite(center) && std::isfinite(width) && width >= 1;
    d.center = center;
    d.width = width;
}

bool startsWith(const char* text, const char* lead) noexcept {
    return std::strncmp(text, lead, std::strlen(lead)) == 0;
}

uint8_t clampByte(double v) noexcept { return v <= 0 ? 0 : v >= 255 ? 255 : static_cast<uint8_t>(std::floor(v + 0.5)); }

// The grey display values of rows x columns samples of the native buffer, in two passes (the range, then the
// values) so that a large image is not held as numbers as well.
bool greyValues(const uint8_t* samples, const ImageHeader& h, const Display& d, std::vector<uint8_t>& out) {
    const size_t n = size_t(h.rows) * h.columns;
    const bool wide = h.bitsAllocated > 8;
    const uint32_t stored = h.bitsStored >= 1 && h.bitsStored <= (wide ? 16u : 8u) ? h.bitsStored : (wide ? 16 : 8);
    const uint32_t mask = (1u << stored) - 1;
    const bool sign = h.pixelRepresentation == 1;
    auto value = [&](size_t i) {
        uint32_t raw = wide ? uint32_t(samples[2 * i]) | uint32_t(samples[2 * i + 1]) << 8 : samples[i];
        raw &= mask;
        int64_t s = raw;
        if (sign && (raw >> (stored - 1)) & 1) s -= int64_t{1} << stored;
        return double(s) * d.slope + d.intercept;
    };
    double c = d.center, w = d.width;
    if (!d.hasWindow) {
        double lo = INFINITY, hi = -INFINITY;
        for (size_t i = 0; i < n; ++i) {
            const double x = value(i);
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
        // min..max as a window: the lowest value reads 0, the highest 255.
        w = hi - lo + 1;
        c = lo + w / 2;
    }
    const bool invert = std::strcmp(h.photometricInterpretation, "MONOCHROME1") == 0;
    out.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t y = windowLinear(value(i), c, w);
        out[i] = invert ? uint8_t(255 - y) : y;
    }
    return true;
}

// Interleaved RGB from 8-bit colour samples: planar planes joined, YBR_FULL turned into RGB (PS3.3 C.7.6.3.1.2).
void colourValues(const uint8_t* samples, size_t n, bool planar, bool ybr, std::vector<uint8_t>& out) {
    out.resize(3 * n);
    for (size_t i = 0; i < n; ++i) {
        uint8_t a = planar ? samples[i] : samples[3 * i];
        uint8_t b = planar ? samples[n + i] : samples[3 * i + 1];
        uint8_t c = planar ? samples[2 * n + i] : samples[3 * i + 2];
        if (ybr) {
            const double y = a, cb = b - 128.0, cr = c - 128.0;
            a = clampByte(y + 1.402 * cr);
            b = clampByte(y - 0.344136 * cb - 0.714136 * cr);
            c = clampByte(y + 1.772 * cb);
        }
        out[3 * i] = a;
        out[3 * i + 1] = b;
        out[3 * i + 2] = c;
    }
}

// Block average by a whole factor, so that no side exceeds kPreviewMaxSide.
void shrink(std::vector<uint8_t>& pixels, uint32_t& width, uint32_t& height, int channels) {
    const uint32_t side = std::max(width, height);
    if (side <= kPreviewMaxSide) return;
    const uint32_t f = (side + kPreviewMaxSide - 1) / kPreviewMaxSide;
    const uint32_t w = std::max(1u, width / f), h = std::max(1u, height / f);
    std::vector<uint8_t> small(size_t(w) * h * channels);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int k = 0; k < channels; ++k) {
                uint32_t sum = 0, count = 0;
                for (uint32_t dy = 0; dy < f && y * f + dy < height; ++dy)
                    for (uint32_t dx = 0; dx < f && x * f + dx < width; ++dx, ++count)
                        sum += pixels[(size_t(y * f + dy) * width + x * f + dx) * channels + k];
                small[(size_t(y) * w + x) * channels + k] = uint8_t((sum + count / 2) / count);
            }
    pixels.swap(small);
    width = w;
    height = h;
}

}  // namespace

uint8_t windowLinear(double x, double c, double w) noexcept {
    if (x <= c - 0.5 - (w - 1) / 2) return 0;
    if (x > c - 0.5 + (w - 1) / 2) return 255;
    return clampByte(((x - (c - 0.5)) / (w - 1) + 0.5) * 255);
}

bool renderPreview(std::span<const uint8_t> file, PreviewImage& out) noexcept {
    out = PreviewImage{};
    ImageHeader h;
    if (readImageHeader(file.data(), file.size(), h) != 0 || !h.isDicom || !h.pixelDataStart || !h.rows || !h.columns)
        return false;
    const bool colour = h.samplesPerPixel == 3;
    if (!colour && !isGrayscale(h)) return false;  // palette and the like: no honest grey picture
    if (colour && h.bitsAllocated != 8) return false;
    if (h.bitsAllocated != 8 && h.bitsAllocated != 16) return false;
    Display d;
    readDisplay(file, d);
    try {
        std::vector<uint8_t> decoded;
        const uint8_t* samples = nullptr;
        const TransferSyntaxKind kind = transferSyntaxKind(h.transferSyntaxUid);
        bool ybr = colour && std::strcmp(h.photometricInterpretation, "YBR_FULL") == 0;
        bool planar = colour && d.planar == 1;
        if (h.encapsulated) {
            char err[kMessageCapacity];
            if (decodeEncapsulatedFrame(file.data(), file.size(), h, decoded, err, sizeof err, colour ? 3 : 1) != 0)
                return false;
            samples = decoded.data();
            planar = false;
            // JPEG and JPEG 2000 come out as RGB; JPEG-LS and RLE as stored.
            if (kind != TransferSyntaxKind::JpegLs && kind != TransferSyntaxKind::Rle) ybr = false;
        } else {
            if (kind != TransferSyntaxKind::ExplicitLittle && kind != TransferSyntaxKind::ImplicitLittle) return false;
            if (colour && startsWith(h.photometricInterpretation, "YBR") && !ybr) return false;  // subsampled
            const uint64_t need = uint64_t(h.rows) * h.columns * (colour ? 3 : 1) * (h.bitsAllocated > 8 ? 2 : 1);
            if (need > h.pixelDataLength || !has(file.size(), h.pixelDataValueOffset, need)) return false;
            samples = file.data() + h.pixelDataValueOffset;
        }
        std::vector<uint8_t> pixels;
        if (colour)
            colourValues(samples, size_t(h.rows) * h.columns, planar, ybr, pixels);
        else
            greyValues(samples, h, d, pixels);
        decoded = {};
        uint32_t width = h.columns, height = h.rows;
        shrink(pixels, width, height, colour ? 3 : 1);
        if (!encodePng(pixels, width, height, colour ? 3 : 1, out.png)) return false;
        out.width = width;
        out.height = height;
        out.rows = h.rows;
        out.columns = h.columns;
        out.color = colour;
        out.burnedIn = d.burnedIn;
        return true;
    } catch (...) {
        out = PreviewImage{};
        return false;
    }
}

}  // namespace talvo
