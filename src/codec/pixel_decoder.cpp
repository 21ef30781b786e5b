// Decoder dispatch: picks the codec by transfer syntax UID and owns the native output buffer.
#include "codec/pixel_decoder.h"

#include <cstdarg>
#include <cstring>
#include <exception>

#include "base/fail.h"
#include "base/outcome.h"
#include "base/text.h"
#include "codec/jpeg.h"
#include "codec/jpeg2000.h"
#include "codec/jpegls.h"
#include "codec/rle.h"
#include "dicom/encapsulated.h"

namespace talvo {

// Chooses a codec from the transfer syntax UID and decodes one compressed frame into native
// samples; the status and size helpers used along the way are here too. decodeEncapsulatedFrame
// joins the fragments and hands them to decodeFrame. decodeFrame and decodeFrameInto resolve the
// codec first, give RLE its own path, and send the other codecs through runAdapter into a
// zero-filled buffer. Adapters report through DecodeStatus, and the callers turn its message into
// err and its codes into 2, keeping 1 for an unsupported syntax.
int startDecode(DecodeStatus& status, const char* codec, const uint8_t* data, size_t size, const uint8_t* out,
                int bitsAllocated, int components) noexcept {
    // Reset before the checks, so a reused status cannot carry an old message or frame size into
    // this result.
    status = DecodeStatus{};
    if (!data || size == 0 || !out)
        return setDecodeFailure(status, kDecodeBadArguments, Outcome::codecEmptyInput, codec);
    if (bitsAllocated != 8 && bitsAllocated != 16)
        return setDecodeFailure(status, kDecodeBadArguments, Outcome::codecBitsAllocated, codec);
    if (components != 1 && components != 3)
        return setDecodeFailure(status, kDecodeBadArguments, Outcome::codecComponentCount, codec);
    return kDecodeOk;
}

int setDecodeFailure(DecodeStatus& status, int code, Outcome what, const char* codec, const char* codecText) noexcept {
    status.code = code;
    if (codecText && codecText[0]) {
        // The codec name and outcome are formatted aside first, because they become an argument of
        // the second call, which writes status.message.
        char fixed[sizeof status.message];
        fail(fixed, sizeof fixed, 0, what, codec);
        fail(status.message, sizeof status.message, 0, Outcome::codecFailed, fixed, codecText);
    } else {
        fail(status.message, sizeof status.message, 0, what, codec);
    }
    return code;
}

// size is meaningful only when this returns true. 512 x 512 at 16 bits gives 262144 x 2 = 524288.
bool nativeFrameSize(uint32_t rows, uint32_t columns, int bitsAllocated, size_t& size) noexcept {
    // Depths are not validated here: 12 or 32 also count as two bytes. startDecode is what refuses
    // values other than 8 and 16.
    const size_t bytes = bitsAllocated <= 8 ? 1 : 2;
    size_t plane = 0;
    if (__builtin_mul_overflow(size_t{rows}, size_t{columns}, &plane)) return false;
    return !__builtin_mul_overflow(plane, bytes, &size);
}

namespace {

// 67108864 bytes; only larger outputs are probed. 4096 x 4096 at 16 bits (32 MiB) is allocated
// directly, 8192 x 8192 (128 MiB) is probed first.
constexpr size_t kProbeAbove = 64u << 20;

enum class Codec { none, jpeg, jpegLs, jpeg2000, rle };

Codec codecFor(const char* uid) noexcept {
    switch (transferSyntaxKind(uid)) {
    case TransferSyntaxKind::Jpeg: return Codec::jpeg;
    case TransferSyntaxKind::JpegLs: return Codec::jpegLs;
    case TransferSyntaxKind::Jpeg2000:
    case TransferSyntaxKind::Htj2k: return Codec::jpeg2000;
    case TransferSyntaxKind::Rle: return Codec::rle;
    default: return Codec::none;
    }
}

int runAdapter(Codec codec, const uint8_t* data, size_t size, uint32_t rows, uint32_t columns, int bitsAllocated,
               int samplesPerPixel, uint8_t* out, size_t outSize, DecodeStatus& status) noexcept {
    switch (codec) {
    case Codec::jpeg:
        return decodeJpeg(data, size, rows, columns, bitsAllocated, out, outSize, status, samplesPerPixel);
    case Codec::jpegLs:
        return decodeJpegLs(data, size, rows, columns, bitsAllocated, out, outSize, status, samplesPerPixel);
    case Codec::jpeg2000:
        return decodeJpeg2000(data, size, rows, columns, bitsAllocated, out, outSize, status, samplesPerPixel);
    // RLE has no case because both callers branch off to decodeRle before coming here.
    default: return setDecodeFailure(status, kDecodeBadArguments, Outcome::noCodec, "");
    }
}

// Once a product has saturated, multiplying it by 1 or more keeps it at UINT64_MAX, so calls can
// be nested without checking each step.
uint64_t saturatingProduct(uint64_t a, uint64_t b) noexcept {
    uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

}  // namespace

DecodeMemory decodeMemory(const char* transferSyntaxUid, uint32_t rows, uint32_t columns, int samplesPerPixel,
                          int bitsAllocated) noexcept {
    DecodeMemory m;
    const Codec codec = codecFor(transferSyntaxUid ? transferSyntaxUid : "");
    if (codec == Codec::none) return m;
    // A count of 0 or less is taken as 1; casting a negative value to uint64_t would give a huge
    // figure.
    const uint64_t samples =
        saturatingProduct(saturatingProduct(rows, columns), samplesPerPixel > 1 ? uint64_t(samplesPerPixel) : 1);
    m.output = saturatingProduct(samples, bitsAllocated <= 8 ? 1 : 2);
    switch (codec) {
    // Four bytes per sample: a 512 x 512 grey frame at 16 bits gives output 524288 and decoder
    // 1048576.
    case Codec::jpeg2000: m.decoder = saturatingProduct(samples, 4); break;
    case Codec::jpeg: m.decoder = saturatingProduct(samples, 2); break;
    default: break;
    }
    return m;
}

int decodeFrame(const char* transferSyntaxUid, const uint8_t* data, size_t size, uint32_t rows, uint32_t columns,
                int bitsAllocated, std::vector<uint8_t>& pixels, char* err, size_t cap) noexcept {
    return decodeFrame(transferSyntaxUid, data, size, rows, columns, bitsAllocated, 1, pixels, err, cap);
}

int decodeFrame(const char* transferSyntaxUid, const uint8_t* data, size_t size, uint32_t rows, uint32_t columns,
                int bitsAllocated, int samplesPerPixel, std::vector<uint8_t>& pixels, char* err, size_t cap) noexcept {
    // Emptied before any check, so the early returns leave no samples of a previous frame behind.
    pixels.clear();
    const char* uid = transferSyntaxUid ? transferSyntaxUid : "";
    const Codec codec = codecFor(uid);
    if (codec == Codec::none) return fail(err, cap, 1, Outcome::unsupportedSyntax, uid);
    if (samplesPerPixel != 1 && samplesPerPixel != 3)
        return fail(err, cap, 2, Outcome::samplesPerPixelUnsupported, samplesPerPixel);
    // decodeRle gets the vector and err directly, so neither the sizing nor the DecodeStatus
    // handling below applies to it.
    if (codec == Codec::rle)
        return decodeRle(data, size, rows, columns, bitsAllocated, pixels, err, cap, samplesPerPixel);

    size_t outSize = 0;
    if (!nativeFrameSize(rows, columns, bitsAllocated, outSize) ||
        __builtin_mul_overflow(outSize, size_t(samplesPerPixel), &outSize))
        return fail(err, cap, 2, Outcome::outOfMemory);
    // With rows or columns of 0 the product is 0. One byte keeps pixels.data() non-null, which
    // startDecode requires, and lets the adapter get as far as the stream's own header.
    if (outSize == 0) outSize = 1;
    // Rows and Columns come from the file. Before zero-filling a large buffer, let the codec compare them with
    // the stream's own header: a 1-byte buffer passes every check but the size.
    if (outSize > kProbeAbove) {
        uint8_t probe = 0;
        DecodeStatus status;
        const int code =
            runAdapter(codec, data, size, rows, columns, bitsAllocated, samplesPerPixel, &probe, 1, status);
        // Too small is the one expected answer: the header agreed and only the space was missing.
        // Even kDecodeOk counts as failure, since a frame that fits one byte contradicts a size
        // above kProbeAbove.
        if (code != kDecodeOutputTooSmall)
            return status.message[0] ? fail(err, cap, 2, MessageRef{status.message, sizeof status.message})
                                     : fail(err, cap, 2, Outcome::decodeFailed);
    }
    // The function is noexcept, so an exception escaping from assign would end the process; it is
    // reported as out of memory instead.
    try {
        pixels.assign(outSize, 0);
    } catch (const std::exception&) {
        pixels = std::vector<uint8_t>();
        return fail(err, cap, 2, Outcome::outOfMemory);
    }

    DecodeStatus status;
    const int code =
        runAdapter(codec, data, size, rows, columns, bitsAllocated, samplesPerPixel, pixels.data(), outSize, status);
    if (code != kDecodeOk) {
        // Swapping in a fresh vector discards partly decoded samples and their storage; clear()
        // would keep the capacity.
        pixels = std::vector<uint8_t>();
        if (!status.message[0]) return fail(err, cap, 2, Outcome::decodeFailed);
        return fail(err, cap, 2, MessageRef{status.message, sizeof status.message});
    }
    return 0;
}

}  // namespace talvo

namespace talvo {

int decodeFrameInto(const char* transferSyntaxUid, const uint8_t* data, size_t size, uint32_t rows, uint32_t columns,
                    int bitsAllocated, uint8_t* out, size_t outSize, char* err, size_t cap) noexcept {
    const char* uid = transferSyntaxUid ? transferSyntaxUid : "";
    const Codec codec = codecFor(uid);
    size_t expected = 0;
    if (codec == Codec::none) return fail(err, cap, 1, Outcome::unsupportedSyntax, uid);
    // The size must match exactly, so a larger buffer is refused too. The syntax is tested
    // earlier, so an undecodable one returns 1 whatever the buffer.
    if (!out || !nativeFrameSize(rows, columns, bitsAllocated, expected) || expected != outSize)
        return fail(err, cap, 2, Outcome::decodeFailed);
    if (codec == Codec::rle) {
        std::vector<uint8_t> pixels;
        const int rc = decodeRle(data, size, rows, columns, bitsAllocated, pixels, err, cap);
        if (rc != 0) return rc;
        // The size is checked before the copy, which reads and writes exactly outSize bytes.
        if (pixels.size() != outSize) return fail(err, cap, 2, Outcome::decodeFailed);
        std::memcpy(out, pixels.data(), outSize);
        return 0;
    }
    // Whatever a decoder leaves unwritten reads as zeros, as in decodeFrame's buffer.
    std::memset(out, 0, outSize);
    DecodeStatus status;
    // The sample count is fixed at 1, matching the single-sample size that nativeFrameSize gave
    // above.
    const int code = runAdapter(codec, data, size, rows, columns, bitsAllocated, 1, out, outSize, status);
    if (code == kDecodeOk) return 0;
    if (!status.message[0]) return fail(err, cap, 2, Outcome::decodeFailed);
    return fail(err, cap, 2, MessageRef{status.message, sizeof status.message});
}

int decodeEncapsulatedFrame(const uint8_t* data, size_t size, const ImageHeader& header, std::vector<uint8_t>& pixels,
                            char* err, size_t cap, int samplesPerPixel) noexcept {
    pixels.clear();
    FragmentList list;
    char reason[kMessageCapacity] = {};
    if (listFragments(data, size, header, list, reason, sizeof reason) != 0)
        return fail(err, cap, -1, Outcome::encapsulationFailed, reason);
    // Returned before anything is joined; pixels is empty and err is not written, so the caller
    // has to recognise this code itself.
    if (list.offsetTableEntries > 1) return kSeveralFrames;
    // Holds the contiguous bitstream that decodeFrame reads, so it must live until that call
    // returns.
    std::vector<uint8_t> joined;
    if (!joinFragments(data, list, joined)) return fail(err, cap, -1, Outcome::outOfMemory);
    return decodeFrame(header.transferSyntaxUid, joined.data(), joined.size(), header.rows, header.columns,
                       header.bitsAllocated, samplesPerPixel, pixels, err, cap);
}

}  // namespace talvo
