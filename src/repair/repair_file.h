// Per-file repair flow: one DICOM candidate in, zero or more package entries out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dicom/element_writer.h"
#include "dicom/image_header.h"
#include "job/job.h"

namespace talvo {

// What the repair does with a file, as far as its header decides it; the steps read top to bottom in this order.
enum class RepairPlan {
    notDicom,           // not readable DICOM: passed over with a line
    inflate,            // Deflated: inflated, and the inflated file decided again
    mediaDirectory,     // a DICOMDIR: passed over with a line
    unsupportedSyntax,  // a syntax the reader cannot take: skipped and counted
    transcode,          // big endian, or implicit multi-frame: rewritten as Explicit VR Little Endian, decided again
    noSize,             // no Rows or Columns: fails
    split,              // a splittable multi-frame file: each frame file decided again
    skipMultiFrame,     // a multi-frame file that cannot be split: skipped and counted
    skipColour,         // colour without --keep-color: skipped and counted
    write,              // decoded when compressed, rewritten and written
};

// The plan for a file whose header was read (header.isDicom tells whether it is DICOM at all); reason gets the
// multi-frame file's reason for skipMultiFrame. The decoder may still skip or fail a file planned for writing.
RepairPlan planRepair(const ImageHeader& header, bool keepColour, char* reason, size_t cap) noexcept;

// Native Pixel Data too short for every frame the header describes: the repair refuses such a file.
bool nativePixelsTooShort(const ImageHeader& header) noexcept;

// The PhotometricInterpretation that decoded colour pixels of this file are written with.
const char* decodedPhotometric(const ImageHeader& header) noexcept;

// 1 wrote at least one entry, 0 handled without output, -1 failed with the message in err.
int repairFile(JobContext& context, const uint8_t* data, size_t size, int depth, char* err, size_t cap);

// The repair flow's work beside a file's bytes at its peak, from its header (a WorkEstimate): the output entry,
// and for a decoded image its pixels, the decoders' buffers and its rewrite; for a multi-frame file, what one
// frame takes (the split takes room for more frames on its own).
uint64_t repairWork(const JobContext& context, const uint8_t* data, size_t size, const ImageHeader* header, int depth);

// What the split or repair of one frame holds at its peak beside the source file: 0 with the bytes in `work`,
// or -1 with "图像需要约 … MiB 内存…" in err when decoding the frame alone needs more than the budget.
int frameWork(const JobContext& context, const ImageHeader& header, uint64_t frameBytes, uint64_t& work, char* err,
              size_t cap) noexcept;

// The same for a file handed over: its bytes are freed once rewritten, before the compression, so a frame
// being split is not held twice while its entry is made.
int repairOwnedFile(JobContext& context, OwnedBytes& file, int depth, char* err, size_t cap);

}  // namespace talvo
