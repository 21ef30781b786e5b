// The output package: a ZIP of plain DICOM files named case/000001.dcm, case/000002.dcm, ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/files.h"

namespace talvo {

struct OutputZip {
    void* writer = nullptr;  // minizip handle, null when not open
    FILE* file = nullptr;    // the package file, owned; open from opening to finalising or ending
    int count = 0;           // entries added successfully
    bool broken = false;     // a write to the file failed: later adds fail and finalising reports it
};

// Creates or truncates the file at the UTF-8 path. False when it cannot be created.
bool openOutputZip(OutputZip& zip, const char* path) noexcept;
// Writes the package into a file already open for reading and writing, and takes it over.
bool openOutputZip(OutputZip& zip, platform::FilePtr file) noexcept;

// The last part of a file deflated on its own: a finished raw Deflate stream, which entries of files that end in
// the same bytes share instead of compressing them again.
struct DeflatedTail {
    std::shared_ptr<const void> owner;  // keeps the stream's bytes
    const uint8_t* data = nullptr;
    size_t length = 0;  // of the stream
    uint64_t size = 0;  // the bytes it inflates to
    uint32_t crc = 0;   // their CRC-32
};

// Large blocks that many tails' streams are packed into, so that a job holding thousands of them keeps them in a
// few pieces of memory instead of between the buffers each file passes through. Safe to share between threads.
class TailBlocks {
public:
    // Room for size bytes, kept while owner lives; null when memory runs out.
    uint8_t* take(size_t size, std::shared_ptr<const void>& owner) noexcept;

private:
    std::mutex mutex_;
    std::shared_ptr<uint8_t[]> block_;
    size_t used_ = 0;
    size_t capacity_ = 0;
};

// One entry's data ready for the package: raw Deflate (or the bytes themselves when stored), then the shared
// tail's stream when there is one, with the CRC-32 and the uncompressed size of the whole. Made on any thread;
// written in order by one.
struct CompressedEntry {
    std::vector<uint8_t> data;
    std::shared_ptr<const DeflatedTail> tail;
    uint64_t size = 0;
    uint32_t crc = 0;
    bool stored = false;
};

// libdeflate's level for the package's entries: on a CBCT series its level 2 is already a little smaller than
// zlib's level 6 and a third faster than its own level 6.
inline constexpr int kPackageLevel = 2;

// Compresses one finished file for the package (3 bytes or fewer are stored). False when memory runs out.
bool compressEntry(const uint8_t* data, size_t size, CompressedEntry& entry) noexcept;

// Deflates the last part of a file for compressEntryWithTail, into room from blocks (or a buffer of its own
// without). False when memory runs out.
bool compressTail(const uint8_t* data, size_t size, DeflatedTail& tail, TailBlocks* blocks = nullptr) noexcept;

// The entry of a file made of head and then the tail's bytes: the head is deflated and flushed to a byte
// boundary, not ended, so that the tail's stream continues it; the tail is shared, not copied. False when memory
// runs out or the sizes overflow.
bool compressEntryWithTail(const uint8_t* head, size_t headSize, std::shared_ptr<const DeflatedTail> tail,
                           CompressedEntry& entry) noexcept;

// Stores one finished file as the next case entry (caseEntryName) (3 bytes or fewer are stored).
// 0 on success; -1 with "写入 ZIP 失败：<entry name>" in err, and the number is not used up.
int addCase(OutputZip& zip, const uint8_t* data, size_t size, char* err, size_t cap) noexcept;
// The same for an entry compressed beforehand.
int addCompressedCase(OutputZip& zip, const CompressedEntry& entry, char* err, size_t cap) noexcept;

// Writes the central directory and the end records (Zip64 ones too when the entry count or an offset
// needs them) and closes the file. False on failure, also when any earlier write to the file failed.
bool finalizeOutputZip(OutputZip& zip) noexcept;

// Releases the writer and closes the file; safe to call once after finalizeOutputZip, whatever its outcome.
void endOutputZip(OutputZip& zip) noexcept;

}  // namespace talvo
