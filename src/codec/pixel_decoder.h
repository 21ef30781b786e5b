// Decoder dispatch: one compressed frame in, the native pixel buffer (one 8- or 16-bit sample per pixel) out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/format_check.h"
#include "base/outcome.h"
#include "dicom/image_header.h"

namespace talvo {

// Codes of DecodeStatus::code, shared by the codec adapters.
enum DecodeCode : int {
    kDecodeOk = 0,
    kDecodeBadArguments = 1,
    kDecodeStreamRejected = 2,
    kDecodeMultiComponent = 3,
    kDecodeDimensions = 4,
    kDecodePrecision = 5,
    kDecodeCodecFailure = 6,
    kDecodeOutputTooSmall = 7,
};

// What a codec adapter learnt about one frame, and why it stopped.
struct DecodeStatus {
    int code = kDecodeOk;
    int64_t width = 0;  // frame size read from the stream
    int64_t height = 0;
    int precision = 0;   // bits per sample of the stream
    int components = 0;  // JPEG: 1 for a grey stream, else 3; JPEG-LS, JPEG 2000: the stream's component count
    char message[kMessageCapacity] = {};
};

// Sets the code and the message of `what` for the codec named `codec` ("jpeg: header rejected"), followed by
// ": " and the library's own text when it has one. Returns the code.
int setDecodeFailure(DecodeStatus& status, int code, Outcome what, const char* codec,
                     const char* codecText = nullptr) noexcept;

// Starts a decode: clears status, and fails it for the codec named `codec` unless there are bytes, a buffer, 8 or
// 16 bits allocated and 1 or 3 components. kDecodeOk when the call may go on.
int startDecode(DecodeStatus& status, const char* codec, const uint8_t* data, size_t size, const uint8_t* out,
                int bitsAllocated, int components) noexcept;

// Sets the code and the message of `what` for the codec named `codec`, with the figures after it. Returns the code.
template <typename... A>
int setDecodeFailuref(DecodeStatus& status, int code, Outcome what, const char* codec, const A&... args) noexcept {
    status.code = code;
    fail(status.message, sizeof status.message, 0, what, codec, args...);
    return code;
}

// Bytes of the native pixel buffer: (1 when bitsAllocated <= 8, else 2) x rows x columns.
// False when that size cannot be represented.
bool nativeFrameSize(uint32_t rows, uint32_t columns, int bitsAllocated, size_t& size) noexcept;

// What decoding one frame holds: the native output (nativeFrameSize x samples) and the decoder's own buffers
// beside it, estimated from the image size. OpenJPEG holds every sample as a 32-bit integer; libjpeg-turbo may
// hold a whole image of 16-bit coefficients (a progressive stream); CharLS and the RLE decoder write straight
// into the output. Both 0 for a syntax that is not decoded; sizes saturate instead of wrapping.
struct DecodeMemory {
    uint64_t output = 0;
    uint64_t decoder = 0;
};
DecodeMemory decodeMemory(const char* transferSyntaxUid, uint32_t rows, uint32_t columns, int samplesPerPixel,
                          int bitsAllocated) noexcept;

// Decodes one complete frame bitstream of the given transfer syntax into pixels.
// 0: pixels holds the native buffer; 1: the syntax is not decodable ("不支持的传输语法：%s");
// 2: decoding failed, the reason is in err. On 1 and 2 pixels is left empty.
int decodeFrame(const char* transferSyntaxUid, const uint8_t* data, size_t size, uint32_t rows, uint32_t columns,
                int bitsAllocated, std::vector<uint8_t>& pixels, char* err, size_t cap) noexcept;

// The same for samplesPerPixel 1 or 3. Colour frames come out as interleaved samples (PlanarConfiguration 0):
// JPEG as RGB, converted from YCbCr where the stream says so; JPEG 2000 as RGB after its component transform;
// JPEG-LS and RLE as stored, whatever their interleave or segment order.
int decodeFrame(const char* transferSyntaxUid, const uint8_t* data, size_t size, uint32_t rows, uint32_t columns,
                int bitsAllocated, int samplesPerPixel, std::vector<uint8_t>& pixels, char* err, size_t cap) noexcept;

// The same into the caller's buffer of exactly nativeFrameSize bytes (a frame's place in a file being built),
// zero-filled first; RLE is decoded aside and copied. On 1 and 2 the buffer's contents are undefined.
int decodeFrameInto(const char* transferSyntaxUid, const uint8_t* data, size_t size, uint32_t rows, uint32_t columns,
                    int bitsAllocated, uint8_t* out, size_t outSize, char* err, size_t cap) noexcept;

// Returned by decodeEncapsulatedFrame when the offset table lists several frames in a file that does not say so.
inline constexpr int kSeveralFrames = 3;

// The one frame of an encapsulated file: its fragments joined and decoded as decodeFrame does, with its codes 0,
// 1 and 2; kSeveralFrames; -1 when the fragments do not parse ("封装解析失败：…") or memory runs out.
int decodeEncapsulatedFrame(const uint8_t* data, size_t size, const ImageHeader& header, std::vector<uint8_t>& pixels,
                            char* err, size_t cap, int samplesPerPixel = 1) noexcept;

}  // namespace talvo
