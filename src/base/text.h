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

// True when both texts are given and equal; a missing text equals nothing.
inline bool sameText(const char* a, const char* b) noexcept { return a && b && std::strcmp(a, b) == 0; }

// Copies src into dst, cut to cap and always terminated when cap > 0.
inline void copyText(char* dst, size_t cap, const char* src) noexcept {
    if (!dst || !cap) return;
    size_t n = src ? std::strlen(src) : 0;
    if (n >= cap) n = cap - 1;
    if (n) std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Bytes of the character at p (left bytes remain) when it must not be shown as it is, else 0: a control character
// (C0, DEL, C1 as UTF-8), which could start a line or move the terminal's cursor, or an invisible format or
// direction character (U+200B-U+200F, U+2028, U+2029, U+202A-U+202E, U+2066-U+2069, U+FEFF), which could hide
// text or reorder the line it stands in.
inline size_t hiddenCharacterLength(const unsigned char* p, size_t left) noexcept {
    if (!p || left == 0) return 0;
    if (p[0] < 0x20 || p[0] == 0x7F) return 1;
    if (left >= 2 && p[0] == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F) return 2;
    if (left < 3) return 0;
    if (p[0] == 0xE2 && p[1] == 0x80 && ((p[2] >= 0x8B && p[2] <= 0x8F) || (p[2] >= 0xA8 && p[2] <= 0xAE))) return 3;
    if (p[0] == 0xE2 && p[1] == 0x81 && p[2] >= 0xA6 && p[2] <= 0xA9) return 3;
    if (p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) return 3;
    return 0;
}

}  // namespace talvo
