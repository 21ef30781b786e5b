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

// The values the options set, in ascending tag order: SpecificCharacterSet, and with replaced pixels
// PhotometricInterpretation and PlanarConfiguration.
void prepareSetValues(const RepairOptions& options, SetValue (&setValues)[3]) noexcept {
    const auto text = [](SetValue& v, uint32_t tag, const char* value) {
        v.tag = tag;
        v.vr = "CS";
        const size_t n = std::strlen(value);
        v.length = uint32_t(n < sizeof v.value - 1 ? n : sizeof v.value - 2);
        std::memcpy(v.value, value, v.length);
        if (v.length % 2) v.value[v.length++] = ' ';  // CS pads with a space
        v.pending = true;
    };
    const bool replace = options.replacePixelData != 0;
    if (options.specificCharacterSet) text(setValues[0], kCharacterSetTag, options.specificCharacterSet);
    if (replace && options.photometricInterpretation)
        text(setValues[1], kPhotometricTag, options.photometricInterpretation);
    if (replace && options.interleaved) {
        SetValue& v = setValues[2];
        v.tag = kPlanarConfigurationTag;
        v.vr = "US";
        v.length = 2;  // value 0: samples interleaved per pixel
        v.pending = true;
    }
}

// One rewrite of a data set up to its Pixel Data: what every element's rule reads and writes.
struct Rewrite {
    const uint8_t* source;
    size_t size;
    const RepairOptions& options;
    ByteWriter& w;
    RewriteNotes& said;
    char* err;
    size_t cap;
    uint64_t pixelDataStart;
    bool explicitVr;
    bool rebuild;
    bool replace;
    GroupLengthFixer groupLength;
    bool lossyPending;
    SetValue setValues[3];
};

// An item or delimiter outside any sequence means nothing there, and readers stop at it: left out with what it
// holds. The offset after it, or 0 with the message in err.
uint64_t skipStrayItem(Rewrite& x, const ElementRecord& r, uint64_t pos) noexcept {
    uint64_t next = 0;
    if (r.element == kItem && r.valueLength == kUndefinedLength) {
        char reason[kMessageCapacity];
        next = skipItem(x.source, x.size, r.valueOffset, x.explicitVr, 1, reason, sizeof reason);
        if (next == 0) return uint64_t(fail(x.err, x.cap, 0, Outcome::undefinedLengthSkipFailed, reason));
    } else if (r.element == kItem) {
        if (r.valueLength > x.size - r.valueOffset) return uint64_t(fail(x.err, x.cap, 0, Outcome::elementOutOfBounds));
        next = r.valueEnd;
    } else {
        next = pos + 8;
    }
    if (next > x.pixelDataStart) return uint64_t(fail(x.err, x.cap, 0, Outcome::elementOutOfBounds));
    x.said.strayItems += 1;
    return next;
}

// Writes the set values and the lossy mark due before `tag`. True when one of them takes the stored element's
// place, which the caller then passes by.
bool writeDueValues(Rewrite& x, uint32_t tag) noexcept {
    bool replaced = false;
    for (SetValue& v : x.setValues) {
        if (!v.pending || tag < v.tag) continue;
        x.groupLength.enter(x.w, uint16_t(v.tag >> 16));
        writeSetValue(x.w, x.explicitVr, v);
        v.pending = false;
        replaced = replaced || tag == v.tag;
    }
    if (replaced) return true;
    if (x.lossyPending && tag >= kLossyTag) {
        x.groupLength.enter(x.w, 0x0028);
        writeLossyMark(x.w, x.explicitVr);
        x.lossyPending = false;
        return tag == kLossyTag;  // a stored value, "00" or "01", gives way to the mark
    }
    return false;
}

// An element of undefined length: its sequence rebuilt with defined lengths, else left out when asked to
// rebuild (noted), else copied as it is. The offset after it, or 0 with the message in err.
uint64_t writeUndefinedLength(Rewrite& x, const ElementRecord& r, uint64_t pos, uint32_t tag) noexcept {
    uint64_t next = 0;
    if (x.rebuild) {
        ByteWriter sequence;
        if (rebuildSequence(sequence, x.source, x.size, pos, x.explicitVr, next)) {
            append(x.w, sequence.data, sequence.length);
            return next;
        }
        // Out of memory is no reason to drop the element.
        if (sequence.failed) return uint64_t(fail(x.err, x.cap, 0, Outcome::outOfMemory));
    }
    char reason[kMessageCapacity];
    next = skipUndefinedValue(x.source, x.size, r, x.explicitVr, 0, reason, sizeof reason);
    if (next == 0) return uint64_t(fail(x.err, x.cap, 0, Outcome::undefinedLengthSkipFailed, reason));
    if (x.rebuild) {
        if (x.said.droppedSequences++ == 0) x.said.firstDroppedTag = tag;
    } else {
        append(x.w, x.source + pos, next - pos);
    }
    return next;
}

// An element of defined length: a sequence rebuilt (one whose items do not parse is copied as it is), any other
// copied, with the image size of replaced pixels and a group length to recount. The offset after it, or 0 with
// the message in err.
uint64_t writeDefinedLength(Rewrite& x, const ElementRecord& r, uint64_t pos) noexcept {
    if (r.valueLength > x.size - r.valueOffset) return uint64_t(fail(x.err, x.cap, 0, Outcome::elementOutOfBounds));
    const uint64_t before = x.w.length;
    bool rebuilt = false;
    if (x.rebuild && x.explicitVr && r.vr[0] == 'S' && r.vr[1] == 'Q') {
        // A defined-length sequence may still hold undefined lengths or group lengths to mend.
        ByteWriter sequence;
        uint64_t after = 0;
        if (rebuildSequence(sequence, x.source, x.size, pos, x.explicitVr, after)) {
            append(x.w, sequence.data, sequence.length);
            rebuilt = true;
        } else if (sequence.failed) {
            return uint64_t(fail(x.err, x.cap, 0, Outcome::outOfMemory));
        }
    }
    if (!rebuilt) append(x.w, x.source + pos, r.valueEnd - pos);
    const uint64_t valueAt = before + r.headerLength;
    if (x.replace && r.group == 0x0028 && r.valueLength == 2 && !x.w.failed) {
        if (r.element == 0x0010) storeU16(x.w.data + valueAt, x.options.rows);
        if (r.element == 0x0011) storeU16(x.w.data + valueAt, x.options.columns);
    }
    // Group 0002 belongs to the meta writer; a stale copy inside the data set is left as it is.
    if (r.element == 0x0000 && r.valueLength == 4 && r.group != 0x0002) x.groupLength.start(x.w, r.group, valueAt);
    return r.valueEnd;
}

// The data set from pos up to the Pixel Data tag, element by element; pos ends at the tag. 0, or -1 with the
// message in err.
int rewriteElements(Rewrite& x, uint64_t& pos) noexcept {
    while (pos < x.pixelDataStart && has(x.size, pos, 8)) {
        ElementRecord r;
        if (!readElementHeader(x.source, x.size, pos, x.explicitVr, r))
            return fail(x.err, x.cap, -1, Outcome::elementOutOfBounds);
        const uint32_t tag = elementTag(r.group, r.element);
        if (r.group == kItemGroup) {
            const uint64_t next = skipStrayItem(x, r, pos);
            if (next == 0) return -1;
            pos = next;
            continue;
        }
        if (writeDueValues(x, tag)) {  // the stored value gives way
            if (r.valueLength == kUndefinedLength || r.valueLength > x.size - r.valueOffset ||
                r.valueEnd > x.pixelDataStart)
                return fail(x.err, x.cap, -1, Outcome::elementOutOfBounds);
            pos = r.valueEnd;
            continue;
        }
        x.groupLength.enter(x.w, r.group);
        const uint64_t next =
            r.valueLength == kUndefinedLength ? writeUndefinedLength(x, r, pos, tag) : writeDefinedLength(x, r, pos);
        if (next == 0) return -1;
        // An element reaching over the Pixel Data tag would copy those bytes twice.
        if (next > x.pixelDataStart) return fail(x.err, x.cap, -1, Outcome::elementOutOfBounds);
        pos = next;
    }
    if (pos != x.pixelDataStart) return fail(x.err, x.cap, -1, Outcome::elementOutOfBounds);
    for (const SetValue& v : x.setValues) {
        if (!v.pending) continue;
        x.groupLength.enter(x.w, uint16_t(v.tag >> 16));
        writeSetValue(x.w, x.explicitVr, v);
    }
    if (x.lossyPending) {
        x.groupLength.enter(x.w, 0x0028);
        writeLossyMark(x.w, x.explicitVr);
    }
    return 0;
}

// Pixel Data from pos, and what follows it. A truncated value (declared past the end, or items never closed) is
// not kept as it is: the file would be written but unreadable. 0, or -1 with the message in err.
int writePixelData(Rewrite& x, const ImageHeader& header, uint64_t pos, PixelHole& hole) noexcept {
    const bool endKnown = header.pixelDataEnd != 0 && header.pixelDataEnd <= x.size;
    const uint64_t end = endKnown ? header.pixelDataEnd : x.size;
    x.groupLength.enter(x.w, 0x7FE0);
    if (x.replace) {
        const char* vr = header.bitsAllocated > 8 ? "OW" : "OB";
        writeElement(x.w, 0x7FE0, 0x0010, vr, x.options.pixelData, x.options.pixelDataLength);
    } else {
        if (!endKnown) return fail(x.err, x.cap, -1, Outcome::elementOutOfBounds);
        ElementRecord r;
        // A group length over the Pixel Data counts its value, so that group is written whole.
        const bool countsPixels = x.groupLength.active && x.groupLength.group == 0x7FE0;
        if (hole.wanted && !countsPixels && readElementHeader(x.source, x.size, pos, x.explicitVr, r) &&
            r.valueOffset <= end) {
            append(x.w, x.source + pos, r.valueOffset - pos);
            hole.left = true;
            hole.at = x.w.length;
            hole.from = r.valueOffset;
            hole.length = end - r.valueOffset;
        } else {
            append(x.w, x.source + pos, end - pos);
        }
    }
    x.groupLength.finish(x.w);
    if (end < x.size) append(x.w, x.source + end, x.size - end);
    return 0;
}

int rewriteInto(const uint8_t* source, size_t size, const RepairOptions& options, ByteWriter& w, PixelHole& hole,
                char* err, size_t cap, RewriteNotes& said) noexcept {
    ImageHeader header;
    if (readImageHeader(source, size, header) < 0 || !header.isDicom) return fail(err, cap, -1, Outcome::notDicom);
    if (header.pixelDataStart == 0) return fail(err, cap, -1, Outcome::pixelDataMissing);

    uint64_t pos = 0;
    if (writeFileMeta(source, size, header, options.transferSyntaxUid, w, pos, err, cap) < 0) return -1;
    Rewrite x{source,
              size,
              options,
              w,
              said,
              err,
              cap,
              header.pixelDataStart,
              std::strcmp(header.transferSyntaxUid, kImplicitLittleUid) != 0,
              options.rebuildUndefinedLengths != 0,
              options.replacePixelData != 0,
              GroupLengthFixer{},
              options.markLossy != 0,
              {}};
    prepareSetValues(options, x.setValues);
    if (rewriteElements(x, pos) != 0 || writePixelData(x, header, pos, hole) != 0) return -1;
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
