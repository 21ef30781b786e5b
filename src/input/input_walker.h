// Walks a folder tree or an archive (one nested level deep) and hands every DICOM candidate
// to the context's file handler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "input/archive_reader.h"
#include "job/job.h"

namespace talvo {

// Largest folder file or archive entry read into memory; larger ones count as failed.
inline constexpr uint64_t kMaxInputFileBytes = kMaxEntryBytes;

// 0, or -1 when the archive cannot be opened (the reader's message in err). A read error part-way keeps
// what was handled and adds the line "压缩包读到第 %d 个条目时出错，其余内容未处理：%s".
int walkArchive(JobContext& context, const char* path, char* err, size_t cap);
int walkArchive(JobContext& context, const char* path, char* err, size_t cap, uint64_t max_file_size);
// 0, or -1 when the folder itself cannot be listed ("打不开目录：%s"). A subfolder that cannot be listed is
// one failure with the line "%s：无法打开文件夹", and the walk goes on.
int walkFolder(JobContext& context, const char* path, char* err, size_t cap);
int walkFolder(JobContext& context, const char* path, char* err, size_t cap, uint64_t max_file_size);

bool isSkippedName(const char* name) noexcept;
bool isNestedArchiveName(const char* name) noexcept;
bool isDicomCandidate(const uint8_t* data, size_t size) noexcept;
bool endsWithIgnoreCase(const char* name, const char* suffix) noexcept;

}  // namespace talvo
