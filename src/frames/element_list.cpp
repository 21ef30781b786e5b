// The data set of one file under construction: whole encoded elements keyed by tag, written out in tag order.
#include "frames/element_list.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dicom/number_text.h"

namespace talvo {

namespace {

constexpr size_t kFirstCapacity = 64;

// A length of 0 still allocates one byte, so null means only failure and an empty element is not
// mistaken for one. The SIZE_MAX test matters where size_t is narrower than 64 bits, as the cast
// would cut the length.
BytePtr allocate(uint64_t n) noexcept {
    if (n > SIZE_MAX) return nullptr;
    return BytePtr(static_cast<uint8_t*>(std::malloc(n ? size_t(n) : 1)));
}

// The entry for tag, appended empty when absent; null when the list cannot grow.
ListEntry* slotFor(ElementList& list, uint32_t tag) noexcept {
    // Reusing the entry of a known tag keeps tags unique, which sortByTag relies on.
    for (size_t i = 0; i < list.count; ++i)
        if (list.entries[i].tag == tag) return &list.entries[i];
    if (list.count == list.capacity) {
        const size_t grown = list.capacity ? list.capacity * 2 : kFirstCapacity;
        std::unique_ptr<ListEntry[]> bigger(new (std::nothrow) ListEntry[grown]);
        if (!bigger) return nullptr;
        // Entries own their bytes, so growth moves them to the new array; pointers into the old
        // array end here.
        std::move(list.entries.get(), list.entries.get() + list.count, bigger.get());
        list.entries = std::move(bigger);
        list.capacity = grown;
    }
    ListEntry& e = list.entries[list.count++];
    e.tag = tag;
    return &e;
}

}  // namespace

// Takes over the encoded bytes; a second put for the same tag replaces the first. Failure is
// sticky: once failed is set, every later put returns at once, so a caller can make a run of puts
// and test the flag at the end.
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

// Stores a copy of bytes that are already encoded, so the caller keeps its own buffer.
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

// Null text is encoded with length 0, as an empty value.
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

void putDecimals(ElementList& list, uint16_t group, uint16_t element, const double* numbers, int count) noexcept {
    if (list.failed) return;
    if (count < 1 || count > 6 || !numbers) {
        list.failed = 1;
        return;
    }
    // Six numbers of at most 16 characters and five backslashes.
    char value[6 * 17];
    // 6 * 16 characters, 5 backslashes and the terminator make 102 bytes, exactly the buffer, so
    // no number is cut. That holds only while count is at most 6, as checked above.
    formatDecimals(value, sizeof value, numbers, count);
    putText(list, group, element, "DS", value);
}

// std::sort may reorder equal keys, which cannot matter while tags are unique. A new tag put
// afterwards is appended at the end, so the list must then be sorted again.
void sortByTag(ElementList& list) noexcept {
    std::sort(list.entries.get(), list.entries.get() + list.count,
              [](const ListEntry& a, const ListEntry& b) { return a.tag < b.tag; });
}

uint64_t encodedLength(const ElementList& list) noexcept {
    uint64_t total = 0;
    for (size_t i = 0; i < list.count; ++i) total += list.entries[i].length;
    return total;
}

// Scans from the front, so it works before and after sorting. The pointer is good only until the
// list grows or is sorted; null means the tag is absent.
const ListEntry* findEntry(const ElementList& list, uint32_t tag) noexcept {
    for (size_t i = 0; i < list.count; ++i)
        if (list.entries[i].tag == tag) return &list.entries[i];
    return nullptr;
}

}  // namespace talvo
