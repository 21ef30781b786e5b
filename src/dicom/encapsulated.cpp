// Encapsulated Pixel Data as byte ranges of the file: the fragment list of one image and the frame map of many.
#include "dicom/encapsulated.h"

#include <cstring>
#include <new>

#include "base/fail.h"
#include "base/outcome.h"
#include "dicom/element_reader.h"

namespace talvo {

namespace {

constexpr char kJpegFamilyPrefix[] = "1.2.840.10008.1.2.4.";  // JPEG, JPEG-LS and JPEG 2000

bool isJpegFamily(const char* uid) noexcept {
    return std::strncmp(uid, kJpegFamilyPrefix, sizeof kJpegFamilyPrefix - 1) == 0;
}

// PS3.5 A.4: a fragment opens a codestream with SOI (JPEG, JPEG-LS) or SOC (JPEG 2000).
bool startsCodestream(const uint8_t* data, const Fragment& f) noexcept {
    if (f.length < 2) return false;
    const uint8_t* p = data + f.offset;
    return p[0] == 0xFF && (p[1] == 0xD8 || p[1] == 0x4F);
}

}  // namespace

int listFragments(const uint8_t* data, size_t size, const ImageHeader& header, FragmentList& list, char* err,
                  size_t cap) noexcept {
    list = FragmentList{};
    if (!header.encapsulated) return fail(err, cap, -1, Outcome::notEncapsulated);
    try {
        list.fragments.reserve(64);
        uint64_t p = header.pixelDataValueOffset;
        bool table = true;
        for (;;) {
            // A missing sequence delimiter is accepted once at least one fragment was seen.
            if (!data || !has(size, p, 8)) break;
            const uint16_t group = loadU16(data + p);
            const uint16_t element = loadU16(data + p + 2);
            const uint32_t length = loadU32(data + p + 4);
            if (group != kItemGroup) return fail(err, cap, -1, Outcome::fragmentNotItem);
            if (element == kSequenceDelimiter) break;
            if (element != kItem) return fail(err, cap, -1, Outcome::unknownItemType);
            if (length == kUndefinedLength || length > size - p - 8)
                return fail(err, cap, -1, Outcome::itemLengthInvalid);
            if (table) {
                list.offsetTableEntries = length / 4;
                table = false;
            } else {
                list.fragments.push_back({p + 8, length});
            }
            p = p + 8 + length;
        }
    } catch (const std::bad_alloc&) {
        list = FragmentList{};
        return fail(err, cap, -1, Outcome::outOfMemory);
    }
    list.fragmentCount = list.fragments.size();
    if (list.fragmentCount == 0) return fail(err, cap, -1, Outcome::noFragments);
    return 0;
}

bool joinFragments(const uint8_t* data, std::span<const Fragment> fragments, std::vector<uint8_t>& out) noexcept {
    out.clear();
    uint64_t total = 0;
    for (const Fragment& f : fragments) total += f.length;  // fragments lie inside one buffer, so no wrap
    try {
        out.resize(total);
    } catch (const std::bad_alloc&) {
        out = std::vector<uint8_t>();
        return false;
    }
    uint8_t* q = out.data();
    for (const Fragment& f : fragments) {
        if (f.length) std::memcpy(q, data + f.offset, f.length);
        q += f.length;
    }
    return true;
}

bool joinFragments(const uint8_t* data, const FragmentList& list, std::vector<uint8_t>& out) noexcept {
    return joinFragments(data, std::span<const Fragment>(list.fragments), out);
}

namespace {

// The Basic Offset Table as it lies in the file, read in place.
struct OffsetTable {
    const uint8_t* entries = nullptr;
    uint64_t count = 0;
    uint64_t firstItem = 0;  // offset of the first fragment's item tag; the table's offsets count from it
};

// Reads the items after Pixel Data's header: the offset table, then every fragment into map. Throws bad_alloc.
Outcome readItems(const uint8_t* data, size_t size, const ImageHeader& header, FrameMap& map, OffsetTable& table) {
    map.fragments.reserve(256);
    uint64_t p = header.pixelDataValueOffset;
    bool tableSeen = false;
    while (data && has(size, p, 8)) {
        const uint16_t group = loadU16(data + p);
        const uint16_t element = loadU16(data + p + 2);
        const uint32_t length = loadU32(data + p + 4);
        if (group != kItemGroup) return Outcome::fragmentNotItem;
        if (element == kSequenceDelimiter) break;
        if (element != kItem || length == kUndefinedLength || length > size - p - 8)
            return Outcome::fragmentLengthInvalid;
        if (!tableSeen) {
            tableSeen = true;
            table.entries = data + p + 8;
            table.count = length / 4;
            table.firstItem = p + 8 + length;
        } else {
            map.fragments.push_back({p + 8, length});
        }
        p = p + 8 + length;
    }
    map.fragmentCount = map.fragments.size();
    return map.fragmentCount == 0 ? Outcome::noFragments : Outcome::ok;
}

// PS3.5 A.4: entry k is the offset of frame k's first item, counted from the first fragment's tag.
Outcome framesByTable(const OffsetTable& table, uint32_t frames, FrameMap& map) noexcept {
    const uint64_t count = map.fragments.size();
    const auto relative = [&](uint64_t i) { return map.fragments[i].offset - 8 - table.firstItem; };
    uint64_t i = 0;
    for (uint32_t k = 0; k < frames; ++k) {
        const uint64_t start = loadU32(table.entries + 4 * uint64_t{k});
        const bool last = k + 1 == frames;
        const uint64_t limit = last ? UINT64_MAX : loadU32(table.entries + 4 * (uint64_t{k} + 1));
        while (i < count && relative(i) < start) ++i;
        map.firstFragment[k] = i;
        if (i == count) return Outcome::offsetTableMismatch;
        uint64_t n = 0;
        while (i + n < count && relative(i + n) < limit) ++n;
        if (n == 0) return Outcome::offsetTableMismatch;
        map.fragmentCountPerFrame[k] = n;
    }
    return Outcome::ok;
}

// Without a table, in the JPEG family: the first fragment always opens frame 0; each later codestream start opens
// the next frame.
Outcome framesByMarkers(const uint8_t* data, uint32_t frames, FrameMap& map) noexcept {
    const uint64_t count = map.fragments.size();
    uint64_t j = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const bool starts = startsCodestream(data, map.fragments[i]);
        if (i > 0 && starts) ++j;
        if (i == 0 || starts) {
            if (j >= frames) break;
            map.firstFragment[j] = i;
        }
        ++map.fragmentCountPerFrame[j];
    }
    return j + 1 == frames ? Outcome::ok : Outcome::markerFrameCountMismatch;
}

// Which fragments make each frame: by the offset table when it has an entry per frame, one fragment per frame
// when the counts agree, else by the codestreams' start markers in the JPEG family. Throws bad_alloc.
Outcome mapFragments(const uint8_t* data, size_t size, const ImageHeader& header, uint32_t frames, FrameMap& map) {
    OffsetTable table;
    if (const Outcome read = readItems(data, size, header, map, table); read != Outcome::ok) return read;
    const uint64_t count = map.fragments.size();
    const bool byTable = table.count == frames;
    const bool jpegFamily = isJpegFamily(header.transferSyntaxUid);
    // Every rule below gives each frame at least one fragment of its own, so more frames than fragments fails
    // whichever rule applies; decide it here, before the per-frame arrays are sized from the count.
    if (frames > count) {
        if (byTable) return Outcome::offsetTableMismatch;
        if (jpegFamily) return Outcome::markerFrameCountMismatch;
        return Outcome::fragmentCountMismatch;
    }
    map.firstFragment.assign(frames, 0);
    map.fragmentCountPerFrame.assign(frames, 0);
    if (byTable) return framesByTable(table, frames, map);
    if (count == frames) {
        for (uint32_t k = 0; k < frames; ++k) {
            map.firstFragment[k] = k;
            map.fragmentCountPerFrame[k] = 1;
        }
        return Outcome::ok;
    }
    if (jpegFamily) return framesByMarkers(data, frames, map);
    return Outcome::fragmentCountMismatch;
}

}  // namespace

int mapFrames(const uint8_t* data, size_t size, const ImageHeader& header, uint32_t frames, FrameMap& map, char* err,
              size_t cap) noexcept {
    map = FrameMap{};
    Outcome outcome = Outcome::outOfMemory;
    try {
        outcome = mapFragments(data, size, header, frames, map);
    } catch (const std::bad_alloc&) {
        map = FrameMap{};
    }
    return outcome == Outcome::ok ? 0 : fail(err, cap, -1, outcome);
}

std::span<const Fragment> frameFragments(const FrameMap& map, uint64_t frame) noexcept {
    if (frame >= map.firstFragment.size() || frame >= map.fragmentCountPerFrame.size()) return {};
    const uint64_t first = map.firstFragment[frame];
    const uint64_t n = map.fragmentCountPerFrame[frame];
    if (first > map.fragments.size() || n > map.fragments.size() - first) return {};
    return std::span<const Fragment>(map.fragments).subspan(first, n);
}

}  // namespace talvo
