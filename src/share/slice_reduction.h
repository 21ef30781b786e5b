// Slice reduction: one kept slice of a share package read as 16-bit samples, shrunk by block averaging,
// brought back to the series' storage width and rebuilt from the keep list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dicom/element_writer.h"
#include "dicom/image_header.h"
#include "share/share_builder.h"

namespace talvo {

// What every slice of one package shares: its identifiers, and whether any kept source slice says its pixels
// carry burned-in annotation.
struct ShareIdentifiers {
    char studyUid[80] = {};
    char seriesUid[80] = {};
    char patientId[32] = {};
    char frameOfReferenceUid[80] = {};
    bool burnedInAnnotation = false;
};

// The Rows x Columns samples as stored: one byte each for BitsAllocated <= 8, else a little-endian word.
// Native pixels are viewed in place; encapsulated ones are joined and decoded into `decoded`, which the view
// then points into. 0, or -1 with the message in err.
struct PixelView {
    const uint8_t* bytes = nullptr;
    bool wide = false;
    std::vector<uint8_t> decoded;
};
int fetchPixels(const uint8_t* data, size_t size, const ImageHeader& header, PixelView& out, char* err,
                size_t cap) noexcept;

// Block means of factor x factor blocks (smaller at the bottom and right edges), rounded half away from zero
// and stored as the low 16 bits; samples are read by BitsStored (higher bits ignored). False when memory runs out.
// The same over a PixelView's bytes, so that a large image is never copied into words first.
bool downsamplePixels(const PixelView& pixels, uint32_t rows, uint32_t columns, int factor,
                      uint32_t pixelRepresentation, uint32_t bitsStored, std::vector<uint16_t>& reduced,
                      uint32_t& newRows, uint32_t& newColumns) noexcept;
bool downsampleBlocks(const uint16_t* samples, uint32_t rows, uint32_t columns, int factor,
                      uint32_t pixelRepresentation, uint32_t bitsStored, std::vector<uint16_t>& reduced,
                      uint32_t& newRows, uint32_t& newColumns) noexcept;

// The centre of the first factor x factor block: position + row direction x (column spacing x h) + column
// direction x (row spacing x h), h = (factor - 1) / 2. The header must have orientation, position and spacing.
void blockCentrePosition(const ImageHeader& header, int factor, double out[3]) noexcept;

// What a slice is rebuilt with beside its source: the plan's factor, the series' storage width, the package's
// identifiers, and the slice's own UID, place and number.
struct SliceRebuild {
    int factor = 1;
    int seriesBitsAllocated = 16;           // decides the storage width
    const ShareIdentifiers* ids = nullptr;  // never null
    const char* sopInstanceUid = nullptr;
    bool hasPosition = false;  // position is the centre of the first block
    double position[3] = {};
    double sliceSpacing = 0;     // 0 keeps the source's thickness and spacing
    int32_t instanceNumber = 0;  // above 0 replaces the source's
};

// One slice's block means as the package stores them: BitsAllocated of the series, little-endian words above 8.
struct ReducedPixels {
    std::vector<uint8_t> bytes;
    uint32_t rows = 0;
    uint32_t columns = 0;
};

// The first half of reduceSlice: samples, block means and storage width. 0, or -1 with the message in err.
int reducePixels(const uint8_t* data, size_t size, const ImageHeader& header, int factor, int seriesBitsAllocated,
                 ReducedPixels& out, char* err, size_t cap) noexcept;

// The second half: the file of one slice from its reduced pixels. data may be the slice without its pixel data
// (sliceSkeleton). 1 with the file image in out, or -1 with the message in err.
int rebuildSlice(const uint8_t* data, size_t size, const ImageHeader& header, const ReducedPixels& pixels,
                 const SliceRebuild& rebuild, OwnedBytes& out, char* err, size_t cap,
                 ShareSliceOutcome* outcome = nullptr) noexcept;

// Pads the reduced pixels to even length with a zero byte, as Pixel Data's value. False when memory runs out.
bool padPixelValue(ReducedPixels& pixels) noexcept;

// rebuildSlice without the pixels: the file up to and including Pixel Data's header, whose length reads
// valueLength (the reduced pixels of rows x columns padded by padPixelValue); the value follows in the package
// entry. 1 with the head in out, or -1 with the message in err.
int rebuildSliceHead(const uint8_t* data, size_t size, const ImageHeader& header, uint32_t rows, uint32_t columns,
                     uint64_t valueLength, const SliceRebuild& rebuild, OwnedBytes& out, char* err, size_t cap,
                     ShareSliceOutcome* outcome = nullptr) noexcept;

// A slice's bytes up to its Pixel Data, whose length then reads 0: what rebuildSlice reads of a source, kept
// without the pixels. False when anything follows Pixel Data (the rebuild reads that too) or memory runs out.
bool sliceSkeleton(const uint8_t* data, size_t size, const ImageHeader& header, std::vector<uint8_t>& out) noexcept;

// Reduces one slice and rebuilds it. 1 with the file image in out (the caller's), or -1 with the message in err.
// The outcome, when given, says which kept values were refused.
int reduceSlice(const uint8_t* data, size_t size, const ImageHeader& header, const SliceRebuild& rebuild,
                OwnedBytes& out, char* err, size_t cap, ShareSliceOutcome* outcome = nullptr) noexcept;

}  // namespace talvo
