// The one DICOM encoder, mirror of element_reader: a growable output buffer, elements in explicit and implicit VR
// little endian, items and sequences with defined lengths, the file meta group and encapsulated pixel data.
#include "dicom/element_writer.h"

#include <cstring>
#include <utility>

#include "base/uid_root.h"
#include "dicom/element_reader.h"

namespace talvo {

namespace {

constexpr uint64_t kFirstCapacity = 65536;

// Makes room for n more bytes; false (and failed set) when it cannot.
bool reserve(ByteWriter& w, uint64_t n) noexcept {
    if (w.failed) return false;
    if (n <= w.capacity - w.length) return true;
    if (n > UINT64_MAX - w.length) {
        w.failed = 1;
        return false;
    }
    const uint64_t need = w.length + n;
    uint64_t cap = w.capacity ? w.capacity : kFirstCapacity;
    while (cap < need) {
        if (cap > UINT64_MAX / 2) {
            w.failed = 1;
            return false;
        }
        cap *= 2;
    }
    if (cap > SIZE_MAX) {
        w.failed = 1;
        return false;
    }
    void* p = std::realloc(w.data, size_t(cap));
    if (!p) {
        w.failed = 1;
        return false;
    }
    w.data = static_cast<uint8_t*>(p);
    w.capacity = cap;
    return true;
}

// An item list or item content is built apart so its length is known before its header is written;
// it fits when its writer did not fail and its length stays below 0xFFFFFFFF (which reads back as undefined).
bool contentFits(ByteWriter& w, const ByteWriter& content) noexcept {
    if (content.failed || content.length >= kUndefinedLength) {
        w.failed = w.failed || content.failed;
        return false;
    }
    return true;
}

}  // namespace

ByteWriter::ByteWriter(ByteWriter&& other) noexcept
    : data(std::exchange(other.data, nullptr)), length(std::exchange(other.length, 0)),
      capacity(std::exchange(other.capacity, 0)), failed(other.failed) {}

ByteWriter& ByteWriter::operator=(ByteWriter&& other) noexcept {
    if (this != &other) {
        std::free(data);
        data = std::exchange(other.data, nullptr);
        length = std::exchange(other.length, 0);
        capacity = std::exchange(other.capacity, 0);
        failed = other.failed;
    }
    return *this;
}

OwnedBytes takeBytes(ByteWriter& writer) noexcept {
    OwnedBytes out;
    out.data.reset(writer.data);
    out.length = writer.length;
    writer.data = nullptr;
    writer.length = 0;
    writer.capacity = 0;
    return out;
}

void releaseWriter(ByteWriter& writer) noexcept {
    std::free(writer.data);
    writer.data = nullptr;
    writer.length = 0;
    writer.capacity = 0;
}

void append(ByteWriter& writer, const void* bytes, uint64_t count) noexcept {
    if (count == 0 || !reserve(writer, count)) return;
    std::memcpy(writer.data + writer.length, bytes, size_t(count));
    writer.length += count;
}

void appendU16(ByteWriter& writer, uint16_t value) noexcept {
    const uint8_t b[2] = {uint8_t(value), uint8_t(value >> 8)};
    append(writer, b, 2);
}

void appendU32(ByteWriter& writer, uint32_t value) noexcept {
    const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    append(writer, b, 4);
}

bool reserveExact(ByteWriter& writer, uint64_t count) noexcept {
    ByteWriter& w = writer;
    if (w.failed) return false;
    if (count <= w.capacity - w.length) return true;
    if (count > UINT64_MAX - w.length || w.length + count > SIZE_MAX) {
        w.failed = 1;
        return false;
    }
    const uint64_t need = w.length + count;
    void* p = std::realloc(w.data, size_t(need));
    if (!p) {
        w.failed = 1;
        return false;
    }
    w.data = static_cast<uint8_t*>(p);
    w.capacity = need;
    return true;
}

uint8_t* appendSpace(ByteWriter& writer, uint64_t count) noexcept {
    if (!reserve(writer, count)) return nullptr;
    uint8_t* at = writer.data + writer.length;
    writer.length += count;
    return at;
}

void writeElement(ByteWriter& writer, uint16_t group, uint16_t element, const char vr[2], const void* value,
                  uint64_t valueLength) noexcept {
    const bool longForm = isLongLengthVr(vr);
    // The padded length must fit the header's length field (and never read back as undefined).
    const uint64_t limit = longForm ? uint64_t{kUndefinedLength} - 1 : 0xFFFF;
    if (valueLength > limit || ((valueLength + 1) & ~uint64_t{1}) > limit) {
        writer.failed = 1;
        return;
    }
    const uint64_t padded = (valueLength + 1) & ~uint64_t{1};
    appendU16(writer, group);
    appendU16(writer, element);
    append(writer, vr, 2);
    if (longForm) {
        appendU16(writer, 0);
        appendU32(writer, uint32_t(padded));
    } else {
        appendU16(writer, uint16_t(padded));
    }
    append(writer, value, valueLength);
    if (padded != valueLength) {
        // PS3.5 6.2: UI and OB pad with NUL, the other VRs with a space.
        const bool nul = (vr[0] == 'U' && vr[1] == 'I') || (vr[0] == 'O' && vr[1] == 'B');
        const uint8_t pad = nul ? 0x00 : 0x20;
        append(writer, &pad, 1);
    }
}

void writeElementHeader(ByteWriter& writer, bool explicitVr, uint16_t group, uint16_t element, const char vr[2],
                        uint32_t length) noexcept {
    appendU16(writer, group);
    appendU16(writer, element);
    if (!explicitVr || group == kItemGroup) {
        appendU32(writer, length);
        return;
    }
    if (isLongLengthVr(vr)) {
        append(writer, vr, 2);
        appendU16(writer, 0);
        appendU32(writer, length);
    } else if (length > 0xFFFF) {
        writer.failed = 1;
    } else {
        append(writer, vr, 2);
        appendU16(writer, uint16_t(length));
    }
}

bool encodeElement(uint16_t group, uint16_t element, const char* vr, const uint8_t* value, uint64_t length,
                   OwnedBytes& out) noexcept {
    out = OwnedBytes{};
    const char v[2] = {vr ? vr[0] : ' ', vr && vr[0] ? vr[1] : ' '};
    const uint64_t header = isLongLengthVr(v) ? 12 : 8;
    if (length > UINT64_MAX - header - 1) return false;
    ByteWriter w;
    if (!reserveExact(w, header + length + (length & 1))) return false;
    writeElement(w, group, element, v, value, length);
    if (w.failed) return false;
    out = takeBytes(w);
    return true;
}

bool writeFileMetaGroup(ByteWriter& writer, const FileMeta& meta) noexcept {
    const auto text = [&writer](uint16_t element, const char* vr, const char* value) {
        if (!value) value = "";
        writeElement(writer, 0x0002, element, vr, value, std::strlen(value));
    };
    static constexpr uint8_t kPreamble[128] = {};
    append(writer, kPreamble, sizeof kPreamble);
    append(writer, "DICM", 4);
    // PS3.10 7.1: the group length counts the bytes after its own element; filled in once they are written.
    static constexpr uint8_t kZero[4] = {};
    writeElement(writer, 0x0002, 0x0000, "UL", kZero, 4);
    const uint64_t lengthAt = writer.length - 4;
    static constexpr uint8_t kVersion[2] = {0x00, 0x01};
    writeElement(writer, 0x0002, 0x0001, "OB", kVersion, 2);
    text(0x0002, "UI", meta.sopClassUid);
    text(0x0003, "UI", meta.sopInstanceUid);
    text(0x0010, "UI", meta.transferSyntaxUid);
    text(0x0012, "UI", kUidRoot);
    text(0x0013, "SH", meta.implementationVersionName);
    if (writer.failed) return false;
    const uint64_t n = writer.length - lengthAt - 4;
    for (int i = 0; i < 4; ++i) writer.data[lengthAt + i] = uint8_t(n >> (8 * i));
    return true;
}

bool encodeSingleFragmentPixelData(const uint8_t* codestream, uint64_t length, OwnedBytes& out) noexcept {
    out = OwnedBytes{};
    const uint64_t padded = length + (length & 1);
    if (length > 0xFFFFFFFEull || padded > 0xFFFFFFFEull) return false;
    ByteWriter w;
    // Header, empty offset table, fragment header, fragment, sequence delimiter.
    if (!reserveExact(w, 12 + 8 + 8 + padded + 8)) return false;
    writeElementHeader(w, true, 0x7FE0, 0x0010, "OB", kUndefinedLength);
    writeElementHeader(w, false, kItemGroup, kItem, "  ", 0);
    writeElementHeader(w, false, kItemGroup, kItem, "  ", uint32_t(padded));
    append(w, codestream, length);
    if (padded != length) {
        const uint8_t pad = 0x00;
        append(w, &pad, 1);
    }
    writeElementHeader(w, false, kItemGroup, kSequenceDelimiter, "  ", 0);
    if (w.failed) return false;
    out = takeBytes(w);
    return true;
}

void GroupLengthFixer::start(ByteWriter& writer, uint16_t g, uint64_t at) noexcept {
    finish(writer);
    active = true;
    group = g;
    valueAt = at;
    contentStart = writer.length;
}

void GroupLengthFixer::finish(ByteWriter& writer) noexcept {
    if (active && !writer.failed && valueAt <= writer.length && writer.length - valueAt >= 4 &&
        writer.length - contentStart <= UINT32_MAX) {
        const uint64_t n = writer.length - contentStart;
        uint8_t* p = writer.data + valueAt;
        for (int i = 0; i < 4; ++i) p[i] = uint8_t(n >> (8 * i));
    }
    active = false;
}

namespace {

// The item list of the sequence-like element r (value from r.valueOffset to valueEnd, or to its delimiter),
// re-encoded and written with r's header and the new length. CP-246: an undefined-length UN of an explicit
// data set holds Implicit VR Little Endian items; it keeps VR UN with a defined length. When its content does not
// read as implicit, it is read like the data set around it.
bool writeItemList(ByteWriter& writer, const uint8_t* source, size_t size, const ElementRecord& r, uint64_t valueEnd,
                   bool explicitVr, int level, uint64_t& after) noexcept {
    ByteWriter items;
    bool ok = false;
    if (isUndefinedLengthUn(r, explicitVr)) {
        ok = rebuildItems(items, source, size, r.valueOffset, valueEnd, false, level, after);
        if (!ok) {
            if (items.failed) {
                writer.failed = 1;
                return false;
            }
            items = ByteWriter{};
        }
    }
    if (!ok && !rebuildItems(items, source, size, r.valueOffset, valueEnd, explicitVr, level, after)) {
        if (items.failed) writer.failed = 1;
        return false;
    }
    if (!contentFits(writer, items)) return false;
    writeElementHeader(writer, explicitVr, r.group, r.element, r.vr, uint32_t(items.length));
    append(writer, items.data, items.length);
    return !writer.failed;
}

bool isGroupLength(const ElementRecord& r) noexcept {
    return r.element == 0x0000 && r.valueLength == 4 && r.group != kItemGroup;
}

}  // namespace

bool rebuildSequence(ByteWriter& writer, const uint8_t* source, size_t size, uint64_t pos, bool explicitVr,
                     uint64_t& next) noexcept {
    ElementRecord r;
    if (!readElementHeader(source, size, pos, explicitVr, r)) return false;
    uint64_t end = kUndefinedEnd;
    if (r.valueLength != kUndefinedLength) {
        // A defined length is only known to hold items when the explicit VR says SQ.
        const bool sq = explicitVr && r.group != kItemGroup && r.vr[0] == 'S' && r.vr[1] == 'Q';
        if (!sq || r.valueLength > size - r.valueOffset) return false;
        end = r.valueEnd;
    }
    uint64_t after = 0;
    if (!writeItemList(writer, source, size, r, end, explicitVr, 0, after)) return false;
    next = end == kUndefinedEnd ? after : end;
    return true;
}

bool rebuildItems(ByteWriter& writer, const uint8_t* source, size_t size, uint64_t pos, uint64_t end, bool explicitVr,
                  int level, uint64_t& next) noexcept {
    if (level > kMaxNesting) return false;
    for (;;) {
        if (end != kUndefinedEnd && pos >= end) {
            next = pos;
            return true;
        }
        if (!source || !has(size, pos, 8)) return false;
        const uint8_t* p = source + pos;
        if (loadU16(p) != kItemGroup) return false;
        const uint16_t element = loadU16(p + 2);
        if (element == kSequenceDelimiter) {
            next = pos + 8;
            return true;
        }
        if (element != kItem) return false;
        const uint32_t length = loadU32(p + 4);
        ByteWriter content;
        uint64_t after = 0;
        if (length == kUndefinedLength) {
            if (!rebuildElements(content, source, size, pos + 8, kUndefinedEnd, explicitVr, level + 1, after))
                return false;
            if (after > end) return false;  // content reaching past its sequence's end would be copied twice
            pos = after;
        } else {
            if (length > size - pos - 8) return false;
            const uint64_t itemEnd = pos + 8 + length;
            if (itemEnd > end) return false;  // an item reaching past its sequence's end
            if (!rebuildElements(content, source, size, pos + 8, itemEnd, explicitVr, level + 1, after)) return false;
            pos = itemEnd;  // resume at the declared end, wherever the content stopped
        }
        if (!contentFits(writer, content)) return false;
        appendU16(writer, kItemGroup);
        appendU16(writer, kItem);
        appendU32(writer, uint32_t(content.length));
        append(writer, content.data, content.length);
        if (writer.failed) return false;
    }
}

bool rebuildElements(ByteWriter& writer, const uint8_t* source, size_t size, uint64_t pos, uint64_t end,
                     bool explicitVr, int level, uint64_t& next) noexcept {
    if (level > kMaxNesting) return false;
    GroupLengthFixer groupLength;
    for (;;) {
        if (end != kUndefinedEnd && pos >= end) {
            groupLength.finish(writer);
            next = pos;
            return true;
        }
        if (!source || !has(size, pos, 8)) return false;
        if (loadU16(source + pos) == kItemGroup) {  // the item's delimiter, or any item-level tag, ends it
            groupLength.finish(writer);
            next = pos + 8;
            return true;
        }
        ElementRecord r;
        if (!readElementHeader(source, size, pos, explicitVr, r)) return false;
        // Within an item of defined length every element must end inside it: one that reaches past the
        // item's end means the content is not what it seems (e.g. implicit VR read as explicit), and
        // copying it would repeat the bytes that follow the item, as the walk resumes at the item's end.
        if (r.valueOffset > end) return false;
        groupLength.enter(writer, r.group);
        if (r.valueLength == kUndefinedLength || (explicitVr && r.vr[0] == 'S' && r.vr[1] == 'Q')) {
            uint64_t valueEnd = kUndefinedEnd;
            if (r.valueLength != kUndefinedLength) {
                if (r.valueLength > size - r.valueOffset || r.valueEnd > end) return false;
                valueEnd = r.valueEnd;
            }
            uint64_t after = 0;
            if (!writeItemList(writer, source, size, r, valueEnd, explicitVr, level + 1, after)) return false;
            if (valueEnd == kUndefinedEnd && after > end) return false;  // past the item's end, as above
            pos = valueEnd == kUndefinedEnd ? after : valueEnd;
        } else {
            if (r.valueLength > size - r.valueOffset || r.valueEnd > end) return false;
            const uint64_t at = writer.length + r.headerLength;
            append(writer, source + r.start, r.headerLength + r.valueLength);
            if (isGroupLength(r)) groupLength.start(writer, r.group, at);
            pos = r.valueEnd;
        }
        if (writer.failed) return false;
    }
}

}  // namespace talvo
