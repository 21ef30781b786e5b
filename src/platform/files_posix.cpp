// POSIX implementation of the file-system calls; UTF-8 names are used unchanged.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvo::platform {

FILE* openFile(const char* path, const char* mode) noexcept {
    if (!path || !mode) return nullptr;
    return std::fopen(path, mode);
}

int64_t fileSize(const char* path) noexcept {
    struct stat st {};
    if (!path || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool isDirectory(const char* path) noexcept {
    struct stat st {};
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool removeFile(const char* path) noexcept { return path && unlink(path) == 0; }

FILE* createPrivateFile(const char* path) noexcept {
    if (!path) return nullptr;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "wb");
    if (!f) close(fd);
    return f;
}

FILE* openRegularFileNoFollow(const char* path) noexcept {
    if (!path) return nullptr;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    FILE* f = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "rb") : nullptr;
    if (!f) close(fd);
    return f;
}

int64_t openFileSize(FILE* file) noexcept {
    struct stat st {};
    if (!file || fstat(fileno(file), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

void keepNewFilesPrivate() noexcept { umask(077); }

bool isOwnNonFolder(const char* path) noexcept {
    struct stat st {};
    return path && lstat(path, &st) == 0 && !S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

}  // namespace talvo::platform
