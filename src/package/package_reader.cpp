// Package read-back over minizip's unzip, opened through the platform's UTF-8 file opening.
#include "package/package_reader.h"

#include <algorithm>

#include "package/minizip_io.h"
#include "platform/files.h"
#include "unzip.h"

namespace talvo {
namespace {

voidpf ZCALLBACK openUtf8(voidpf, const void* name, int) {
    return platform::openFile(static_cast<const char*>(name), "rb");
}

// Up to limit bytes of the current entry into out; whole (limit >= its size) means CRC-checked.
bool readCurrent(unzFile z, uint64_t declared, size_t limit, std::vector<uint8_t>& out) {
    out.clear();
    if (declared > kReadBackLimit) return false;
    const size_t want = size_t(std::min<uint64_t>(declared, limit));
    if (unzOpenCurrentFile(z) != UNZ_OK) return false;
    out.resize(want);
    size_t have = 0;
    bool ok = true;
    while (have < want) {
        const unsigned part = unsigned(std::min<size_t>(want - have, size_t{1} << 30));
        const int n = unzReadCurrentFile(z, out.data() + have, part);
        if (n <= 0) {
            ok = false;
            break;
        }
        have += size_t(n);
    }
    out.resize(have);
    const int closed = unzCloseCurrentFile(z);
    if (want == declared && closed != UNZ_OK) ok = false;  // the CRC is checked only at the entry's end
    return ok;
}

}  // namespace

void PackageReader::Close::operator()(void* z) const noexcept { unzClose(static_cast<unzFile>(z)); }

bool PackageReader::open(const char* path) noexcept {
    zip_.reset();
    count_ = 0;
    zlib_filefunc64_def io;
    fillLargeFileFuncs(io);
    io.zopen64_file = openUtf8;
    zip_.reset(unzOpen2_64(path, &io));
    if (!zip_) return false;
    unz_global_info64 info;
    if (unzGetGlobalInfo64(zip_.get(), &info) != UNZ_OK) {
        zip_.reset();
        return false;
    }
    count_ = info.number_entry;
    return true;
}

bool PackageReader::readEntry(const char* name, std::vector<uint8_t>& out) noexcept {
    out.clear();
    if (!zip_) return false;
    unzFile z = zip_.get();
    unz_file_info64 info;
    try {
        return unzLocateFile(z, name, 1) == UNZ_OK &&
               unzGetCurrentFileInfo64(z, &info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK &&
               readCurrent(z, info.uncompressed_size, size_t(kReadBackLimit), out);
    } catch (...) {
        out = {};
        return false;
    }
}

bool PackageReader::scanHeads(size_t head, bool (*seen)(void*, uint64_t, std::span<const uint8_t>),
                              void* owner) noexcept {
    if (!zip_) return false;
    unzFile z = zip_.get();
    try {
        std::vector<uint8_t> bytes;
        uint64_t number = 0;
        int rc = unzGoToFirstFile(z);
        for (; rc == UNZ_OK; rc = unzGoToNextFile(z)) {
            unz_file_info64 info;
            if (unzGetCurrentFileInfo64(z, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
            ++number;
            // A cut read of a head is what was asked for; only a failed open ends the walk.
            if (!readCurrent(z, info.uncompressed_size, head, bytes) && bytes.empty()) return false;
            if (!seen(owner, number, bytes)) return true;
        }
        return rc == UNZ_END_OF_LIST_OF_FILE;
    } catch (...) {
        return false;
    }
}

}  // namespace talvo
