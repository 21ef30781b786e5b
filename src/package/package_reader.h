// Reads a package this program wrote: its end records and central directory once, then any entry by its index,
// whole or as it inflates. Recognising our packages, verify and the page's previews all read through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"

namespace talvo {

// An entry larger than this is never read.
inline constexpr uint64_t kReadBackLimit = uint64_t{1} << 30;

// What the central directory says of one entry. Its name is caseEntryName(index + 1): nothing else is opened.
struct PackageEntry {
    uint64_t localOffset = 0;  // of its local header
    uint64_t spanEnd = 0;      // the next local header or the directory: its data must end by then
    uint64_t compressed = 0;
    uint64_t size = 0;
    uint32_t crc = 0;
    uint16_t method = 0;  // 0 stored, 8 Deflate; anything else is not read
    uint16_t flags = 0;
};

enum class PackageOpen : uint8_t {
    ok,
    unreadable,  // not a file, cannot be read, or no ZIP end records that hold together
    foreign,     // a ZIP, but not one of ours
};

class PackageReader {
public:
    // Reads the end records and the whole directory. ok only for a ZIP whose entries are exactly case/000001.dcm,
    // case/000002.dcm, ... in order, with no archive or entry comments and nothing after its end records: the
    // packages this program writes, the empty one included.
    PackageOpen open(const char* path) noexcept;
    // A reader of the same package with a file handle of its own, sharing the directory already read: one per
    // thread. False when the file cannot be opened again.
    bool openAgain(const PackageReader& other) noexcept;

    bool isOpen() const noexcept { return file_ != nullptr; }
    size_t count() const noexcept { return directory_ ? directory_->entries.size() : 0; }
    // The entry at index (below count()).
    const PackageEntry& entry(size_t index) const noexcept { return directory_->entries[index]; }

    // The entry whole: its compressed bytes read raw, inflated at once and checked against the directory's size
    // and CRC-32. False when absent, larger than maxSize, damaged or unreadable.
    bool readEntry(size_t index, std::vector<uint8_t>& out, uint64_t maxSize = kReadBackLimit) noexcept;

    // Where the entry's data begins, once its local header agrees with the directory and the data lies inside
    // its span; false otherwise.
    bool locateData(size_t index, uint64_t& dataAt) noexcept;
    // Exactly n bytes at the offset; false when the file ends first.
    bool readAt(uint64_t at, uint8_t* out, size_t n) noexcept;

private:
    struct Directory {
        std::vector<PackageEntry> entries;
        std::string path;
    };
    // A raw buffer larger than this is released after its entry.
    static constexpr size_t kKeptRawBytes = size_t{64} << 20;
    std::shared_ptr<const Directory> directory_;
    platform::FilePtr file_;
    std::vector<uint8_t> raw_;
};

// Reads one entry front to back as it inflates, so that a large entry is never held whole. Every way out releases
// it; finish() also checks its size and CRC-32.
class EntryStream {
public:
    EntryStream(PackageReader& reader, size_t index) noexcept;
    ~EntryStream();
    EntryStream(const EntryStream&) = delete;
    EntryStream& operator=(const EntryStream&) = delete;

    bool isOpen() const noexcept { return open_; }
    uint64_t declared() const noexcept { return declared_; }
    uint64_t done() const noexcept { return done_; }
    // The data could not be read or is no valid Deflate stream.
    bool failed() const noexcept { return failed_; }
    // Up to n bytes into buf; 0 at the entry's end, when its data runs out, or when it cannot be read.
    size_t read(uint8_t* buf, size_t n) noexcept;
    // Reads what is left: true when the entry inflated to its declared size, its Deflate stream ended there and
    // its CRC-32 agrees.
    bool finish() noexcept;

private:
    struct Inflater;
    size_t fill() noexcept;

    PackageReader& reader_;
    std::unique_ptr<Inflater> inflater_;  // Deflate only
    uint64_t declared_ = 0;
    uint64_t done_ = 0;
    uint64_t at_ = 0;    // the next raw byte's offset in the file
    uint64_t left_ = 0;  // raw bytes not read yet
    uint32_t crc_ = 0;
    uint32_t expectedCrc_ = 0;
    bool open_ = false;
    bool failed_ = false;
    bool ended_ = false;  // the Deflate stream's last block is done
};

}  // namespace talvo
