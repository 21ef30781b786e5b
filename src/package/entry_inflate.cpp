// Entry inflation with libdeflate: the whole stream at once, several times faster than zlib's inflate by parts.
#include "package/entry_inflate.h"

#include <memory>
#include <new>

#include <libdeflate.h>

namespace talvo {
namespace {

struct DecompressorEnd {
    void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
};
using DecompressorRef = std::unique_ptr<libdeflate_decompressor, DecompressorEnd>;

}  // namespace

bool inflateEntry(const uint8_t* compressed, size_t compressedSize, uint64_t size, uint32_t crc,
                  std::vector<uint8_t>& out) noexcept {
    out.clear();
    if (!compressed && compressedSize) return false;
    if (size != static_cast<size_t>(size)) return false;
    // One decompressor per entry: it is small, and mingw's thread_local clean-up cannot be trusted with it.
    const DecompressorRef d(libdeflate_alloc_decompressor());
    if (!d) return false;
    try {
        out.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return false;
    }
    size_t produced = 0;
    const libdeflate_result rc =
        libdeflate_deflate_decompress(d.get(), compressed, compressedSize, out.data(), out.size(), &produced);
    if (rc != LIBDEFLATE_SUCCESS || produced != size || entryCrc(out.data(), out.size()) != crc) {
        out.clear();
        return false;
    }
    return true;
}

uint32_t entryCrc(const uint8_t* data, size_t size) noexcept { return size ? libdeflate_crc32(0, data, size) : 0; }

}  // namespace talvo
