// JPEG adapter over the TurboJPEG 3 API; libjpeg-turbo picks baseline, extended or lossless from the stream.
#include "codec/jpeg.h"

#include <turbojpeg.h>

#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace talvo {

// 12- and 16-bit samples come back in host order, and the native buffer is little-endian.
static_assert(std::endian::native == std::endian::little, "16-bit samples are decoded in host byte order");

namespace {

struct TjFree {
    void operator()(void* handle) const noexcept { tj3Destroy(handle); }
};
using TjPtr = std::unique_ptr<void, TjFree>;

// Some 12-bit extended encoders write nonzero spectral-selection fields into the SOS of a sequential
// scan; libjpeg-turbo warns and ignores them. Only the first warning's text is kept, so a later one
// (a premature end of data) would hide behind it: such a stream is decoded again with those fields
// set to their sequential values, and only a clean second decode counts.
bool isSosWarning(void* handle) noexcept {
    const char* text = tj3GetErrorStr(handle);
    return tj3GetErrorCode(handle) == TJERR_WARNING && text &&
           std::strcmp(text, "Invalid SOS parameters for sequential JPEG") == 0;
}

// A copy of the stream whose SOS segments carry Ss 0, Se 63, Ah Al 0. Empty when the markers are malformed.
std::vector<uint8_t> withSequentialSos(const uint8_t* data, size_t size) {
    std::vector<uint8_t> copy;
    try {
        copy.assign(data, data + size);
    } catch (...) {
        return {};
    }
    size_t p = 2;  // after SOI
    while (p < size && size - p >= 4) {
        if (copy[p] != 0xFF) return {};
        const uint8_t marker = copy[p + 1];
        if (marker == 0xFF) {  // fill byte
            ++p;
            continue;
        }
        if (marker == 0xD9) break;  // EOI
        const size_t len = size_t{copy[p + 2]} << 8 | copy[p + 3];
        if (len < 2 || len > size - p - 2) return {};
        if (marker == 0xDA) {
            if (len < 6) return {};
            copy[p + 2 + len - 3] = 0;   // Ss
            copy[p + 2 + len - 2] = 63;  // Se
            copy[p + 2 + len - 1] = 0;   // Ah, Al
            // Entropy-coded data runs to the next marker that is neither a stuffed 0xFF00 nor a restart marker.
            size_t q = p + 2 + len;
            while (q + 1 < size && !(copy[q] == 0xFF && copy[q + 1] != 0 && (copy[q + 1] < 0xD0 || copy[q + 1] > 0xD7)))
                ++q;
            p = q;
            continue;
        }
        p += 2 + len;
    }
    return copy;
}

}  // namespace

int decodeJpeg(const uint8_t* data, size_t size, uint32_t rows, uint32_t columns, int bitsAllocated, uint8_t* out,
               size_t outSize, DecodeStatus& status, int components) noexcept {
    if (const int code = startDecode(status, "jpeg", data, size, out, bitsAllocated, components); code != kDecodeOk)
        return code;

    TjPtr tj(tj3Init(TJINIT_DECOMPRESS));
    if (!tj) return setDecodeFailure(status, kDecodeCodecFailure, Outcome::codecCannotCreateDecoder, "jpeg");
    void* handle = tj.get();

    if (tj3DecompressHeader(handle, data, size) != 0)
        return setDecodeFailure(status, kDecodeStreamRejected, Outcome::codecHeaderRejected, "jpeg",
                                tj3GetErrorStr(handle));

    const int width = tj3Get(handle, TJPARAM_JPEGWIDTH);
    const int height = tj3Get(handle, TJPARAM_JPEGHEIGHT);
    const int precision = tj3Get(handle, TJPARAM_PRECISION);
    status.width = width;
    status.height = height;
    status.precision = precision;
    const int colourSpace = tj3Get(handle, TJPARAM_COLORSPACE);
    status.components = colourSpace == TJCS_GRAY ? 1 : 3;

    if (components == 1 && status.components != 1)
        return setDecodeFailure(status, kDecodeMultiComponent, Outcome::codecMultiComponent, "jpeg");
    // Colour: three components, stored as RGB or as YCbCr, which the codec turns into RGB (CMYK and YCCK have
    // four and are no DICOM colour model).
    if (components == 3 && colourSpace != TJCS_RGB && colourSpace != TJCS_YCbCr)
        return setDecodeFailure(status, kDecodeMultiComponent, Outcome::codecNotColour, "jpeg");
    if (rows > 0 && int64_t{rows} != height)
        return setDecodeFailuref(status, kDecodeDimensions, Outcome::codecRowsHeader, "jpeg", height, rows);
    if (columns > 0 && int64_t{columns} != width)
        return setDecodeFailuref(status, kDecodeDimensions, Outcome::codecColumnsHeader, "jpeg", width, columns);
    if (width <= 0 || height <= 0)
        return setDecodeFailure(status, kDecodeDimensions, Outcome::codecNonPositiveDimensions, "jpeg");
    if (precision < 1 || precision > 16)
        return setDecodeFailure(status, kDecodePrecision, Outcome::codecPrecisionOutOfRange, "jpeg");
    if (bitsAllocated == 8 && precision > 8)
        return setDecodeFailuref(status, kDecodePrecision, Outcome::codecPrecisionNeeds16, "jpeg", precision);

    const size_t samples = size_t(width) * size_t(height) * size_t(components);  // width, height at most 65535
    const size_t needed = samples * size_t(bitsAllocated / 8);
    const int pitch = width * components;
    const int format = components == 3 ? TJPF_RGB : TJPF_GRAY;
    if (outSize < needed)
        return setDecodeFailuref(status, kDecodeOutputTooSmall, Outcome::codecOutputTooSmall, "jpeg", needed, outSize);

    // An 8-bit stream in 16-bit samples is decoded into bytes, then each is widened with a zero high byte.
    std::unique_ptr<uint8_t[]> narrow;
    if (bitsAllocated == 16 && precision <= 8) {
        narrow.reset(new (std::nothrow) uint8_t[samples]);
        if (!narrow) return setDecodeFailure(status, kDecodeCodecFailure, Outcome::codecOutOfMemory, "jpeg");
    }
    auto decompress = [&](const uint8_t* stream, size_t length) {
        if (narrow) return tj3Decompress8(handle, stream, length, narrow.get(), pitch, format);
        if (bitsAllocated == 8) return tj3Decompress8(handle, stream, length, out, pitch, format);
        if (precision > 12)
            return tj3Decompress16(handle, stream, length, reinterpret_cast<unsigned short*>(out), pitch, format);
        return tj3Decompress12(handle, stream, length, reinterpret_cast<short*>(out), pitch, format);
    };
    int rc = decompress(data, size);
    if (rc != 0 && isSosWarning(handle)) {
        const std::vector<uint8_t> fixed = withSequentialSos(data, size);
        if (!fixed.empty()) rc = decompress(fixed.data(), fixed.size());
    }
    if (rc != 0)
        return setDecodeFailure(status, kDecodeCodecFailure, Outcome::codecDecompressFailed, "jpeg",
                                tj3GetErrorStr(handle));
    if (narrow)
        for (size_t i = 0; i < samples; ++i) {
            out[2 * i] = narrow[i];
            out[2 * i + 1] = 0;
        }
    return kDecodeOk;
}

}  // namespace talvo
