// POSIX implementation of the file-system calls; UTF-8 names are used unchanged.
#include "platform/files.h"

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

}  // namespace talvo::platform
