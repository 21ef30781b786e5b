// The fresh preamble and file meta group every repaired file starts with.
#include "frames/file_meta.h"

#include "base/fail.h"
#include "base/outcome.h"
#include "dicom/element_reader.h"

namespace talvo {

int64_t findDataSetStart(const uint8_t* source, size_t size, char* err, size_t cap) noexcept {
    const uint64_t p = findMetaGroupEnd(source, size);
    // Testing p > size first keeps size - p from wrapping. A tail of 1 to 7 bytes cannot hold an
    // element header, so it counts as no data set.
    if (!source || p > size || size - p < 8) return int64_t(size);
    if (loadU16(source + p) == 0x0002) {  // the walk stopped inside the group
        ElementRecord r;
        // Only an undefined length is an error here; any other element the walk could not pass
        // leaves an empty data set.
        if (readElementHeader(source, size, p, true, r) && r.valueLength == kUndefinedLength)
            return fail(err, cap, -1, Outcome::metaUndefinedLength);
        return int64_t(size);
    }
    return int64_t(p);
}

int writeFileMeta(const uint8_t* source, size_t size, const ImageHeader& header, const char* transferSyntaxUid,
                  ByteWriter& out, uint64_t& dataSetStart, char* err, size_t cap, const char* versionName) noexcept {
    // Runs before anything is appended, so a refused source leaves out untouched.
    const int64_t start = findDataSetStart(source, size, err, cap);
    if (start < 0) return -1;
    const char* ts = transferSyntaxUid && transferSyntaxUid[0] ? transferSyntaxUid : header.transferSyntaxUid;
    // The default argument covers only an omitted name, not an explicit null.
    if (!versionName) versionName = kRepairVersionName;

    if (!writeFileMetaGroup(out, {header.sopClassUid, header.sopInstanceUid, ts, versionName}))
        return fail(err, cap, -1, Outcome::outOfMemory);
    // Set only on success; start is not negative here, so the cast keeps its value.
    dataSetStart = uint64_t(start);
    return 0;
}

}  // namespace talvo
