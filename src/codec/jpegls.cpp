// JPEG-LS adapter over the CharLS 2.x C API: header first, then the frame straight into the caller's buffer.
#include "codec/jpegls.h"

#include <charls/charls.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>

namespace talvo {

// CharLS writes samples above 8 bits in host order, and the native buffer is little-endian.
static_assert(std::endian::native == std::endian::little, "16-bit samples are decoded in host byte order");

namespace {

struct JlsDecoderFree {
    void operator()(charls_jpegls_decoder* decoder) const noexcept { charls_jpegls_decoder_destroy(decoder); }
};
using JlsDecoderPtr = std::unique_ptr<charls_jpegls_decoder, JlsDecoderFree>;

constexpr charls_jpegls_errc kSuccess{};  // 0 in the C API

// True when the stream ends with the EOI marker, optionally followed by the pad byte of an odd-length stream.
bool endsWithEoi(const uint8_t* data, size_t size) noexcept {
    if (size >= 3 && data[size - 1] == 0x00) --size;
    return size >= 2 && data[size - 2] == 0xFF && data[size - 1] == 0xD9;
}

int codecFailure(DecodeStatus& status, int code, Outcome what, const char* codec, charls_jpegls_errc error) noexcept {
    return setDecodeFailure(status, code, what, codec, charls_get_error_message(error));
}

// A colour scan without interleave (ILV 0) comes out plane after plane; the native buffer interleaves the
// samples of each pixel (PlanarConfiguration 0). False when the copy cannot be allocated.
bool interleavePlanes(uint8_t* buffer, size_t pixels, size_t components, size_t sampleBytes) noexcept {
    const size_t bytes = pixels * components * sampleBytes;
    std::unique_ptr<uint8_t[]> planes(new (std::nothrow) uint8_t[bytes]);
    if (!planes) return false;
    std::memcpy(planes.get(), buffer, bytes);
    for (size_t c = 0; c < components; ++c) {
        const uint8_t* plane = planes.get() + c * pixels * sampleBytes;
        for (size_t i = 0; i < pixels; ++i)
            std::memcpy(buffer + (i * components + c) * sampleBytes, plane + i * sampleBytes, sampleBytes);
    }
    return true;
}

}  // namespace

namespace {

// CharLS 2.x keeps counting zero bits when the data stop inside a unary code with no marker after them (a
// truncated stream): billions of steps and seconds per frame before it fails. A stream that does not end with EOI
// is read from a copy with two fill bytes 0xFF appended: CharLS takes them as the start of a marker, so running
// out of scan data fails at once, with the same error as before; nothing else reads them. False when the copy
// cannot be made.
bool fenceStream(const uint8_t* data, size_t size, std::unique_ptr<uint8_t[]>& fenced,
                 std::span<const uint8_t>& source) {
    source = {data, size};
    if (endsWithEoi(data, size)) return true;
    if (size > SIZE_MAX - 2) return false;
    fenced.reset(new (std::nothrow) uint8_t[size + 2]);
    if (!fenced) return false;
    std::memcpy(fenced.get(), data, size);
    fenced[size] = 0xFF;
    fenced[size + 1] = 0xFF;
    source = {fenced.get(), size + 2};
    return true;
}

// Reads the stream's header into frame and interleave, and checks the frame against what the file states.
int readFrame(charls_jpegls_decoder* d, uint32_t rows, uint32_t columns, int bitsAllocated, int components,
              charls_frame_info& frame, charls_interleave_mode& interleave, DecodeStatus& status) noexcept {
    charls_jpegls_errc error = charls_jpegls_decoder_read_header(d);
    if (error != kSuccess)
        return codecFailure(status, kDecodeStreamRejected, Outcome::codecHeaderRejected, "jpegls", error);
    error = charls_jpegls_decoder_get_frame_info(d, &frame);
    if (error != kSuccess)
        return codecFailure(status, kDecodeStreamRejected, Outcome::codecCannotReadFrameInfo, "jpegls", error);
    status.width = frame.width;
    status.height = frame.height;
    status.precision = frame.bits_per_sample;
    status.components = frame.component_count;

    if (components == 1 && frame.component_count != 1)
        return setDecodeFailure(status, kDecodeMultiComponent, Outcome::codecMultiComponent, "jpegls");
    if (frame.component_count != components)
        return setDecodeFailuref(status, kDecodeMultiComponent, Outcome::codecComponentsSamplesPerPixel, "jpegls",
                                 frame.component_count, components);
    error = charls_jpegls_decoder_get_interleave_mode(d, &interleave);
    if (error != kSuccess)
        return codecFailure(status, kDecodeStreamRejected, Outcome::codecCannotReadInterleaveMode, "jpegls", error);
    if (rows > 0 && rows != frame.height)
        return setDecodeFailuref(status, kDecodeDimensions, Outcome::codecRowsHeader, "jpegls", frame.height, rows);
    if (columns > 0 && columns != frame.width)
        return setDecodeFailuref(status, kDecodeDimensions, Outcome::codecColumnsHeader, "jpegls", frame.width,
                                 columns);
    if (frame.bits_per_sample < 1 || frame.bits_per_sample > 16)
        return setDecodeFailure(status, kDecodePrecision, Outcome::codecBitsPerSampleOutOfRange, "jpegls");
    if (bitsAllocated == 8 && frame.bits_per_sample > 8)
        return setDecodeFailuref(status, kDecodePrecision, Outcome::codecPrecisionNeeds16, "jpegls",
                                 frame.bits_per_sample);
    return kDecodeOk;
}

// Samples of at most 8 bits into a 16-bit buffer: decoded one byte each, then widened with a zero high byte.
int decodeWidened(charls_jpegls_decoder* d, size_t destinationSize, size_t pixels, int components, bool planar,
                  uint8_t* out, DecodeStatus& status) noexcept {
    const size_t samples = pixels * size_t(components);
    std::unique_ptr<uint8_t[]> narrow(new (std::nothrow) uint8_t[destinationSize]);
    if (!narrow) return setDecodeFailure(status, kDecodeCodecFailure, Outcome::codecOutOfMemory, "jpegls");
    const charls_jpegls_errc error = charls_jpegls_decoder_decode_to_buffer(d, narrow.get(), destinationSize, 0);
    if (error != kSuccess)
        return codecFailure(status, kDecodeCodecFailure, Outcome::codecDecodeFailed, "jpegls", error);
    if (planar && destinationSize >= samples && !interleavePlanes(narrow.get(), pixels, size_t(components), 1))
        return setDecodeFailure(status, kDecodeCodecFailure, Outcome::codecOutOfMemory, "jpegls");
    const size_t count = destinationSize < samples ? destinationSize : samples;
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = narrow[i];
        out[2 * i + 1] = 0;
    }
    return kDecodeOk;
}

int decodeJpegLsStream(const uint8_t* data, size_t size, uint32_t rows, uint32_t columns, int bitsAllocated,
                       uint8_t* out, size_t outSize, DecodeStatus& status, int components) noexcept {
    if (const int code = startDecode(status, "jpegls", data, size, out, bitsAllocated, components); code != kDecodeOk)
        return code;

    std::unique_ptr<uint8_t[]> fenced;
    std::span<const uint8_t> source;
    if (!fenceStream(data, size, fenced, source))
        return setDecodeFailure(status, kDecodeCodecFailure, Outcome::codecOutOfMemory, "jpegls");
    JlsDecoderPtr decoder(charls_jpegls_decoder_create());
    if (!decoder) return setDecodeFailure(status, kDecodeCodecFailure, Outcome::codecCannotCreateDecoder, "jpegls");
    charls_jpegls_decoder* d = decoder.get();
    charls_jpegls_errc error = charls_jpegls_decoder_set_source_buffer(d, source.data(), source.size());
    if (error != kSuccess)
        return codecFailure(status, kDecodeStreamRejected, Outcome::codecCannotSetSourceBuffer, "jpegls", error);
    charls_frame_info frame{};
    charls_interleave_mode interleave = charls_interleave_mode::none;
    if (const int code = readFrame(d, rows, columns, bitsAllocated, components, frame, interleave, status);
        code != kDecodeOk)
        return code;
    const bool planar = components > 1 && interleave == charls_interleave_mode::none;

    size_t destinationSize = 0;
    error = charls_jpegls_decoder_get_destination_size(d, 0, &destinationSize);
    if (error != kSuccess)
        return codecFailure(status, kDecodeCodecFailure, Outcome::codecCannotSizeDestination, "jpegls", error);

    // Both factors are below 2^32, so the product fits 64 bits; the factor 2 could not wrap either.
    const size_t pixels = size_t{frame.width} * size_t{frame.height};
    const size_t needed = pixels * size_t(components) * size_t(bitsAllocated / 8);
    if (outSize < needed)
        return setDecodeFailuref(status, kDecodeOutputTooSmall, Outcome::codecOutputTooSmall, "jpegls", needed,
                                 outSize);
    if (bitsAllocated == 16 && frame.bits_per_sample <= 8)
        return decodeWidened(d, destinationSize, pixels, components, planar, out, status);

    // The destination size equals `needed` here; the check only keeps CharLS inside the caller's buffer.
    if (destinationSize > outSize)
        return setDecodeFailuref(status, kDecodeOutputTooSmall, Outcome::codecOutputTooSmall, "jpegls", destinationSize,
                                 outSize);
    error = charls_jpegls_decoder_decode_to_buffer(d, out, destinationSize, 0);
    if (error != kSuccess)
        return codecFailure(status, kDecodeCodecFailure, Outcome::codecDecodeFailed, "jpegls", error);
    if (planar && destinationSize >= needed &&
        !interleavePlanes(out, pixels, size_t(components), size_t(bitsAllocated / 8)))
        return setDecodeFailure(status, kDecodeCodecFailure, Outcome::codecOutOfMemory, "jpegls");
    return kDecodeOk;
}

// Some encoders put 0x00 bytes between the scan data and the end-of-image marker (seen in MR samples of the
// DICOM compression test set). CharLS 2.3 and later refuse them where a marker should start; DCMTK reads past
// them. How many zero bytes end the stream before its final FF D9 (pad byte of an odd length aside), and the
// length of the stream up to that marker's end.
size_t zerosBeforeEoi(const uint8_t* data, size_t size, size_t& end) noexcept {
    end = size;
    if (end >= 3 && data[end - 1] == 0x00) --end;  // the pad byte of an odd-length stream
    if (end < 3 || data[end - 2] != 0xFF || data[end - 1] != 0xD9) return 0;
    size_t zeros = 0;
    while (zeros < end - 2 && data[end - 3 - zeros] == 0x00) ++zeros;
    return zeros;
}

}  // namespace

int decodeJpegLs(const uint8_t* data, size_t size, uint32_t rows, uint32_t columns, int bitsAllocated, uint8_t* out,
                 size_t outSize, DecodeStatus& status, int components) noexcept {
    const int rc = decodeJpegLsStream(data, size, rows, columns, bitsAllocated, out, outSize, status, components);
    if (rc != kDecodeCodecFailure || !data) return rc;
    // Retried only for the refusal that zero padding before the end marker causes.
    DecodeStatus refusal;
    codecFailure(refusal, rc, Outcome::codecDecodeFailed, "jpegls",
                 charls_jpegls_errc::jpeg_marker_start_byte_not_found);
    if (std::strcmp(status.message, refusal.message) != 0) return rc;
    size_t end = 0;
    const size_t zeros = zerosBeforeEoi(data, size, end);
    if (zeros == 0) return rc;
    // The scan data may end in zero bytes of its own: all the zeros go first, then only the last one.
    std::unique_ptr<uint8_t[]> trimmed(new (std::nothrow) uint8_t[end]);
    if (!trimmed) return rc;
    for (const size_t drop : {zeros, size_t{1}}) {
        const size_t kept = end - 2 - drop;
        std::memcpy(trimmed.get(), data, kept);
        trimmed[kept] = 0xFF;
        trimmed[kept + 1] = 0xD9;
        DecodeStatus retried;
        if (decodeJpegLsStream(trimmed.get(), kept + 2, rows, columns, bitsAllocated, out, outSize, retried,
                               components) == kDecodeOk) {
            status = retried;
            return kDecodeOk;
        }
        if (zeros == 1) break;
    }
    return rc;
}

}  // namespace talvo
