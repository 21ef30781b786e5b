// minizip's stdio file functions with 64-bit seeks, for the package writer.
#pragma once

#include "ioapi.h"

namespace talvo {

// fill_fopen64_filefunc's table with seek and tell on 64-bit offsets: minizip's own narrow them to zlib's
// z_off_t, which is 32 bits on Windows, so past 4 GiB headers would be read or patched at the wrong place.
void fillLargeFileFuncs(zlib_filefunc64_def& io) noexcept;

}  // namespace talvo
