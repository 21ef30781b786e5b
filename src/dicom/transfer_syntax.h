// The transfer syntaxes this program knows: their UIDs, their kind (which also names the codec that decodes
// them) and whether their pixels were compressed lossily, in one table (transfer_syntax.cpp).
#pragma once

namespace talvo {

inline constexpr char kImplicitLittleUid[] = "1.2.840.10008.1.2";
inline constexpr char kExplicitLittleUid[] = "1.2.840.10008.1.2.1";
inline constexpr char kDeflatedUid[] = "1.2.840.10008.1.2.1.99";
inline constexpr char kBigEndianUid[] = "1.2.840.10008.1.2.2";

enum class TransferSyntaxKind {
    ImplicitLittle,
    ExplicitLittle,
    Deflated,
    BigEndian,
    Jpeg,      // libjpeg-turbo
    JpegLs,    // CharLS
    Jpeg2000,  // OpenJPEG
    Htj2k,     // High-Throughput JPEG 2000, OpenJPEG as well: decoded, never passed through
    Rle,       // our own RLE decoder
    Other,
};

TransferSyntaxKind transferSyntaxKind(const char* uid) noexcept;

// Exactly Implicit or Explicit VR Little Endian.
bool isNativeLittleEndian(const char* uid) noexcept;

// A syntax whose pixels were compressed lossily: JPEG baseline and extended, JPEG-LS near-lossless, JPEG 2000
// (lossy) and High-Throughput JPEG 2000 (lossy). Pixels decoded from one of them are marked (0028,2110)
// LossyImageCompression "01" (PS3.3 C.7.6.1.1.5).
bool isLossyTransferSyntax(const char* uid) noexcept;

// Exactly one of the two JPEG 2000 UIDs (not High-Throughput).
bool isJpeg2000(const char* uid) noexcept;

}  // namespace talvo
