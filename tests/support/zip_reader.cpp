// A small independent ZIP reader for checking output packages: central directory, local headers, CRC.
#include "support/zip_reader.h"

#include <fstream>
#include <iterator>

#include <zlib.h>

namespace talvo::test {
namespace {

// Little-endian reads without a bounds check: the code below first establishes that the header
// being read lies inside the buffer.
uint32_t u16(const std::vector<uint8_t>& b, size_t p) { return b[p] | b[p + 1] << 8; }
uint32_t u32(const std::vector<uint8_t>& b, size_t p) { return u16(b, p) | u16(b, p + 2) << 16; }

}  // namespace

bool readZip(const std::string& path, std::vector<ZipEntry>& entries) {
    entries.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // One sized read: a byte-wise stream iterator takes seconds on large packages under the sanitizers.
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    if (length < 0) return false;
    in.seekg(0, std::ios::beg);
    std::vector<uint8_t> b(static_cast<size_t>(length));
    if (!in.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()))) return false;
    if (b.size() < 22) return false;
    size_t eocd = b.size() - 22;  // no archive comment is ever written
    if (u32(b, eocd) != 0x06054b50) return false;
    const uint32_t count = u16(b, eocd + 10);
    size_t p = u32(b, eocd + 16);
    for (uint32_t i = 0; i < count; ++i) {
        // p > b.size() is tested first because the unsigned subtraction would otherwise wrap. 46
        // is the fixed part of a central directory header. The test also catches a p that the
        // previous entry's lengths moved past the end.
        if (p > b.size() || b.size() - p < 46 || u32(b, p) != 0x02014b50) return false;
        ZipEntry e;
        e.method = static_cast<int>(u16(b, p + 10));
        const uint32_t crc = u32(b, p + 16), csize = u32(b, p + 20), usize = u32(b, p + 24);
        const uint32_t nlen = u16(b, p + 28), xlen = u16(b, p + 30), clen = u16(b, p + 32);
        const size_t local = u32(b, p + 42);
        if (b.size() - p - 46 < nlen) return false;
        e.name.assign(reinterpret_cast<const char*>(&b[p + 46]), nlen);
        p += 46 + nlen + xlen + clen;
        if (local > b.size() || b.size() - local < 30 || u32(b, local) != 0x04034b50) return false;
        // The local header has its own name and extra lengths, which may differ from the central
        // ones, so the data offset is taken from here: a header at 0 with a 15-byte name and no
        // extra field puts the data at 45. The sizes come from the central directory.
        const size_t data = local + 30 + u16(b, local + 26) + u16(b, local + 28);
        if (data > b.size() || b.size() - data < csize) return false;
        e.data.resize(usize);
        if (e.method == 0) {
            if (csize != usize) return false;
            std::copy(b.begin() + static_cast<long>(data), b.begin() + static_cast<long>(data + csize), e.data.begin());
        } else if (e.method == 8) {
            z_stream z{};
            // Negative window bits select raw Deflate: ZIP entries carry no zlib header or
            // trailer.
            if (inflateInit2(&z, -15) != Z_OK) return false;
            z.next_in = &b[data];
            z.avail_in = csize;
            z.next_out = e.data.data();
            z.avail_out = usize;
            const int rc = inflate(&z, Z_FINISH);
            inflateEnd(&z);
            // The output buffer has exactly the stated size, so the single Z_FINISH call must
            // reach the stream's end; a stream that is longer, shorter or cut off is refused.
            if (rc != Z_STREAM_END || z.total_out != usize) return false;
        } else {
            return false;
        }
        if (crc32(0, e.data.data(), usize) != crc) return false;
        entries.push_back(std::move(e));
    }
    return true;
}

}  // namespace talvo::test
