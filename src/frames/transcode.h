// Implicit VR Little Endian and Explicit VR Big Endian files rewritten as Explicit VR Little Endian, so that the
// splitter and the repair read them as they read every other file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dicom/element_writer.h"
#include "dicom/image_header.h"
#include "dicom/transfer_syntax.h"

namespace talvo {

// The data set after the meta group, every element written again in Explicit VR Little Endian behind a fresh meta
// group: a big-endian value swapped by its VR (Pixel Data in OW as 16-bit words, as DCMTK writes it), an implicit
// element given the VR of the data dictionary (UN when the tag is not in it), sequences and items with undefined
// lengths, group lengths left out (the repair writes none that it cannot keep true). 0 with out (the caller's),
// or -1 with the message in err.
int toExplicitLittle(const uint8_t* data, size_t size, OwnedBytes& out, char* err, size_t cap) noexcept;

// The same for a file whose header the caller has read.
int toExplicitLittle(const uint8_t* data, size_t size, const ImageHeader& header, OwnedBytes& out, char* err,
                     size_t cap) noexcept;

// A file the jobs read only as that rewrite: any big-endian one (nothing after its meta group reads as it is), and
// an implicit multi-frame one, whose frames are found by VR.
bool readsOnlyRewritten(const ImageHeader& header) noexcept;

}  // namespace talvo
