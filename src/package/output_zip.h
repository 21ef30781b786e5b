// The output package: a ZIP of plain DICOM files named case/000001.dcm, case/000002.dcm, ...
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo {

struct OutputZip {
    void* writer = nullptr;  // minizip handle, null when not open
    int count = 0;           // entries added successfully
};

// Creates or truncates the file at the UTF-8 path. False when it cannot be created.
bool openOutputZip(OutputZip& zip, const char* path) noexcept;

// Stores one finished file as the next "case/%06d.dcm" entry, Deflate level 6 (3 bytes or fewer are stored).
// 0 on success; -1 with "写入 ZIP 失败：<entry name>" in err, and the number is not used up.
int addCase(OutputZip& zip, const uint8_t* data, size_t size, char* err, size_t cap) noexcept;

// Writes the central directory and the end records. False on failure.
bool finalizeOutputZip(OutputZip& zip) noexcept;

// Releases the writer and closes the file; safe to call once after finalizeOutputZip, whatever its outcome.
void endOutputZip(OutputZip& zip) noexcept;

}  // namespace talvo
