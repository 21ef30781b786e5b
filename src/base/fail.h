// Bounded message writing into a caller's buffer, the error contract at every module boundary.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "base/format_check.h"

namespace talvo {

// After a cut at len bytes, drops a UTF-8 character left incomplete at the end, so that a cut message
// stays valid text for the console and the status JSON.
inline void dropCutCharacter(char* text, size_t len) noexcept {
    size_t lead = len;
    while (lead > 0 && len - lead < 4 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead == 0) return;
    const auto b = static_cast<unsigned char>(text[lead - 1]);
    const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (need > len - lead + 1) text[lead - 1] = '\0';
}

// Bounded formatting with a va_list; a cut never splits a UTF-8 character.
inline void formatInto(char* buf, size_t cap, const char* fmt, va_list a) noexcept {
    if (!buf || !cap) return;
    const int n = std::vsnprintf(buf, cap, fmt, a);
    if (n < 0)
        buf[0] = '\0';
    else if (static_cast<size_t>(n) >= cap)
        dropCutCharacter(buf, cap - 1);
}

// Formats into err (cut to cap, always terminated when cap > 0) and returns rc, for `return fail(...)`.
[[gnu::format(TALVO_PRINTF_FORMAT, 4, 5)]] inline int fail(char* err, size_t cap, int rc, const char* fmt,
                                                           ...) noexcept {
    va_list a;
    va_start(a, fmt);
    formatInto(err, cap, fmt, a);
    va_end(a);
    return rc;
}

}  // namespace talvo
