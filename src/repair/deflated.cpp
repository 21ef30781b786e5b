// Deflated files: the data set inflated behind a fresh meta group, ready for the repair flow.
#include "repair/deflated.h"

#include <vector>

#include "base/fail.h"
#include "base/outcome.h"
#include "dicom/element_reader.h"
#include "dicom/image_header.h"
#include "frames/file_meta.h"

namespace talvo {

int inflateDataSet(const uint8_t* data, size_t size, OwnedBytes& out, char* err, size_t cap) noexcept {
    out = OwnedBytes{};
    ImageHeader header;
    if (readImageHeader(data, size, header) < 0) return fail(err, cap, -1, Outcome::notDicom);
    return inflateDataSet(data, size, header, out, err, cap);
}

int inflateDataSet(const uint8_t* data, size_t size, const ImageHeader& header, OwnedBytes& out, char* err,
                   size_t cap) noexcept {
    out = OwnedBytes{};
    if (!header.isDicom) return fail(err, cap, -1, Outcome::notDicom);

    const uint64_t start = findMetaGroupEnd(data, size);
    if (start == 0 || start >= size) return fail(err, cap, -1, Outcome::deflatedStart);

    // DICOM stores the data set as raw deflate; some writers wrap it in a zlib stream instead.
    std::vector<uint8_t> inflated;
    const size_t rest = size - size_t(start);
    if (!inflateStream(data + start, rest, kRawDeflate, inflated) &&
        !inflateStream(data + start, rest, kZlibStream, inflated))
        return fail(err, cap, -1, Outcome::deflatedInflateFailed);

    ByteWriter writer;
    uint64_t dataSetStart = 0;
    if (writeFileMeta(data, size, header, kExplicitLittleUid, writer, dataSetStart, err, cap) != 0) return -1;
    append(writer, inflated.data(), inflated.size());
    inflated = std::vector<uint8_t>();
    if (writer.failed) return fail(err, cap, -1, Outcome::outOfMemory);
    out = takeBytes(writer);
    return 0;
}

}  // namespace talvo
