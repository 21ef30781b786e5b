// The fresh preamble and file meta group every repaired file starts with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dicom/element_writer.h"
#include "dicom/image_header.h"
#include "package/package_identity.h"

namespace talvo {

// Offset where the source's data set begins: the first element after its group 0002 (scanned from 132 after
// "DICM", else 0), or the source size when the group runs to or past the end. -1 with a message when a meta
// element has undefined length.
int64_t findDataSetStart(const uint8_t* source, size_t size, char* err, size_t cap) noexcept;

// Appends the file meta group as writeFileMetaGroup writes it, with the header's SOP Class and Instance UIDs, the
// transfer syntax (the caller's unless empty or null, else the header's) and the given ImplementationVersionName.
// 0 with dataSetStart set, or -1 with a message in err.
int writeFileMeta(const uint8_t* source, size_t size, const ImageHeader& header, const char* transferSyntaxUid,
                  ByteWriter& out, uint64_t& dataSetStart, char* err, size_t cap,
                  const char* versionName = kRepairVersionName) noexcept;

}  // namespace talvo
