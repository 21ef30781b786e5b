// Decoder dispatch: picks the codec by transfer syntax UID and owns the native output buffer.
#include "codec/pixel_decoder.h"

#include <cstdarg>
#include <cstring>
#include <exception>

#include "base/fail.h"
#include "base/text.h"
#include "codec/jpeg.h"
#include "codec/jpegls.h"
#include "codec/rle.h"
#include "dicom/encapsulated.h"

namespace talvo {

int setDecodeFailure(DecodeStatus& status, int code, const char* fixed, const char* codecText) noexcept {
    status.code = code;
    if (codecText && codecText[0])
        fail(status.message, sizeof status.message, 0, "%s: %s", fixed, codecText);
    else
        copyText(status.message, sizeof status.message, fixed);
    return code;
}

int setDecodeFailuref(DecodeStatus& status, int code, const char* fmt, ...) noexcept {
    status.code = code;
    va_list a;
    va_start(a, fmt);
    formatInto(status.message, sizeof status.message, fmt, a);
    va_end(a);
    return code;
}

bool nativeFrameSize(uint32_t rows, uint32_t columns, int bitsAllocated, size_t& size) noexcept {
    const size_t bytes = bitsAllocated <= 8 ? 1 : 2;
    size_t plane = 0;
    if (__builtin_mul_overflow(size_t{rows}, size_t{columns}, &plane)) return false;
    return !__builtin_mul_overflow(plane, bytes, &size);
}

namespace {

constexpr size_t kProbeAbove = 64u << 20;

enum class Codec { none, jpeg, jpegLs, rle };

Codec codecFor(const char* uid) noexcept {
    static constexpr struct {
        const char* uid;
        Codec codec;
    } table[] = {
        {"1.2.840.10008.1.2.4.50", Codec::jpeg},   // baseline, 8 bit
        {"1.2.840.10008.1.2.4.51", Codec::jpeg},   // extended, 12 bit
        {"1.2.840.10008.1.2.4.57", Codec::jpeg},   // lossless, any predictor
        {"1.2.840.10008.1.2.4.70", Codec::jpeg},   // lossless, first-order prediction
        {"1.2.840.10008.1.2.4.80", Codec::jpegLs}, // lossless
        {"1.2.840.10008.1.2.4.81", Codec::jpegLs}, // near-lossless
        {"1.2.840.10008.1.2.5", Codec::rle},
    };
    for (const auto& entry : table)
        if (std::strcmp(uid, entry.uid) == 0) return entry.codec;
    return Codec::none;
}

}  // namespace

int decodeFrame(const char* transferSyntaxUid, const uint8_t* data, size_t size, uint32_t rows, uint32_t columns,
                int bitsAllocated, std::vector<uint8_t>& pixels, char* err, size_t cap) noexcept {
    pixels.clear();
    const char* uid = transferSyntaxUid ? transferSyntaxUid : "";
    const Codec codec = codecFor(uid);
    if (codec == Codec::none) return fail(err, cap, 1, "不支持的传输语法：%s", uid);
    if (codec == Codec::rle) return decodeRle(data, size, rows, columns, bitsAllocated, pixels, err, cap);

    size_t outSize = 0;
    if (!nativeFrameSize(rows, columns, bitsAllocated, outSize)) return fail(err, cap, 2, "内存不足");
    if (outSize == 0) outSize = 1;
    // Rows and Columns come from the file. Before zero-filling a large buffer, let the codec compare them with
    // the stream's own header: a 1-byte buffer passes every check but the size.
    if (outSize > kProbeAbove) {
        uint8_t probe = 0;
        DecodeStatus status;
        const int code = codec == Codec::jpeg
                             ? decodeJpeg(data, size, rows, columns, bitsAllocated, &probe, 1, status)
                             : decodeJpegLs(data, size, rows, columns, bitsAllocated, &probe, 1, status);
        if (code != kDecodeOutputTooSmall)
            return fail(err, cap, 2, "%s", status.message[0] ? status.message : "解码失败");
    }
    try {
        pixels.assign(outSize, 0);
    } catch (const std::exception&) {
        pixels = std::vector<uint8_t>();
        return fail(err, cap, 2, "内存不足");
    }

    DecodeStatus status;
    const int code = codec == Codec::jpeg
                         ? decodeJpeg(data, size, rows, columns, bitsAllocated, pixels.data(), outSize, status)
                         : decodeJpegLs(data, size, rows, columns, bitsAllocated, pixels.data(), outSize, status);
    if (code != kDecodeOk) {
        pixels = std::vector<uint8_t>();
        if (!status.message[0]) return fail(err, cap, 2, "解码失败");
        return fail(err, cap, 2, "%s", status.message);
    }
    return 0;
}

}  // namespace talvo

namespace talvo {

int decodeFrameInto(const char* transferSyntaxUid, const uint8_t* data, size_t size, uint32_t rows,
                    uint32_t columns, int bitsAllocated, uint8_t* out, size_t outSize, char* err,
                    size_t cap) noexcept {
    const char* uid = transferSyntaxUid ? transferSyntaxUid : "";
    const Codec codec = codecFor(uid);
    size_t expected = 0;
    if (codec == Codec::none) return fail(err, cap, 1, "不支持的传输语法：%s", uid);
    if (!out || !nativeFrameSize(rows, columns, bitsAllocated, expected) || expected != outSize)
        return fail(err, cap, 2, "%s", "解码失败");
    if (codec == Codec::rle) {
        std::vector<uint8_t> pixels;
        const int rc = decodeRle(data, size, rows, columns, bitsAllocated, pixels, err, cap);
        if (rc != 0) return rc;
        if (pixels.size() != outSize) return fail(err, cap, 2, "%s", "解码失败");
        std::memcpy(out, pixels.data(), outSize);
        return 0;
    }
    // Whatever a decoder leaves unwritten reads as zeros, as in decodeFrame's buffer.
    std::memset(out, 0, outSize);
    DecodeStatus status;
    const int code = codec == Codec::jpeg
                         ? decodeJpeg(data, size, rows, columns, bitsAllocated, out, outSize, status)
                         : decodeJpegLs(data, size, rows, columns, bitsAllocated, out, outSize, status);
    if (code == kDecodeOk) return 0;
    if (!status.message[0]) return fail(err, cap, 2, "解码失败");
    return fail(err, cap, 2, "%s", status.message);
}

int decodeEncapsulatedFrame(const uint8_t* data, size_t size, const ImageHeader& header,
                            std::vector<uint8_t>& pixels, char* err, size_t cap) noexcept {
    pixels.clear();
    FragmentList list;
    char reason[160] = {};
    if (listFragments(data, size, header, list, reason, sizeof reason) != 0)
        return fail(err, cap, -1, "封装解析失败：%s", reason);
    if (list.offsetTableEntries > 1) return kSeveralFrames;
    std::vector<uint8_t> joined;
    if (!joinFragments(data, list, joined)) return fail(err, cap, -1, "%s", "内存不足");
    return decodeFrame(header.transferSyntaxUid, joined.data(), joined.size(), header.rows, header.columns,
                       header.bitsAllocated, pixels, err, cap);
}

}  // namespace talvo
