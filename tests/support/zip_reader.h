// Reads a finished output package back: entry names, data and how each entry was stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talvo::test {

struct ZipEntry {
    std::string name;
    std::vector<uint8_t> data;
    int method = -1;  // 0 stored, 8 deflated
};

// False when the file is not a readable ZIP; entries in stored order.
bool readZip(const std::string& path, std::vector<ZipEntry>& entries);

}  // namespace talvo::test
