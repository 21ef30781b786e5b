// POSIX folder listing over opendir/readdir.
#include "platform/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <new>

namespace talvo::platform {

// Keeps one directory stream per listing: openFolder creates it, nextFolderItem advances it,
// folderId reads the identity through the same descriptor, and FolderClose ends it with the owning
// FolderPtr.
struct Folder {
    DIR* dir = nullptr;
};

void FolderClose::operator()(Folder* folder) const noexcept {
    if (!folder) return;
    if (folder->dir) closedir(folder->dir);
    delete folder;
}

FolderPtr openFolder(const char* path) noexcept {
    if (!path || !path[0]) return nullptr;
    FolderPtr folder(new (std::nothrow) Folder);
    if (!folder) return nullptr;
    folder->dir = opendir(path);
    // FolderClose still runs on this return; it skips closedir for the null dir and frees the
    // struct.
    if (!folder->dir) return nullptr;
    return folder;
}

bool nextFolderItem(Folder& folder, FolderItem& item) noexcept {
    for (;;) {
        const dirent* d = readdir(folder.dir);
        if (!d) return false;
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        item.name = d->d_name;
        if (d->d_type == DT_DIR) {
            item.folder = true;
        } else if (d->d_type == DT_LNK || d->d_type == DT_UNKNOWN) {
            // Follow the link (or ask, where the file system does not say); a dangling one is no folder.
            struct stat st {};
            // The name resolves against the open directory's descriptor, so no path has to be
            // stored or joined.
            item.folder = fstatat(dirfd(folder.dir), d->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        } else {
            item.folder = false;
        }
        return true;
    }
}

bool folderId(Folder& folder, FolderId& id) noexcept {
    struct stat st {};
    // Asking the descriptor rather than the path identifies the folder being listed, even if it
    // was renamed meanwhile.
    if (fstat(dirfd(folder.dir), &st) != 0) return false;
    id.device = static_cast<uint64_t>(st.st_dev);
    id.inode = static_cast<uint64_t>(st.st_ino);
    return true;
}

}  // namespace talvo::platform
