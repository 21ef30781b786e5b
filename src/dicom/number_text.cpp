// The text VRs that hold numbers (PS3.5 6.2): DS and IS values read into numbers and written from them.
#include "dicom/number_text.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace talvo {

namespace {

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The printed length of n, cut to the buffer.
size_t fitted(int n, char* out, size_t cap) noexcept {
    // An encoding error from snprintf becomes an empty, terminated text, so callers can add the
    // result to a length without testing for a negative.
    if (n < 0) {
        out[0] = '\0';
        return 0;
    }
    // snprintf reports the length the full text needed, not what it stored: 12 characters into a
    // buffer of 8 count as 7. cap must be above 0, or cap - 1 wraps; the formatters check that
    // first.
    return size_t(n) < cap ? size_t(n) : cap - 1;
}

}  // namespace

const char* readDecimal(const char* p, const char* end, double& out, bool* inRange) noexcept {
    const char* begin = p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    const char* digits = p;
    while (p < end && isDigit(*p)) ++p;
    bool any = p > digits;
    if (p < end && *p == '.') {
        ++p;
        const char* fraction = p;
        while (p < end && isDigit(*p)) ++p;
        any = any || p > fraction;
    }
    // A sign or a point alone is no number; at least one digit is needed on either side of the
    // point, so "5." and ".5" both pass.
    if (!any) return nullptr;
    if (p < end && (*p == 'e' || *p == 'E')) {
        const char* e = p + 1;
        if (e < end && (*e == '+' || *e == '-')) ++e;
        // The exponent is taken only when a digit follows it. "2e+" therefore reads as 2 and the
        // returned pointer stays on the "e".
        if (e < end && isDigit(*e)) {
            while (e < end && isDigit(*e)) ++e;
            p = e;
        }
    }
    // from_chars rejects a leading plus, so it is stepped over; a minus is left for it to read.
    const char* from = *begin == '+' ? begin + 1 : begin;
    double v = 0.0;
    const bool parsed = std::from_chars(from, p, v, std::chars_format::general).ec == std::errc();
    if (!parsed) v = 0.0;
    if (inRange) *inRange = parsed;
    out = v;
    return p;
}

int parseDecimals(const uint8_t* value, uint32_t length, double* out, int count, bool gapsAsZero) noexcept {
    char text[256];
    const size_t n = value ? (length < 255 ? length : 255) : 0;
    if (n) std::memcpy(text, value, n);
    text[n] = '\0';
    const char* p = text;
    int stored = 0;
    // Stays true until the first gap. With gapsAsZero, "1\\3" and count 3 write 1, 0, 3 but return
    // 1, since only the first component precedes the gap.
    bool leading = true;
    for (int k = 0; k < count; ++k) {
        double v = 0.0;
        bool read = false;
        const char* backslash = nullptr;
        if (p) {
            backslash = std::strchr(p, '\\');
            const char* end = backslash ? backslash : p + std::strlen(p);
            while (p < end && *p == ' ') ++p;
            read = p < end && readDecimal(p, end, v);
        }
        if (!read) {
            if (!gapsAsZero) break;
            v = 0.0;
            leading = false;
        }
        out[k] = v;
        if (leading) ++stored;
        // After the last component p is null, so the remaining rounds count as missing components.
        p = backslash ? backslash + 1 : nullptr;
    }
    return stored;
}

int64_t parseInteger(const uint8_t* value, uint32_t length) noexcept {
    // The first 31 bytes, trailing spaces and NULs removed.
    char text[32];
    size_t n = value ? (length < 31 ? length : 31) : 0;
    while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\0')) --n;
    if (n) std::memcpy(text, value, n);
    text[n] = '\0';
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t v = 0;
    for (; isDigit(*p); ++p) {
        v = v * 10 + (*p - '0');
        // One above INT32_MAX is kept so that "-2147483648" still negates to INT32_MIN exactly;
        // the clamps below bring "3000000000" to INT32_MAX.
        if (v > INT32_MAX) v = int64_t{INT32_MAX} + 1;  // saturate; keeps the loop from overflowing
    }
    if (negative) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    return v;
}

size_t formatDecimal(double value, char* out, size_t cap, int places) noexcept {
    if (!out || !cap) return 0;
    int n = -1;
    if (places >= 0) {
        n = std::snprintf(out, cap, "%.*f", places, value);
        // n is the uncut length, so the 16-character limit is tested on the whole number even when
        // cap is smaller. 123456789012.345 with 6 places needs 19 characters and falls through to
        // the general form.
        if (n >= 0 && size_t(n) <= kDecimalWidth) return fitted(n, out, cap);
    }
    // Also turns a negative zero into plain 0, which would otherwise print as "-0".
    if (std::fabs(value) < 1e-12) value = 0;
    // Each round overwrites out with one significant digit fewer. -1.23456789123e-05 takes 18
    // characters at precision 12 and 17 at 11, then fits at 10 as "-1.234567891e-05".
    for (int precision = 12; precision >= 1; --precision) {
        n = std::snprintf(out, cap, "%.*g", precision, value);
        if (n < 0 || size_t(n) <= kDecimalWidth) break;
    }
    return fitted(n, out, cap);
}

size_t formatDecimals(char* out, size_t cap, const double* values, int count, int places) noexcept {
    if (!out || !cap) return 0;
    out[0] = '\0';
    size_t len = 0;
    for (int i = 0; i < count; ++i) {
        if (i) {
            // A separator needs room for itself and the terminator; without both, the text ends
            // after the previous number.
            if (cap - len < 2) break;
            out[len++] = '\\';
            out[len] = '\0';
        }
        len += formatDecimal(values[i], out + len, cap - len, places);
        if (len + 1 >= cap) break;
    }
    return len;
}

size_t formatInteger(int64_t value, char* out, size_t cap) noexcept {
    if (!out || !cap) return 0;
    return fitted(std::snprintf(out, cap, "%" PRId64, value), out, cap);
}

}  // namespace talvo
