// Deflated files: the data set inflated behind a fresh meta group, ready for the repair flow.
#include "repair/deflated.h"

#include <vector>

#include "base/fail.h"
#include "dicom/element_reader.h"
#include "dicom/image_header.h"
#include "repair/file_meta.h"

namespace talvo {

int inflateDataSet(const uint8_t* data, size_t size, OwnedBytes& out, char* err, size_t cap) noexcept {
    out = OwnedBytes{};
    ImageHeader header;
    if (readImageHeader(data, size, header) < 0 || !header.isDicom) return fail(err, cap, -1, "不是 DICOM 文件");

    const uint64_t start = findMetaGroupEnd(data, size);
    if (start == 0 || start >= size) return fail(err, cap, -1, "Deflated 数据集起点异常");

    // DICOM stores the data set as raw deflate; some writers wrap it in a zlib stream instead.
    std::vector<uint8_t> inflated;
    const size_t rest = size - size_t(start);
    if (!inflateStream(data + start, rest, kRawDeflate, inflated) &&
        !inflateStream(data + start, rest, kZlibStream, inflated))
        return fail(err, cap, -1, "Deflated 解压失败（数据损坏或超出上限）");

    ByteWriter writer;
    uint64_t dataSetStart = 0;
    if (writeFileMeta(data, size, header, kExplicitLittleUid, writer, dataSetStart, err, cap) != 0) return -1;
    append(writer, inflated.data(), inflated.size());
    inflated = std::vector<uint8_t>();
    if (writer.failed) return fail(err, cap, -1, "内存不足");
    out = takeBytes(writer);
    return 0;
}

}  // namespace talvo
