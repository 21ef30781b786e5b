// GBK decoding through Windows' code page 936 tables.
#include "base/gbk_decode.h"

#include <windows.h>

#include <climits>
#include <string>

namespace talvo {

long decodeGbk(const char* raw, size_t len, char* out, size_t cap) noexcept {
    if (!raw || (!out && cap)) return -1;
    if (len == 0) return 0;
    if (len > INT_MAX / 2) return -1;
    // A lead byte cut off at the very end, as a length-limited copy leaves it, is dropped.
    size_t i = 0;
    while (i < len) i += IsDBCSLeadByteEx(936, static_cast<BYTE>(raw[i])) ? 2 : 1;
    const int n = static_cast<int>(i > len ? len - 1 : len);
    if (n == 0) return 0;
    try {
        const int wlen = MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, raw, n, nullptr, 0);
        if (wlen <= 0) return -1;
        std::wstring wide(static_cast<size_t>(wlen), L'\0');
        if (MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, raw, n, wide.data(), wlen) != wlen) return -1;
        const int ulen = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wlen, nullptr, 0, nullptr, nullptr);
        if (ulen <= 0) return -1;
        std::string utf8(static_cast<size_t>(ulen), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), wlen, utf8.data(), ulen, nullptr, nullptr);
        // Cut to cap on a character boundary.
        size_t keep = utf8.size() <= cap ? utf8.size() : cap;
        while (keep > 0 && keep < utf8.size() && (static_cast<unsigned char>(utf8[keep]) & 0xC0) == 0x80) --keep;
        utf8.copy(out, keep);
        return static_cast<long>(keep);
    } catch (...) {
        return -1;
    }
}

}  // namespace talvo
