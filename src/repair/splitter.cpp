// Multi-frame splitter (stand-in: no multi-frame file is split yet, each is reported with its reason).
#include "repair/splitter.h"

#include <cstring>

#include "base/fail.h"
#include "dicom/element_reader.h"

namespace talvo {

int isSplittable(const ImageHeader& header, char* reason, size_t cap) noexcept {
    if (header.numberOfFrames < 2) return 0;
    if (!isGrayscale(header)) return fail(reason, cap, -1, "彩色多帧");
    if (std::strcmp(header.transferSyntaxUid, kImplicitLittleUid) == 0)
        return fail(reason, cap, -1, "隐式 VR 的多帧文件暂不支持");
    if (std::strcmp(header.transferSyntaxUid, "1.2.840.10008.1.2.2") == 0)
        return fail(reason, cap, -1, "Big Endian 多帧暂不支持");
    if (header.rows == 0 || header.columns == 0) return fail(reason, cap, -1, "多帧文件缺少 Rows/Columns");
    if (header.bitsAllocated != 8 && header.bitsAllocated != 16)
        return fail(reason, cap, -1, "多帧文件的 BitsAllocated 不是 8 或 16");
    return fail(reason, cap, -1, "多帧拆分尚未支持");
}

int splitFrames(JobContext&, const uint8_t*, size_t, const ImageHeader&, int, char* err, size_t cap) noexcept {
    return fail(err, cap, -1, "多帧拆分尚未支持");
}

}  // namespace talvo
