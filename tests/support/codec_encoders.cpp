// Test-side encoders: TurboJPEG 3, CharLS and OpenJPEG make the compressed fixtures, PackBits is written here.
#include "support/codec_encoders.h"

#include <charls/charls.h>
#include <openjpeg.h>
#include <turbojpeg.h>

#include <cstring>

#include <algorithm>
#include <memory>

namespace talvo::test {

namespace {

// Turns raw samples, or bytes already in native layout, into compressed frames held in memory:
// JPEG, JPEG-LS, JPEG 2000 and DICOM RLE. Library handles sit in unique_ptrs, so an early return
// releases them, and a failed library call gives an empty vector. Both JPEG encoders set their
// parameters on a handle first and then pass it to tjCompress, which picks the call that fits the
// precision. The RLE path runs from encodeRle, which splits the bytes into planes, through
// packBits for each plane, to rleFrame, which puts the header in front. No state is kept between
// calls.
struct TjFree {
    void operator()(void* handle) const noexcept { tj3Destroy(handle); }
};
using TjPtr = std::unique_ptr<void, TjFree>;

struct JlsEncoderFree {
    void operator()(charls_jpegls_encoder* encoder) const noexcept { charls_jpegls_encoder_destroy(encoder); }
};
using JlsEncoderPtr = std::unique_ptr<charls_jpegls_encoder, JlsEncoderFree>;

// CharLS reports success as the zero value, so a value-initialised code stands for "no error".
bool failed(charls_jpegls_errc error) { return error != charls_jpegls_errc{}; }

// Runs one tj3Compress call on samples converted to the sample type its precision needs.
std::vector<uint8_t> tjCompress(void* handle, const std::vector<uint16_t>& samples, int width, int height,
                                int precision, int components) {
    const int format = components == 3 ? TJPF_RGB : TJPF_GRAY;
    // TurboJPEG counts the pitch in samples, not bytes, so the same value serves all three sample
    // types.
    const int pitch = width * components;
    // A null pointer makes TurboJPEG allocate the output itself; that buffer has to go back
    // through tj3Free.
    unsigned char* jpeg = nullptr;
    size_t jpegSize = 0;
    int rc = -1;
    if (precision <= 8) {
        std::vector<unsigned char> src(samples.begin(), samples.end());
        rc = tj3Compress8(handle, src.data(), width, pitch, height, format, &jpeg, &jpegSize);
    } else if (precision <= 12) {
        // Samples of up to 12 bits are at most 4095, so they fit a signed short unchanged.
        std::vector<short> src(samples.begin(), samples.end());
        rc = tj3Compress12(handle, src.data(), width, pitch, height, format, &jpeg, &jpegSize);
    } else {
        rc = tj3Compress16(handle, samples.data(), width, pitch, height, format, &jpeg, &jpegSize);
    }
    std::vector<uint8_t> out;
    // The bytes are copied before the library's buffer is freed. After a failed call the vector
    // stays empty, and tj3Free still runs to release whatever was allocated.
    if (rc == 0 && jpeg) out.assign(jpeg, jpeg + jpegSize);
    tj3Free(jpeg);
    return out;
}

// OpenJPEG writes its codestream through callbacks; this one appends to a vector.
OPJ_SIZE_T writeToVector(void* buffer, OPJ_SIZE_T count, void* user) {
    auto* out = static_cast<std::vector<uint8_t>*>(user);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    out->insert(out->end(), bytes, bytes + count);
    return count;
}
// Fills the skipped range with zeros, so that the next write lands at the offset OpenJPEG expects.
OPJ_OFF_T skipInVector(OPJ_OFF_T count, void* user) {
    auto* out = static_cast<std::vector<uint8_t>*>(user);
    out->resize(out->size() + size_t(count), 0);
    return count;
}
// The vector only grows at its end, so a request to move to another position is refused.
OPJ_BOOL seekInVector(OPJ_OFF_T, void*) { return OPJ_FALSE; }

}  // namespace

std::vector<uint8_t> encodeJpeg2000(const std::vector<uint16_t>& samples, int width, int height, int precision,
                                    int components, bool lossless, float ratio, bool isSigned, int tileSize) {
    if (components != 1 && components != 3) return {};
    // The copy loop below indexes by width, height and components alone, so the sample count must
    // match them exactly.
    if (samples.size() != size_t(width) * size_t(height) * size_t(components)) return {};
    opj_image_cmptparm_t parms[3];
    std::memset(parms, 0, sizeof parms);
    for (int c = 0; c < components; ++c) {
        parms[c].dx = parms[c].dy = 1;
        parms[c].w = OPJ_UINT32(width);
        parms[c].h = OPJ_UINT32(height);
        parms[c].prec = OPJ_UINT32(precision);
        parms[c].sgnd = isSigned ? 1 : 0;
    }
    std::unique_ptr<opj_image_t, void (*)(opj_image_t*)> image(
        opj_image_create(OPJ_UINT32(components), parms, components == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY),
        opj_image_destroy);
    if (!image) return {};
    image->x0 = image->y0 = 0;
    image->x1 = OPJ_UINT32(width);
    image->y1 = OPJ_UINT32(height);
    const size_t pixels = size_t(width) * size_t(height);
    for (int c = 0; c < components; ++c)
        for (size_t i = 0; i < pixels; ++i) {
            // Takes the samples out of their pixel-interleaved order, since OpenJPEG keeps one
            // array per component. With 3 components, pixel 2 has its green sample at index 2 * 3
            // + 1 = 7.
            const uint32_t raw = samples[i * size_t(components) + size_t(c)];
            int32_t v = int32_t(raw);
            // Sign extension from `precision` bits: when the top bit is set, 2^precision is
            // subtracted. With 12 bits, 2048 becomes 2048 - 4096 = -2048 and 4095 becomes -1,
            // while 2047 stays as it is.
            if (isSigned && precision < 32 && (raw >> (precision - 1)) & 1)
                v = int32_t(raw) - (int32_t(1) << precision);
            image->comps[c].data[i] = v;
        }

    opj_cparameters_t parameters;
    opj_set_default_encoder_parameters(&parameters);
    parameters.tcp_numlayers = 1;
    parameters.cp_disto_alloc = 1;
    // A rate of 0 tells OpenJPEG to keep all the data in the layer, which lossless coding needs
    // together with the reversible wavelet set on the next line.
    parameters.tcp_rates[0] = lossless ? 0.0f : ratio;
    parameters.irreversible = lossless ? 0 : 1;
    // The component transform works on exactly three components, so it stays off for grayscale.
    parameters.tcp_mct = components == 3 ? 1 : 0;
    // The wavelet runs on each tile separately, so the tile side limits the number of resolutions;
    // without tiling the shorter image side does.
    const int side = tileSize > 0 ? tileSize : std::min(width, height);
    if (tileSize > 0) {
        parameters.tile_size_on = OPJ_TRUE;
        parameters.cp_tdx = parameters.cp_tdy = tileSize;
    }
    // Each resolution beyond the first halves the side once more, and the loop lowers the count
    // until the smallest level is at least 1 sample wide. A side of 16 gives 16 >> 5 = 0 at six
    // resolutions and 16 >> 4 = 1 at five, so five are used.
    int resolutions = 6;
    while (resolutions > 1 && (side >> (resolutions - 1)) < 1) --resolutions;
    parameters.numresolution = resolutions;

    std::unique_ptr<opj_codec_t, void (*)(opj_codec_t*)> codec(opj_create_compress(OPJ_CODEC_J2K), opj_destroy_codec);
    if (!codec || !opj_setup_encoder(codec.get(), &parameters, image.get())) return {};
    std::vector<uint8_t> out;
    std::unique_ptr<opj_stream_t, void (*)(opj_stream_t*)> stream(opj_stream_create(64 * 1024, OPJ_FALSE),
                                                                  opj_stream_destroy);
    if (!stream) return {};
    // The stream borrows the vector: the null free function leaves ownership here, and `out` is
    // declared before `stream` so that it outlives it.
    opj_stream_set_user_data(stream.get(), &out, nullptr);
    opj_stream_set_write_function(stream.get(), writeToVector);
    opj_stream_set_skip_function(stream.get(), skipInVector);
    opj_stream_set_seek_function(stream.get(), seekInVector);
    // The three steps must run in this order. The stream buffers its output, so `out` is complete
    // only after opj_end_compress has succeeded.
    if (!opj_start_compress(codec.get(), image.get(), stream.get()) || !opj_encode(codec.get(), stream.get()) ||
        !opj_end_compress(codec.get(), stream.get()))
        return {};
    return out;
}

// Adds three things up: a diagonal ramp, an inverted rectangle for sharp edges, and seeded noise.
// For 16 x 16 at 8 bits, span is 160; at x = 6, y = 5 the ramp gives 57 * 255 / 160 = 90, the
// rectangle turns it into 255 - 22 = 233, and noise of 0 to 15 is added with a cap at 255.
std::vector<uint16_t> makeSamples(int width, int height, int precision, uint32_t seed) {
    const uint32_t maxValue = (1u << precision) - 1;
    const uint32_t span = uint32_t(width * 7 + height * 3);
    std::vector<uint16_t> out(size_t(width) * size_t(height));
    // Unsigned arithmetic wraps in a defined way, so the same seed gives the same image on every
    // platform.
    uint32_t state = seed * 2654435761u + 1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            // The product is formed in 64 bits because at 16-bit precision a wide image would
            // overflow 32.
            uint64_t value = uint64_t(x * 7 + y * 3) * maxValue / span;
            if (x > width / 3 && x < width / 2 && y > height / 4 && y < height / 2) value = maxValue - value / 4;
            // The upper bits of the generator are used because its low bits repeat with short
            // periods. Below 5 bits of precision a sixteenth of the range would be 0, so the noise
            // is a single random bit instead.
            const uint32_t noise = maxValue >= 16 ? (state >> 16) % (maxValue / 16 + 1) : (state >> 16) & 1;
            value = std::min<uint64_t>(value + noise, maxValue);
            out[size_t(y) * size_t(width) + size_t(x)] = uint16_t(value);
        }
    }
    // Flat rows make long replicate runs for the run-length coders.
    for (int y = height - height / 4; y < height; ++y)
        for (int x = 0; x < width; ++x) out[size_t(y) * size_t(width) + size_t(x)] = uint16_t(maxValue / 3);
    return out;
}

std::vector<uint8_t> toNative(const std::vector<uint16_t>& samples, int bitsAllocated) {
    std::vector<uint8_t> out;
    if (bitsAllocated <= 8) {
        out.assign(samples.begin(), samples.end());
        return out;
    }
    out.reserve(samples.size() * 2);
    for (uint16_t v : samples) {
        // Shifting the bytes out makes the order independent of the host: 0x0123 becomes 23 01.
        out.push_back(uint8_t(v & 0xFF));
        out.push_back(uint8_t(v >> 8));
    }
    return out;
}

std::vector<uint8_t> encodeJpegLossless(const std::vector<uint16_t>& samples, int width, int height, int precision,
                                        int predictor, int components) {
    TjPtr tj(tj3Init(TJINIT_COMPRESS));
    if (!tj) return {};
    // tj3Set returns nonzero on failure, so the chain stops at the first rejected parameter. The
    // point transform of 0 matters for losslessness: a higher value would drop low bits from each
    // sample.
    if (tj3Set(tj.get(), TJPARAM_LOSSLESS, 1) || tj3Set(tj.get(), TJPARAM_LOSSLESSPSV, predictor) ||
        tj3Set(tj.get(), TJPARAM_LOSSLESSPT, 0) || tj3Set(tj.get(), TJPARAM_PRECISION, precision) ||
        tj3Set(tj.get(), TJPARAM_SUBSAMP, components == 3 ? TJSAMP_444 : TJSAMP_GRAY))
        return {};
    return tjCompress(tj.get(), samples, width, height, precision, components);
}

std::vector<uint8_t> encodeJpegLossy(const std::vector<uint16_t>& samples, int width, int height, int precision,
                                     int quality, int components) {
    TjPtr tj(tj3Init(TJINIT_COMPRESS));
    // Only these two precisions have a DCT mode here, so tjCompress never takes its 16-bit branch
    // for lossy data.
    if (!tj || (precision != 8 && precision != 12)) return {};
    if (tj3Set(tj.get(), TJPARAM_QUALITY, quality) || tj3Set(tj.get(), TJPARAM_PRECISION, precision) ||
        tj3Set(tj.get(), TJPARAM_SUBSAMP, components == 3 ? TJSAMP_444 : TJSAMP_GRAY))
        return {};
    return tjCompress(tj.get(), samples, width, height, precision, components);
}

std::vector<uint8_t> encodeJpegLs(const std::vector<uint16_t>& samples, int width, int height, int bitsPerSample,
                                  int nearLossless, int components, int interleave) {
    JlsEncoderPtr encoder(charls_jpegls_encoder_create());
    if (!encoder) return {};
    charls_jpegls_encoder* e = encoder.get();
    const charls_frame_info frame{uint32_t(width), uint32_t(height), bitsPerSample, components};
    if (failed(charls_jpegls_encoder_set_frame_info(e, &frame)) ||
        failed(charls_jpegls_encoder_set_near_lossless(e, nearLossless)))
        return {};
    // For a single component the interleave argument, which defaults to 2, is not passed on.
    if (components > 1 &&
        failed(charls_jpegls_encoder_set_interleave_mode(e, static_cast<charls_interleave_mode>(interleave))))
        return {};

    // Without interleave CharLS reads the components plane after plane.
    std::vector<uint16_t> ordered = samples;
    if (components > 1 && interleave == 0) {
        const size_t pixels = samples.size() / size_t(components);
        // Two RGB pixels R0 G0 B0 R1 G1 B1 become R0 R1 G0 G1 B0 B1.
        for (size_t c = 0; c < size_t(components); ++c)
            for (size_t i = 0; i < pixels; ++i) ordered[c * pixels + i] = samples[i * size_t(components) + c];
    }
    std::vector<uint8_t> source;
    if (bitsPerSample <= 8)
        source.assign(ordered.begin(), ordered.end());
    else
        source = toNative(ordered, 16);  // host order is little-endian on every supported platform

    // The estimate depends on the frame info, so that has to be set before. It only sizes the
    // buffer; the real length is known after encoding, and the vector is cut to it.
    size_t capacity = 0;
    if (failed(charls_jpegls_encoder_get_estimated_destination_size(e, &capacity))) return {};
    std::vector<uint8_t> out(capacity);
    size_t written = 0;
    if (failed(charls_jpegls_encoder_set_destination_buffer(e, out.data(), out.size())) ||
        failed(charls_jpegls_encoder_encode_from_buffer(e, source.data(), source.size(), 0)) ||
        failed(charls_jpegls_encoder_get_bytes_written(e, &written)))
        return {};
    out.resize(written);
    return out;
}

// Alternates between replicate and literal runs. The bytes 5 5 5 5 7 8 give FD 05 for the run of
// four (1 - 4 = -3), then 01 07 08 for the two literals, and a padding zero brings the five bytes
// to six. Empty input gives an empty result.
std::vector<uint8_t> packBits(const uint8_t* plane, size_t size) {
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < size) {
        // The limit of 128 keeps the control byte at -127 or above, so -128, which PackBits
        // reserves as a no-op, is not produced.
        size_t run = 1;
        while (i + run < size && run < 128 && plane[i + run] == plane[i]) ++run;
        // A pair stays in the literal run: as a replicate run it would also take two bytes, and it
        // could split the literals and cost another control byte.
        if (run >= 3) {
            out.push_back(uint8_t(int8_t(1 - int(run))));  // replicate run: -(run - 1)
            out.push_back(plane[i]);
            i += run;
            continue;
        }
        // Literal run up to the next stretch of three equal bytes, at most 128 bytes.
        size_t start = i;
        size_t len = 0;
        while (i < size && len < 128) {
            // This can't stop at the first byte, since three equal bytes there would have been a
            // replicate run above. So len is at least 1 and len - 1 below can't wrap.
            if (i + 2 < size && plane[i] == plane[i + 1] && plane[i] == plane[i + 2]) break;
            ++i;
            ++len;
        }
        out.push_back(uint8_t(len - 1));
        out.insert(out.end(), plane + start, plane + start + len);
    }
    if (out.size() % 2) out.push_back(0);  // PS3.5 G.3: segments have an even length
    return out;
}

std::vector<uint8_t> rleFrame(const std::vector<std::vector<uint8_t>>& segments) {
    std::vector<uint8_t> out(64, 0);
    auto put32 = [&out](size_t at, uint32_t v) {
        for (int b = 0; b < 4; ++b) out[at + size_t(b)] = uint8_t(v >> (8 * b));
    };
    put32(0, uint32_t(segments.size()));
    for (size_t s = 0; s < segments.size(); ++s) {
        // The size of `out` just before the append is the segment's offset from the start of the
        // frame: segments of 6 and 4 bytes get 64 and 70. The header has room for 15 offsets, the
        // last in bytes 60 to 63.
        if (s < 15) put32(4 + 4 * s, uint32_t(out.size()));
        out.insert(out.end(), segments[s].begin(), segments[s].end());
    }
    return out;
}

std::vector<uint8_t> encodeRle(const std::vector<uint8_t>& native, int bitsAllocated, int components) {
    if (components > 1) {
        // One segment per sample byte: each sample's most significant byte first, red before green and blue.
        const size_t bytes = bitsAllocated <= 8 ? 1 : 2;
        const size_t stride = bytes * size_t(components);
        const size_t pixels = native.size() / stride;
        std::vector<std::vector<uint8_t>> segments;
        for (size_t c = 0; c < size_t(components); ++c)
            for (size_t b = 0; b < bytes; ++b) {
                std::vector<uint8_t> plane(pixels);
                // Native samples are little-endian, so b = 0 has to pick the last byte of the
                // sample. For 16-bit RGB the stride is 6, and green's high byte (c = 1, b = 0) is
                // at i * 6 + 2 + 1.
                for (size_t i = 0; i < pixels; ++i) plane[i] = native[i * stride + c * bytes + (bytes - 1 - b)];
                segments.push_back(packBits(plane.data(), pixels));
            }
        return rleFrame(segments);
    }
    if (bitsAllocated <= 8) return rleFrame({packBits(native.data(), native.size())});
    const size_t count = native.size() / 2;
    std::vector<uint8_t> high(count), low(count);
    for (size_t i = 0; i < count; ++i) {
        low[i] = native[2 * i];
        high[i] = native[2 * i + 1];
    }
    // The high bytes go first, the same order the loop for several components produces.
    return rleFrame({packBits(high.data(), count), packBits(low.data(), count)});
}

}  // namespace talvo::test
