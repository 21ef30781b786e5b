// Walks a folder tree or an archive (one nested level deep) and hands every DICOM candidate
// to the context's file handler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/job.h"

namespace talvo {

// 0, or -1 when the archive cannot be opened (the reader's message in err).
int walkArchive(JobContext& context, const char* path, char* err, size_t cap);
// 0, or -1 when a folder cannot be listed ("打不开目录：%s").
int walkFolder(JobContext& context, const char* path, char* err, size_t cap);
// Walks one in-memory archive found inside the outer one; reports only through the context.
void walkNestedArchive(JobContext& context, const uint8_t* data, size_t size, int depth);

bool isSkippedName(const char* name) noexcept;
bool isNestedArchiveName(const char* name) noexcept;
bool isDicomCandidate(const uint8_t* data, size_t size) noexcept;
bool endsWithIgnoreCase(const char* name, const char* suffix) noexcept;

}  // namespace talvo
