// File-system calls of the host platform: opening by UTF-8 name, sizes, identity, unique new files,
// moving into place, removal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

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

// Identity of the file at path (links followed), so that two spellings of one file compare equal.
struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
};
// False when nothing can be reached at path.
bool fileId(const char* path, FileId& id) noexcept;

// True when anything has this name, a link that leads nowhere included.
bool pathExists(const char* path) noexcept;

// Creates a new empty file under a unique name in the folder of `beside` (its text up to the last
// separator), open for reading and writing, with the permissions a newly created file gets. The new
// file's path goes to path_out. Null on failure.
FilePtr createUniqueFile(const char* beside, std::string& path_out) noexcept;

// The file a package is written to until it is complete. Where the host allows, a process that ends without
// placing it, killed or stopped on an abort included, leaves nothing behind: on Linux the file has no name until
// placed (O_TMPFILE). On Windows it has a name beside the output, which a clean exit removes.
// Elsewhere it has a unique name beside the output, which a clean exit removes.
struct StagingFile {
    intptr_t handle = -1;          // the host's descriptor or handle; owned
    std::string path;              // its name while it has one; empty while unnamed
    bool goesWithProcess = false;  // nothing stays behind, whatever ends the process
};

// Creates a staging file in the folder of `beside` (its text up to the last separator), with the permissions a
// newly created file gets, and a stream that writes it (its own descriptor: closing the stream leaves the staging
// file open). False on failure, with file and stream_out empty.
bool createStagingFile(const char* beside, StagingFile& file, FilePtr& stream_out) noexcept;

// Size in bytes of the staging file; -1 when it cannot be read.
int64_t stagingFileSize(const StagingFile& file) noexcept;

// Writes the staging file's data through to the disk; true on success.
bool syncStagingFile(const StagingFile& file) noexcept;

// Gives the staging file the name `to`, in the same folder. With replace, a file already at `to` is replaced in
// one step; without, it fails when the name is taken. On success the staging file is closed and left empty.
bool placeStagingFile(StagingFile& file, const char* to, bool replace) noexcept;

// Closes the staging file and removes it. Safe on an empty one.
void discardStagingFile(StagingFile& file) noexcept;

// Writes the file's data through to the disk; true on success.
bool syncFile(const char* path) noexcept;

// Gives a file a new name in the same folder. With replace, a file already at `to` is replaced in one
// step; without, the move fails when the name is taken. True on success.
bool moveFile(const char* from, const char* to, bool replace) noexcept;

// Makes a write past the process's file-size limit fail with an error instead of ending the process.
void failWritesPastFileSizeLimit() noexcept;

// Creates a new file for writing, readable and writable by the current user only. Fails when anything, a link
// included, already exists at path, so nobody else can plant a link at a predictable name.
FILE* createPrivateFile(const char* path) noexcept;

// Opens an existing regular file for reading without following a link at path. Null on failure.
FILE* openRegularFileNoFollow(const char* path) noexcept;

// Size in bytes of an open file; -1 when it cannot be read.
int64_t openFileSize(FILE* file) noexcept;

// Identity of an open file; false when it cannot be read.
bool openFileId(FILE* file, FileId& id) noexcept;

// Files this process creates from now on are readable and writable by the current user only.
void keepNewFilesPrivate() noexcept;

// True when path itself (a link not followed) is not a folder and belongs to the current user.
bool isOwnNonFolder(const char* path) noexcept;

// Creates a new folder "<parent>/<prefix><random>" that only the current user can enter, never one that already
// existed (a link included). Its path goes to path_out. False on failure.
bool makePrivateFolder(const char* parent, const char* prefix, std::string& path_out) noexcept;

// True when path itself (a link not followed) is a folder that belongs to the current user.
bool isOwnFolder(const char* path) noexcept;

// Removes the files and links directly inside the folder (a link itself, never what it leads to), then the
// folder; a folder inside keeps it. True when it is gone.
bool removeFolderAndFiles(const char* path) noexcept;

}  // namespace talvo::platform
