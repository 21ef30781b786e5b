// Little-endian DICOM element parsing in place: data start, element headers, top-level walk, undefined-length skips.
#include "dicom/element_reader.h"
#include "dicom/transfer_syntax.h"

#include <cstring>

#include "base/fail.h"
#include "base/outcome.h"

namespace talvo {

bool isLongLengthVr(const char vr[2]) noexcept {
    for (const auto& v : LongLengthVrs)
        if (v[0] == vr[0] && v[1] == vr[1]) return true;
    return false;
}

uint64_t dataStart(const uint8_t* data, size_t size) noexcept {
    // The size test covers the 128 skipped bytes and the four compared, so memcmp stays inside the
    // buffer. Data without the prefix is read from offset 0.
    if (data && size >= 132 && std::memcmp(data + 128, "DICM", 4) == 0) return 132;
    return 0;
}

bool readElementHeader(const uint8_t* data, size_t size, uint64_t offset, bool explicitVr,
                       ElementRecord& out) noexcept {
    // Eight bytes is the shortest header. An offset past the end is refused here too, which is how
    // findMetaGroupEnd stops after a length that overshoots the file.
    if (!data || !has(size, offset, 8)) return false;
    const uint8_t* p = data + offset;
    ElementRecord r;
    r.group = loadU16(p);
    r.element = loadU16(p + 2);
    r.start = offset;
    // Items and delimiters carry no VR even in explicit data; their length follows the tag
    // directly, and vr stays zero.
    if (r.group == kItemGroup || !explicitVr) {
        r.valueLength = loadU32(p + 4);
        r.headerLength = 8;
    } else {
        r.vr[0] = char(p[4]);
        r.vr[1] = char(p[5]);
        if (isLongLengthVr(r.vr)) {
            // The long form keeps its length in bytes 8 to 11, beyond what the first check
            // covered.
            if (!has(size, offset, 12)) return false;
            r.valueLength = loadU32(p + 8);
            r.headerLength = 12;
        } else {
            // A 16-bit length can't equal kUndefinedLength, so short-form elements never reach the
            // undefined-length skips.
            r.valueLength = loadU16(p + 6);
            r.headerLength = 8;
        }
    }
    r.valueOffset = offset + r.headerLength;
    // For an undefined length this sum is only a placeholder; nextElement replaces it with the
    // real end.
    r.valueEnd = r.valueOffset + r.valueLength;
    out = r;
    return true;
}

bool transferSyntaxValueIsImplicit(const uint8_t* value, uint32_t length) noexcept {
    size_t n = length < 79 ? length : 79;
    while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\0')) --n;
    // Read as text, up to an inner NUL, so the mode always agrees with the UID text the image header keeps.
    const void* nul = std::memchr(value, '\0', n);
    if (nul) n = size_t(static_cast<const uint8_t*>(nul) - value);
    // The length must match as well as the bytes, because the Explicit VR Little Endian UID (19
    // characters) begins with the whole implicit one (17). A 17-character UID stored as 18 bytes
    // with its padding NUL is trimmed back to 17 first.
    return n == sizeof(kImplicitLittleUid) - 1 && std::memcmp(value, kImplicitLittleUid, n) == 0;
}

bool transferSyntaxValueIsEmpty(const uint8_t* value, uint32_t length) noexcept {
    size_t n = length < 79 ? length : 79;
    while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\0')) --n;
    // The n == 0 test comes first so that a zero-length value is not read. A leading NUL counts as
    // empty whatever follows it.
    return n == 0 || value[0] == '\0';
}

bool looksExplicit(const uint8_t* data, size_t size, uint64_t offset) noexcept {
    // PS3.5 6.2: every VR the standard defines.
    static constexpr char kVrs[][3] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO", "LT",
                                       "OB", "OD", "OF", "OL", "OV", "OW", "PN", "SH", "SL", "SQ", "SS", "ST",
                                       "SV", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT", "UV"};
    if (!data || !has(size, offset, 6)) return true;
    // In implicit data these two bytes are the low half of the 32-bit length: a length of 10 gives
    // 0x0A 0x00, which matches no VR.
    const char a = char(data[offset + 4]), b = char(data[offset + 5]);
    for (const auto& vr : kVrs)
        if (vr[0] == a && vr[1] == b) return true;
    return false;
}

void startWalk(ElementReader& reader, const uint8_t* data, size_t size) noexcept {
    reader.data = data;
    reader.size = size;
    reader.offset = dataStart(data, size);
    reader.explicitVr = true;
    reader.inMetaGroup = true;
    // Starting below zero lets element 0000 pass the ascending test.
    reader.lastMetaElement = -1;
    reader.transferSyntaxSeen = false;
    reader.modeDecided = false;
}

bool stillInMetaGroup(bool& inMetaGroup, int32_t& lastMetaElement, uint16_t group, uint16_t element) noexcept {
    // Once false, the flag stays false. After elements 0000, 0002 and 0010, another 0002 or a
    // repeated 0010 ends the group.
    if (inMetaGroup && (group != 0x0002 || int32_t{element} <= lastMetaElement)) inMetaGroup = false;
    if (inMetaGroup) lastMetaElement = element;
    return inMetaGroup;
}

int nextElement(ElementReader& reader, ElementRecord& record) noexcept {
    if (!reader.data || !has(reader.size, reader.offset, 8)) return 0;  // a tail of 1 to 7 bytes ends the walk
    const uint16_t group = loadU16(reader.data + reader.offset);
    const bool inMeta =
        stillInMetaGroup(reader.inMetaGroup, reader.lastMetaElement, group, loadU16(reader.data + reader.offset + 2));
    // This runs once, before the first data set header is read, because the mode decides how that
    // header is parsed.
    if (!inMeta && !reader.modeDecided) {
        reader.modeDecided = true;
        if (!reader.transferSyntaxSeen) reader.explicitVr = looksExplicit(reader.data, reader.size, reader.offset);
    }
    // The choice goes by group, not by inMeta, so a stray group 0002 element inside the data set
    // is still read as explicit.
    const bool explicitVr = headerIsExplicit(group, reader.explicitVr);
    ElementRecord r;
    if (!readElementHeader(reader.data, reader.size, reader.offset, explicitVr, r)) return -1;
    if (r.valueLength == kUndefinedLength) {
        // The skip's reason is dropped, since the caller only learns -1.
        const uint64_t end = skipUndefinedValue(reader.data, reader.size, r, explicitVr, 0, nullptr, 0);
        if (end == 0) return -1;
        r.valueEnd = end;
    } else {
        // The subtraction can't wrap: readElementHeader has checked that the header fits.
        if (r.valueLength > reader.size - r.valueOffset) return -1;
        if (inMeta && r.element == 0x0010) {
            reader.explicitVr = !transferSyntaxValueIsImplicit(reader.data + r.valueOffset, r.valueLength);
            // An empty UID leaves this false, so looksExplicit still decides at the first data set
            // element.
            reader.transferSyntaxSeen = !transferSyntaxValueIsEmpty(reader.data + r.valueOffset, r.valueLength);
        }
    }
    // Offset and record change only after every check has passed; on -1 both are as they were.
    reader.offset = r.valueEnd;
    record = r;
    return 1;
}

uint64_t skipSequence(const uint8_t* data, size_t size, uint64_t offset, bool explicitVr, int depth, char* err,
                      size_t cap) noexcept {
    // Zero can stand for failure because a successful skip ends at least 8 bytes past offset.
    if (depth > kMaxNesting) return fail(err, cap, 0, Outcome::sequenceTooDeep);
    uint64_t p = offset;
    for (;;) {
        if (!data || !has(size, p, 8)) return fail(err, cap, 0, Outcome::sequenceUnterminated);
        const uint16_t group = loadU16(data + p);
        const uint16_t element = loadU16(data + p + 2);
        const uint32_t length = loadU32(data + p + 4);
        if (group != kItemGroup || (element != kItem && element != kSequenceDelimiter))
            return fail(err, cap, 0, Outcome::sequenceNotItem);
        if (element == kSequenceDelimiter) return p + 8;
        if (length == kUndefinedLength) {
            // Only an undefined-length item must be parsed to find its end.
            p = skipItem(data, size, p + 8, explicitVr, depth + 1, err, cap);
            if (p == 0) return 0;
        } else {
            if (length > size - p - 8) return fail(err, cap, 0, Outcome::itemPastEnd);
            p = p + 8 + length;  // a defined-length item is stepped over unread
        }
    }
}

uint64_t skipUndefinedValue(const uint8_t* data, size_t size, const ElementRecord& r, bool explicitVr, int depth,
                            char* err, size_t cap) noexcept {
    if (isUndefinedLengthUn(r, explicitVr)) {
        // Passing false makes everything nested read as implicit too. A failure here stays silent,
        // as the second attempt reports its own reason.
        const uint64_t end = skipSequence(data, size, r.valueOffset, false, depth, nullptr, 0);
        if (end != 0) return end;
    }
    return skipSequence(data, size, r.valueOffset, explicitVr, depth, err, cap);
}

uint64_t skipItem(const uint8_t* data, size_t size, uint64_t offset, bool explicitVr, int depth, char* err,
                  size_t cap) noexcept {
    // skipItem and skipSequence call each other, so this limit bounds the stack. Undefined-length
    // sequences and items alternate depths 0, 1, 2 and so on: the 17th nested sequence sits at 32,
    // and an undefined-length item in it, at 33, is refused.
    if (depth > kMaxNesting) return fail(err, cap, 0, Outcome::itemTooDeep);
    uint64_t p = offset;
    for (;;) {
        if (!data || !has(size, p, 8)) return fail(err, cap, 0, Outcome::itemUnterminated);
        const uint16_t group = loadU16(data + p);
        if (group == kItemGroup) {
            const uint16_t element = loadU16(data + p + 2);
            const uint32_t length = loadU32(data + p + 4);
            // Either delimiter ends the item; a sequence delimiter here is consumed with it.
            if (element == kItemDelimiter || element == kSequenceDelimiter) return p + 8;
            if (element != kItem) return fail(err, cap, 0, Outcome::itemUnknownDelimiter);
            // An item directly inside an item is stepped over as well, and the outer item then
            // continues after it.
            if (length == kUndefinedLength) {
                p = skipItem(data, size, p + 8, explicitVr, depth + 1, err, cap);
                if (p == 0) return 0;
            } else {
                if (length > size - p - 8) return fail(err, cap, 0, Outcome::nestedItemOutOfBounds);
                p = p + 8 + length;
            }
            continue;
        }
        ElementRecord r;
        if (!readElementHeader(data, size, p, explicitVr, r)) return fail(err, cap, 0, Outcome::elementHeaderShort);
        if (r.valueLength == kUndefinedLength) {
            // A sequence of defined length takes the other branch and is passed by its length, its
            // content unread.
            p = skipUndefinedValue(data, size, r, explicitVr, depth + 1, err, cap);
            if (p == 0) return 0;
        } else {
            if (r.valueLength > size - r.valueOffset) return fail(err, cap, 0, Outcome::elementPastEnd);
            p = r.valueOffset + r.valueLength;
        }
    }
}

uint64_t findMetaGroupEnd(const uint8_t* data, size_t size) noexcept {
    if (!data) return 0;
    uint64_t p = dataStart(data, size);
    ElementRecord r;
    // Unlike nextElement, this doesn't require ascending element numbers. p moves only past
    // accepted elements, so it ends on the first one refused.
    while (readElementHeader(data, size, p, true, r) && r.group == 0x0002 && r.valueLength != kUndefinedLength)
        p = r.valueEnd;
    return p;
}

}  // namespace talvo
