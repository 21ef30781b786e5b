// Small fixtures shared by the input tests: DICOM-looking bytes and patched ZIP headers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "job/job.h"

namespace talvo::test {

// A file with the 128-byte preamble and "DICM", followed by an id the tests can recognise.
inline std::vector<uint8_t> dicomBytes(const std::string& id, size_t pad = 0) {
    std::vector<uint8_t> b(132 + id.size() + pad, 0);
    std::copy_n("DICM", 4, b.begin() + 128);
    std::copy(id.begin(), id.end(), b.begin() + 132);
    return b;
}

// A data set without preamble whose first element lies in `group`, followed by an id.
inline std::vector<uint8_t> rawDataSet(uint16_t group, const std::string& id) {
    std::vector<uint8_t> b(8 + id.size(), 0);
    const uint8_t header[8] = {
        static_cast<uint8_t>(group), static_cast<uint8_t>(group >> 8), 0x05, 0x00, 'C', 'S', 0x0a, 0x00};
    std::memcpy(b.data(), header, sizeof header);
    if (!id.empty()) std::memcpy(&b[8], id.data(), id.size());
    return b;
}

// The id a fixture carries: what follows "DICM" (preamble) or the 8-byte element header (raw).
inline std::string fixtureId(const uint8_t* data, size_t size) {
    size_t start = size >= 132 && std::memcmp(data + 128, "DICM", 4) == 0 ? 132 : 8;
    if (start > size) return {};
    std::string id(reinterpret_cast<const char*>(data + start), size - start);
    return id.substr(0, id.find('\0'));
}

// Sets the uncompressed size that the central directory records for `name` (a crafted archive that lies).
inline void patchZipDeclaredSize(std::vector<uint8_t>& zip, const std::string& name, uint32_t size) {
    for (size_t p = 0; p + 46 <= zip.size(); ++p) {
        if (std::memcmp(&zip[p], "PK\x01\x02", 4) != 0) continue;
        const size_t len = zip[p + 28] | zip[p + 29] << 8;
        if (p + 46 + len > zip.size() ||
            name.compare(0, std::string::npos, reinterpret_cast<const char*>(&zip[p + 46]), len) != 0)
            continue;
        for (int i = 0; i < 4; ++i) zip[p + 24 + i] = static_cast<uint8_t>(size >> (8 * i));
    }
}

// A file handler that stores every candidate in the package as it is; a fixture whose id begins with
// "FAIL" fails with "坏文件".
inline int storeFixture(JobContext& context, const uint8_t* data, size_t size, int, char* err, size_t cap) {
    if (fixtureId(data, size).rfind("FAIL", 0) == 0) {
        std::snprintf(err, cap, "坏文件");
        return -1;
    }
    return addCase(context, data, size, err, cap) == 0 ? 1 : -1;
}

inline std::string corpusArchive(const std::string& name) {
    return std::string(TALVO_SHARED_DIR) + "/corpus/archives/" + name;
}

}  // namespace talvo::test
