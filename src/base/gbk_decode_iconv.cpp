// GBK decoding through the C library's iconv.
#include "base/gbk_decode.h"

#include <iconv.h>

#include <cerrno>

namespace talvo {

long decodeGbk(const char* raw, size_t len, char* out, size_t cap) noexcept {
    if (!raw || (!out && cap)) return -1;
    const iconv_t cd = iconv_open("UTF-8", "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
    char* in = const_cast<char*>(raw);  // iconv's signature; the input is only read
    size_t left = len;
    char* to = out;
    size_t room = cap;
    size_t written = 0;
    bool full = cap == 0;
    bool ok = true;
    while (left > 0) {
        // Once out is full the rest still has to be checked, into a scratch buffer that is thrown away.
        char scratch[256];
        char* dst = full ? scratch : to;
        size_t space = full ? sizeof scratch : room;
        char* const before = dst;
        const size_t rc = iconv(cd, &in, &left, &dst, &space);
        if (!full) {
            written += static_cast<size_t>(dst - before);
            to = dst;
            room = space;
        }
        if (rc != static_cast<size_t>(-1)) continue;
        if (errno == E2BIG) {
            full = true;
            continue;
        }
        ok = errno == EINVAL;  // EINVAL: only the last character is incomplete
        break;
    }
    iconv_close(cd);
    return ok ? static_cast<long>(written) : -1;
}

}  // namespace talvo
