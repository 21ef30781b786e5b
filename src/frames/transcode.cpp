// Implicit VR Little Endian and Explicit VR Big Endian data sets written again as Explicit VR Little Endian.
#include "frames/transcode.h"

#include <cstring>

#include "base/fail.h"
#include "base/outcome.h"
#include "dicom/element_reader.h"
#include "dicom/image_header.h"
#include "dicom/tag.h"
#include "dicom/vr_dictionary.h"
#include "frames/file_meta.h"

namespace talvo {

namespace {

enum class Source : uint8_t { implicitLittle, explicitBig };

struct Transcode {
    const uint8_t* data;
    size_t size;
    Source source;
    ByteWriter& out;
    VrContext pixels;  // BitsAllocated and PixelRepresentation of the top level, as read so far
    Outcome error = Outcome::ok;
};

uint16_t load16(const Transcode& t, uint64_t p) noexcept {
    const uint8_t* b = t.data + p;
    return t.source == Source::explicitBig ? uint16_t(b[0] << 8 | b[1]) : loadU16(b);
}

uint32_t load32(const Transcode& t, uint64_t p) noexcept {
    const uint8_t* b = t.data + p;
    return t.source == Source::explicitBig
               ? uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]}
               : loadU32(b);
}

bool isVr(const char vr[2], const char* name) noexcept { return vr[0] == name[0] && vr[1] == name[1]; }

// PS3.5 7.3: the byte order a big-endian value is stored in is that of its VR's numbers; text and OB, UN keep theirs.
unsigned swapUnit(const char vr[2]) noexcept {
    static constexpr const char* kTwo[] = {"US", "SS", "OW", "AT"};
    static constexpr const char* kFour[] = {"UL", "SL", "FL", "OF", "OL"};
    static constexpr const char* kEight[] = {"FD", "OD", "SV", "UV", "OV"};
    for (const char* v : kTwo)
        if (isVr(vr, v)) return 2;
    for (const char* v : kFour)
        if (isVr(vr, v)) return 4;
    for (const char* v : kEight)
        if (isVr(vr, v)) return 8;
    return 1;
}

// Appends a value, swapped unit by unit when it comes big-endian, padded to even length as writeElement pads.
void appendValue(Transcode& t, const char vr[2], uint64_t offset, uint32_t length) noexcept {
    const uint8_t* value = t.data + offset;
    const unsigned unit = t.source == Source::explicitBig ? swapUnit(vr) : 1;
    uint8_t* to = appendSpace(t.out, length + (length & 1));
    if (!to) return;
    if (unit == 1 || length % unit != 0) {
        std::memcpy(to, value, length);
    } else {
        for (uint32_t i = 0; i < length; i += unit)
            for (unsigned k = 0; k < unit; ++k) to[i + k] = value[i + unit - 1 - k];
    }
    if (length & 1) to[length] = (isVr(vr, "UI") || isVr(vr, "OB") || isVr(vr, "UN")) ? 0x00 : ' ';
}

uint64_t convertElements(Transcode& t, uint64_t p, uint64_t end, bool toDelimiter, int depth) noexcept;

// The items of one sequence value from p, to end or to its delimiter; each written with undefined length.
// Returns the offset after the sequence, or 0 on a structural error.
uint64_t convertItems(Transcode& t, uint64_t p, uint64_t end, bool toDelimiter, int depth) noexcept {
    if (depth > kMaxNesting) {
        t.error = Outcome::sequenceTooDeep;
        return 0;
    }
    for (;;) {
        if (!toDelimiter && p >= end) return p;
        if (!has(end, p, 8)) {
            t.error = Outcome::sequenceUnterminated;
            return 0;
        }
        const uint16_t group = load16(t, p);
        const uint16_t element = load16(t, p + 2);
        const uint32_t length = load32(t, p + 4);
        if (group != kItemGroup || (element != kItem && element != kSequenceDelimiter)) {
            t.error = Outcome::sequenceNotItem;
            return 0;
        }
        if (element == kSequenceDelimiter) return p + 8;
        writeElementHeader(t.out, false, kItemGroup, kItem, "  ", kUndefinedLength);
        if (length == kUndefinedLength) {
            p = convertElements(t, p + 8, end, true, depth + 1);
        } else {
            if (length > end - p - 8) {
                t.error = Outcome::itemPastEnd;
                return 0;
            }
            const uint64_t itemEnd = p + 8 + length;
            if (convertElements(t, p + 8, itemEnd, false, depth + 1) == 0) return 0;
            p = itemEnd;
        }
        if (p == 0) return 0;
        writeElementHeader(t.out, false, kItemGroup, kItemDelimiter, "  ", 0);
    }
}

// An implicit value of a tag the dictionary does not know is taken for a sequence when it opens with an item.
bool opensWithItem(const Transcode& t, uint64_t offset, uint32_t length) noexcept {
    return length >= 8 && has(t.size, offset, 8) && loadU16(t.data + offset) == kItemGroup &&
           loadU16(t.data + offset + 2) == kItem;
}

// The elements from p to end, or to an item delimiter when toDelimiter. Returns the offset after them (after the
// delimiter), or 0 on a structural error.
uint64_t convertElements(Transcode& t, uint64_t p, uint64_t end, bool toDelimiter, int depth) noexcept {
    if (depth > kMaxNesting) {
        t.error = Outcome::itemTooDeep;
        return 0;
    }
    for (;;) {
        if (!toDelimiter && p >= end) return p;
        if (!has(end, p, 8)) {
            if (!toDelimiter && p < end) return end;  // a tail of fewer than 8 bytes ends the data set
            t.error = toDelimiter ? Outcome::itemUnterminated : Outcome::elementHeaderShort;
            return 0;
        }
        const uint16_t group = load16(t, p);
        const uint16_t element = load16(t, p + 2);
        if (group == kItemGroup) {
            if (toDelimiter && element == kItemDelimiter) return p + 8;
            t.error = Outcome::itemInDataSet;
            return 0;
        }
        const uint32_t tag = elementTag(group, element);
        char vr[2];
        uint32_t length;
        uint64_t valueOffset;
        if (t.source == Source::explicitBig) {
            vr[0] = char(t.data[p + 4]);
            vr[1] = char(t.data[p + 5]);
            if (isLongLengthVr(vr)) {
                if (!has(end, p, 12)) {
                    t.error = Outcome::elementHeaderShort;
                    return 0;
                }
                length = load32(t, p + 8);
                valueOffset = p + 12;
            } else {
                length = load16(t, p + 6);
                valueOffset = p + 8;
            }
        } else {
            length = load32(t, p + 4);
            valueOffset = p + 8;
            if (!dictionaryVr(tag, t.pixels, vr)) {
                const bool sequence = length == kUndefinedLength || opensWithItem(t, valueOffset, length);
                vr[0] = sequence ? 'S' : 'U';
                vr[1] = sequence ? 'Q' : 'N';
            }
        }
        const bool undefined = length == kUndefinedLength;
        if (!undefined && length > end - valueOffset) {
            t.error = Outcome::elementPastEnd;
            return 0;
        }
        if (tag == 0x7FE00010 && undefined) {
            // Encapsulated pixels belong to the compressed syntaxes, never to these two.
            t.error = Outcome::encapsulatedInNative;
            return 0;
        }
        if (isVr(vr, "SQ") || undefined) {
            writeElementHeader(t.out, true, group, element, "SQ", kUndefinedLength);
            p = convertItems(t, valueOffset, undefined ? end : valueOffset + length, undefined, depth + 1);
            if (p == 0) return 0;
            writeElementHeader(t.out, false, kItemGroup, kSequenceDelimiter, "  ", 0);
            continue;
        }
        if (depth == 0 && length == 2 && group == 0x0028 && (element == 0x0100 || element == 0x0103)) {
            const int v = load16(t, valueOffset);
            if (element == 0x0100)
                t.pixels.bitsAllocated = v;
            else
                t.pixels.pixelRepresentation = v;
        }
        // Group lengths (PS3.5 7.2) change with the headers; they are retired outside group 0002 and left out.
        if (element != 0x0000) {
            // A value too long for its VR's short header keeps its bytes as UN.
            const uint32_t padded = length + (length & 1);
            if (!isLongLengthVr(vr) && padded > 0xFFFF) vr[0] = 'U', vr[1] = 'N';
            writeElementHeader(t.out, true, group, element, vr, padded);
            appendValue(t, vr, valueOffset, length);
        }
        p = valueOffset + length;
        if (t.out.failed) {
            t.error = Outcome::outOfMemory;
            return 0;
        }
    }
}

}  // namespace

int toExplicitLittle(const uint8_t* data, size_t size, OwnedBytes& out, char* err, size_t cap) noexcept {
    out = OwnedBytes{};
    ImageHeader header;
    if (readImageHeader(data, size, header) < 0) return fail(err, cap, -1, Outcome::notDicom);
    return toExplicitLittle(data, size, header, out, err, cap);
}

int toExplicitLittle(const uint8_t* data, size_t size, const ImageHeader& header, OwnedBytes& out, char* err,
                     size_t cap) noexcept {
    out = OwnedBytes{};
    if (!header.isDicom) return fail(err, cap, -1, Outcome::notDicom);
    Source source;
    if (std::strcmp(header.transferSyntaxUid, kBigEndianUid) == 0)
        source = Source::explicitBig;
    else if (std::strcmp(header.transferSyntaxUid, kImplicitLittleUid) == 0)
        source = Source::implicitLittle;
    else
        return fail(err, cap, -1, Outcome::syntaxNeedsNoTranscode, header.transferSyntaxUid);

    ByteWriter writer;
    uint64_t start = 0;
    if (writeFileMeta(data, size, header, kExplicitLittleUid, writer, start, err, cap) != 0) return -1;
    Transcode t{data, size, source, writer, {}, Outcome::ok};
    if (start < size && convertElements(t, start, size, false, 0) == 0)
        return fail(err, cap, -1, Outcome::convertFailed,
                    source == Source::explicitBig ? Outcome::bigEndianConvertFailed : Outcome::implicitConvertFailed,
                    t.error != Outcome::ok ? t.error : Outcome::structureError);
    if (writer.failed) return fail(err, cap, -1, Outcome::outOfMemory);
    out = takeBytes(writer);
    return 0;
}

bool readsOnlyRewritten(const ImageHeader& header) noexcept {
    const TransferSyntaxKind kind = transferSyntaxKind(header.transferSyntaxUid);
    return kind == TransferSyntaxKind::BigEndian ||
           (kind == TransferSyntaxKind::ImplicitLittle && header.numberOfFrames > 1);
}

}  // namespace talvo
