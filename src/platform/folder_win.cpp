// Windows folder listing over FindFirstFileW / FindNextFileW; names come back as UTF-8.
#include "platform/folder.h"

#include <windows.h>

#include <new>
#include <string>

#include "platform/wide.h"

namespace talvo::platform {

struct Folder {
    std::wstring path;  // the folder itself, for its identity
    HANDLE find = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW data{};
    bool pending = false;  // data holds an entry not handed out yet
    std::string name;
};

void FolderClose::operator()(Folder* folder) const noexcept {
    if (!folder) return;
    if (folder->find != INVALID_HANDLE_VALUE) FindClose(folder->find);
    delete folder;
}

FolderPtr openFolder(const char* path) noexcept {
    if (!path || !path[0]) return nullptr;
    FolderPtr folder(new (std::nothrow) Folder);
    if (!folder || !toWide(path, folder->path)) return nullptr;
    try {
        std::wstring pattern = folder->path;
        if (pattern.back() != L'/' && pattern.back() != L'\\') pattern += L'\\';
        pattern += L'*';
        folder->find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &folder->data, FindExSearchNameMatch, nullptr,
                                        FIND_FIRST_EX_LARGE_FETCH);
    } catch (...) {
        return nullptr;
    }
    if (folder->find == INVALID_HANDLE_VALUE) {
        // An empty drive root has no entries at all; anything else is an error.
        if (GetLastError() != ERROR_FILE_NOT_FOUND) return nullptr;
        const DWORD attrs = GetFileAttributesW(folder->path.c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return nullptr;
        return folder;
    }
    folder->pending = true;
    return folder;
}

bool nextFolderItem(Folder& folder, FolderItem& item) noexcept {
    for (;;) {
        if (!folder.pending) {
            if (folder.find == INVALID_HANDLE_VALUE || !FindNextFileW(folder.find, &folder.data)) return false;
        }
        folder.pending = false;
        const wchar_t* n = folder.data.cFileName;
        if ((n[0] == L'.' && n[1] == 0) || (n[0] == L'.' && n[1] == L'.' && n[2] == 0)) continue;
        // A name that is not valid UTF-16 cannot be opened by a UTF-8 name; leave it out.
        if (!toUtf8(n, wcslen(n), folder.name)) continue;
        item.name = folder.name.c_str();
        // Junctions and links to folders carry the folder attribute; they are followed like folders.
        item.folder = (folder.data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        return true;
    }
}

bool folderId(Folder& folder, FolderId& id) noexcept {
    HANDLE h = CreateFileW(folder.path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!ok) return false;
    id.device = info.dwVolumeSerialNumber;
    id.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

}  // namespace talvo::platform
