// Output ZIP writer over zlib's minizip.
#include "package/output_zip.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "base/fail.h"
#include "base/little_endian.h"
#include "base/outcome.h"
#include "package/minizip_io.h"
#include "package/package_identity.h"
#include "platform/files.h"
#include "platform/pages.h"

#include <libdeflate.h>
#include <zlib.h>

#include "zip.h"

namespace talvo {
namespace {

// minizip writes through the file the package already has open; closing it is left to us, because the
// end records may still need completing after zipClose.
voidpf ZCALLBACK useOpenFile(voidpf opaque, const void*, int) { return opaque; }
int ZCALLBACK keepOpen(voidpf, voidpf) { return 0; }

// Entries from here on get Zip64 local headers; the margin covers what Deflate may add to data that does
// not compress, so the compressed size never overflows a header that has no room for it.
constexpr uint64_t kZip64Threshold = 0xFFFFFFFFu - (16u << 20);

struct CompressorEnd {
    void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};

#ifndef _WIN32
// One compressor per thread, kept for the thread's life: allocating one costs more than a small entry.
libdeflate_compressor* threadCompressor() noexcept {
    thread_local std::unique_ptr<libdeflate_compressor, CompressorEnd> compressor;
    if (!compressor) compressor.reset(libdeflate_alloc_compressor(kPackageLevel));
    return compressor.get();
}
#else
// mingw's thread-exit clean-up of thread_local objects frees the compressor through a stale pointer, so on
// Windows every entry gets a compressor of its own.
using CompressorRef = std::unique_ptr<libdeflate_compressor, CompressorEnd>;
CompressorRef threadCompressor() noexcept { return CompressorRef(libdeflate_alloc_compressor(kPackageLevel)); }
#endif

// The heads of entries that continue in a shared tail: zlib, because it can end a stream's blocks at a byte
// boundary without closing the stream (a sync flush).
struct HeadStreamEnd {
    void operator()(z_stream* z) const noexcept {
        deflateEnd(z);
        delete z;
    }
};
using HeadStreamRef = std::unique_ptr<z_stream, HeadStreamEnd>;

HeadStreamRef newHeadStream() noexcept {
    HeadStreamRef z(new (std::nothrow) z_stream{});
    if (!z) return z;
    if (deflateInit2(z.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        delete z.release();  // not initialised: nothing for deflateEnd to release
        return z;
    }
    return z;
}

#ifndef _WIN32
z_stream* headStream() noexcept {
    thread_local HeadStreamRef z;
    if (!z) z = newHeadStream();
    return z && deflateReset(z.get()) == Z_OK ? z.get() : nullptr;
}
#else
HeadStreamRef headStream() noexcept { return newHeadStream(); }
#endif

// The compressor's output for data, at the package's level, handed to keep (the room and its length), which
// copies what it keeps.
template <typename Keep>
bool deflateInto(const uint8_t* data, size_t size, Keep keep) {
#ifndef _WIN32
    libdeflate_compressor* compressor = threadCompressor();
#else
    const CompressorRef held = threadCompressor();
    libdeflate_compressor* compressor = held.get();
#endif
    if (!compressor) return false;
    // The bound is about the input's size, but only what the compressor writes should cost memory: the
    // room is left uninitialised (untouched pages stay unmapped), and the entry keeps just the result.
    const size_t bound = libdeflate_deflate_compress_bound(compressor, size);
    const std::unique_ptr<uint8_t[]> room(new (std::nothrow) uint8_t[bound]);
    if (!room) return false;
    const size_t n = libdeflate_deflate_compress(compressor, data, size, room.get(), bound);
    if (n == 0) return false;  // cannot happen with the bound's room
    return keep(room.get(), n);
}

void put16(uint8_t*& p, uint32_t v) { *p++ = uint8_t(v), *p++ = uint8_t(v >> 8); }
void put32(uint8_t*& p, uint32_t v) { put16(p, v & 0xFFFF), put16(p, v >> 16); }
void put64(uint8_t*& p, uint64_t v) { put32(p, uint32_t(v)), put32(p, uint32_t(v >> 32)); }

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr size_t kEndSize = 22, kZip64EndSize = 56, kLocatorSize = 20;
constexpr size_t kTailSize = kZip64EndSize + kLocatorSize + kEndSize;

// minizip marks an entry count of 65,535 or more in the end record but adds the Zip64 end records only
// for offsets past 4 GiB, and other readers then reject the package or see 65,535 entries. Where they are
// missing, the Zip64 end record and its locator take the end record's place and the end record follows.
bool completeZip64End(FILE* f, int count) noexcept {
    if (fseeko(f, 0, SEEK_END) != 0) return false;
    const off_t end = ftello(f);
    if (end < static_cast<off_t>(kEndSize)) return false;
    uint8_t tail[kTailSize] = {};
    const size_t have = end < static_cast<off_t>(kTailSize) ? static_cast<size_t>(end) : kTailSize;
    if (fseeko(f, end - static_cast<off_t>(have), SEEK_SET) != 0 ||
        std::fread(tail + kTailSize - have, 1, have, f) != have)
        return false;
    const uint8_t* record = tail + kTailSize - kEndSize;
    if (loadU32(record) != kEndSignature) return false;
    const bool marked = loadU16(record + 8) == 0xFFFF || loadU16(record + 10) == 0xFFFF ||
                        loadU32(record + 12) == 0xFFFFFFFF || loadU32(record + 16) == 0xFFFFFFFF;
    if (!marked) return true;
    const uint8_t* locator = record - kLocatorSize;
    const uint64_t zip64At = static_cast<uint64_t>(end) - kTailSize;
    if (have == kTailSize && loadU32(locator) == kZip64LocatorSignature && loadU64(locator + 8) == zip64At &&
        loadU32(tail) == kZip64EndSignature)
        return true;  // minizip wrote them itself (an offset past 4 GiB)

    const uint64_t directoryAt = loadU32(record + 16);
    const uint64_t recordAt = static_cast<uint64_t>(end) - kEndSize;
    if (count < 0xFFFF || directoryAt == 0xFFFFFFFF || directoryAt > recordAt) return false;
    uint8_t out[kTailSize];
    uint8_t* p = out;
    put32(p, kZip64EndSignature);
    put64(p, kZip64EndSize - 12);  // the record's size after this field
    put16(p, 45);                  // made by and needed: version 4.5, the one that brought Zip64
    put16(p, 45);
    put32(p, 0);  // this disk, and the disk where the directory starts
    put32(p, 0);
    put64(p, static_cast<uint64_t>(count));  // entries on this disk, and in all
    put64(p, static_cast<uint64_t>(count));
    put64(p, recordAt - directoryAt);  // size of the central directory
    put64(p, directoryAt);
    put32(p, kZip64LocatorSignature);
    put32(p, 0);  // the disk with the Zip64 end record
    put64(p, recordAt);
    put32(p, 1);  // disks in all
    std::memcpy(p, record, kEndSize);
    return fseeko(f, static_cast<off_t>(recordAt), SEEK_SET) == 0 && std::fwrite(out, 1, kTailSize, f) == kTailSize;
}

// Flushes and closes the package file; false when anything written to it was lost.
bool closeFile(OutputZip& zip) noexcept {
    if (!zip.file) return true;
    bool ok = std::fflush(zip.file) == 0 && !std::ferror(zip.file);
    ok = std::fclose(zip.file) == 0 && ok;
    zip.file = nullptr;
    return ok;
}

}  // namespace

bool openOutputZip(OutputZip& zip, const char* path) noexcept {
    return openOutputZip(zip, platform::FilePtr(platform::openFile(path, "w+b")));
}

bool openOutputZip(OutputZip& zip, platform::FilePtr file) noexcept {
    endOutputZip(zip);
    zip.count = 0;
    zip.broken = false;
    if (!file) return false;
    zlib_filefunc64_def io;
    fillLargeFileFuncs(io);
    io.zopen64_file = useOpenFile;
    io.zclose_file = keepOpen;
    io.opaque = file.get();
    zip.writer = zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &io);
    if (!zip.writer) return false;
    zip.file = file.release();
    return true;
}

bool compressEntry(const uint8_t* data, size_t size, CompressedEntry& entry) noexcept {
    entry.size = size;
    entry.crc = size ? libdeflate_crc32(0, data, size) : 0;
    // Tiny entries gain nothing from Deflate; store them as the usual ZIP writers do.
    entry.stored = size <= 3;
    try {
        if (entry.stored) {
            entry.data.assign(data, data + size);
            return true;
        }
        return deflateInto(data, size, [&entry](const uint8_t* out, size_t n) {
            entry.data.assign(out, out + n);
            return true;
        });
    } catch (...) {
        entry.data = {};
        return false;
    }
}

uint8_t* TailBlocks::take(size_t size, std::shared_ptr<const void>& owner) noexcept {
    // 8 MiB: four large pages, and a few dozen slices of a CT series.
    constexpr size_t kBlock = size_t{8} << 20;
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!block_ || size > capacity_ - used_) {
            // A stream larger than a quarter block gets one of its own: the rest of the current block stays in use.
            if (size > kBlock / 4) {
                std::shared_ptr<uint8_t[]> own(new (std::nothrow) uint8_t[size ? size : 1]);
                if (!own) return nullptr;
                owner = own;
                return own.get();
            }
            std::shared_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kBlock]);
            if (!block) return nullptr;
            platform::preferLargePages(block.get(), kBlock);
            block_ = std::move(block);
            used_ = 0;
            capacity_ = kBlock;
        }
        uint8_t* at = block_.get() + used_;
        used_ += size;
        owner = block_;
        return at;
    } catch (...) {
        return nullptr;
    }
}

bool compressTail(const uint8_t* data, size_t size, DeflatedTail& tail, TailBlocks* blocks) noexcept {
    tail = DeflatedTail{};
    tail.size = size;
    tail.crc = size ? libdeflate_crc32(0, data, size) : 0;
    try {
        return deflateInto(data, size, [&tail, blocks](const uint8_t* out, size_t n) {
            uint8_t* at = nullptr;
            if (blocks) {
                at = blocks->take(n, tail.owner);
            } else {
                std::shared_ptr<uint8_t[]> own(new (std::nothrow) uint8_t[n]);
                at = own.get();
                tail.owner = std::move(own);
            }
            if (!at) return false;
            std::memcpy(at, out, n);
            tail.data = at;
            tail.length = n;
            return true;
        });
    } catch (...) {
        tail = DeflatedTail{};
        return false;
    }
}

bool compressEntryWithTail(const uint8_t* head, size_t headSize, std::shared_ptr<const DeflatedTail> tail,
                           CompressedEntry& entry) noexcept {
    entry = CompressedEntry{};
    // The CRC of the whole is combined from its parts'; zlib counts the tail's length in a long.
    if (!tail || !tail->data || tail->length == 0 || tail->size > 0x7FFFFFFF || headSize > (1u << 30) ||
        (!head && headSize))
        return false;
    try {
        std::vector<uint8_t> out;
#ifndef _WIN32
        z_stream* z = headStream();
#else
        const HeadStreamRef held = headStream();
        z_stream* z = held.get();
#endif
        if (!z) return false;
        out.resize(deflateBound(z, static_cast<uLong>(headSize)) + 64);
        z->next_in = const_cast<Bytef*>(head);
        z->avail_in = static_cast<uInt>(headSize);
        z->next_out = out.data();
        z->avail_out = static_cast<uInt>(out.size());
        // Room to spare means everything was flushed: the blocks end on a byte, the last one not final.
        if (deflate(z, Z_SYNC_FLUSH) != Z_OK || z->avail_in != 0 || z->avail_out == 0) return false;
        out.resize(out.size() - z->avail_out);
        const uint32_t headCrc = headSize ? libdeflate_crc32(0, head, headSize) : 0;
        entry.crc = static_cast<uint32_t>(crc32_combine(headCrc, tail->crc, static_cast<z_off_t>(tail->size)));
        entry.size = headSize + tail->size;
        entry.data = std::move(out);
        entry.tail = std::move(tail);
        return true;
    } catch (...) {
        entry = CompressedEntry{};
        return false;
    }
}

int addCase(OutputZip& zip, const uint8_t* data, size_t size, char* err, size_t cap) noexcept {
    if (!zip.writer || zip.broken || (!data && size)) return addCompressedCase(zip, CompressedEntry{}, err, cap);
    CompressedEntry entry;
    if (!compressEntry(data, size, entry)) {
        char name[64];
        caseEntryName(uint64_t(zip.count) + 1, name, sizeof name);
        return fail(err, cap, -1, Outcome::zipWriteFailed, name);
    }
    return addCompressedCase(zip, entry, err, cap);
}

int addCompressedCase(OutputZip& zip, const CompressedEntry& entry, char* err, size_t cap) noexcept {
    char name[64];
    caseEntryName(uint64_t(zip.count) + 1, name, sizeof name);
    const bool consistent = entry.stored ? entry.data.size() == entry.size && !entry.tail
                                         : entry.size > 0 && (!entry.data.empty() || entry.tail);
    if (!zip.writer || zip.broken || !consistent) return fail(err, cap, -1, Outcome::zipWriteFailed, name);

    zip_fileinfo info{};
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local)) {
        info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
        info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
        info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
        info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
        info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
        info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
    }
    const bool store = entry.stored;
    const uint64_t deflated = entry.data.size() + (entry.tail ? entry.tail->length : 0);
    const int zip64 = entry.size >= kZip64Threshold || deflated >= kZip64Threshold ? 1 : 0;

    zipFile zf = zip.writer;
    // From here a failure may leave part of an entry in the file, and minizip's entry count no longer
    // matches its directory: the package is broken, and finalising says so.
    // Every entry is written raw: the data is final already, and the CRC comes with it.
    // The level given here only sets the header's "normal" option bits, as the packages always had.
    if (zipOpenNewFileInZip2_64(zf, name, &info, nullptr, 0, nullptr, 0, nullptr, store ? 0 : Z_DEFLATED, store ? 0 : 6,
                                1, zip64) != ZIP_OK) {
        zip.broken = true;
        return fail(err, cap, -1, Outcome::zipWriteFailed, name);
    }
    bool ok = true;
    const auto write = [&](const uint8_t* out, size_t size) {
        for (size_t pos = 0; ok && pos < size;) {
            // zipWriteInFileInZip takes an unsigned count; feed large entries in slices.
            size_t chunk = size - pos;
            if (chunk > (1u << 30)) chunk = 1u << 30;
            ok = zipWriteInFileInZip(zf, out + pos, static_cast<unsigned>(chunk)) == ZIP_OK;
            pos += chunk;
        }
    };
    write(entry.data.data(), entry.data.size());
    if (entry.tail) write(entry.tail->data, entry.tail->length);
    if (zipCloseFileInZipRaw64(zf, entry.size, entry.crc) != ZIP_OK) ok = false;
    if (!ok) {
        zip.broken = true;
        return fail(err, cap, -1, Outcome::zipWriteFailed, name);
    }
    zip.count += 1;
    return 0;
}

bool finalizeOutputZip(OutputZip& zip) noexcept {
    if (!zip.writer) return false;
    const int rc = zipClose(zip.writer, nullptr);
    zip.writer = nullptr;
    const bool ok = rc == ZIP_OK && !zip.broken && zip.file && completeZip64End(zip.file, zip.count);
    return closeFile(zip) && ok;
}

void endOutputZip(OutputZip& zip) noexcept {
    if (zip.writer) {
        zipClose(zip.writer, nullptr);
        zip.writer = nullptr;
    }
    closeFile(zip);
}

}  // namespace talvo
