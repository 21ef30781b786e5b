// Output ZIP writer over zlib's minizip.
#include "package/output_zip.h"

#include <ctime>

#include "base/fail.h"
#include "platform/files.h"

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
    zipFile zf = zip.writer;
    if (zipOpenNewFileInZip64(zf, name, &info, nullptr, 0, nullptr, 0, nullptr, store ? 0 : Z_DEFLATED,
                              store ? 0 : 6, zip64) != ZIP_OK)
        return fail(err, cap, -1, "写入 ZIP 失败：%s", name);
    bool ok = true;
    size_t pos = 0;
    while (ok && pos < size) {
        // zipWriteInFileInZip takes an unsigned count; feed large files in slices.
        size_t chunk = size - pos;
        if (chunk > (1u << 30)) chunk = 1u << 30;
        ok = zipWriteInFileInZip(zf, data + pos, static_cast<unsigned>(chunk)) == ZIP_OK;
        pos += chunk;
    }
    if (zipCloseFileInZip(zf) != ZIP_OK) ok = false;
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
