// POSIX implementation of the file-system calls; UTF-8 names are used unchanged.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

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

bool fileId(const char* path, FileId& id) noexcept {
    struct stat st {};
    if (!path || stat(path, &st) != 0) return false;
    id.device = static_cast<uint64_t>(st.st_dev);
    id.inode = static_cast<uint64_t>(st.st_ino);
    return true;
}

bool pathExists(const char* path) noexcept {
    struct stat st {};
    return path && lstat(path, &st) == 0;
}

namespace {

uint64_t randomWord() noexcept {
    uint64_t word = 0;
    if (getrandom(&word, sizeof word, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof word)) return word;
    // No entropy yet (early boot): the name only has to be unlikely to be taken, O_EXCL does the rest.
    static uint64_t counter = 0;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<uint64_t>(ts.tv_sec) << 30) ^ static_cast<uint64_t>(ts.tv_nsec) ^ (++counter << 48);
}

}  // namespace

FilePtr createUniqueFile(const char* beside, std::string& path_out) noexcept {
    path_out.clear();
    if (!beside) return nullptr;
    try {
        const char* slash = std::strrchr(beside, '/');
        const std::string folder(beside, slash ? static_cast<size_t>(slash - beside) + 1 : 0);
        for (int attempt = 0; attempt < 100; ++attempt) {
            char name[64];
            std::snprintf(name, sizeof name, "talvo-%d-%016llx.tmp", static_cast<int>(getpid()),
                          static_cast<unsigned long long>(randomWord()));
            std::string path = folder + name;
            // 0666: the umask applies, as for any file the user creates; O_EXCL never reuses a name.
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                return nullptr;
            }
            FILE* f = fdopen(fd, "w+b");
            if (!f) {
                close(fd);
                unlink(path.c_str());
                return nullptr;
            }
            path_out = std::move(path);
            return FilePtr(f);
        }
    } catch (...) {}
    return nullptr;
}

namespace {

// Links an unnamed file (O_TMPFILE) at `to`; fails with EEXIST when the name is taken. Through /proc first:
// linking an empty path needs a privilege the user rarely has.
bool linkUnnamed(int fd, const char* to) noexcept {
    char proc[40];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc, AT_FDCWD, to, AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != ENOENT) return false;
    return linkat(fd, "", AT_FDCWD, to, AT_EMPTY_PATH) == 0;
}

void closeStaging(StagingFile& file) noexcept {
    if (file.handle >= 0) close(static_cast<int>(file.handle));
    file = StagingFile{};
}

}  // namespace

bool createStagingFile(const char* beside, StagingFile& file, FilePtr& stream_out) noexcept {
    discardStagingFile(file);
    stream_out.reset();
    if (!beside) return false;
    try {
        const char* slash = std::strrchr(beside, '/');
        const std::string folder = slash ? std::string(beside, static_cast<size_t>(slash - beside) + 1) : ".";
        // 0666: the umask applies, as for any file the user creates. Without O_EXCL it may be linked later.
        int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0) {
            const int writer = fcntl(fd, F_DUPFD_CLOEXEC, 0);
            FILE* f = writer >= 0 ? fdopen(writer, "w+b") : nullptr;
            if (!f) {
                if (writer >= 0) close(writer);
                close(fd);
                return false;
            }
            file.handle = fd;
            file.goesWithProcess = true;
            stream_out.reset(f);
            return true;
        }
        // A file system without unnamed files (or an older kernel): a named one, removed at a clean exit.
        std::string path;
        FilePtr named = createUniqueFile(beside, path);
        if (!named) return false;
        const int own = fcntl(fileno(named.get()), F_DUPFD_CLOEXEC, 0);
        if (own < 0) {
            named.reset();
            unlink(path.c_str());
            return false;
        }
        file.handle = own;
        file.path = std::move(path);
        stream_out = std::move(named);
        return true;
    } catch (...) {
        closeStaging(file);
        stream_out.reset();
        return false;
    }
}

int64_t stagingFileSize(const StagingFile& file) noexcept {
    struct stat st {};
    if (file.handle < 0 || fstat(static_cast<int>(file.handle), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool syncStagingFile(const StagingFile& file) noexcept {
    return file.handle >= 0 && fsync(static_cast<int>(file.handle)) == 0;
}

bool placeStagingFile(StagingFile& file, const char* to, bool replace) noexcept {
    if (file.handle < 0 || !to) return false;
    if (!file.path.empty()) {
        if (!moveFile(file.path.c_str(), to, replace)) return false;
        closeStaging(file);
        return true;
    }
    const int fd = static_cast<int>(file.handle);
    if (!replace) {
        if (!linkUnnamed(fd, to)) return false;
        closeStaging(file);
        return true;
    }
    // A link cannot replace a name: link under a new name beside `to`, then rename that onto it in one step.
    try {
        const char* slash = std::strrchr(to, '/');
        const std::string folder(to, slash ? static_cast<size_t>(slash - to) + 1 : 0);
        for (int attempt = 0; attempt < 100; ++attempt) {
            char name[64];
            std::snprintf(name, sizeof name, "talvo-%d-%016llx.tmp", static_cast<int>(getpid()),
                          static_cast<unsigned long long>(randomWord()));
            const std::string linked = folder + name;
            if (!linkUnnamed(fd, linked.c_str())) {
                if (errno == EEXIST) continue;
                return false;
            }
            if (rename(linked.c_str(), to) != 0) {
                unlink(linked.c_str());
                return false;
            }
            closeStaging(file);
            return true;
        }
    } catch (...) {}
    return false;
}

void discardStagingFile(StagingFile& file) noexcept {
    if (!file.path.empty()) unlink(file.path.c_str());
    closeStaging(file);
}

bool syncFile(const char* path) noexcept {
    if (!path) return false;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

bool moveFile(const char* from, const char* to, bool replace) noexcept {
    if (!from || !to) return false;
    if (replace) return rename(from, to) == 0;
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // The file system cannot rename without replacing: a hard link fails as well when the name is taken.
    if (link(from, to) == 0) {
        unlink(from);  // the package is in place; a second name left behind loses nothing
        return true;
    }
    if (errno == EEXIST) return false;
    return !pathExists(to) && rename(from, to) == 0;
}

void failWritesPastFileSizeLimit() noexcept { std::signal(SIGXFSZ, SIG_IGN); }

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

bool openFileId(FILE* file, FileId& id) noexcept {
    struct stat st {};
    if (!file || fstat(fileno(file), &st) != 0) return false;
    id.device = static_cast<uint64_t>(st.st_dev);
    id.inode = static_cast<uint64_t>(st.st_ino);
    return true;
}

void keepNewFilesPrivate() noexcept { umask(077); }

bool isOwnNonFolder(const char* path) noexcept {
    struct stat st {};
    return path && lstat(path, &st) == 0 && !S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

bool makePrivateFolder(const char* parent, const char* prefix, std::string& path_out) noexcept {
    path_out.clear();
    if (!parent || !prefix) return false;
    try {
        std::string path = std::string(parent) + "/" + prefix + "XXXXXX";
        // mkdtemp creates the folder with mode 0700 and fails rather than reuse a name.
        if (!mkdtemp(path.data())) return false;
        path_out = std::move(path);
        return true;
    } catch (...) {
        return false;
    }
}

bool isOwnFolder(const char* path) noexcept {
    struct stat st {};
    return path && lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

bool removeFolderAndFiles(const char* path) noexcept {
    if (!path) return false;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return false;
    }
    // Removing names relative to the open folder: a folder swapped in at path meanwhile is not touched.
    while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        unlinkat(fd, e->d_name, 0);
    }
    closedir(dir);
    return rmdir(path) == 0;
}

}  // namespace talvo::platform
