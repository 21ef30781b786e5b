// JPEG 2000 adapter over OpenJPEG: the header is read and checked against the image header before the codec
// allocates its component planes, then the planes are copied into the caller's buffer.
#include "codec/jpeg2000.h"

#include <openjpeg.h>

#include <cstring>
#include <memory>

#include "base/text.h"

namespace talvo {

namespace {

// OpenJPEG holds every decoded sample as a 32-bit integer: 2^28 samples are 1 GiB before our own copy.
constexpr uint64_t kMaxSamples = uint64_t{1} << 28;

struct CodecFree {
    void operator()(opj_codec_t* codec) const noexcept { opj_destroy_codec(codec); }
};
struct StreamFree {
    void operator()(opj_stream_t* stream) const noexcept { opj_stream_destroy(stream); }
};
struct ImageFree {
    void operator()(opj_image_t* image) const noexcept { opj_image_destroy(image); }
};
using CodecPtr = std::unique_ptr<opj_codec_t, CodecFree>;
using StreamPtr = std::unique_ptr<opj_stream_t, StreamFree>;
using ImagePtr = std::unique_ptr<opj_image_t, ImageFree>;

// The bytes OpenJPEG reads, through its stream callbacks.
struct MemorySource {
    const uint8_t* data;
    size_t size;
    size_t pos;  // <= size
};

OPJ_SIZE_T readSource(void* buffer, OPJ_SIZE_T count, void* user) {
    auto* s = static_cast<MemorySource*>(user);
    const size_t left = s->size - s->pos;
    if (left == 0) return OPJ_SIZE_T(-1);  // the end, as OpenJPEG expects it
    const size_t n = count < left ? count : left;
    std::memcpy(buffer, s->data + s->pos, n);
    s->pos += n;
    return n;
}

OPJ_OFF_T skipSource(OPJ_OFF_T count, void* user) {
    auto* s = static_cast<MemorySource*>(user);
    if (count < 0) {
        const uint64_t back = uint64_t(-(count + 1)) + 1;
        if (back > s->pos) return -1;
        s->pos -= size_t(back);
        return count;
    }
    const size_t left = s->size - s->pos;
    const size_t n = uint64_t(count) < left ? size_t(count) : left;
    s->pos += n;
    return OPJ_OFF_T(n);
}

OPJ_BOOL seekSource(OPJ_OFF_T to, void* user) {
    auto* s = static_cast<MemorySource*>(user);
    if (to < 0 || uint64_t(to) > s->size) return OPJ_FALSE;
    s->pos = size_t(to);
    return OPJ_TRUE;
}

// The codec's first error, kept for the message; its warnings and notes are not shown.
struct CodecText {
    char text[128] = {};
};

void keepFirstError(const char* message, void* user) {
    auto* t = static_cast<CodecText*>(user);
    if (t->text[0] || !message) return;
    copyText(t->text, sizeof t->text, message);
    size_t n = std::strlen(t->text);
    while (n > 0 && (t->text[n - 1] == '\n' || t->text[n - 1] == '\r' || t->text[n - 1] == ' ')) t->text[--n] = '\0';
}

void ignoreMessage(const char*, void*) {}

// A JP2 file begins with its signature box; everything else is taken as a bare codestream.
bool isJp2File(const uint8_t* data, size_t size) noexcept {
    static constexpr uint8_t kSignature[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    return size >= sizeof kSignature && std::memcmp(data, kSignature, sizeof kSignature) == 0;
}

}  // namespace

int decodeJpeg2000(const uint8_t* data, size_t size, uint32_t rows, uint32_t columns, int bitsAllocated,
                   uint8_t* out, size_t outSize, DecodeStatus& status, int components) noexcept {
    status = DecodeStatus{};
    if (!data || size == 0 || !out)
        return setDecodeFailure(status, kDecodeBadArguments, "jpeg2000: empty input or output");
    if (bitsAllocated != 8 && bitsAllocated != 16)
        return setDecodeFailure(status, kDecodeBadArguments, "jpeg2000: BitsAllocated must be 8 or 16");
    if (components != 1 && components != 3)
        return setDecodeFailure(status, kDecodeBadArguments, "jpeg2000: only 1 or 3 components can be decoded");

    CodecPtr codec(opj_create_decompress(isJp2File(data, size) ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
    if (!codec) return setDecodeFailure(status, kDecodeCodecFailure, "jpeg2000: cannot create decoder");
    CodecText codecText;
    opj_set_error_handler(codec.get(), keepFirstError, &codecText);
    opj_set_warning_handler(codec.get(), ignoreMessage, nullptr);
    opj_set_info_handler(codec.get(), ignoreMessage, nullptr);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    if (!opj_setup_decoder(codec.get(), &parameters))
        return setDecodeFailure(status, kDecodeCodecFailure, "jpeg2000: cannot set up decoder", codecText.text);
    // A codestream that ends early is an error, not an image with its last layers missing.
    opj_decoder_set_strict_mode(codec.get(), OPJ_TRUE);

    MemorySource source{data, size, 0};
    StreamPtr stream(opj_stream_create(64 * 1024, OPJ_TRUE));
    if (!stream) return setDecodeFailure(status, kDecodeCodecFailure, "jpeg2000: cannot create stream");
    opj_stream_set_user_data(stream.get(), &source, nullptr);
    opj_stream_set_user_data_length(stream.get(), size);
    opj_stream_set_read_function(stream.get(), readSource);
    opj_stream_set_skip_function(stream.get(), skipSource);
    opj_stream_set_seek_function(stream.get(), seekSource);

    opj_image_t* raw = nullptr;
    const OPJ_BOOL headerRead = opj_read_header(stream.get(), codec.get(), &raw);
    ImagePtr image(raw);
    if (!headerRead || !image)
        return setDecodeFailure(status, kDecodeStreamRejected, "jpeg2000: header rejected", codecText.text);

    // The image size and the components as the SIZ segment declares them, before any plane is allocated.
    const opj_image_t& im = *image;
    const int64_t width = int64_t{im.x1} - int64_t{im.x0};
    const int64_t height = int64_t{im.y1} - int64_t{im.y0};
    status.width = width;
    status.height = height;
    status.components = int(im.numcomps);
    status.precision = im.numcomps > 0 && im.comps ? int(im.comps[0].prec) : 0;

    if (im.numcomps != uint32_t(components) || !im.comps)
        return setDecodeFailuref(status, kDecodeMultiComponent, "jpeg2000: components %u != SamplesPerPixel %d",
                                 im.numcomps, components);
    if (rows > 0 && int64_t{rows} != height)
        return setDecodeFailuref(status, kDecodeDimensions, "jpeg2000: rows %lld != header %u", (long long)height,
                                 rows);
    if (columns > 0 && int64_t{columns} != width)
        return setDecodeFailuref(status, kDecodeDimensions, "jpeg2000: columns %lld != header %u",
                                 (long long)width, columns);
    if (width <= 0 || height <= 0)
        return setDecodeFailure(status, kDecodeDimensions, "jpeg2000: non-positive dimensions");
    for (uint32_t c = 0; c < im.numcomps; ++c) {
        const opj_image_comp_t& comp = im.comps[c];
        if (comp.dx != 1 || comp.dy != 1)
            return setDecodeFailure(status, kDecodeDimensions, "jpeg2000: subsampled components are not supported");
        if (comp.prec < 1 || comp.prec > 16)
            return setDecodeFailure(status, kDecodePrecision, "jpeg2000: precision out of range");
        if (bitsAllocated == 8 && comp.prec > 8)
            return setDecodeFailuref(status, kDecodePrecision, "jpeg2000: precision %u needs BitsAllocated 16",
                                     comp.prec);
    }
    // Both sides are below 2^32 and numcomps is 1 or 3, so these products cannot wrap.
    const uint64_t samples = uint64_t(width) * uint64_t(height) * im.numcomps;
    if (samples > kMaxSamples)
        return setDecodeFailuref(status, kDecodeDimensions, "jpeg2000: %lld x %lld x %u samples are too many",
                                 (long long)width, (long long)height, im.numcomps);
    const uint64_t needed = samples * uint64_t(bitsAllocated / 8);
    if (uint64_t{outSize} < needed)
        return setDecodeFailuref(status, kDecodeOutputTooSmall, "jpeg2000: need %llu bytes, got %zu",
                                 (unsigned long long)needed, outSize);

    if (!opj_decode(codec.get(), stream.get(), image.get()) || !opj_end_decompress(codec.get(), stream.get()))
        return setDecodeFailure(status, kDecodeCodecFailure, "jpeg2000: decode failed", codecText.text);

    const size_t pixels = size_t(width) * size_t(height);
    const uint32_t n = im.numcomps;
    for (uint32_t c = 0; c < n; ++c) {
        const opj_image_comp_t& comp = im.comps[c];
        if (!comp.data || comp.w != uint32_t(width) || comp.h != uint32_t(height))
            return setDecodeFailure(status, kDecodeCodecFailure, "jpeg2000: decoded component has the wrong size");
        // Samples as the codestream holds them; signed ones keep their low bits, two's complement.
        const OPJ_INT32* in = comp.data;
        if (bitsAllocated == 8) {
            for (size_t i = 0; i < pixels; ++i) out[i * n + c] = uint8_t(in[i]);
        } else {
            for (size_t i = 0; i < pixels; ++i) {
                const uint32_t v = uint32_t(in[i]);
                out[2 * (i * n + c)] = uint8_t(v);
                out[2 * (i * n + c) + 1] = uint8_t(v >> 8);
            }
        }
    }
    return kDecodeOk;
}

}  // namespace talvo
