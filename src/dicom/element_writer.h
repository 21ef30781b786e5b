// The one DICOM encoder, mirror of element_reader: a growable output buffer, elements in explicit and implicit VR
// little endian, items and sequences with defined lengths, the file meta group and encapsulated pixel data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/heap_bytes.h"

namespace talvo {

struct OwnedBytes {
    BytePtr data;
    uint64_t length = 0;
};

// Starts empty; the first write allocates 64 KiB and the capacity doubles from there. An allocation
// failure sets `failed`, which is never cleared: later writes are dropped and `length` stays.
struct ByteWriter {
    uint8_t* data = nullptr;  // owned (malloc); freed by the destructor unless taken
    uint64_t length = 0;
    uint64_t capacity = 0;
    int failed = 0;

    ByteWriter() = default;
    ByteWriter(const ByteWriter&) = delete;
    ByteWriter& operator=(const ByteWriter&) = delete;
    ByteWriter(ByteWriter&& other) noexcept;
    ByteWriter& operator=(ByteWriter&& other) noexcept;
    ~ByteWriter() { std::free(data); }
};

// Hands the buffer and its length to the caller and leaves the writer empty (failed stays).
OwnedBytes takeBytes(ByteWriter& writer) noexcept;

// Frees the buffer now and leaves the writer empty (failed stays).
void releaseWriter(ByteWriter& writer) noexcept;

void append(ByteWriter& writer, const void* bytes, uint64_t count) noexcept;
void appendU16(ByteWriter& writer, uint16_t value) noexcept;
void appendU32(ByteWriter& writer, uint32_t value) noexcept;

// Makes room for count more bytes in one allocation of exactly what is needed (no doubling), for a writer whose
// final size is known. False (and failed set) when it cannot.
bool reserveExact(ByteWriter& writer, uint64_t count) noexcept;

// Adds count bytes for the caller to fill and returns where they start; null (failed set) when it cannot.
uint8_t* appendSpace(ByteWriter& writer, uint64_t count) noexcept;

// One element in explicit VR little endian, padded to even length: 0x00 after UI and OB, a space otherwise.
// A value too long for its header's length field sets `failed` and writes nothing.
void writeElement(ByteWriter& writer, uint16_t group, uint16_t element, const char vr[2], const void* value,
                  uint64_t valueLength) noexcept;

// Only a header, explicit (VR written) or implicit; the caller appends the value. A length that the
// explicit short header cannot hold sets `failed`.
void writeElementHeader(ByteWriter& writer, bool explicitVr, uint16_t group, uint16_t element, const char vr[2],
                        uint32_t length) noexcept;

// One element as writeElement lays it out, alone in a buffer of its exact size. A null vr reads as two spaces.
// False when memory runs out or the padded length does not fit the header.
bool encodeElement(uint16_t group, uint16_t element, const char* vr, const uint8_t* value, uint64_t length,
                   OwnedBytes& out) noexcept;

// What a file meta group says (PS3.10 7.1); the ImplementationClassUID is always the UID root.
struct FileMeta {
    const char* sopClassUid = "";
    const char* sopInstanceUid = "";
    const char* transferSyntaxUid = "";
    const char* implementationVersionName = "";
};

// 128 zero bytes, "DICM" and group 0002: (0002,0000) with the group's length, then version 00 01, the SOP Class
// and Instance UIDs, the transfer syntax, ImplementationClassUID and ImplementationVersionName. False when the
// writer failed.
bool writeFileMetaGroup(ByteWriter& writer, const FileMeta& meta) noexcept;

// Encapsulated Pixel Data (7FE0,0010) of one frame: an empty offset table and the codestream as its one fragment,
// padded to even with 0x00 (PS3.5 A.4), in a buffer of its exact size. False when it cannot be held.
bool encodeSingleFragmentPixelData(const uint8_t* codestream, uint64_t length, OwnedBytes& out) noexcept;

// Keeps a group length (gggg,0000) equal to the bytes of its group as written (PS3.5 7.2): the elements that
// follow it in the same writer until another group starts. A value that was wrong in the source is mended too,
// as DCMTK does when it writes a data set again. Nothing is added where there is no group length.
struct GroupLengthFixer {
    bool active = false;
    uint16_t group = 0;
    uint64_t valueAt = 0;       // writer offset of the 4-byte value
    uint64_t contentStart = 0;  // writer offset just after the group length element

    // Before an element of group g is written: another group ends the tracked one.
    void enter(ByteWriter& writer, uint16_t g) noexcept {
        if (active && g != group) finish(writer);
    }
    // After a group length element of group g was written, its value at writer offset `at`.
    void start(ByteWriter& writer, uint16_t g, uint64_t at) noexcept;
    // Stores the count of the tracked group; called where the writer's elements end.
    void finish(ByteWriter& writer) noexcept;
};

// The end of an item list or item content that runs to its delimiter.
inline constexpr uint64_t kUndefinedEnd = UINT64_MAX;

// Re-encodes the sequence whose header starts at pos: undefined lengths become defined, everything else is
// copied. True with next = the source position after the element; false on malformed input or a failed writer.
bool rebuildSequence(ByteWriter& writer, const uint8_t* source, size_t size, uint64_t pos, bool explicitVr,
                     uint64_t& next) noexcept;

// The item list from pos up to end (or its sequence delimiter when end is kUndefinedEnd).
bool rebuildItems(ByteWriter& writer, const uint8_t* source, size_t size, uint64_t pos, uint64_t end, bool explicitVr,
                  int level, uint64_t& next) noexcept;

// The elements of one item from pos up to end (or its delimiter when end is kUndefinedEnd).
bool rebuildElements(ByteWriter& writer, const uint8_t* source, size_t size, uint64_t pos, uint64_t end,
                     bool explicitVr, int level, uint64_t& next) noexcept;

}  // namespace talvo
