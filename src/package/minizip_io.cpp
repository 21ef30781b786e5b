/*
 * Fills minizip's table of stdio callbacks, then replaces its seek and tell entries with ones
 * built on fseeko and ftello, so offsets travel as off_t.
 */
#include "package/minizip_io.h"

#include <cstdint>
#include <cstdio>

namespace talvo {

namespace {

long ZCALLBACK seekFile(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    const int whence = origin == ZLIB_FILEFUNC_SEEK_CUR   ? SEEK_CUR
                       : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END
                                                          : SEEK_SET;
    // The offset arrives unsigned but off_t is signed: a value above INT64_MAX could turn negative
    // in the cast below.
    if (offset > static_cast<ZPOS64_T>(INT64_MAX)) return -1;
    return fseeko(static_cast<FILE*>(stream), static_cast<off_t>(offset), whence) == 0 ? 0 : -1;
}

ZPOS64_T ZCALLBACK tellFile(voidpf, voidpf stream) {
    const off_t at = ftello(static_cast<FILE*>(stream));
    return at < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(at);
}

}  // namespace

void fillLargeFileFuncs(zlib_filefunc64_def& io) noexcept {
    fill_fopen64_filefunc(&io);
    io.zseek64_file = seekFile;
    io.ztell64_file = tellFile;
}

}  // namespace talvo
