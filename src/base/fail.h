// Bounded message writing into a caller's buffer, the error contract at every module boundary.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "base/format_check.h"

namespace talvo {

// Formats into err (cut to cap, always terminated when cap > 0) and returns rc, for `return fail(...)`.
[[gnu::format(TALVO_PRINTF_FORMAT, 4, 5)]]
inline int fail(char* err, size_t cap, int rc, const char* fmt, ...) noexcept {
    if (err && cap) {
        va_list a;
        va_start(a, fmt);
        if (std::vsnprintf(err, cap, fmt, a) < 0) err[0] = '\0';
        va_end(a);
    }
    return rc;
}

// Bounded formatting with a va_list, for wrappers of their own.
inline void formatInto(char* buf, size_t cap, const char* fmt, va_list a) noexcept {
    if (!buf || !cap) return;
    if (std::vsnprintf(buf, cap, fmt, a) < 0) buf[0] = '\0';
}

}  // namespace talvo
