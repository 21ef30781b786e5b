// The program's only way into archives: one libarchive read handle with every format and filter enabled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/heap_bytes.h"

struct archive;
struct archive_entry;

namespace talvo {

// Largest entry read into memory (1 GiB): a few KB of crafted data can inflate to far more.
inline constexpr uint64_t kMaxEntryBytes = 1073741824;
inline constexpr size_t kArchiveFormatCapacity = 64;

struct ArchiveReadFree {
    void operator()(archive* a) const noexcept;
};
using ArchiveHandle = std::unique_ptr<archive, ArchiveReadFree>;

struct ArchiveReader {
    ArchiveHandle handle;
    archive_entry* entry = nullptr;   // the current entry; owned by the handle
    const uint8_t* memory = nullptr;  // in-memory archives only; not owned, must outlive the reader
    uint64_t memory_size = 0;
    int64_t total_size = 0;                    // the file's or the memory's size; 0 when the file system does not tell
    char format[kArchiveFormatCapacity] = {};  // the last non-empty format name the library reported
    uint64_t max_entry_size = kMaxEntryBytes;  // readEntry refuses entries larger than this
    int entry_number = 0;                      // entries (directories aside) stepped to so far
    int broken_entry = 0;  // the entry whose data the library could not read and that ended the archive; 0 none
};

void closeArchive(ArchiveReader* reader) noexcept;
struct ArchiveReaderClose {
    void operator()(ArchiveReader* reader) const noexcept { closeArchive(reader); }
};
using ArchiveReaderPtr = std::unique_ptr<ArchiveReader, ArchiveReaderClose>;

// Entry data returned by readEntry: a malloc'd buffer the reader hands over.
using EntryData = BytePtr;

// Opens an archive file (read in blocks of 65536 bytes). Null with "打不开压缩包：%s" on failure.
ArchiveReaderPtr openArchiveFile(const char* path, char* err, size_t cap) noexcept;
// The same in blocks of blockSize bytes: a walk that reads only the first bytes of each entry takes small blocks,
// since a ZIP entry's data is inflated as far as the block read holds it.
ArchiveReaderPtr openArchiveFile(const char* path, char* err, size_t cap, size_t blockSize) noexcept;
// Opens an archive held in memory; the bytes are read in place. Null with "打不开内嵌压缩包：%s" on failure.
ArchiveReaderPtr openArchiveMemory(const uint8_t* data, size_t size, char* err, size_t cap) noexcept;

// Steps to the next entry that is not a directory: 1 an entry is current (its name cut to name_cap, its
// declared size or 0 when unknown), 0 end of archive, -1 error ("读取条目失败：%s").
// The name is UTF-8 whatever the process's locale; one the library cannot convert comes as its raw bytes
// (e.g. GBK from a ZIP without the UTF-8 flag), and an entry without any name is called "条目%d" after its
// position among the entries.
int nextEntry(ArchiveReader& reader, char* name, size_t name_cap, uint64_t& size_out, char* err, size_t cap) noexcept;

// Reads the current entry whole. Null on failure: without a message when there is no current entry or the
// first buffer cannot be had; else "解压条目失败：%s", "内存不足" or, past max_entry_size, "条目过大：超过 %llu 字节".
EntryData readEntry(ArchiveReader& reader, size_t& size_out, char* err, size_t cap) noexcept;

// Reads the first bytes of the current entry, at most cap, into out (a look at a file the walk passes over).
// The number read; 0 when there is no current entry or the data cannot be read.
size_t readEntryStart(ArchiveReader& reader, uint8_t* out, size_t cap) noexcept;
// Tells whether the first `size` bytes of an entry are all that is needed of it.
using EnoughBytes = bool (*)(const uint8_t* data, size_t size) noexcept;

// Reads the current entry until `enough` says the bytes so far suffice, or whole; the rest of the entry is skipped
// by the next nextEntry (without inflating it, where the format can seek). complete_out tells whether the entry
// was read to its end. Null on failure, as readEntry.
EntryData readEntryPrefix(ArchiveReader& reader, EnoughBytes enough, size_t& size_out, bool& complete_out, char* err,
                          size_t cap) noexcept;

// The number of the entry at which reading the archive went wrong for good: the entry whose data broke the
// archive, else the one after the last entry stepped to (for a header that could not be read).
int failedEntryNumber(const ArchiveReader& reader) noexcept;

// The library's text for its last error, fit to be shown (see displayName); "" when there is none.
void lastLibraryMessage(const ArchiveReader* reader, char* out, size_t cap) noexcept;

// Bytes read from the archive's raw input so far; 0 without a handle.
int64_t bytesConsumed(const ArchiveReader* reader) noexcept;
int64_t totalSize(const ArchiveReader* reader) noexcept;
// The last reported format name, else the library's current one, else "" (also for no reader).
const char* formatName(const ArchiveReader* reader) noexcept;

}  // namespace talvo
