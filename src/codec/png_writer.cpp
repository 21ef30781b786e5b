// PNG encoder: libpng's write structures in a handle with its own deleter, errors taken back through its
// setjmp point in a function that holds nothing to destroy.
#include "codec/png_writer.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <memory>

namespace talvo {
namespace {

struct PngWrite {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngWrite() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

struct Sink {
    std::vector<uint8_t>* out = nullptr;
    bool failed = false;
};

void writeData(png_structp png, png_bytep data, size_t length) {
    auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
    try {
        sink->out->insert(sink->out->end(), data, data + length);
    } catch (...) {
        sink->failed = true;
    }
    // Outside the handler: png_error leaves by longjmp.
    if (sink->failed) png_error(png, "out of memory");
}

void flushData(png_structp) {}

// libpng's errors end in longjmp back to here; nothing below the setjmp owns anything.
bool writeRows(png_structp png, png_infop info, uint32_t width, uint32_t height, int channels,
               png_bytep const* rows) noexcept {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, width, height, 8, channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // A preview is made while the user waits: the fastest level, with the filter that suits images.
    png_set_compression_level(png, Z_BEST_SPEED);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_write_info(png, info);
    png_write_image(png, const_cast<png_bytepp>(rows));
    png_write_end(png, info);
    return true;
}

void silentWarning(png_structp, png_const_charp) {}

}  // namespace

bool encodePng(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, int channels,
               std::vector<uint8_t>& out) noexcept {
    out.clear();
    if ((channels != 1 && channels != 3) || width == 0 || height == 0 || width > kPngMaxSide || height > kPngMaxSide)
        return false;
    const uint64_t stride = uint64_t{width} * uint64_t(channels);
    if (pixels.size() != stride * height) return false;
    try {
        std::vector<png_bytep> rows(height);
        for (uint32_t y = 0; y < height; ++y) rows[y] = const_cast<png_bytep>(pixels.data() + stride * y);
        Sink sink{&out};
        PngWrite w;
        w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, silentWarning);
        if (!w.png) return false;
        w.info = png_create_info_struct(w.png);
        if (!w.info) return false;
        png_set_write_fn(w.png, &sink, writeData, flushData);
        out.reserve(size_t(stride * height / 2 + 1024));
        if (!writeRows(w.png, w.info, width, height, channels, rows.data()) || sink.failed) {
            out.clear();
            return false;
        }
        return true;
    } catch (...) {
        out.clear();
        return false;
    }
}

}  // namespace talvo
