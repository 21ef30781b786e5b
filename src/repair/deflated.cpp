// Deflated data sets: locate the end of the clear meta group, inflate the rest, rebuild the file.
#include "repair/deflated.h"

#include <zlib.h>

#include <climits>
#include <cstdlib>

#include "base/fail.h"
#include "dicom/element_reader.h"
#include "dicom/image_header.h"
#include "repair/file_meta.h"

namespace talvo {

namespace {

constexpr size_t kMinOutput = 262144;

struct InflateGuard {
    z_stream* stream;
    ~InflateGuard() { inflateEnd(stream); }
};

// zlib counts in 32-bit units: input beyond that is fed in slices.
uInt sliceOf(size_t n) noexcept { return n > UINT_MAX ? UINT_MAX : uInt(n); }

}  // namespace

bool inflateStream(const uint8_t* input, size_t length, int windowBits, OwnedBytes& out, size_t limit) noexcept {
    out = OwnedBytes{};
    if (!input || length == 0 || limit == 0 || limit > UINT_MAX) return false;

    z_stream zs{};
    if (inflateInit2(&zs, windowBits) != Z_OK) return false;
    InflateGuard guard{&zs};

    // Four times the input covers most data sets without a reallocation.
    const uint64_t wanted = length > (UINT64_MAX - 4096) / 4 ? UINT64_MAX : uint64_t{length} * 4 + 4096;
    size_t capacity = wanted < kMinOutput ? kMinOutput : wanted > limit ? limit : size_t(wanted);
    if (capacity > limit) capacity = limit;
    BytePtr buffer(static_cast<uint8_t*>(std::malloc(capacity)));
    if (!buffer) return false;

    size_t inputLeft = length;
    zs.next_in = const_cast<Bytef*>(input);
    zs.avail_in = sliceOf(inputLeft);
    inputLeft -= zs.avail_in;
    zs.next_out = buffer.get();
    zs.avail_out = uInt(capacity);

    for (;;) {
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const size_t produced = capacity - zs.avail_out;
        if (rc == Z_STREAM_END) {
            out.data = std::move(buffer);
            out.length = produced;
            return true;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
        if (zs.avail_out == 0) {
            if (capacity >= limit) return false;
            const size_t grown = capacity > limit / 2 ? limit : capacity * 2;
            void* p = std::realloc(buffer.get(), grown);
            if (!p) return false;
            (void)buffer.release();
            buffer.reset(static_cast<uint8_t*>(p));
            zs.next_out = buffer.get() + produced;
            zs.avail_out = uInt(grown - produced);
            capacity = grown;
            continue;
        }
        if (zs.avail_in == 0 && inputLeft > 0) {
            zs.avail_in = sliceOf(inputLeft);
            inputLeft -= zs.avail_in;
            continue;
        }
        // Room left and no more input: the input ended before the stream did.
        if (rc == Z_BUF_ERROR) return false;
    }
}

uint64_t findMetaGroupEnd(const uint8_t* data, size_t size) noexcept {
    if (!data) return 0;
    uint64_t p = dataStart(data, size);
    while (p <= size && size - p >= 8) {
        const uint16_t group = loadU16(data + p);
        uint64_t header = 8;
        uint32_t length;
        if (group == 0xFFFE) {
            length = loadU32(data + p + 4);
        } else {
            // Group 0002 is explicit VR whatever the transfer syntax (PS3.10 7.1).
            const char vr[2] = {char(data[p + 4]), char(data[p + 5])};
            if (isLongLengthVr(vr)) {
                if (size - p < 12) break;
                header = 12;
                length = loadU32(data + p + 8);
            } else {
                length = loadU16(data + p + 6);
            }
        }
        if (group != 0x0002 || length == kUndefinedLength) break;
        p += header + length;
    }
    return p;
}

int inflateDataSet(const uint8_t* data, size_t size, OwnedBytes& out, char* err, size_t cap) noexcept {
    out = OwnedBytes{};
    ImageHeader header;
    if (readImageHeader(data, size, header) < 0 || !header.isDicom) return fail(err, cap, -1, "不是 DICOM 文件");

    const uint64_t start = findMetaGroupEnd(data, size);
    if (start == 0 || start >= size) return fail(err, cap, -1, "Deflated 数据集起点异常");

    // DICOM stores the data set as raw deflate; some writers wrap it in a zlib stream instead.
    OwnedBytes inflated;
    const size_t rest = size - size_t(start);
    if (!inflateStream(data + start, rest, kRawDeflate, inflated) &&
        !inflateStream(data + start, rest, kZlibStream, inflated))
        return fail(err, cap, -1, "Deflated 解压失败（数据损坏或超出上限）");

    ByteWriter writer;
    uint64_t dataSetStart = 0;
    if (writeFileMeta(data, size, header, kExplicitLittleUid, writer, dataSetStart, err, cap) != 0) return -1;
    append(writer, inflated.data.get(), inflated.length);
    inflated = OwnedBytes{};
    if (writer.failed) return fail(err, cap, -1, "内存不足");
    out = takeBytes(writer);
    return 0;
}

}  // namespace talvo
