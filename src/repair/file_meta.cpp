// The fresh preamble and file meta group every repaired file starts with.
#include "repair/file_meta.h"

#include <cstring>

#include "base/fail.h"
#include "base/uid_root.h"
#include "dicom/element_reader.h"

namespace talvo {

// Replaces a file's preamble and meta group while leaving its data set where it is.
// findDataSetStart walks the source's group 0002 and returns the offset behind it, or size when no
// readable data set follows; only an undefined length is an error. writeFileMeta calls it first,
// then appends the new header to out and reports that offset, from which the caller copies the
// data set.
int64_t findDataSetStart(const uint8_t* source, size_t size, char* err, size_t cap) noexcept {
    uint64_t p = dataStart(source, size);
    while (source && p <= size && size - p >= 8 && loadU16(source + p) == 0x0002) {
        // Group 0002 is explicit VR whatever the transfer syntax (PS3.10 7.1).
        ElementRecord r;
        if (!readElementHeader(source, size, p, true, r)) return int64_t(size);
        if (r.valueLength == kUndefinedLength) return fail(err, cap, -1, "%s", "meta group 里有未定长度元素");
        // Keeps p within the source for the next round; a value running past the end leaves no
        // data set to find.
        if (r.valueLength > size - r.valueOffset) return int64_t(size);
        p = r.valueEnd;
    }
    if (!source || p > size || size - p < 8) return int64_t(size);
    return int64_t(p);
}

int writeFileMeta(const uint8_t* source, size_t size, const ImageHeader& header, const char* transferSyntaxUid,
                  ByteWriter& out, uint64_t& dataSetStart, char* err, size_t cap, const char* versionName) noexcept {
    const int64_t start = findDataSetStart(source, size, err, cap);
    if (start < 0) return -1;
    // A null or empty argument keeps the syntax the source declares.
    const char* ts = transferSyntaxUid && transferSyntaxUid[0] ? transferSyntaxUid : header.transferSyntaxUid;
    if (!versionName) versionName = kRepairVersionName;

    static constexpr uint8_t kPreamble[128] = {};
    append(out, kPreamble, sizeof kPreamble);
    append(out, "DICM", 4);

    // Built apart from out because element (0002,0000) comes first yet holds the byte count of all
    // that follows it in the group; the version element alone adds 14, a 12-byte header and 2
    // bytes of value.
    ByteWriter group;
    static constexpr uint8_t kVersion[2] = {0x00, 0x01};
    writeElement(group, 0x0002, 0x0001, "OB", kVersion, 2);
    writeElement(group, 0x0002, 0x0002, "UI", header.sopClassUid, std::strlen(header.sopClassUid));
    writeElement(group, 0x0002, 0x0003, "UI", header.sopInstanceUid, std::strlen(header.sopInstanceUid));
    writeElement(group, 0x0002, 0x0010, "UI", ts, std::strlen(ts));
    writeElement(group, 0x0002, 0x0012, "UI", kUidRoot, std::strlen(kUidRoot));
    writeElement(group, 0x0002, 0x0013, "SH", versionName, std::strlen(versionName));
    if (group.failed) return fail(err, cap, -1, "%s", "内存不足");

    uint8_t length[4];
    const uint64_t n = group.length;
    length[0] = uint8_t(n);
    length[1] = uint8_t(n >> 8);
    length[2] = uint8_t(n >> 16);
    length[3] = uint8_t(n >> 24);
    writeElement(out, 0x0002, 0x0000, "UL", length, 4);
    append(out, group.data, group.length);
    dataSetStart = uint64_t(start);
    return 0;
}

}  // namespace talvo
