// Little-endian DICOM element parsing in place: data start, element headers, top-level walk, undefined-length skips.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/little_endian.h"

namespace talvo {

inline constexpr uint32_t kUndefinedLength = 0xFFFFFFFFu;
// Sequences and items together nest at most this deep (depth counted from 0 at the top-level sequence).
inline constexpr int kMaxNesting = 32;

// PS3.5 7.5: items and delimiters live in group FFFE.
inline constexpr uint16_t kItemGroup = 0xFFFE;
inline constexpr uint16_t kItem = 0xE000;
inline constexpr uint16_t kItemDelimiter = 0xE00D;
inline constexpr uint16_t kSequenceDelimiter = 0xE0DD;

// The bytes from pos to end hold at least n; written so it cannot wrap.
inline bool has(uint64_t end, uint64_t pos, uint64_t n) noexcept { return pos <= end && n <= end - pos; }

// PS3.5 7.1.2: VRs whose explicit header has two reserved bytes and a 32-bit length.
inline constexpr char LongLengthVrs[13][3] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                              "SV", "UC", "UN", "UR", "UT", "UV"};

// True when the two VR characters name a member of LongLengthVrs.
bool isLongLengthVr(const char vr[2]) noexcept;

// One element found in a buffer. vr is both zero for item-form headers.
struct ElementRecord {
    uint16_t group = 0;
    uint16_t element = 0;
    char vr[2] = {0, 0};
    uint32_t valueLength = 0;   // as stored; kUndefinedLength = undefined
    uint64_t start = 0;         // offset of the tag
    uint64_t headerLength = 0;  // 8 or 12
    uint64_t valueOffset = 0;   // start + headerLength
    uint64_t valueEnd = 0;      // defined: valueOffset + valueLength; undefined (walker): after the delimiter
};

// 132 when the buffer holds a preamble and "DICM", else 0. The preamble itself is never examined.
uint64_t dataStart(const uint8_t* data, size_t size) noexcept;

// Offset where the leading group 0002 ends (from dataStart): the first element of another group, or the first
// element of the group that cannot be stepped over (a header cut short, an undefined length). Past the size when
// the group's last length points beyond the end of the file. The group is explicit VR whatever the transfer
// syntax (PS3.10 7.1).
uint64_t findMetaGroupEnd(const uint8_t* data, size_t size) noexcept;

// Reads one header at offset. Group 0xFFFE is always item form. The value is not checked against size.
bool readElementHeader(const uint8_t* data, size_t size, uint64_t offset, bool explicitVr, ElementRecord& out) noexcept;

// The header form an element takes at top level: group 0002 is explicit, others follow the data set mode.
inline bool headerIsExplicit(uint16_t group, bool dataSetExplicit) noexcept {
    return group == 0x0002 ? true : dataSetExplicit;
}

// True when a TransferSyntaxUID value (first 79 bytes, trailing spaces and NULs removed) names Implicit VR LE.
bool transferSyntaxValueIsImplicit(const uint8_t* value, uint32_t length) noexcept;
// True when a TransferSyntaxUID value read as text (as above, up to an inner NUL) names nothing.
bool transferSyntaxValueIsEmpty(const uint8_t* value, uint32_t length) noexcept;

// The encoding of a data set that no TransferSyntaxUID names, told from its first element at offset as DCMTK
// tells it: two upper-case letters of a known VR where an explicit VR would stand mean explicit.
bool looksExplicit(const uint8_t* data, size_t size, uint64_t offset) noexcept;

// Walks the top-level elements of one buffer; owns nothing, the buffer must outlive it.
struct ElementReader {
    const uint8_t* data = nullptr;
    size_t size = 0;
    uint64_t offset = 0;
    bool explicitVr = true;  // data set mode; TransferSyntaxUID switches it
    // The meta group that opens the file ends at the first element of another group, or at a group 0002
    // element whose number does not ascend (a stale second group 0002 copied into the data set, which
    // PS3.10 7.1 does not allow); only a TransferSyntaxUID inside it switches the mode.
    bool inMetaGroup = true;
    int32_t lastMetaElement = -1;
    // Without a TransferSyntaxUID in the meta group, the first data set element decides the mode.
    bool transferSyntaxSeen = false;
    bool modeDecided = false;
};

// Advances the meta group tracking of a walk over one element's tag; true while the tag is inside the
// meta group that opens the file.
bool stillInMetaGroup(bool& inMetaGroup, int32_t& lastMetaElement, uint16_t group, uint16_t element) noexcept;

// Sets the offset to the data start and the mode to explicit.
void startWalk(ElementReader& reader, const uint8_t* data, size_t size) noexcept;

// 1 with record filled and the reader advanced; 0 at the end of the data; -1 on a malformed element.
int nextElement(ElementReader& reader, ElementRecord& record) noexcept;

// Steps over an item list from its first item. Returns the offset after the sequence delimiter,
// or 0 with the reason in err (when err and cap are given). Non-item elements are read in explicitVr's form.
uint64_t skipSequence(const uint8_t* data, size_t size, uint64_t offset, bool explicitVr, int depth, char* err,
                      size_t cap) noexcept;

// Steps over the value of the undefined-length element r. CP-246: an undefined-length UN in an explicit data set
// holds a sequence in Implicit VR Little Endian, so it is read that way first, and as the data set reads when that
// fails. Returns what skipSequence returns.
uint64_t skipUndefinedValue(const uint8_t* data, size_t size, const ElementRecord& r, bool explicitVr, int depth,
                            char* err, size_t cap) noexcept;

// True for an element whose undefined-length value CP-246 says to read as Implicit VR Little Endian.
inline bool isUndefinedLengthUn(const ElementRecord& r, bool explicitVr) noexcept {
    return explicitVr && r.group != kItemGroup && r.valueLength == kUndefinedLength && r.vr[0] == 'U' && r.vr[1] == 'N';
}

// Steps over the content of an undefined-length item from its first inner byte. Returns the offset after
// the item's delimitation, or 0 with the reason.
uint64_t skipItem(const uint8_t* data, size_t size, uint64_t offset, bool explicitVr, int depth, char* err,
                  size_t cap) noexcept;

}  // namespace talvo
