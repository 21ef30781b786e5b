// One-pass summary of a DICOM file's top level.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dicom/transfer_syntax.h"

namespace talvo {

// Text fields are NUL-terminated; UIDs hold at most 79 characters, PhotometricInterpretation 31,
// the error text 191. Only top-level elements before and including Pixel Data are recorded.
struct ImageHeader {
    int isDicom;
    char transferSyntaxUid[80];  // "1.2.840.10008.1.2.1" when the file names none
    char sopClassUid[80];        // (0002,0002), replaced by a later (0008,0016)
    char studyInstanceUid[80];
    char seriesInstanceUid[80];
    char sopInstanceUid[80];  // (0002,0003), replaced by a later (0008,0018)
    uint32_t rows;
    uint32_t columns;
    int32_t bitsAllocated;  // default 16
    uint32_t bitsStored;    // default 16
    uint32_t pixelRepresentation;
    int32_t samplesPerPixel;  // default 1
    uint32_t numberOfFrames;  // default 1; replaced only by a value above 0
    char photometricInterpretation[32];
    int hasInstanceNumber;
    int32_t instanceNumber;
    int hasImagePosition;
    double imagePosition[3];
    int hasPixelSpacing;
    double pixelSpacing[2];  // row spacing, column spacing
    int hasImageOrientation;
    double imageOrientation[6];
    int hasSliceThickness;
    double sliceThickness;
    int hasSpacingBetweenSlices;
    double spacingBetweenSlices;
    int burnedInAnnotation;         // (0028,0301) holds a value other than "NO" (any case): the pixels may show text
    int encapsulated;               // Pixel Data has undefined length
    uint64_t pixelDataStart;        // offset of the (7FE0,0010) tag; 0 = none at top level
    uint64_t pixelDataEnd;          // defined: as declared (may exceed the size); encapsulated: after the delimiter
    uint64_t pixelDataValueOffset;  // first byte of the value
    uint32_t pixelDataLength;       // stored length; 0xFFFFFFFF when encapsulated
    int complete;                   // 1 when the scan ended without a structural error
    char errorText[192];
};

// -1 when data is missing or shorter than 8 bytes (header all zero); 0 otherwise, with header.isDicom
// telling whether the bytes are DICOM at all.
int readImageHeader(const uint8_t* data, size_t size, ImageHeader& header) noexcept;

// Whether readImageHeader takes the bytes for DICOM: a preamble with "DICM", or a readable explicit element of
// group 0008 or lower at offset 0. The first 132 bytes decide (fewer when that is all there is).
bool readsAsDicom(const uint8_t* data, size_t size) noexcept;

// SamplesPerPixel at most 1 and no "RGB", "YBR" or "PALETTE" in PhotometricInterpretation.
bool isGrayscale(const ImageHeader& header) noexcept;

// A DICOMDIR (PS3.4 Annex F: Media Storage Directory): an index of the media rather than an image.
bool isMediaDirectory(const ImageHeader& header) noexcept;

}  // namespace talvo
