// File-system calls of the host platform: opening by UTF-8 name, sizes, folders, removal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

namespace talvo::platform {

// Opens a file by its UTF-8 name in binary mode ("rb", "wb", ...). Null on failure.
FILE* openFile(const char* path, const char* mode) noexcept;

struct FileClose {
    void operator()(FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;

// Size in bytes of the regular file at path (links followed); -1 when it is not one or cannot be read.
int64_t fileSize(const char* path) noexcept;

// True when path names an existing folder (links followed).
bool isDirectory(const char* path) noexcept;

// Removes a file; true on success.
bool removeFile(const char* path) noexcept;

// Creates a new file for writing, readable and writable by the current user only. Fails when anything, a link
// included, already exists at path, so nobody else can plant a link at a predictable name.
FILE* createPrivateFile(const char* path) noexcept;

// Opens an existing regular file for reading without following a link at path. Null on failure.
FILE* openRegularFileNoFollow(const char* path) noexcept;

// Size in bytes of an open file; -1 when it cannot be read.
int64_t openFileSize(FILE* file) noexcept;

// Files this process creates from now on are readable and writable by the current user only.
void keepNewFilesPrivate() noexcept;

// True when path itself (a link not followed) is not a folder and belongs to the current user.
bool isOwnNonFolder(const char* path) noexcept;

}  // namespace talvo::platform
