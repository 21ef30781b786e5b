// The data set of one file under construction: whole encoded elements keyed by tag, written out in tag order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "dicom/element_writer.h"
#include "dicom/tag.h"

namespace talvo {

// One complete element (header and padded value) in explicit VR little endian.
struct ListEntry {
    uint32_t tag = 0;  // group << 16 | element
    BytePtr bytes;
    uint64_t length = 0;
};

// A tag occurs at most once; putting it again replaces the bytes in place. Starts with room for 64 entries and
// doubles. Once `failed` is set (no memory, or a value its header cannot hold) every later put does nothing.
struct ElementList {
    std::unique_ptr<ListEntry[]> entries;
    size_t count = 0;
    size_t capacity = 0;
    int failed = 0;
};

// Copies an encoded element under tag.
void putRaw(ElementList& list, uint32_t tag, const uint8_t* bytes, uint64_t length) noexcept;
// Takes over an encoded element (a large Pixel Data element is not copied again).
void putEncoded(ElementList& list, uint32_t tag, OwnedBytes&& encoded) noexcept;
// Encodes the text, without terminator, as the value.
void putText(ElementList& list, uint16_t group, uint16_t element, const char* vr, const char* text) noexcept;
// 1 to 6 numbers as one DS value, as formatDecimals writes them.
void putDecimals(ElementList& list, uint16_t group, uint16_t element, const double* numbers, int count) noexcept;

// Orders the entries by ascending tag.
void sortByTag(ElementList& list) noexcept;

// Bytes of all entries together.
uint64_t encodedLength(const ElementList& list) noexcept;

// The entry with this tag, or null.
const ListEntry* findEntry(const ElementList& list, uint32_t tag) noexcept;

}  // namespace talvo
