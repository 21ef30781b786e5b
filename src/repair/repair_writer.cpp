// The repair rewrite: a fresh meta group, the data set with undefined lengths re-encoded, the pixel data kept
// or replaced by decoded native pixels.
#include "repair/repair_writer.h"

#include <cstring>

#include "base/fail.h"
#include "dicom/element_reader.h"
#include "dicom/image_header.h"
#include "repair/file_meta.h"

namespace talvo {

namespace {

inline void storeU16(uint8_t* p, uint16_t v) noexcept {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// A group length (gggg,0000) counts the bytes of its group after it. Re-encoding or dropping a sequence, or
// replacing Pixel Data, changes that count, so the copied value is corrected by the difference; a group
// whose bytes did not change keeps its value as stored.
struct GroupLength {
    bool active = false;
    uint16_t group = 0;
    uint64_t valueAt = 0;  // output offset of the 4-byte value
    uint32_t stored = 0;
    int64_t delta = 0;

    void finish(ByteWriter& out) noexcept {
        if (active && delta != 0 && !out.failed) {
            const int64_t value = int64_t{stored} + delta;
            if (value >= 0 && value <= int64_t{UINT32_MAX}) {
                uint8_t* p = out.data + valueAt;
                p[0] = uint8_t(value);
                p[1] = uint8_t(value >> 8);
                p[2] = uint8_t(value >> 16);
                p[3] = uint8_t(value >> 24);
            }
        }
        active = false;
    }
    // Called before an element of `g` is written: a new group ends the tracked one.
    void enter(uint16_t g, ByteWriter& out) noexcept {
        if (active && g != group) finish(out);
    }
    void start(uint16_t g, uint64_t at, uint32_t value, ByteWriter& out) noexcept {
        finish(out);
        active = true;
        group = g;
        valueAt = at;
        stored = value;
        delta = 0;
    }
    void account(uint16_t g, uint64_t written, uint64_t consumed) noexcept {
        if (active && g == group) delta += int64_t(written) - int64_t(consumed);
    }
};

}  // namespace

int rewrite(const uint8_t* source, size_t size, const RepairOptions& options, OwnedBytes& out, char* err,
            size_t cap) noexcept {
    out = OwnedBytes{};
    ImageHeader header;
    if (readImageHeader(source, size, header) < 0 || !header.isDicom)
        return fail(err, cap, -1, "%s", "不是 DICOM 文件");
    if (header.pixelDataStart == 0) return fail(err, cap, -1, "%s", "找不到 PixelData");

    ByteWriter w;
    uint64_t pos = 0;
    if (writeFileMeta(source, size, header, options.transferSyntaxUid, w, pos, err, cap) < 0) return -1;
    const bool explicitVr = std::strcmp(header.transferSyntaxUid, kImplicitLittleUid) != 0;
    const bool rebuild = options.rebuildUndefinedLengths != 0;
    const bool replace = options.replacePixelData != 0;
    GroupLength groupLength;

    while (pos < header.pixelDataStart && has(size, pos, 8)) {
        ElementRecord r;
        if (!readElementHeader(source, size, pos, explicitVr, r)) return fail(err, cap, -1, "%s", "元素长度越界");
        groupLength.enter(r.group, w);
        const uint64_t before = w.length;
        uint64_t next = 0;
        if (r.valueLength == kUndefinedLength) {
            bool rebuilt = false;
            if (rebuild) {
                ByteWriter sequence;
                if (rebuildSequence(sequence, source, size, pos, explicitVr, next)) {
                    append(w, sequence.data, sequence.length);
                    rebuilt = true;
                } else if (sequence.failed) {
                    // Out of memory is no reason to drop the element.
                    return fail(err, cap, -1, "%s", "内存不足");
                }
            }
            if (!rebuilt) {
                char reason[128];
                next = skipSequence(source, size, r.valueOffset, explicitVr, 0, reason, sizeof reason);
                if (next == 0) return fail(err, cap, -1, "跳过未定长度元素失败：%s", reason);
                // Asked to rebuild but it cannot be: the element is left out. Otherwise it is copied as it is.
                if (!rebuild) append(w, source + pos, next - pos);
            }
        } else {
            if (r.valueLength > size - r.valueOffset) return fail(err, cap, -1, "%s", "元素长度越界");
            append(w, source + pos, r.valueEnd - pos);
            next = r.valueEnd;
            const uint64_t valueAt = before + r.headerLength;
            if (replace && r.group == 0x0028 && r.valueLength == 2 && !w.failed) {
                if (r.element == 0x0010) storeU16(w.data + valueAt, options.rows);
                if (r.element == 0x0011) storeU16(w.data + valueAt, options.columns);
            }
            if (r.element == 0x0000 && r.valueLength == 4)
                groupLength.start(r.group, valueAt, loadU32(source + r.valueOffset), w);
        }
        // An element reaching over the Pixel Data tag would copy those bytes twice.
        if (next > header.pixelDataStart) return fail(err, cap, -1, "%s", "元素长度越界");
        groupLength.account(r.group, w.length - before, next - pos);
        pos = next;
    }
    if (pos != header.pixelDataStart) return fail(err, cap, -1, "%s", "元素长度越界");

    // Pixel Data. A truncated value (declared past the end, or items never closed) is not kept as it is: the
    // file would be written but unreadable.
    const bool endKnown = header.pixelDataEnd != 0 && header.pixelDataEnd <= size;
    const uint64_t end = endKnown ? header.pixelDataEnd : size;
    groupLength.enter(0x7FE0, w);
    const uint64_t before = w.length;
    if (replace) {
        const char* vr = header.bitsAllocated > 8 ? "OW" : "OB";
        writeElement(w, 0x7FE0, 0x0010, vr, options.pixelData, options.pixelDataLength);
    } else {
        if (!endKnown) return fail(err, cap, -1, "%s", "元素长度越界");
        append(w, source + pos, end - pos);
    }
    groupLength.account(0x7FE0, w.length - before, end - pos);
    groupLength.finish(w);

    if (end < size) append(w, source + end, size - end);
    if (w.failed) return fail(err, cap, -1, "%s", "内存不足");
    out = takeBytes(w);
    return 0;
}

}  // namespace talvo
