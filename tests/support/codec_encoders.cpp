// Test-side encoders: TurboJPEG 3 and CharLS make the compressed fixtures, PackBits is written here.
#include "support/codec_encoders.h"

#include <charls/charls.h>
#include <turbojpeg.h>

#include <algorithm>
#include <memory>

namespace talvo::test {

namespace {

struct TjFree {
    void operator()(void* handle) const noexcept { tj3Destroy(handle); }
};
using TjPtr = std::unique_ptr<void, TjFree>;

struct JlsEncoderFree {
    void operator()(charls_jpegls_encoder* encoder) const noexcept { charls_jpegls_encoder_destroy(encoder); }
};
using JlsEncoderPtr = std::unique_ptr<charls_jpegls_encoder, JlsEncoderFree>;

bool failed(charls_jpegls_errc error) { return error != charls_jpegls_errc{}; }

// Runs one tj3Compress call on samples converted to the sample type its precision needs.
std::vector<uint8_t> tjCompress(void* handle, const std::vector<uint16_t>& samples, int width, int height,
                                int precision, int components) {
    const int format = components == 3 ? TJPF_RGB : TJPF_GRAY;
    const int pitch = width * components;
    unsigned char* jpeg = nullptr;
    size_t jpegSize = 0;
    int rc = -1;
    if (precision <= 8) {
        std::vector<unsigned char> src(samples.begin(), samples.end());
        rc = tj3Compress8(handle, src.data(), width, pitch, height, format, &jpeg, &jpegSize);
    } else if (precision <= 12) {
        std::vector<short> src(samples.begin(), samples.end());
        rc = tj3Compress12(handle, src.data(), width, pitch, height, format, &jpeg, &jpegSize);
    } else {
        rc = tj3Compress16(handle, samples.data(), width, pitch, height, format, &jpeg, &jpegSize);
    }
    std::vector<uint8_t> out;
    if (rc == 0 && jpeg) out.assign(jpeg, jpeg + jpegSize);
    tj3Free(jpeg);
    return out;
}

}  // namespace

std::vector<uint16_t> makeSamples(int width, int height, int precision, uint32_t seed) {
    const uint32_t maxValue = (1u << precision) - 1;
    const uint32_t span = uint32_t(width * 7 + height * 3);
    std::vector<uint16_t> out(size_t(width) * size_t(height));
    uint32_t state = seed * 2654435761u + 1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            uint64_t value = uint64_t(x * 7 + y * 3) * maxValue / span;
            if (x > width / 3 && x < width / 2 && y > height / 4 && y < height / 2) value = maxValue - value / 4;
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
        out.push_back(uint8_t(v & 0xFF));
        out.push_back(uint8_t(v >> 8));
    }
    return out;
}

std::vector<uint8_t> encodeJpegLossless(const std::vector<uint16_t>& samples, int width, int height, int precision,
                                        int predictor, int components) {
    TjPtr tj(tj3Init(TJINIT_COMPRESS));
    if (!tj) return {};
    if (tj3Set(tj.get(), TJPARAM_LOSSLESS, 1) || tj3Set(tj.get(), TJPARAM_LOSSLESSPSV, predictor) ||
        tj3Set(tj.get(), TJPARAM_LOSSLESSPT, 0) || tj3Set(tj.get(), TJPARAM_PRECISION, precision) ||
        tj3Set(tj.get(), TJPARAM_SUBSAMP, components == 3 ? TJSAMP_444 : TJSAMP_GRAY))
        return {};
    return tjCompress(tj.get(), samples, width, height, precision, components);
}

std::vector<uint8_t> encodeJpegLossy(const std::vector<uint16_t>& samples, int width, int height, int precision,
                                     int quality, int components) {
    TjPtr tj(tj3Init(TJINIT_COMPRESS));
    if (!tj || (precision != 8 && precision != 12)) return {};
    if (tj3Set(tj.get(), TJPARAM_QUALITY, quality) || tj3Set(tj.get(), TJPARAM_PRECISION, precision) ||
        tj3Set(tj.get(), TJPARAM_SUBSAMP, components == 3 ? TJSAMP_444 : TJSAMP_GRAY))
        return {};
    return tjCompress(tj.get(), samples, width, height, precision, components);
}

std::vector<uint8_t> encodeJpegLs(const std::vector<uint16_t>& samples, int width, int height, int bitsPerSample,
                                  int nearLossless, int components) {
    JlsEncoderPtr encoder(charls_jpegls_encoder_create());
    if (!encoder) return {};
    charls_jpegls_encoder* e = encoder.get();
    const charls_frame_info frame{uint32_t(width), uint32_t(height), bitsPerSample, components};
    if (failed(charls_jpegls_encoder_set_frame_info(e, &frame)) ||
        failed(charls_jpegls_encoder_set_near_lossless(e, nearLossless)))
        return {};
    if (components > 1 && failed(charls_jpegls_encoder_set_interleave_mode(e, charls_interleave_mode::sample)))
        return {};

    std::vector<uint8_t> source;
    if (bitsPerSample <= 8)
        source.assign(samples.begin(), samples.end());
    else
        source = toNative(samples, 16);  // host order is little-endian on every supported platform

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

std::vector<uint8_t> packBits(const uint8_t* plane, size_t size) {
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < size) {
        size_t run = 1;
        while (i + run < size && run < 128 && plane[i + run] == plane[i]) ++run;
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
        if (s < 15) put32(4 + 4 * s, uint32_t(out.size()));
        out.insert(out.end(), segments[s].begin(), segments[s].end());
    }
    return out;
}

std::vector<uint8_t> encodeRle(const std::vector<uint8_t>& native, int bitsAllocated) {
    if (bitsAllocated <= 8) return rleFrame({packBits(native.data(), native.size())});
    const size_t count = native.size() / 2;
    std::vector<uint8_t> high(count), low(count);
    for (size_t i = 0; i < count; ++i) {
        low[i] = native[2 * i];
        high[i] = native[2 * i + 1];
    }
    return rleFrame({packBits(high.data(), count), packBits(low.data(), count)});
}

}  // namespace talvo::test
