// Package previews: entries chosen by number (share) or found by their SOP Instance UID (repair), then rendered.
#include "preview/package_preview.h"

#include <cstdint>
#include <span>
#include <vector>

#include "dicom/image_header.h"
#include "package/package_reader.h"

namespace talvo {
namespace {

// SOP Instance UID sits in group 0008, near the start of every file the package holds.
constexpr size_t kHeadBytes = 16384;

struct Wanted {
    uint64_t key[kMaxSeriesRows] = {};
    uint64_t entry[kMaxSeriesRows] = {};
    int rows = 0, needed = 0, found = 0;
};

// Notes the entry when it is a wanted middle image; false once all are found.
bool findMiddle(Wanted& w, uint64_t number, std::span<const uint8_t> head) {
    ImageHeader h;
    if (readImageHeader(head.data(), head.size(), h) != 0 || !h.isDicom) return true;
    const uint64_t key = instanceKey(h.sopInstanceUid);
    for (int i = 0; i < w.rows; ++i)
        if (key && w.key[i] == key && !w.entry[i]) {
            w.entry[i] = number;
            ++w.found;
        }
    return w.found < w.needed;
}

bool addPreview(PackageReader& reader, uint64_t entry, int row, std::vector<PackagePreview>& out) {
    std::vector<uint8_t> bytes;
    PackagePreview p;
    if (entry == 0 || !reader.readEntry(size_t(entry - 1), bytes) || !renderPreview(bytes, p.image)) return false;
    p.entry = entry;
    p.row = row;
    out.push_back(std::move(p));
    return true;
}

// Hands every entry's first `head` bytes to findMiddle, in order, until it has found what it wants. False when an
// entry cannot be opened at all; a head cut short by damage is still looked at.
bool scanHeads(PackageReader& reader, size_t head, Wanted& wanted) {
    std::vector<uint8_t> bytes(head);
    for (size_t i = 0; i < reader.count(); ++i) {
        EntryStream in(reader, i);
        if (!in.isOpen()) return false;
        size_t have = 0, n = 0;
        while (have < head && (n = in.read(bytes.data() + have, head - have)) > 0) have += n;
        if (!findMiddle(wanted, i + 1, std::span<const uint8_t>(bytes.data(), have))) return true;
    }
    return true;
}

}  // namespace

std::vector<uint64_t> contactSheetEntries(uint64_t entries, int count) {
    std::vector<uint64_t> chosen;
    if (entries == 0 || count <= 0) return chosen;
    const uint64_t n = entries < uint64_t(count) ? entries : uint64_t(count);
    for (uint64_t i = 0; i < n; ++i) {
        // Rounded to the nearest: i * (entries - 1) / (n - 1), plus one for numbering from 1.
        chosen.push_back(n == 1 ? 1 : (2 * i * (entries - 1) + (n - 1)) / (2 * (n - 1)) + 1);
    }
    return chosen;
}

std::vector<PackagePreview> makePackagePreviews(const char* packagePath, JobMode mode,
                                                const JobReport& report) noexcept {
    std::vector<PackagePreview> out;
    try {
        PackageReader reader;
        if (!packagePath || reader.open(packagePath) != PackageOpen::ok) return out;
        if (mode == JobMode::share) {
            for (uint64_t entry : contactSheetEntries(reader.count(), kContactSheetSlices))
                addPreview(reader, entry, -1, out);
            return out;
        }
        Wanted wanted;
        const int rows = report.series_total < kMaxSeriesRows ? report.series_total : kMaxSeriesRows;
        for (int i = 0; i < rows; ++i) {
            wanted.key[i] = report.series_table[i].middleImage;
            if (wanted.key[i]) ++wanted.needed;
        }
        wanted.rows = rows > 0 ? rows : 0;
        if (wanted.needed == 0 || !scanHeads(reader, kHeadBytes, wanted)) return out;
        for (int i = 0; i < wanted.rows; ++i)
            if (wanted.entry[i]) addPreview(reader, wanted.entry[i], i, out);
    } catch (...) {
        out.clear();
    }
    return out;
}

}  // namespace talvo
