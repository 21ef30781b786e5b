// The corpus's files as DICOM bytes, unpacked from the gzip or ZIP wrapper a few of them are kept in.
#pragma once

#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/dcmtk_runner.h"
#include "support/dicom_builder.h"
#include "support/zip_reader.h"

namespace talvo::test {

inline Bytes gunzip(const Bytes& in) {
    Bytes out;
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return out;
    z.next_in = const_cast<uint8_t*>(in.data());
    z.avail_in = uInt(in.size());
    std::vector<uint8_t> chunk(1 << 16);
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = chunk.data();
        z.avail_out = uInt(chunk.size());
        rc = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - z.avail_out));
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) out.clear();
    return out;
}

// The DICOM file as the corpus holds it, unpacked from its gzip or ZIP wrapper.
inline Bytes corpusFile(const std::string& path) {
    const std::filesystem::path p = corpusDir() / path;
    if (p.extension() == ".gz") return gunzip(readWholeFile(p));
    if (p.extension() == ".zip") {
        std::vector<ZipEntry> entries;
        if (!readZip(p.string(), entries) || entries.empty()) return {};
        return entries[0].data;
    }
    return readWholeFile(p);
}

}  // namespace talvo::test
