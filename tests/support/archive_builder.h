// Builds test archives with libarchive's writer: any format and filter, from (name, bytes) entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talvo::test {

struct ArchiveItem {
    std::string name;            // a name ending in "/" is written as a directory
    std::vector<uint8_t> bytes;  // the file's contents
};

// format: a libarchive writer name ("zip", "7zip", "ustar", "pax", "gnutar", "cpio", "iso9660", ...);
// filter: "none", "gzip", "bzip2", "xz", "zstd", ...
// `streamed` leaves the entry sizes unset where the format allows it (ZIP writes data descriptors).
// `options` go to archive_write_set_options, e.g. "hdrcharset=CP936" for a ZIP with GBK names and no
// UTF-8 flag, as Chinese Windows writes them (names are given in UTF-8).
// Empty on failure, with a test failure added.
std::vector<uint8_t> buildArchive(const std::string& format, const std::string& filter,
                                  const std::vector<ArchiveItem>& items, bool streamed = false,
                                  const std::string& options = "");

// The same, written to a file; false on failure.
bool writeArchive(const std::string& path, const std::string& format, const std::string& filter,
                  const std::vector<ArchiveItem>& items, bool streamed = false);

// Writes bytes to a file; false on failure.
bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace talvo::test
