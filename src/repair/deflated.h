// Deflated Explicit VR Little Endian files rebuilt in memory as plain Explicit VR Little Endian files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/deflated.h"
#include "dicom/element_writer.h"
#include "dicom/image_header.h"

namespace talvo {

// Inflates the data set after the file meta group and puts a fresh meta group naming Explicit VR Little Endian
// in front of it. 0 with out holding the rebuilt file (the caller's), or -1 with the message in err.
int inflateDataSet(const uint8_t* data, size_t size, OwnedBytes& out, char* err, size_t cap) noexcept;

// The same for a file whose header the caller has read.
int inflateDataSet(const uint8_t* data, size_t size, const ImageHeader& header, OwnedBytes& out, char* err,
                   size_t cap) noexcept;

}  // namespace talvo
