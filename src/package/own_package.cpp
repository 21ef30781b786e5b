// Package recognition: reads the end records and walks the central directory; entry data is never read.
#include "package/own_package.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/little_endian.h"
#include "package/package_identity.h"
#include "platform/files.h"

namespace talvo {
namespace {

bool readAt(FILE* f, uint64_t at, uint8_t* out, size_t n) {
    return at <= INT64_MAX && fseeko(f, static_cast<off_t>(at), SEEK_SET) == 0 && std::fread(out, 1, n, f) == n;
}

constexpr size_t kEndSize = 22, kZip64EndSize = 56, kLocatorSize = 20, kHeaderSize = 46;

}  // namespace

bool isOwnPackage(const char* path) noexcept {
    const int64_t size = platform::fileSize(path);  // -1 for folders, devices and pipes: never opened
    if (size < static_cast<int64_t>(kEndSize)) return false;
    platform::FilePtr file(platform::openFile(path, "rb"));
    if (!file) return false;
    FILE* f = file.get();
    const uint64_t end = static_cast<uint64_t>(size);

    // The end record closes the file: the package has no archive comment.
    uint8_t record[kEndSize];
    if (!readAt(f, end - kEndSize, record, kEndSize) || loadU32(record) != 0x06054b50) return false;
    if (loadU16(record + 4) != 0 || loadU16(record + 6) != 0 || loadU16(record + 8) != loadU16(record + 10) ||
        loadU16(record + 20) != 0)
        return false;
    uint64_t count = loadU16(record + 10);
    uint64_t directorySize = loadU32(record + 12);
    uint64_t directoryAt = loadU32(record + 16);
    uint64_t directoryEnd = end - kEndSize;
    bool countKnown = count != 0xFFFF;

    // Zip64 end record and locator, when present, hold the real values.
    uint8_t locator[kLocatorSize];
    if (end >= kEndSize + kLocatorSize + kZip64EndSize &&
        readAt(f, end - kEndSize - kLocatorSize, locator, kLocatorSize) && loadU32(locator) == 0x07064b50) {
        const uint64_t zip64At = end - kEndSize - kLocatorSize - kZip64EndSize;
        uint8_t zip64[kZip64EndSize];
        if (loadU64(locator + 8) != zip64At || !readAt(f, zip64At, zip64, kZip64EndSize) ||
            loadU32(zip64) != 0x06064b50 || loadU64(zip64 + 24) != loadU64(zip64 + 32))
            return false;
        count = loadU64(zip64 + 32);
        directorySize = loadU64(zip64 + 40);
        directoryAt = loadU64(zip64 + 48);
        directoryEnd = zip64At;
        countKnown = true;
    }
    // The central directory sits right before the end records.
    if (directoryAt > directoryEnd || directoryEnd - directoryAt != directorySize) return false;

    // Older packages of more than 65,534 entries carry 0xFFFF as their count: walk to the directory's end.
    uint64_t at = directoryAt, seen = 0;
    if (fseeko(f, static_cast<off_t>(at), SEEK_SET) != 0) return false;
    while (countKnown ? seen < count : at < directoryEnd) {
        uint8_t h[kHeaderSize];
        if (directoryEnd - at < kHeaderSize || std::fread(h, 1, kHeaderSize, f) != kHeaderSize) return false;
        if (loadU32(h) != 0x02014b50) return false;
        const uint32_t nameLength = loadU16(h + 28), extraLength = loadU16(h + 30), commentLength = loadU16(h + 32);
        char expected[32];
        const size_t want = caseEntryName(seen + 1, expected, sizeof expected);
        if (commentLength != 0 || want == 0 || nameLength != want) return false;
        char name[sizeof expected];
        if (std::fread(name, 1, nameLength, f) != nameLength || std::memcmp(name, expected, nameLength) != 0)
            return false;
        if (extraLength && fseeko(f, extraLength, SEEK_CUR) != 0) return false;
        const uint64_t length = kHeaderSize + nameLength + extraLength;
        if (directoryEnd - at < length) return false;
        at += length;
        ++seen;
    }
    return at == directoryEnd && (countKnown || seen >= 0xFFFF);
}

}  // namespace talvo
