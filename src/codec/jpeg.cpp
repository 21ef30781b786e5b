// JPEG adapter over the TurboJPEG 3 API; libjpeg-turbo picks baseline, extended or lossless from the stream.
#include "codec/jpeg.h"

#include <turbojpeg.h>

#include <bit>
#include <memory>
#include <new>

namespace talvo {

// 12- and 16-bit samples come back in host order, and the native buffer is little-endian.
static_assert(std::endian::native == std::endian::little, "16-bit samples are decoded in host byte order");

namespace {

struct TjFree {
    void operator()(void* handle) const noexcept { tj3Destroy(handle); }
};
using TjPtr = std::unique_ptr<void, TjFree>;

}  // namespace

int decodeJpeg(const uint8_t* data, size_t size, uint32_t rows, uint32_t columns, int bitsAllocated, uint8_t* out,
               size_t outSize, DecodeStatus& status) noexcept {
    status = DecodeStatus{};
    if (!data || size == 0 || !out) return setDecodeFailure(status, kDecodeBadArguments, "jpeg: empty input or output");
    if (bitsAllocated != 8 && bitsAllocated != 16)
        return setDecodeFailure(status, kDecodeBadArguments, "jpeg: BitsAllocated must be 8 or 16");

    TjPtr tj(tj3Init(TJINIT_DECOMPRESS));
    if (!tj) return setDecodeFailure(status, kDecodeCodecFailure, "jpeg: cannot create decoder");
    void* handle = tj.get();

    if (tj3DecompressHeader(handle, data, size) != 0)
        return setDecodeFailure(status, kDecodeStreamRejected, "jpeg: header rejected", tj3GetErrorStr(handle));

    const int width = tj3Get(handle, TJPARAM_JPEGWIDTH);
    const int height = tj3Get(handle, TJPARAM_JPEGHEIGHT);
    const int precision = tj3Get(handle, TJPARAM_PRECISION);
    status.width = width;
    status.height = height;
    status.precision = precision;
    status.components = tj3Get(handle, TJPARAM_COLORSPACE) == TJCS_GRAY ? 1 : 3;

    if (status.components != 1)
        return setDecodeFailure(status, kDecodeMultiComponent, "jpeg: multi-component (only grayscale supported)");
    if (rows > 0 && int64_t{rows} != height)
        return setDecodeFailuref(status, kDecodeDimensions, "jpeg: rows %d != header %u", height, rows);
    if (columns > 0 && int64_t{columns} != width)
        return setDecodeFailuref(status, kDecodeDimensions, "jpeg: columns %d != header %u", width, columns);
    if (width <= 0 || height <= 0) return setDecodeFailure(status, kDecodeDimensions, "jpeg: non-positive dimensions");
    if (precision < 1 || precision > 16)
        return setDecodeFailure(status, kDecodePrecision, "jpeg: precision out of range");
    if (bitsAllocated == 8 && precision > 8)
        return setDecodeFailuref(status, kDecodePrecision, "jpeg: precision %d needs BitsAllocated 16", precision);

    const size_t samples = size_t(width) * size_t(height);  // both at most 65535
    const size_t needed = samples * size_t(bitsAllocated / 8);
    if (outSize < needed)
        return setDecodeFailuref(status, kDecodeOutputTooSmall, "jpeg: need %zu bytes, got %zu", needed, outSize);

    int rc = 0;
    if (bitsAllocated == 8) {
        rc = tj3Decompress8(handle, data, size, out, width, TJPF_GRAY);
    } else if (precision > 12) {
        rc = tj3Decompress16(handle, data, size, reinterpret_cast<unsigned short*>(out), width, TJPF_GRAY);
    } else if (precision > 8) {
        rc = tj3Decompress12(handle, data, size, reinterpret_cast<short*>(out), width, TJPF_GRAY);
    } else {
        // An 8-bit stream in 16-bit samples: decode the bytes, then widen each with a zero high byte.
        std::unique_ptr<uint8_t[]> narrow(new (std::nothrow) uint8_t[samples]);
        if (!narrow) return setDecodeFailure(status, kDecodeCodecFailure, "jpeg: out of memory");
        rc = tj3Decompress8(handle, data, size, narrow.get(), width, TJPF_GRAY);
        if (rc == 0)
            for (size_t i = 0; i < samples; ++i) {
                out[2 * i] = narrow[i];
                out[2 * i + 1] = 0;
            }
    }
    if (rc != 0) return setDecodeFailure(status, kDecodeCodecFailure, "jpeg: decompress failed", tj3GetErrorStr(handle));
    return kDecodeOk;
}

}  // namespace talvo
