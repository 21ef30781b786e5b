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

int mapFrames(const uint8_t* data, size_t size, const ImageHeader& header, uint32_t frames, FrameMap& map, char* err,
              size_t cap) noexcept {
    map = FrameMap{};
    try {
        map.fragments.reserve(256);
        uint64_t p = header.pixelDataValueOffset;
        bool tableSeen = false;
        const uint8_t* table = nullptr;  // the offset table entries, read in place
        uint64_t entries = 0;
        uint64_t firstItem = 0;  // offset of the first fragment's item tag; table offsets count from it
        while (data && has(size, p, 8)) {
            const uint16_t group = loadU16(data + p);
            const uint16_t element = loadU16(data + p + 2);
            const uint32_t length = loadU32(data + p + 4);
            if (group != kItemGroup) return fail(err, cap, -1, Outcome::fragmentNotItem);
            if (element == kSequenceDelimiter) break;
            if (element != kItem || length == kUndefinedLength || length > size - p - 8)
                return fail(err, cap, -1, Outcome::fragmentLengthInvalid);
            if (!tableSeen) {
                tableSeen = true;
                table = data + p + 8;
                entries = length / 4;
                firstItem = p + 8 + length;
            } else {
                map.fragments.push_back({p + 8, length});
            }
            p = p + 8 + length;
        }
        const uint64_t count = map.fragments.size();
        map.fragmentCount = count;
        if (count == 0) return fail(err, cap, -1, Outcome::noFragments);

        const bool byTable = entries == frames;
        const bool jpegFamily = isJpegFamily(header.transferSyntaxUid);
        // Every rule below gives each frame at least one fragment of its own, so more frames than fragments
        // fails whichever rule applies; decide it here, before the per-frame arrays are sized from the count.
        if (frames > count) {
            if (byTable) return fail(err, cap, -1, Outcome::offsetTableMismatch);
            if (jpegFamily) return fail(err, cap, -1, Outcome::markerFrameCountMismatch);
            return fail(err, cap, -1, Outcome::fragmentCountMismatch);
        }
        map.firstFragment.assign(frames, 0);
        map.fragmentCountPerFrame.assign(frames, 0);
        const auto relative = [&](uint64_t i) { return map.fragments[i].offset - 8 - firstItem; };

        if (byTable) {
            // PS3.5 A.4: entry k is the offset of frame k's first item, counted from the first fragment's tag.
            uint64_t i = 0;
            for (uint32_t k = 0; k < frames; ++k) {
                const uint64_t start = loadU32(table + 4 * uint64_t{k});
                const bool last = k + 1 == frames;
                const uint64_t limit = last ? UINT64_MAX : loadU32(table + 4 * (uint64_t{k} + 1));
                while (i < count && relative(i) < start) ++i;
                map.firstFragment[k] = i;
                if (i == count) return fail(err, cap, -1, Outcome::offsetTableMismatch);
                uint64_t n = 0;
                while (i + n < count && relative(i + n) < limit) ++n;
                if (n == 0) return fail(err, cap, -1, Outcome::offsetTableMismatch);
                map.fragmentCountPerFrame[k] = n;
            }
            return 0;
        }
        if (count == frames) {
            for (uint32_t k = 0; k < frames; ++k) {
                map.firstFragment[k] = k;
                map.fragmentCountPerFrame[k] = 1;
            }
            return 0;
        }
        if (jpegFamily) {
            // The first fragment always opens frame 0; each later codestream start opens the next frame.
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
            if (j + 1 == frames) return 0;
            return fail(err, cap, -1, Outcome::markerFrameCountMismatch);
        }
        return fail(err, cap, -1, Outcome::fragmentCountMismatch);
    } catch (const std::bad_alloc&) {
        map = FrameMap{};
        return fail(err, cap, -1, Outcome::outOfMemory);
    }
}

std::span<const Fragment> frameFragments(const FrameMap& map, uint64_t frame) noexcept {
    if (frame >= map.firstFragment.size() || frame >= map.fragmentCountPerFrame.size()) return {};
    const uint64_t first = map.firstFragment[frame];
    const uint64_t n = map.fragmentCountPerFrame[frame];
    if (first > map.fragments.size() || n > map.fragments.size() - first) return {};
    return std::span<const Fragment>(map.fragments).subspan(first, n);
}

}  // namespace talvo
