// The output package: a ZIP of plain DICOM files named case/000001.dcm, case/000002.dcm, ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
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

// One entry's data ready for the package: raw Deflate (or the bytes themselves when stored), its CRC-32 and
// its uncompressed size. Made on any thread; written in order by one.
struct CompressedEntry {
    std::vector<uint8_t> data;
    uint64_t size = 0;
    uint32_t crc = 0;
    bool stored = false;
};

// libdeflate's level for the package's entries: on a CBCT series its level 2 is already a little smaller than
// zlib's level 6 and a third faster than its own level 6.
inline constexpr int kPackageLevel = 2;

// Compresses one finished file for the package (3 bytes or fewer are stored). False when memory runs out.
bool compressEntry(const uint8_t* data, size_t size, CompressedEntry& entry) noexcept;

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
