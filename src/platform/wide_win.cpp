// UTF-8 <-> UTF-16 over the Windows code page calls, invalid sequences refused.
#include "platform/wide.h"

#include <windows.h>

#include <climits>
#include <cstring>

namespace talvo::platform {

// Converts in two calls each way, one to measure and one to fill a string of exactly that size.
// The output is cleared first, and empty input succeeds with an empty result.
bool toWide(const char* utf8, std::wstring& out) noexcept {
    out.clear();
    if (!utf8) return false;
    const size_t len = std::strlen(utf8);
    if (len == 0) return true;
    if (len > INT_MAX) return false;
    // The explicit length leaves the terminator out of the count, so n is the string's exact size.
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, static_cast<int>(len), nullptr, 0);
    if (n <= 0) return false;
    try {
        out.resize(static_cast<size_t>(n));
    } catch (...) {
        return false;
    }
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, static_cast<int>(len), out.data(), n) == n;
}

bool toUtf8(const wchar_t* wide, size_t length, std::string& out) noexcept {
    out.clear();
    if (!wide) return false;
    if (length == 0) return true;
    // A UTF-16 unit needs at most 3 bytes in UTF-8, so this bound keeps the byte count within an
    // int.
    if (length > INT_MAX / 4) return false;
    const int w = static_cast<int>(length);
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, w, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return false;
    try {
        out.resize(static_cast<size_t>(n));
    } catch (...) {
        return false;
    }
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, w, out.data(), n, nullptr, nullptr) == n;
}

}  // namespace talvo::platform
