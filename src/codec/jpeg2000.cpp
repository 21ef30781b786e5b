// JPEG 2000 adapter over OpenJPEG: the header is read and checked against the image header before the codec
// allocates its component planes, then the planes are copied into the caller's buffer.
#include "codec/jpeg2000.h"

#include <openjpeg.h>

#include <bitset>
#include <cstring>
#include <memory>
#include <thread>

#include "base/text.h"

namespace talvo {

namespace {

// OpenJPEG holds every decoded sample as a 32-bit integer: 2^28 samples are 1 GiB before our own copy.
constexpr uint64_t kMaxSamples = uint64_t{1} << 28;
// OpenJPEG sets up every tile's coding parameters while it reads the main header, a few KiB each: a header may
// not ask for more tiles than a 65535 x 65535 image in 1024 x 1024 tiles has.
constexpr uint64_t kMaxTiles = 4096;
constexpr uint32_t kMaxComponents = 4;

// What the SIZ segment declares (ISO/IEC 15444-1 A.5.1), read before OpenJPEG sees the stream.
struct SizInfo {
    uint64_t width = 0, height = 0, tiles = 0;
    uint32_t components = 0;
    uint32_t precision[kMaxComponents] = {};
    bool subsampled = false;
};

uint32_t be16(const uint8_t* p) noexcept { return uint32_t{p[0]} << 8 | p[1]; }
uint32_t be32(const uint8_t* p) noexcept { return be16(p) << 16 | be16(p + 2); }

// The codestream inside a JP2 file: the contents of its first top-level 'jp2c' box (ISO/IEC 15444-1 I.4).
bool findJp2Codestream(const uint8_t* data, size_t size, size_t& start, size_t& length) noexcept {
    size_t pos = 0;
    while (size - pos >= 8) {
        uint64_t boxLength = be32(data + pos);
        size_t header = 8;
        if (boxLength == 1) {
            if (size - pos < 16) return false;
            boxLength = uint64_t{be32(data + pos + 8)} << 32 | be32(data + pos + 12);
            header = 16;
        } else if (boxLength == 0) {
            boxLength = size - pos;
        }
        if (boxLength < header || boxLength > size - pos) return false;
        if (std::memcmp(data + pos + 4, "jp2c", 4) == 0) {
            start = pos + header;
            length = size_t(boxLength) - header;
            return true;
        }
        pos += size_t(boxLength);
    }
    return false;
}

// Reads SOC and SIZ at the start of a codestream. False when they are not there or do not hold together.
bool readSiz(const uint8_t* data, size_t size, SizInfo& siz) noexcept {
    if (size < 4 + 38 || be16(data) != 0xFF4F || be16(data + 2) != 0xFF51) return false;
    const uint8_t* p = data + 4;
    const uint32_t length = be16(p);
    const uint32_t components = be16(p + 36);
    if (components == 0 || length != 38 + 3 * components || length > size - 4) return false;
    const uint32_t x1 = be32(p + 4), y1 = be32(p + 8), x0 = be32(p + 12), y0 = be32(p + 16);
    const uint32_t tileWidth = be32(p + 20), tileHeight = be32(p + 24), tileX0 = be32(p + 28), tileY0 = be32(p + 32);
    if (x0 >= x1 || y0 >= y1 || tileWidth == 0 || tileHeight == 0 || tileX0 > x0 || tileY0 > y0) return false;
    siz.width = x1 - x0;
    siz.height = y1 - y0;
    siz.tiles =
        ((uint64_t{x1} - tileX0 + tileWidth - 1) / tileWidth) * ((uint64_t{y1} - tileY0 + tileHeight - 1) / tileHeight);
    siz.components = components;
    for (uint32_t c = 0; c < components; ++c) {
        const uint8_t* comp = p + 38 + 3 * c;
        if (c < kMaxComponents) siz.precision[c] = (comp[0] & 0x7Fu) + 1;
        if (comp[1] != 1 || comp[2] != 1) siz.subsampled = true;
    }
    return true;
}

// The first tile (numbered from 0) that no tile-part with data belongs to, or `tiles` when every tile has one
// (ISO/IEC 15444-1 A.4.2). OpenJPEG decodes the tiles it finds and leaves the others as zeros with no more than
// a log line, so a stream cut after its first tiles would pass as a partly blank image. The walk stops where the
// structure breaks; whatever it did not reach counts as missing, and OpenJPEG judges the break itself.
uint64_t firstTileWithoutData(const uint8_t* data, size_t size, uint64_t tiles) noexcept {
    std::bitset<kMaxTiles> seen;
    // Marker segments from after SOC up to the first SOT: each has its length (A.4).
    size_t pos = 2;
    while (size - pos >= 4 && be16(data + pos) != 0xFF90) {
        const uint32_t marker = be16(data + pos), length = be16(data + pos + 2);
        if ((marker & 0xFF00) != 0xFF00 || length < 2 || length > size - pos - 2) return 0;
        pos += 2 + length;
    }
    while (size - pos >= 12 && be16(data + pos) == 0xFF90 && be16(data + pos + 2) == 10) {
        const uint32_t tile = be16(data + pos + 4);
        const uint64_t partLength = be32(data + pos + 6);  // from SOT to the end of its data; 0: up to EOC
        if (tile >= tiles || (partLength != 0 && partLength < 14)) break;
        const size_t end = partLength == 0 || partLength > size - pos ? size : pos + size_t(partLength);
        // The tile-part header's own segments up to SOD.
        size_t at = pos + 12;
        while (end - at >= 2 && be16(data + at) != 0xFF93) {
            if (end - at < 4) break;
            const uint32_t marker = be16(data + at), length = be16(data + at + 2);
            if ((marker & 0xFF00) != 0xFF00 || length < 2 || length > end - at - 2) break;
            at += 2 + length;
        }
        if (end - at < 2 || be16(data + at) != 0xFF93) break;
        // An empty packet is one byte, so a tile-part with data has at least one after SOD (a last tile-part
        // running to EOC keeps the two bytes of EOC out).
        size_t dataEnd = end;
        if (partLength == 0 && dataEnd - at >= 4 && be16(data + dataEnd - 2) == 0xFFD9) dataEnd -= 2;
        if (dataEnd - at > 2) seen.set(tile);
        if (partLength == 0 || end == size) break;
        pos = end;
    }
    for (uint64_t t = 0; t < tiles; ++t)
        if (!seen.test(size_t(t))) return t;
    return tiles;
}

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

// Checks the image the stream declares against the image header, before the codec allocates for it.
int checkDeclaredImage(const SizInfo& siz, uint32_t rows, uint32_t columns, int bitsAllocated, int components,
                       size_t outSize, DecodeStatus& status) noexcept {
    status.width = int64_t(siz.width);
    status.height = int64_t(siz.height);
    status.components = int(siz.components);
    status.precision = int(siz.precision[0]);
    if (siz.components != uint32_t(components))
        return setDecodeFailuref(status, kDecodeMultiComponent, Outcome::codecComponentsSamplesPerPixel, "jpeg2000",
                                 siz.components, components);
    if (rows > 0 && rows != siz.height)
        return setDecodeFailuref(status, kDecodeDimensions, Outcome::codecRowsHeader, "jpeg2000",
                                 (unsigned long long)siz.height, rows);
    if (columns > 0 && columns != siz.width)
        return setDecodeFailuref(status, kDecodeDimensions, Outcome::codecColumnsHeader, "jpeg2000",
                                 (unsigned long long)siz.width, columns);
    if (siz.subsampled) return setDecodeFailure(status, kDecodeDimensions, Outcome::codecSubsampled, "jpeg2000");
    for (uint32_t c = 0; c < siz.components; ++c) {
        if (siz.precision[c] > 16)
            return setDecodeFailure(status, kDecodePrecision, Outcome::codecPrecisionOutOfRange, "jpeg2000");
        if (bitsAllocated == 8 && siz.precision[c] > 8)
            return setDecodeFailuref(status, kDecodePrecision, Outcome::codecPrecisionNeeds16, "jpeg2000",
                                     siz.precision[c]);
    }
    // Both sides are below 2^32 and there are at most 3 components, so these products cannot wrap.
    const uint64_t samples = siz.width * siz.height * siz.components;
    if (samples > kMaxSamples)
        return setDecodeFailuref(status, kDecodeDimensions, Outcome::codecTooManySamples, "jpeg2000",
                                 (unsigned long long)siz.width, (unsigned long long)siz.height, siz.components);
    if (siz.tiles > kMaxTiles)
        return setDecodeFailuref(status, kDecodeDimensions, Outcome::codecTooManyTiles, "jpeg2000",
                                 (unsigned long long)siz.tiles);
    const uint64_t needed = samples * uint64_t(bitsAllocated / 8);
    if (uint64_t{outSize} < needed)
        return setDecodeFailuref(status, kDecodeOutputTooSmall, Outcome::codecOutputTooSmall, "jpeg2000",
                                 (unsigned long long)needed, outSize);
    return kDecodeOk;
}

// A decoder that keeps its first error in codecText and reads strictly; empty when the codec cannot be set up.
CodecPtr strictDecoder(bool jp2, CodecText& codecText, DecodeStatus& status) noexcept {
    CodecPtr codec(opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
    if (!codec) {
        setDecodeFailure(status, kDecodeCodecFailure, Outcome::codecCannotCreateDecoder, "jpeg2000");
        return codec;
    }
    opj_set_error_handler(codec.get(), keepFirstError, &codecText);
    opj_set_warning_handler(codec.get(), ignoreMessage, nullptr);
    opj_set_info_handler(codec.get(), ignoreMessage, nullptr);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    if (!opj_setup_decoder(codec.get(), &parameters)) {
        setDecodeFailure(status, kDecodeCodecFailure, Outcome::codecCannotSetUpDecoder, "jpeg2000", codecText.text);
        return CodecPtr();
    }
    // A codestream that ends early is an error, not an image with its last layers missing.
    opj_decoder_set_strict_mode(codec.get(), OPJ_TRUE);
    // Two decoding threads: a 512 x 512 16-bit lossless frame decodes about a sixth faster than with one.
    if (std::thread::hardware_concurrency() > 1 && opj_has_thread_support()) opj_codec_set_threads(codec.get(), 2);
    return codec;
}

// A stream over the bytes in memory, read through source.
StreamPtr memoryStream(MemorySource& source) noexcept {
    StreamPtr stream(opj_stream_create(64 * 1024, OPJ_TRUE));
    if (!stream) return stream;
    opj_stream_set_user_data(stream.get(), &source, nullptr);
    opj_stream_set_user_data_length(stream.get(), source.size);
    opj_stream_set_read_function(stream.get(), readSource);
    opj_stream_set_skip_function(stream.get(), skipSource);
    opj_stream_set_seek_function(stream.get(), seekSource);
    return stream;
}

// How the image OpenJPEG read differs from what the SIZ segment says (a JP2 file's own boxes could say otherwise),
// or ok when it does not.
Outcome differenceFromSiz(const opj_image_t& im, const SizInfo& siz) noexcept {
    if (im.numcomps != siz.components || !im.comps || uint64_t{im.x1} - im.x0 != siz.width ||
        uint64_t{im.y1} - im.y0 != siz.height)
        return Outcome::codecImageDiffersFromSiz;
    for (uint32_t c = 0; c < im.numcomps; ++c)
        if (im.comps[c].dx != 1 || im.comps[c].dy != 1 || im.comps[c].prec != siz.precision[c])
            return Outcome::codecComponentDiffersFromSiz;
    return Outcome::ok;
}

// The decoded components, interleaved into the native buffer. Samples stay as the codestream holds them; signed
// ones keep their low bits, two's complement.
int copyComponents(const opj_image_t& im, const SizInfo& siz, int bitsAllocated, uint8_t* out,
                   DecodeStatus& status) noexcept {
    const size_t pixels = size_t(siz.width) * size_t(siz.height);
    const uint32_t n = im.numcomps;
    for (uint32_t c = 0; c < n; ++c) {
        const opj_image_comp_t& comp = im.comps[c];
        if (!comp.data)
            return setDecodeFailuref(status, kDecodeCodecFailure, Outcome::codecComponentEmpty, "jpeg2000", c + 1);
        if (comp.w != siz.width || comp.h != siz.height)
            return setDecodeFailure(status, kDecodeCodecFailure, Outcome::codecComponentSize, "jpeg2000");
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

}  // namespace

int decodeJpeg2000(const uint8_t* data, size_t size, uint32_t rows, uint32_t columns, int bitsAllocated, uint8_t* out,
                   size_t outSize, DecodeStatus& status, int components) noexcept {
    if (const int code = startDecode(status, "jpeg2000", data, size, out, bitsAllocated, components); code != kDecodeOk)
        return code;

    const bool jp2 = isJp2File(data, size);
    size_t codestreamAt = 0, codestreamLength = size;
    SizInfo siz;
    if ((jp2 && !findJp2Codestream(data, size, codestreamAt, codestreamLength)) ||
        !readSiz(data + codestreamAt, codestreamLength, siz))
        return setDecodeFailure(status, kDecodeStreamRejected, Outcome::codecNoSizSegment, "jpeg2000");
    if (const int code = checkDeclaredImage(siz, rows, columns, bitsAllocated, components, outSize, status);
        code != kDecodeOk)
        return code;

    CodecText codecText;
    CodecPtr codec = strictDecoder(jp2, codecText, status);
    if (!codec) return status.code;
    MemorySource source{data, size, 0};
    StreamPtr stream = memoryStream(source);
    if (!stream) return setDecodeFailure(status, kDecodeCodecFailure, Outcome::codecCannotCreateStream, "jpeg2000");

    opj_image_t* raw = nullptr;
    const OPJ_BOOL headerRead = opj_read_header(stream.get(), codec.get(), &raw);
    ImagePtr image(raw);
    if (!headerRead || !image)
        return setDecodeFailure(status, kDecodeStreamRejected, Outcome::codecHeaderRejected, "jpeg2000",
                                codecText.text);
    if (const Outcome differs = differenceFromSiz(*image, siz); differs != Outcome::ok)
        return setDecodeFailure(status, kDecodeStreamRejected, differs, "jpeg2000");

    const uint64_t missingTile = firstTileWithoutData(data + codestreamAt, codestreamLength, siz.tiles);
    if (missingTile < siz.tiles)
        return setDecodeFailuref(status, kDecodeStreamRejected, Outcome::codecMissingTileData, "jpeg2000",
                                 (unsigned long long)missingTile + 1, (unsigned long long)siz.tiles);

    if (!opj_decode(codec.get(), stream.get(), image.get()) || !opj_end_decompress(codec.get(), stream.get()))
        return setDecodeFailure(status, kDecodeCodecFailure, Outcome::codecDecodeFailed, "jpeg2000", codecText.text);
    return copyComponents(*image, siz, bitsAllocated, out, status);
}

}  // namespace talvo
