// Folder listing of the host platform: names in the file system's own order, with their kind.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>

namespace talvo::platform {

// Joins a folder path and a name.
inline constexpr char kPathSeparator = '/';

struct Folder;  // an open listing
struct FolderClose {
    void operator()(Folder* folder) const noexcept;
};
using FolderPtr = std::unique_ptr<Folder, FolderClose>;

// Opens the listing of the folder at path (links followed); null when it cannot be listed.
FolderPtr openFolder(const char* path) noexcept;

struct FolderItem {
    const char* name = nullptr;  // valid until the next call on the same listing
    bool folder = false;         // a folder, or a link to one
};

// The next name of the listing, "." and ".." left out; false at the end or on a listing error.
bool nextFolderItem(Folder& folder, FolderItem& item) noexcept;

// Identity of a listed folder, so that links cannot make a walk visit one folder twice.
struct FolderId {
    uint64_t device = 0;
    uint64_t inode = 0;
    auto operator<=>(const FolderId&) const = default;
};
bool folderId(Folder& folder, FolderId& id) noexcept;

}  // namespace talvo::platform
