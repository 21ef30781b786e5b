// Output ZIP writer over zlib's minizip.
#include "package/output_zip.h"

#include <ctime>
#include <memory>
#include <span>
#include <vector>

#include "base/fail.h"
#include "platform/files.h"
#include "platform/threads.h"

#include "zip.h"

namespace talvo {
namespace {

// Opens through the platform layer so that a UTF-8 name works wherever the platform needs converting.
voidpf ZCALLBACK openViaPlatform(voidpf, const void* filename, int mode) {
    const char* how = nullptr;
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ)
        how = "rb";
    else if (mode & ZLIB_FILEFUNC_MODE_EXISTING)
        how = "r+b";
    else if (mode & ZLIB_FILEFUNC_MODE_CREATE)
        how = "wb";
    if (!how || !filename) return nullptr;
    return platform::openFile(static_cast<const char*>(filename), how);
}

constexpr uint64_t kZip64Threshold = 0xFFFFFFFFu;

// Entries are deflated in pieces on all processors, each piece primed with the 32 KiB before it, so the
// stream is one ordinary Deflate stream of nearly the same size as a serial one (the way pigz works).
constexpr size_t kMinPiece = 128 * 1024;
constexpr size_t kMaxPiece = 64 * 1024 * 1024;
constexpr size_t kWindow = 32 * 1024;

struct Piece {
    std::vector<uint8_t> out;
    uLong crc = 0;
    bool ok = false;
};

struct DeflateEnd {
    void operator()(z_stream* z) const noexcept { deflateEnd(z); }
};

// Raw Deflate of one piece at level 6; a piece that is not the last ends on a byte boundary (sync flush).
void deflatePiece(std::span<const uint8_t> all, size_t begin, size_t end, bool last, Piece& piece) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
    std::unique_ptr<z_stream, DeflateEnd> guard(&z);
    if (begin > 0) {
        size_t dict = begin < kWindow ? begin : kWindow;
        if (deflateSetDictionary(&z, all.data() + begin - dict, static_cast<uInt>(dict)) != Z_OK) return;
    }
    const size_t len = end - begin;
    try {
        piece.out.resize(deflateBound(&z, static_cast<uLong>(len)) + 64);
    } catch (...) {
        return;
    }
    z.next_in = const_cast<Bytef*>(all.data() + begin);
    z.avail_in = static_cast<uInt>(len);
    z.next_out = piece.out.data();
    z.avail_out = static_cast<uInt>(piece.out.size());
    const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (last ? rc != Z_STREAM_END : (rc != Z_OK || z.avail_in != 0 || z.avail_out == 0)) return;
    piece.out.resize(z.total_out);
    piece.crc = crc32(0, all.data() + begin, static_cast<uInt>(len));
    piece.ok = true;
}

// Deflates data into pieces; false when a piece could not be made (memory).
bool deflateParallel(std::span<const uint8_t> data, std::vector<Piece>& pieces) {
    const unsigned threads = platform::hardwareThreads();
    size_t count = data.size() / kMinPiece;
    if (count > threads) count = threads;
    if (count < 1) count = 1;
    if (data.size() / count > kMaxPiece) count = (data.size() + kMaxPiece - 1) / kMaxPiece;
    try {
        pieces.assign(count, Piece{});
    } catch (...) {
        return false;
    }
    const size_t step = data.size() / count;
    platform::runParallel(count, threads, [&](size_t i) {
        const size_t begin = i * step;
        const size_t end = i + 1 == count ? data.size() : begin + step;
        deflatePiece(data, begin, end, i + 1 == count, pieces[i]);
    });
    for (const Piece& p : pieces)
        if (!p.ok) return false;
    return true;
}

}  // namespace

bool openOutputZip(OutputZip& zip, const char* path) noexcept {
    endOutputZip(zip);
    zlib_filefunc64_def io;
    fill_fopen64_filefunc(&io);
    io.zopen64_file = openViaPlatform;
    zip.writer = zipOpen2_64(path, APPEND_STATUS_CREATE, nullptr, &io);
    zip.count = 0;
    return zip.writer != nullptr;
}

int addCase(OutputZip& zip, const uint8_t* data, size_t size, char* err, size_t cap) noexcept {
    char name[64];
    std::snprintf(name, sizeof name, "case/%06d.dcm", zip.count + 1);
    if (!zip.writer || (!data && size)) return fail(err, cap, -1, "写入 ZIP 失败：%s", name);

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
    // Tiny entries gain nothing from Deflate; store them as the usual ZIP writers do.
    const bool store = size <= 3;
    const int zip64 = size >= kZip64Threshold ? 1 : 0;
    std::vector<Piece> pieces;
    if (!store && !deflateParallel({data, size}, pieces)) return fail(err, cap, -1, "写入 ZIP 失败：%s", name);

    zipFile zf = zip.writer;
    // Deflated entries are written raw: the pieces are already compressed, and the CRC comes with them.
    if (zipOpenNewFileInZip2_64(zf, name, &info, nullptr, 0, nullptr, 0, nullptr, store ? 0 : Z_DEFLATED,
                                store ? 0 : 6, store ? 0 : 1, zip64) != ZIP_OK)
        return fail(err, cap, -1, "写入 ZIP 失败：%s", name);
    bool ok = true;
    uLong crc = 0;
    if (store) {
        ok = size == 0 || zipWriteInFileInZip(zf, data, static_cast<unsigned>(size)) == ZIP_OK;
        if (zipCloseFileInZip(zf) != ZIP_OK) ok = false;
    } else {
        crc = pieces[0].crc;
        for (size_t i = 0; i < pieces.size(); ++i) {
            const std::vector<uint8_t>& out = pieces[i].out;
            for (size_t pos = 0; ok && pos < out.size();) {
                // zipWriteInFileInZip takes an unsigned count; feed large pieces in slices.
                size_t chunk = out.size() - pos;
                if (chunk > (1u << 30)) chunk = 1u << 30;
                ok = zipWriteInFileInZip(zf, out.data() + pos, static_cast<unsigned>(chunk)) == ZIP_OK;
                pos += chunk;
            }
            if (i > 0) {
                const size_t step = size / pieces.size();
                const size_t len = i + 1 == pieces.size() ? size - i * step : step;
                crc = crc32_combine64(crc, pieces[i].crc, static_cast<z_off64_t>(len));
            }
        }
        if (zipCloseFileInZipRaw64(zf, size, crc) != ZIP_OK) ok = false;
    }
    if (!ok) return fail(err, cap, -1, "写入 ZIP 失败：%s", name);
    zip.count += 1;
    return 0;
}

bool finalizeOutputZip(OutputZip& zip) noexcept {
    if (!zip.writer) return false;
    // zipClose writes the central directory and closes the file in one step.
    int rc = zipClose(zip.writer, nullptr);
    zip.writer = nullptr;
    return rc == ZIP_OK;
}

void endOutputZip(OutputZip& zip) noexcept {
    if (zip.writer) {
        zipClose(zip.writer, nullptr);
        zip.writer = nullptr;
    }
}

}  // namespace talvo
