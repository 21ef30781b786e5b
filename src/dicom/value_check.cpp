// Value checks: the text VRs are split at backslashes and each value is held to its VR's length, characters and
// form; binary VRs to a whole number of values.
#include "dicom/value_check.h"

#include <cmath>
#include <cstring>

#include "dicom/number_text.h"

namespace talvo {
namespace {

enum class Kind { cs, ds, is, lo, sh, ui, binary, other };

Kind kindOf(const char vr[2]) noexcept {
    static constexpr struct {
        char name[3];
        Kind kind;
    } kinds[] = {{"CS", Kind::cs}, {"DS", Kind::ds}, {"IS", Kind::is},     {"LO", Kind::lo},
                 {"SH", Kind::sh}, {"UI", Kind::ui}, {"US", Kind::binary}, {"SS", Kind::binary}};
    for (const auto& k : kinds)
        if (vr[0] == k.name[0] && vr[1] == k.name[1]) return k.kind;
    return Kind::other;
}

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The value without the spaces around it.
void trimSpaces(const char*& begin, const char*& end) noexcept {
    while (begin < end && *begin == ' ') ++begin;
    while (end > begin && end[-1] == ' ') --end;
}

// The whole value one decimal number, within a double's range.
bool decimalForm(const char* begin, const char* end) noexcept {
    trimSpaces(begin, end);
    double v = 0;
    bool inRange = false;
    return begin < end && readDecimal(begin, end, v, &inRange) == end && inRange && std::isfinite(v);
}

// [+-] digits, within a signed 32-bit integer.
bool integerForm(const char* begin, const char* end) noexcept {
    trimSpaces(begin, end);
    const char* p = begin;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    if (p == end) return false;
    int64_t v = 0;
    for (; p < end; ++p) {
        if (!isDigit(*p)) return false;
        v = v * 10 + (*p - '0');
        if (v > (int64_t{1} << 31)) return false;
    }
    return negative || v < (int64_t{1} << 31);
}

// Components of digits joined by dots; none empty, none with a leading zero unless it is "0".
bool uidForm(const char* begin, const char* end) noexcept {
    if (begin == end || end - begin > 64) return false;
    const char* component = begin;
    for (const char* p = begin;; ++p) {
        if (p == end || *p == '.') {
            if (p == component) return false;
            if (*component == '0' && p - component > 1) return false;
            if (p == end) return true;
            component = p + 1;
        } else if (!isDigit(*p)) {
            return false;
        }
    }
}

// Printable ASCII without the value delimiter.
bool plainText(const char* begin, const char* end) noexcept {
    for (const char* p = begin; p < end; ++p)
        if (*p < 0x20 || *p > 0x7E || *p == '\\') return false;
    return true;
}

bool codeString(const char* begin, const char* end) noexcept {
    for (const char* p = begin; p < end; ++p)
        if (!((*p >= 'A' && *p <= 'Z') || isDigit(*p) || *p == ' ' || *p == '_')) return false;
    return true;
}

bool oneValue(Kind kind, const char* begin, const char* end) noexcept {
    const size_t n = static_cast<size_t>(end - begin);
    switch (kind) {
    case Kind::cs: return n <= 16 && codeString(begin, end);
    case Kind::sh: return n <= 16 && plainText(begin, end);
    case Kind::lo: return n <= 64 && plainText(begin, end);
    case Kind::ds: return n <= 16 && decimalForm(begin, end);
    case Kind::is: return n <= 12 && integerForm(begin, end);
    case Kind::ui: return uidForm(begin, end);
    default: return false;
    }
}

bool countFits(size_t count, int minValues, int maxValues) noexcept {
    if (minValues > 0 && count < static_cast<size_t>(minValues)) return false;
    return maxValues <= 0 || count <= static_cast<size_t>(maxValues);
}

}  // namespace

bool valueConforms(const char vr[2], const uint8_t* value, size_t length, int minValues, int maxValues) noexcept {
    const Kind kind = kindOf(vr);
    if (kind == Kind::other) return false;
    if (length == 0) return true;
    if (!value) return false;
    if (kind == Kind::binary) return length % 2 == 0 && countFits(length / 2, minValues, maxValues);

    const char* begin = reinterpret_cast<const char*>(value);
    const char* end = begin + length;
    // Trailing padding: a space, or the NUL that UI values and some writers use.
    while (end > begin && (end[-1] == ' ' || end[-1] == '\0')) --end;
    if (begin == end) return true;
    size_t count = 0;
    for (const char* start = begin;;) {
        const char* stop = static_cast<const char*>(std::memchr(start, '\\', static_cast<size_t>(end - start)));
        if (!stop) stop = end;
        ++count;
        if (!oneValue(kind, start, stop)) return false;
        if (stop == end) break;
        start = stop + 1;
    }
    return countFits(count, minValues, maxValues);
}

}  // namespace talvo
