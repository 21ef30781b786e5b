// Small text helpers shared by every area: base names and bounded copies.
#pragma once

#include <cstddef>
#include <cstring>

namespace talvo {

// The text after the last '/' or '\', or the whole path; detail lines name files by it.
inline const char* baseName(const char* path) noexcept {
    if (!path) return "";
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

// Copies src into dst, cut to cap and always terminated when cap > 0.
inline void copyText(char* dst, size_t cap, const char* src) noexcept {
    if (!dst || !cap) return;
    size_t n = src ? std::strlen(src) : 0;
    if (n >= cap) n = cap - 1;
    if (n) std::memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace talvo
