// Shown form of names: UTF-8 kept, GBK decoded, anything else replaced, control characters masked.
#include "base/display_name.h"

#include <cstdint>
#include <cstring>

#include "base/gbk_decode.h"
#include "base/text.h"

namespace talvo {
namespace {

enum class Sequence { valid, invalid, cut };

// Measures the UTF-8 sequence at p (RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF).
// `cut` means the bytes that are there begin a valid sequence but the text ends inside it.
Sequence utf8Sequence(const unsigned char* p, size_t left, size_t& n) noexcept {
    const unsigned char b = p[0];
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b < 0x80) {
        n = 1;
        return Sequence::valid;
    }
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return Sequence::invalid;
    }
    for (size_t i = 1; i < n; ++i) {
        if (i >= left) return Sequence::cut;
        const unsigned char lower = i == 1 ? lo : 0x80, upper = i == 1 ? hi : 0xBF;
        if (p[i] < lower || p[i] > upper) return Sequence::invalid;
    }
    return Sequence::valid;
}

bool isUtf8(const unsigned char* p, size_t len) noexcept {
    for (size_t i = 0; i < len;) {
        size_t n = 0;
        const Sequence s = utf8Sequence(p + i, len - i, n);
        if (s == Sequence::invalid) return false;
        if (s == Sequence::cut) return true;
        i += n;
    }
    return true;
}

// Copies valid sequences with control characters masked, writes U+FFFD for each byte that starts no valid
// sequence and drops a sequence cut at the end. Output never outgrows input unless U+FFFD is written, so
// in and out may be the same buffer when the input is valid UTF-8.
size_t writeShown(const unsigned char* in, size_t len, char* out, size_t cap) noexcept {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    const size_t room = cap - 1;
    size_t w = 0;
    for (size_t i = 0; i < len;) {
        size_t n = 1;
        const Sequence s = utf8Sequence(in + i, len - i, n);
        if (s == Sequence::cut) break;
        const char* piece;
        size_t size;
        if (s == Sequence::invalid) {
            piece = kReplacement;
            size = 3;
            n = 1;
        } else if (hiddenCharacterLength(in + i, n) == n) {
            piece = "?";  // a control, format or direction character
            size = 1;
        } else {
            piece = reinterpret_cast<const char*>(in + i);
            size = n;
        }
        if (size > room - w) break;
        std::memmove(out + w, piece, size);
        w += size;
        i += n;
    }
    out[w] = '\0';
    return w;
}

}  // namespace

size_t displayName(const char* raw, size_t len, char* out, size_t cap) noexcept {
    if (!out || !cap) return 0;
    if (!raw) len = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw);
    if (len && !isUtf8(bytes, len)) {
        const long decoded = decodeGbk(raw, len, out, cap - 1);
        if (decoded >= 0) return writeShown(reinterpret_cast<const unsigned char*>(out), static_cast<size_t>(decoded),
                                            out, cap);
    }
    return writeShown(bytes, len, out, cap);
}

size_t displayName(const char* raw, char* out, size_t cap) noexcept {
    return displayName(raw, raw ? std::strlen(raw) : 0, out, cap);
}

size_t displayBaseName(const char* path, char* out, size_t cap) noexcept {
    const size_t n = displayName(path, out, cap);
    size_t start = 0;
    for (size_t i = 0; i < n; ++i)
        if (out[i] == '/' || out[i] == '\\') start = i + 1;
    if (start) std::memmove(out, out + start, n - start + 1);
    return n - start;
}

}  // namespace talvo
