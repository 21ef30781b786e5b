// The data set of one file under construction: whole encoded elements keyed by tag, written out in tag order.
#include "repair/element_list.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dicom/element_reader.h"

namespace talvo {

namespace {

// Collects the encoded elements of one data set in a growable array that holds at most one entry
// per tag. The put functions encode or copy a value into its own buffer and hand it to putEncoded,
// which stores it under its tag. The first failure sets list.failed and turns later puts into
// no-ops, so a caller can add everything and check once. Entries stay in insertion order until
// sortByTag runs, which has to happen before they are written out in tag order.
constexpr size_t kFirstCapacity = 64;
constexpr size_t kDecimalWidth = 16;  // PS3.5 6.2: a DS value holds at most 16 characters

BytePtr allocate(uint64_t n) noexcept {
    if (n > SIZE_MAX) return nullptr;
    // malloc(0) may return null, which callers would take for lack of memory, so an empty request
    // still gets one byte.
    return BytePtr(static_cast<uint8_t*>(std::malloc(n ? size_t(n) : 1)));
}

// The entry for tag, appended empty when absent; null when the list cannot grow.
ListEntry* slotFor(ElementList& list, uint32_t tag) noexcept {
    for (size_t i = 0; i < list.count; ++i)
        if (list.entries[i].tag == tag) return &list.entries[i];
    if (list.count == list.capacity) {
        // Growing moves the entries to a new array, so a ListEntry pointer obtained earlier is
        // dead after an insertion.
        const size_t grown = list.capacity ? list.capacity * 2 : kFirstCapacity;
        std::unique_ptr<ListEntry[]> bigger(new (std::nothrow) ListEntry[grown]);
        if (!bigger) return nullptr;
        std::move(list.entries.get(), list.entries.get() + list.count, bigger.get());
        list.entries = std::move(bigger);
        list.capacity = grown;
    }
    ListEntry& e = list.entries[list.count++];
    e.tag = tag;
    return &e;
}

}  // namespace

bool encodeElement(uint16_t group, uint16_t element, const char* vr, const uint8_t* value, uint64_t length,
                   OwnedBytes& out) noexcept {
    out = OwnedBytes{};
    const char v[2] = {vr ? vr[0] : ' ', vr && vr[0] ? vr[1] : ' '};
    const bool longHeader = isLongLengthVr(v);
    // Values take an even number of bytes: 3 bytes of SH become 4, behind an 8-byte header, 12 in
    // all. For a short header the limit applies after padding, so 65535 bytes are refused because
    // they would become 65536.
    const uint64_t padded = length + (length & 1);
    // 0xFFFFFFFF is the undefined length, never a value's.
    if (length > 0xFFFFFFFEull || padded > (longHeader ? 0xFFFFFFFEull : 0xFFFFull)) return false;
    const uint64_t header = longHeader ? 12 : 8;
    BytePtr bytes = allocate(header + padded);
    if (!bytes) return false;
    uint8_t* p = bytes.get();
    p[0] = uint8_t(group);
    p[1] = uint8_t(group >> 8);
    p[2] = uint8_t(element);
    p[3] = uint8_t(element >> 8);
    p[4] = uint8_t(v[0]);
    p[5] = uint8_t(v[1]);
    if (longHeader) {
        p[6] = p[7] = 0;
        for (int i = 0; i < 4; ++i) p[8 + i] = uint8_t(padded >> (8 * i));
    } else {
        p[6] = uint8_t(padded);
        p[7] = uint8_t(padded >> 8);
    }
    if (length) std::memcpy(p + header, value, size_t(length));
    if (padded != length) {
        const bool nulPad = (v[0] == 'U' && v[1] == 'I') || (v[0] == 'O' && v[1] == 'B');
        p[header + length] = nulPad ? 0x00 : ' ';
    }
    out.data = std::move(bytes);
    out.length = header + padded;
    return true;
}

// Takes over the buffer. A tag already in the list has its old bytes freed and replaced, so the
// last put wins. Null data counts as a failed encoding.
void putEncoded(ElementList& list, uint32_t tag, OwnedBytes&& encoded) noexcept {
    if (list.failed) return;
    if (!encoded.data) {
        list.failed = 1;
        return;
    }
    ListEntry* e = slotFor(list, tag);
    if (!e) {
        list.failed = 1;
        return;
    }
    e->bytes = std::move(encoded.data);
    e->length = encoded.length;
    encoded.length = 0;
}

// bytes must be a whole element, header and padding included, since it is stored as it stands; the
// caller keeps its own buffer.
void putRaw(ElementList& list, uint32_t tag, const uint8_t* bytes, uint64_t length) noexcept {
    if (list.failed) return;
    OwnedBytes copy;
    copy.data = allocate(length);
    if (!copy.data) {
        list.failed = 1;
        return;
    }
    if (length) std::memcpy(copy.data.get(), bytes, size_t(length));
    copy.length = length;
    putEncoded(list, tag, std::move(copy));
}

void putText(ElementList& list, uint16_t group, uint16_t element, const char* vr, const char* text) noexcept {
    if (list.failed) return;
    OwnedBytes encoded;
    const size_t n = text ? std::strlen(text) : 0;
    if (!encodeElement(group, element, vr, reinterpret_cast<const uint8_t*>(text), n, encoded)) {
        list.failed = 1;
        return;
    }
    putEncoded(list, elementTag(group, element), std::move(encoded));
}

size_t formatDecimal(double value, char* out, size_t cap) noexcept {
    if (!out || !cap) return 0;
    // Rounding noise around zero, and negative zero, come out as a plain "0".
    if (std::fabs(value) < 1e-12) value = 0;
    int n = 0;
    // Drops one significant digit at a time until the text fits: -1.23456789123e-05 takes 18
    // characters at precision 12, 17 at 11 and 16 at 10, where the loop stops.
    for (int precision = 12; precision >= 1; --precision) {
        n = std::snprintf(out, cap, "%.*g", precision, value);
        if (n < 0) {
            out[0] = '\0';
            return 0;
        }
        if (size_t(n) <= kDecimalWidth) break;
    }
    // snprintf returns the untruncated length, so it is capped to what out really holds.
    return std::min(size_t(n), cap - 1);
}

void putDecimals(ElementList& list, uint16_t group, uint16_t element, const double* numbers, int count) noexcept {
    if (list.failed) return;
    if (count < 1 || count > 6 || !numbers) {
        list.failed = 1;
        return;
    }
    // Six numbers of at most 16 characters and five backslashes; a number that cannot be shortened to 16 (a
    // huge exponent at precision 1 is at most 8) still fits the 32 bytes each one may take here.
    char value[6 * 33];
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
        if (i) value[used++] = '\\';
        // The next backslash overwrites the terminator left here, so 1 and 0.5 join as 1\0.5.
        used += formatDecimal(numbers[i], value + used, 32);
    }
    value[used] = '\0';
    putText(list, group, element, "DS", value);
}

void sortByTag(ElementList& list) noexcept {
    // Tags are unique in the list, so the unstable sort still gives one definite order.
    std::sort(list.entries.get(), list.entries.get() + list.count,
              [](const ListEntry& a, const ListEntry& b) { return a.tag < b.tag; });
}

uint64_t encodedLength(const ElementList& list) noexcept {
    uint64_t total = 0;
    for (size_t i = 0; i < list.count; ++i) total += list.entries[i].length;
    return total;
}

const ListEntry* findEntry(const ElementList& list, uint32_t tag) noexcept {
    for (size_t i = 0; i < list.count; ++i)
        if (list.entries[i].tag == tag) return &list.entries[i];
    return nullptr;
}

}  // namespace talvo
