// The repair rewrite: a fresh meta group, the data set with undefined lengths re-encoded, the pixel data kept
// or replaced by decoded native pixels.
#include "repair/repair_writer.h"

#include <cstdlib>
#include <cstring>

#include "base/fail.h"
#include "base/little_endian.h"
#include "base/outcome.h"
#include "dicom/element_reader.h"
#include "dicom/image_header.h"
#include "dicom/tag.h"
#include "repair/file_meta.h"

namespace talvo {

namespace {

constexpr uint32_t kCharacterSetTag = 0x00080005;
constexpr uint32_t kLossyTag = 0x00282110;
constexpr uint32_t kPhotometricTag = 0x00280004;
constexpr uint32_t kPlanarConfigurationTag = 0x00280006;

// (0028,2110) LossyImageCompression "01" in the data set's own encoding (PS3.3 C.7.6.1.1.5).
void writeLossyMark(ByteWriter& w, bool explicitVr) noexcept {
    writeElementHeader(w, explicitVr, 0x0028, 0x2110, "CS", 2);
    append(w, "01", 2);
}

// An element the rewrite writes in place of the stored one, or adds at its place in tag order when missing.
struct SetValue {
    uint32_t tag = 0;
    const char* vr = "";
    uint8_t value[64] = {};
    uint32_t length = 0;  // even
    bool pending = false;
};

void writeSetValue(ByteWriter& w, bool explicitVr, const SetValue& v) noexcept {
    writeElementHeader(w, explicitVr, uint16_t(v.tag >> 16), uint16_t(v.tag & 0xFFFF), v.vr, v.length);
    append(w, v.value, v.length);
}

// The kept Pixel Data value, when the writer leaves it out for the caller to put in: `length` bytes from
// `from` in the source go at `at` in the output.
struct PixelHole {
    bool wanted = false;
    bool left = false;
    uint64_t at = 0;
    uint64_t from = 0;
    uint64_t length = 0;
};

int rewriteInto(const uint8_t* source, size_t size, const RepairOptions& options, ByteWriter& w, PixelHole& hole,
                char* err, size_t cap, RewriteNotes& said) noexcept {
    ImageHeader header;
    if (readImageHeader(source, size, header) < 0 || !header.isDicom) return fail(err, cap, -1, Outcome::notDicom);
    if (header.pixelDataStart == 0) return fail(err, cap, -1, Outcome::pixelDataMissing);

    uint64_t pos = 0;
    if (writeFileMeta(source, size, header, options.transferSyntaxUid, w, pos, err, cap) < 0) return -1;
    const bool explicitVr = std::strcmp(header.transferSyntaxUid, kImplicitLittleUid) != 0;
    const bool rebuild = options.rebuildUndefinedLengths != 0;
    const bool replace = options.replacePixelData != 0;
    GroupLengthFixer groupLength;
    bool lossyPending = options.markLossy != 0;
    SetValue setValues[3];  // in ascending tag order
    if (options.specificCharacterSet) {
        SetValue& v = setValues[0];
        v.tag = kCharacterSetTag;
        v.vr = "CS";
        const size_t n = std::strlen(options.specificCharacterSet);
        v.length = uint32_t(n < sizeof v.value - 1 ? n : sizeof v.value - 2);
        std::memcpy(v.value, options.specificCharacterSet, v.length);
        if (v.length % 2) v.value[v.length++] = ' ';
        v.pending = true;
    }
    if (replace && options.photometricInterpretation) {
        SetValue& v = setValues[1];
        v.tag = kPhotometricTag;
        v.vr = "CS";
        const size_t n = std::strlen(options.photometricInterpretation);
        v.length = uint32_t(n < sizeof v.value - 1 ? n : sizeof v.value - 2);
        std::memcpy(v.value, options.photometricInterpretation, v.length);
        if (v.length % 2) v.value[v.length++] = ' ';  // CS pads with a space
        v.pending = true;
    }
    if (replace && options.interleaved) {
        SetValue& v = setValues[2];
        v.tag = kPlanarConfigurationTag;
        v.vr = "US";
        v.length = 2;  // value 0: samples interleaved per pixel
        v.pending = true;
    }

    while (pos < header.pixelDataStart && has(size, pos, 8)) {
        ElementRecord r;
        if (!readElementHeader(source, size, pos, explicitVr, r))
            return fail(err, cap, -1, Outcome::elementOutOfBounds);
        const uint32_t tag = elementTag(r.group, r.element);
        uint64_t next = 0;
        if (r.group == kItemGroup) {
            // An item or delimiter outside any sequence means nothing there, and readers stop at it: left out
            // with what it holds.
            if (r.element == kItem && r.valueLength == kUndefinedLength) {
                char reason[128];
                next = skipItem(source, size, r.valueOffset, explicitVr, 1, reason, sizeof reason);
                if (next == 0) return fail(err, cap, -1, Outcome::undefinedLengthSkipFailed, reason);
            } else if (r.element == kItem) {
                if (r.valueLength > size - r.valueOffset) return fail(err, cap, -1, Outcome::elementOutOfBounds);
                next = r.valueEnd;
            } else {
                next = pos + 8;
            }
            if (next > header.pixelDataStart) return fail(err, cap, -1, Outcome::elementOutOfBounds);
            said.strayItems += 1;
            pos = next;
            continue;
        }
        bool replaced = false;
        for (SetValue& v : setValues) {
            if (!v.pending || tag < v.tag) continue;
            groupLength.enter(w, uint16_t(v.tag >> 16));
            writeSetValue(w, explicitVr, v);
            v.pending = false;
            replaced = replaced || tag == v.tag;
        }
        if (replaced) {  // the stored value gives way
            if (r.valueLength == kUndefinedLength || r.valueLength > size - r.valueOffset ||
                r.valueEnd > header.pixelDataStart)
                return fail(err, cap, -1, Outcome::elementOutOfBounds);
            pos = r.valueEnd;
            continue;
        }
        if (lossyPending && tag >= kLossyTag) {
            groupLength.enter(w, 0x0028);
            writeLossyMark(w, explicitVr);
            lossyPending = false;
            if (tag == kLossyTag) {  // a stored value, "00" or "01", gives way to the mark
                if (r.valueLength == kUndefinedLength || r.valueLength > size - r.valueOffset)
                    return fail(err, cap, -1, Outcome::elementOutOfBounds);
                if (r.valueEnd > header.pixelDataStart) return fail(err, cap, -1, Outcome::elementOutOfBounds);
                pos = r.valueEnd;
                continue;
            }
        }
        groupLength.enter(w, r.group);
        const uint64_t before = w.length;
        if (r.valueLength == kUndefinedLength) {
            bool rebuilt = false;
            if (rebuild) {
                ByteWriter sequence;
                if (rebuildSequence(sequence, source, size, pos, explicitVr, next)) {
                    append(w, sequence.data, sequence.length);
                    rebuilt = true;
                } else if (sequence.failed) {
                    // Out of memory is no reason to drop the element.
                    return fail(err, cap, -1, Outcome::outOfMemory);
                }
            }
            if (!rebuilt) {
                char reason[128];
                next = skipUndefinedValue(source, size, r, explicitVr, 0, reason, sizeof reason);
                if (next == 0) return fail(err, cap, -1, Outcome::undefinedLengthSkipFailed, reason);
                // Asked to rebuild but it cannot be: the element is left out. Otherwise it is copied as it is.
                if (rebuild) {
                    if (said.droppedSequences++ == 0) said.firstDroppedTag = tag;
                } else {
                    append(w, source + pos, next - pos);
                }
            }
        } else {
            if (r.valueLength > size - r.valueOffset) return fail(err, cap, -1, Outcome::elementOutOfBounds);
            next = r.valueEnd;
            bool rebuilt = false;
            if (rebuild && explicitVr && r.vr[0] == 'S' && r.vr[1] == 'Q') {
                // A defined-length sequence may still hold undefined lengths or group lengths to mend; one whose
                // items do not parse is copied as it is.
                ByteWriter sequence;
                uint64_t after = 0;
                if (rebuildSequence(sequence, source, size, pos, explicitVr, after)) {
                    append(w, sequence.data, sequence.length);
                    rebuilt = true;
                } else if (sequence.failed) {
                    return fail(err, cap, -1, Outcome::outOfMemory);
                }
            }
            if (!rebuilt) append(w, source + pos, r.valueEnd - pos);
            const uint64_t valueAt = before + r.headerLength;
            if (replace && r.group == 0x0028 && r.valueLength == 2 && !w.failed) {
                if (r.element == 0x0010) storeU16(w.data + valueAt, options.rows);
                if (r.element == 0x0011) storeU16(w.data + valueAt, options.columns);
            }
            // Group 0002 belongs to the meta writer; a stale copy inside the data set is left as it is.
            if (r.element == 0x0000 && r.valueLength == 4 && r.group != 0x0002) groupLength.start(w, r.group, valueAt);
        }
        // An element reaching over the Pixel Data tag would copy those bytes twice.
        if (next > header.pixelDataStart) return fail(err, cap, -1, Outcome::elementOutOfBounds);
        pos = next;
    }
    if (pos != header.pixelDataStart) return fail(err, cap, -1, Outcome::elementOutOfBounds);
    for (const SetValue& v : setValues) {
        if (!v.pending) continue;
        groupLength.enter(w, uint16_t(v.tag >> 16));
        writeSetValue(w, explicitVr, v);
    }
    if (lossyPending) {
        groupLength.enter(w, 0x0028);
        writeLossyMark(w, explicitVr);
    }

    // Pixel Data. A truncated value (declared past the end, or items never closed) is not kept as it is: the
    // file would be written but unreadable.
    const bool endKnown = header.pixelDataEnd != 0 && header.pixelDataEnd <= size;
    const uint64_t end = endKnown ? header.pixelDataEnd : size;
    groupLength.enter(w, 0x7FE0);
    if (replace) {
        const char* vr = header.bitsAllocated > 8 ? "OW" : "OB";
        writeElement(w, 0x7FE0, 0x0010, vr, options.pixelData, options.pixelDataLength);
    } else {
        if (!endKnown) return fail(err, cap, -1, Outcome::elementOutOfBounds);
        ElementRecord r;
        // A group length over the Pixel Data counts its value, so that group is written whole.
        const bool countsPixels = groupLength.active && groupLength.group == 0x7FE0;
        if (hole.wanted && !countsPixels && readElementHeader(source, size, pos, explicitVr, r) &&
            r.valueOffset <= end) {
            append(w, source + pos, r.valueOffset - pos);
            hole.left = true;
            hole.at = w.length;
            hole.from = r.valueOffset;
            hole.length = end - r.valueOffset;
        } else {
            append(w, source + pos, end - pos);
        }
    }
    groupLength.finish(w);

    if (end < size) append(w, source + end, size - end);
    if (w.failed) return fail(err, cap, -1, Outcome::outOfMemory);
    return 0;
}

// With file (the malloc'd buffer that holds source), a kept pixel value stays in that buffer, which becomes out's.
int rewriteFile(const uint8_t* source, size_t size, BytePtr* file, const RepairOptions& options, OwnedBytes& out,
                char* err, size_t cap, RewriteNotes* notes) noexcept {
    out = OwnedBytes{};
    RewriteNotes ignored;
    RewriteNotes& said = notes ? *notes : ignored;
    said = RewriteNotes{};
    ByteWriter w;
    PixelHole hole;
    hole.wanted = file && options.replacePixelData == 0;
    if (rewriteInto(source, size, options, w, hole, err, cap, said) != 0) return -1;
    if (!hole.left) {
        out = takeBytes(w);
        return 0;
    }
    // The output is the writer's bytes with the kept value between them; that value moves within the
    // file's own buffer (grown when the output is longer), and the rest is copied around it.
    const uint64_t total = w.length + hole.length;
    uint8_t* buffer = file->get();
    if (total > size) {
        auto* grown = static_cast<uint8_t*>(std::realloc(buffer, size_t(total)));
        if (!grown) return fail(err, cap, -1, Outcome::outOfMemory);
        (void)file->release();
        file->reset(grown);
        buffer = grown;
    }
    std::memmove(buffer + hole.at, buffer + hole.from, size_t(hole.length));
    std::memcpy(buffer, w.data, size_t(hole.at));
    std::memcpy(buffer + hole.at + hole.length, w.data + hole.at, size_t(w.length - hole.at));
    out.data = std::move(*file);
    out.length = total;
    return 0;
}

}  // namespace

int rewrite(const uint8_t* source, size_t size, const RepairOptions& options, OwnedBytes& out, char* err, size_t cap,
            RewriteNotes* notes) noexcept {
    return rewriteFile(source, size, nullptr, options, out, err, cap, notes);
}

int rewriteInPlace(BytePtr& file, size_t size, const RepairOptions& options, OwnedBytes& out, char* err, size_t cap,
                   RewriteNotes* notes) noexcept {
    return rewriteFile(file.get(), size, &file, options, out, err, cap, notes);
}

}  // namespace talvo
