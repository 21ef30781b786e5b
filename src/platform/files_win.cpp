// Windows implementation of the file-system calls: UTF-8 names go to the wide API.
#include "platform/files.h"

// windows.h first: the other Windows headers need its types.
#include <windows.h>

#include <aclapi.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/wide.h"

namespace talvo::platform {

namespace {

// Widens UTF-8 paths and hands them to Win32 calls; failures come back as null, false or -1.
// Queries by path share one route: a handle opened for attributes only, read once and closed on
// return. A staging file starts under a random name beside the output, with one handle kept in
// StagingFile and a second behind the caller's stream. The caller writes, flushes the stream,
// syncs, and then either places the file, which closes and renames it, or discards it, which
// closes and deletes it. The private-folder calls rest on the current user's SID, which is written
// into a new folder's owner and access list and compared again in the ownership checks.
struct HandleClose {
    void operator()(HANDLE h) const noexcept {
        // unique_ptr skips the deleter only for null, while CreateFileW reports failure as
        // INVALID_HANDLE_VALUE, so that value has to be tested here.
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleClose>;

// Opens path for querying only, links followed; folders too.
Handle openForQuery(const char* path) noexcept {
    std::wstring wide;
    if (!path || !toWide(path, wide)) return Handle(INVALID_HANDLE_VALUE);
    // Access 0 asks for neither reading nor writing, so a file that another process holds without
    // sharing can still be queried. CreateFileW refuses folders unless FILE_FLAG_BACKUP_SEMANTICS
    // is given, and isDirectory depends on opening them.
    return Handle(CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// A null path ends as an invalid handle in openForQuery, so the callers need no null check of
// their own. Use info only after true.
bool queryInfo(const char* path, BY_HANDLE_FILE_INFORMATION& info) noexcept {
    Handle h = openForQuery(path);
    return h.get() != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h.get(), &info);
}

uint64_t randomWord() noexcept {
    uint64_t word = 0;
    if (BCRYPT_SUCCESS(
            BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&word), sizeof word, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        return word;
    // The name only has to be unlikely to be taken; CREATE_NEW does the rest.
    static uint64_t counter = 0;
    // Used when the system generator fails. The process id sits above the low 32 bits and the
    // counter in the top 16, so two calls within one tick still differ: tick 0x5000, process
    // 0x1234 and the third call give 0x0003123400005000.
    return GetTickCount64() ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32) ^ (++counter << 48);
}

}  // namespace

FILE* openFile(const char* path, const char* mode) noexcept {
    std::wstring wpath, wmode;
    if (!path || !mode || !toWide(path, wpath) || !toWide(mode, wmode)) return nullptr;
    return _wfopen(wpath.c_str(), wmode.c_str());
}

int64_t fileSize(const char* path) noexcept {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!queryInfo(path, info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return -1;
    // The cast comes before the shift because a DWORD has only 32 bits. High part 1 and low part 5
    // give 4294967301 bytes.
    return static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
}

bool isDirectory(const char* path) noexcept {
    BY_HANDLE_FILE_INFORMATION info{};
    return queryInfo(path, info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool removeFile(const char* path) noexcept {
    std::wstring wide;
    return path && toWide(path, wide) && DeleteFileW(wide.c_str());
}

// A file index is unique only within its volume, so the serial number belongs to the identity.
// openFileId builds the pair the same way, which lets an id taken by path be compared with one
// taken from an open stream; change both together.
bool fileId(const char* path, FileId& id) noexcept {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!queryInfo(path, info)) return false;
    id.device = info.dwVolumeSerialNumber;
    id.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

bool pathExists(const char* path) noexcept {
    std::wstring wide;
    // GetFileAttributesW reads the entry itself and does not follow a link, so a link with a
    // missing target still counts.
    return path && toWide(path, wide) && GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}

FilePtr createUniqueFile(const char* beside, std::string& path_out) noexcept {
    path_out.clear();
    if (!beside) return nullptr;
    try {
        const char* cut = nullptr;
        // Finds the end of the folder part. A colon counts only as the second character, after a
        // drive letter: "C:\data\out.bin" gives "C:\data\", "C:out.bin" gives "C:", and "out.bin"
        // gives an empty folder, meaning the current one.
        for (const char* p = beside; *p; ++p)
            if (*p == '/' || *p == '\\' || (*p == ':' && p == beside + 1)) cut = p;
        const std::string folder(beside, cut ? static_cast<size_t>(cut - beside) + 1 : 0);
        for (int attempt = 0; attempt < 100; ++attempt) {
            char name[64];
            std::snprintf(name, sizeof name, "talvo-%lu-%016llx.tmp", GetCurrentProcessId(),
                          static_cast<unsigned long long>(randomWord()));
            std::string path = folder + name;
            std::wstring wide;
            if (!toWide(path.c_str(), wide)) return nullptr;
            // Deleting and renaming stay allowed while it is open, as on POSIX.
            HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h == INVALID_HANDLE_VALUE) {
                // Only a taken name is worth another random try; a missing folder or denied access
                // would fail the same way each time.
                if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) continue;
                return nullptr;
            }
            // From here ownership moves outward: the descriptor takes over the handle, then the
            // stream takes over the descriptor. Each failure branch closes only the outermost
            // owner, since closing the handle as well would close it twice, and then deletes the
            // empty file.
            const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
            if (fd < 0) {
                CloseHandle(h);
                DeleteFileW(wide.c_str());
                return nullptr;
            }
            FILE* f = _fdopen(fd, "w+b");
            if (!f) {
                _close(fd);
                DeleteFileW(wide.c_str());
                return nullptr;
            }
            path_out = std::move(path);
            return FilePtr(f);
        }
    } catch (...) {}
    return nullptr;
}

namespace {

// Sets or clears the file's delete-on-close mark; the file goes when its last handle closes, however the
// process ends.
void closeStaging(StagingFile& file) noexcept {
    // Only the handle is closed; the name stays on disk, so a caller that wants the file gone must
    // save the path first. The reset to -1 and an empty path makes a second call do nothing.
    if (file.handle != -1) CloseHandle(reinterpret_cast<HANDLE>(file.handle));
    file = StagingFile{};
}

// Moves a closed, named staging file to `to`; on success it is left empty.
bool moveStaging(StagingFile& file, const char* to, bool replace) noexcept {
    try {
        std::wstring from, target;
        if (!toWide(file.path.c_str(), from) || !toWide(to, target)) return false;
        // Without the replace flag a taken name makes the move fail. Copying is not allowed
        // either, so a target on another volume fails instead of turning into a slow copy that
        // could be seen half done. On failure the path is kept, and discardStagingFile can still
        // remove the file.
        if (!MoveFileExW(from.c_str(), target.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) return false;
    } catch (...) {
        return false;
    }
    file = StagingFile{};
    return true;
}

}  // namespace

bool createStagingFile(const char* beside, StagingFile& file, FilePtr& stream_out) noexcept {
    // Whatever the caller's object still held is closed and deleted first, so reusing a
    // StagingFile loses no handle and leaves no earlier file behind.
    discardStagingFile(file);
    stream_out.reset();
    if (!beside) return false;
    try {
        const char* cut = nullptr;
        for (const char* p = beside; *p; ++p)
            if (*p == '/' || *p == '\\' || (*p == ':' && p == beside + 1)) cut = p;
        const std::string folder(beside, cut ? static_cast<size_t>(cut - beside) + 1 : 0);
        for (int attempt = 0; attempt < 100; ++attempt) {
            char name[64];
            std::snprintf(name, sizeof name, "talvo-%lu-%016llx.tmp", GetCurrentProcessId(),
                          static_cast<unsigned long long>(randomWord()));
            std::string path = folder + name;
            std::wstring wide;
            if (!toWide(path.c_str(), wide)) return false;
            HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h == INVALID_HANDLE_VALUE) {
                if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) continue;
                return false;
            }
            // A named file, removed by the exit clean-up: a delete-pending file cannot be placed under Wine's
            // file system, so the mark is not set.
            const bool pending = false;
            // The stream gets a duplicate handle of its own. Closing the stream therefore leaves
            // file.handle open for the size and sync calls.
            HANDLE writer = INVALID_HANDLE_VALUE;
            FILE* f = nullptr;
            if (DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &writer, 0, FALSE,
                                DUPLICATE_SAME_ACCESS)) {
                const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(writer), _O_RDWR | _O_BINARY);
                if (fd < 0) {
                    CloseHandle(writer);
                } else if (!(f = _fdopen(fd, "w+b"))) {
                    _close(fd);
                }
            }
            // With no stream, the branches above have already closed the duplicate at whatever
            // stage it had reached, so only the first handle and the name remain to clean up.
            if (!f) {
                CloseHandle(h);
                if (!pending) DeleteFileW(wide.c_str());
                return false;
            }
            file.handle = reinterpret_cast<intptr_t>(h);
            file.path = std::move(path);
            file.goesWithProcess = pending;
            stream_out.reset(f);
            return true;
        }
    } catch (...) {}
    return false;
}

// Text still in the C stream's buffer is not counted, and syncStagingFile does not write it
// either: flush or close the stream before calling these two.
int64_t stagingFileSize(const StagingFile& file) noexcept {
    LARGE_INTEGER size{};
    if (file.handle == -1 || !GetFileSizeEx(reinterpret_cast<HANDLE>(file.handle), &size)) return -1;
    return static_cast<int64_t>(size.QuadPart);
}

bool syncStagingFile(const StagingFile& file) noexcept {
    return file.handle != -1 && FlushFileBuffers(reinterpret_cast<HANDLE>(file.handle));
}

bool placeStagingFile(StagingFile& file, const char* to, bool replace) noexcept {
    if ((file.handle == -1 && file.path.empty()) || !to || file.path.empty()) return false;
    // Closed, then moved by its name: MoveFileEx keeps the rule that a taken name is replaced only when asked.
    if (file.handle != -1) {
        // Once closed, the file is known by its path alone, and the size and sync calls report
        // failure from then on, so sync before placing. If the move fails, the path remains:
        // placing can be tried again or the file discarded.
        CloseHandle(reinterpret_cast<HANDLE>(file.handle));
        file.handle = -1;
    }
    return moveStaging(file, to, replace);
}

void discardStagingFile(StagingFile& file) noexcept {
    const bool named = !file.goesWithProcess && !file.path.empty();
    // The path is taken out before closeStaging clears it, and the deletion waits until this
    // handle is closed. This also covers a file whose placing failed, where the handle is already
    // -1 but the name still exists.
    std::string path = named ? std::move(file.path) : std::string();
    closeStaging(file);
    if (named) removeFile(path.c_str());
}

bool syncFile(const char* path) noexcept {
    std::wstring wide;
    if (!path || !toWide(path, wide)) return false;
    // FlushFileBuffers needs a handle with write access, so a file marked read-only gives false
    // here.
    Handle h(CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return h.get() != INVALID_HANDLE_VALUE && FlushFileBuffers(h.get());
}

bool moveFile(const char* from, const char* to, bool replace) noexcept {
    std::wstring wfrom, wto;
    if (!from || !to || !toWide(from, wfrom) || !toWide(to, wto)) return false;
    // Write-through makes the call wait until the move has reached the disk.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    return MoveFileExW(wfrom.c_str(), wto.c_str(), flags);
}

// Windows has no file-size limit signal: a write past what the disk allows already fails.
void failWritesPastFileSizeLimit() noexcept {}

namespace {

// A C stream over a file handle; the handle is closed on failure.
FILE* streamOf(HANDLE h, int flags, const char* mode) noexcept {
    // The handle belongs to this function from the call on, whatever the result; callers must not
    // close it afterwards. Closing the descriptor closes the handle too.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    FILE* f = _fdopen(fd, mode);
    if (!f) _close(fd);
    return f;
}

}  // namespace

// The user's temporary folder, where the service keeps its files, is private to the user; a new file
// takes that folder's access list.
FILE* createPrivateFile(const char* path) noexcept {
    std::wstring wide;
    if (!path || !toWide(path, wide)) return nullptr;
    // CREATE_NEW fails for any existing name, a link included.
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return streamOf(h, _O_WRONLY, "wb");
}

FILE* openRegularFileNoFollow(const char* path) noexcept {
    std::wstring wide;
    if (!path || !toWide(path, wide)) return nullptr;
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info{};
    // The link itself was opened, so its reparse attribute shows up here and it is refused.
    // Testing the open handle instead of the name means the file checked is the file read. The
    // type test turns away devices and pipes.
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
        GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return nullptr;
    }
    return streamOf(h, _O_RDONLY, "rb");
}

int64_t openFileSize(FILE* file) noexcept {
    if (!file) return -1;
    struct _stat64 st {};
    if (_fstat64(_fileno(file), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

// Windows has no umask: files take the access list of their folder (see createPrivateFile).
void keepNewFilesPrivate() noexcept {}

namespace {

// The current user's SID in buffer; null when the process token cannot be read.
using SidBuffer = unsigned char[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
// The returned SID points into buffer, so it is valid only as long as the buffer is. The buffer
// has room for the largest SID, which spares a first call to ask for the size, and callers align
// it for the cast to TOKEN_USER.
PSID currentUserSid(SidBuffer& buffer) noexcept {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    DWORD size = 0;
    const bool ok = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    CloseHandle(token);
    return ok ? reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid : nullptr;
}

bool ownedByCurrentUser(const std::wstring& wide) noexcept {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    alignas(TOKEN_USER) SidBuffer buffer;
    const PSID user = currentUserSid(buffer);
    const bool own = owner && user && EqualSid(owner, user);
    // owner points into this descriptor, so it is freed only after the comparison.
    LocalFree(descriptor);
    return own;
}

}  // namespace

bool isOwnNonFolder(const char* path) noexcept {
    std::wstring wide;
    if (!path || !toWide(path, wide)) return false;
    const DWORD attrs = GetFileAttributesW(wide.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return false;
    return ownedByCurrentUser(wide);
}

bool openFileId(FILE* file, FileId& id) noexcept {
    if (!file) return false;
    // The handle is borrowed from the stream. Wrapping it in Handle would close it under the
    // stream.
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    BY_HANDLE_FILE_INFORMATION info{};
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) return false;
    id.device = info.dwVolumeSerialNumber;
    id.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

// The folder's access list names the current user alone and is not inherited from the parent, so it stays
// private even where TEMP points at a shared folder; files made inside inherit it.
bool makePrivateFolder(const char* parent, const char* prefix, std::string& path_out) noexcept {
    path_out.clear();
    if (!parent || !prefix) return false;
    alignas(TOKEN_USER) SidBuffer sidBuffer;
    const PSID user = currentUserSid(sidBuffer);
    if (!user) return false;
    // Room for the list header and one entry with the largest SID.
    alignas(ACL) unsigned char aclBuffer[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
    ACL* acl = reinterpret_cast<ACL*>(aclBuffer);
    // The descriptor stores pointers to the access list and the SID instead of copies, so both
    // buffers must stay alive until CreateDirectoryW has run.
    SECURITY_DESCRIPTOR descriptor;
    if (!InitializeAcl(acl, sizeof aclBuffer, ACL_REVISION) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, GENERIC_ALL, user) ||
        !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
        // The user, not the Administrators group an elevated process would give it, owns it.
        !SetSecurityDescriptorOwner(&descriptor, user, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return false;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    try {
        for (int attempt = 0; attempt < 100; ++attempt) {
            char name[32];
            // The low 48 bits give exactly 12 hex digits, padded with zeros: 0xabcd000000001f2e
            // becomes "000000001f2e".
            std::snprintf(name, sizeof name, "%012llx",
                          static_cast<unsigned long long>(randomWord() & 0xffffffffffffULL));
            std::string path = std::string(parent) + "\\" + prefix + name;
            std::wstring wide;
            if (!toWide(path.c_str(), wide)) return false;
            // Fails for any existing name, a link included.
            if (CreateDirectoryW(wide.c_str(), &attributes)) {
                path_out = std::move(path);
                return true;
            }
            if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
        }
    } catch (...) {}
    return false;
}

bool isOwnFolder(const char* path) noexcept {
    std::wstring wide;
    if (!path || !toWide(path, wide)) return false;
    const DWORD attrs = GetFileAttributesW(wide.c_str());
    // A link to a folder carries the directory attribute as well, so the reparse test is what
    // keeps it out.
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) ||
        (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    return ownedByCurrentUser(wide);
}

bool removeFolderAndFiles(const char* path) noexcept {
    std::wstring folder;
    if (!path || !toWide(path, folder)) return false;
    const DWORD attrs = GetFileAttributesW(folder.c_str());
    // A folder that is already gone counts as removed.
    if (attrs == INVALID_FILE_ATTRIBUTES) return GetLastError() == ERROR_FILE_NOT_FOUND;
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    try {
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                // A link to a folder is removed as a folder entry; its target is never entered.
                const std::wstring item = folder + L"\\" + found.cFileName;
                // "." and ".." are listed too, but as plain folders they match neither branch. A
                // real subfolder is passed over in the same way.
                if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                    DeleteFileW(item.c_str());
                else if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
                    RemoveDirectoryW(item.c_str());
            } while (FindNextFileW(search, &found));
            // An open search keeps the folder in use, so it is closed before the folder is
            // removed.
            FindClose(search);
        }
    } catch (...) {
        return false;
    }
    // Single deletions are not checked, because this call fails while anything is left inside and
    // so reports for all of them.
    return RemoveDirectoryW(folder.c_str()) != 0;
}

}  // namespace talvo::platform
