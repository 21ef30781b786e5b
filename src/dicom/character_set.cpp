// Telling UTF-8 and GB18030 text apart in a data set that does not say which it holds. Chinese PACS and CBCT
// exports often write names in the system's code page without (0008,0005); readers then take them for the
// default repertoire and show mojibake. Only what reads unambiguously is named: valid UTF-8, or runs of high
// bytes that are all Chinese in GB18030's two-byte form.
#include "dicom/character_set.h"

#include "base/gbk_decode.h"
#include "dicom/element_reader.h"
#include "dicom/tag.h"
#include "dicom/vr_dictionary.h"

namespace talvo {

namespace {

struct Scan {
    const uint8_t* data;
    size_t size;
    bool explicitVr;
    bool highBytes = false;  // some text value holds a byte above 0x7F
    bool allUtf8 = true;
    bool allChinese = true;
};

// PS3.5 6.1.2.3: the VRs whose values the character set governs.
bool isTextVr(const char vr[2]) noexcept {
    static constexpr const char* kText[] = {"SH", "LO", "ST", "LT", "UT", "PN", "UC"};
    for (const char* v : kText)
        if (vr[0] == v[0] && vr[1] == v[1]) return true;
    return false;
}

bool validUtf8(const uint8_t* p, size_t n) noexcept {
    size_t i = 0;
    while (i < n) {
        const uint8_t c = p[i];
        size_t more;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            more = 1, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3, cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i <= more) return false;
        for (size_t k = 1; k <= more; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += more + 1;
    }
    return true;
}

// CJK ideographs (unified, extension A, compatibility), CJK symbols and punctuation, full-width forms, and the
// middle dot that separates the parts of transliterated names.
bool chineseCodePoint(uint32_t cp) noexcept {
    return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
           (cp >= 0x3000 && cp <= 0x303F) || (cp >= 0xFF00 && cp <= 0xFFEF) || cp == 0x00B7;
}

// One run of bytes above 0x7F: an even count of two-byte GB18030 characters, each Chinese.
bool chineseRun(const uint8_t* p, size_t n) noexcept {
    if (n % 2 != 0) return false;
    for (size_t i = 0; i < n; i += 2) {
        char utf8[8];
        const long len = decodeGbk(reinterpret_cast<const char*>(p + i), 2, utf8, sizeof utf8);
        const auto u = reinterpret_cast<const uint8_t*>(utf8);
        // Every code point taken lies in UTF-8's two- or three-byte form.
        uint32_t cp;
        if (len == 2)
            cp = uint32_t(u[0] & 0x1F) << 6 | (u[1] & 0x3F);
        else if (len == 3)
            cp = uint32_t(u[0] & 0x0F) << 12 | uint32_t(u[1] & 0x3F) << 6 | (u[2] & 0x3F);
        else
            return false;
        if (!chineseCodePoint(cp)) return false;
    }
    return true;
}

void scanValue(Scan& s, const uint8_t* p, size_t n) noexcept {
    bool high = false;
    for (size_t i = 0; i < n && !high; ++i) high = p[i] >= 0x80;
    if (!high) return;
    s.highBytes = true;
    if (s.allUtf8 && !validUtf8(p, n)) s.allUtf8 = false;
    if (!s.allChinese) return;
    for (size_t i = 0; i < n;) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < n && p[j] >= 0x80) ++j;
        if (!chineseRun(p + i, j - i)) {
            s.allChinese = false;
            return;
        }
        i = j;
    }
}

uint64_t scanItems(Scan& s, uint64_t p, uint64_t end, bool toDelimiter, int depth) noexcept;

// The elements from p to end, or to an item delimiter. Returns where they ended, or 0 when malformed.
uint64_t scanElements(Scan& s, uint64_t p, uint64_t end, bool toDelimiter, int depth) noexcept {
    if (depth > kMaxNesting) return 0;
    while (toDelimiter || p < end) {
        ElementRecord r;
        if (!has(end, p, 8) || !readElementHeader(s.data, s.size, p, s.explicitVr, r)) return 0;
        if (r.group == kItemGroup) return toDelimiter && r.element == kItemDelimiter ? p + 8 : 0;
        char vr[2] = {r.vr[0], r.vr[1]};
        if (!s.explicitVr && !dictionaryVr(elementTag(r.group, r.element), VrContext{}, vr)) vr[0] = vr[1] = 0;
        const bool sequence = r.valueLength == kUndefinedLength || (vr[0] == 'S' && vr[1] == 'Q');
        if (sequence) {
            const bool undefined = r.valueLength == kUndefinedLength;
            if (!undefined && r.valueLength > end - r.valueOffset) return 0;
            const uint64_t after = scanItems(s, r.valueOffset, undefined ? end : r.valueEnd, undefined, depth + 1);
            if (after == 0) return 0;
            p = undefined ? after : r.valueEnd;
            continue;
        }
        if (r.valueLength > end - r.valueOffset) return 0;
        if (isTextVr(vr)) scanValue(s, s.data + r.valueOffset, r.valueLength);
        p = r.valueEnd;
    }
    return p;
}

uint64_t scanItems(Scan& s, uint64_t p, uint64_t end, bool toDelimiter, int depth) noexcept {
    if (depth > kMaxNesting) return 0;
    while (toDelimiter || p < end) {
        if (!has(end, p, 8)) return 0;
        const uint16_t group = loadU16(s.data + p), element = loadU16(s.data + p + 2);
        const uint32_t length = loadU32(s.data + p + 4);
        if (group != kItemGroup) return 0;
        if (element == kSequenceDelimiter) return p + 8;
        if (element != kItem) return 0;
        if (length == kUndefinedLength) {
            p = scanElements(s, p + 8, end, true, depth + 1);
            if (p == 0) return 0;
        } else {
            if (length > end - p - 8) return 0;
            if (scanElements(s, p + 8, p + 8 + length, false, depth + 1) == 0) return 0;
            p = p + 8 + length;
        }
    }
    return p;
}

}  // namespace

TextEncoding guessTextEncoding(const uint8_t* data, size_t size) noexcept {
    if (!data) return TextEncoding::ascii;
    ElementReader reader;
    startWalk(reader, data, size);
    Scan s{data, size, true};
    ElementRecord e;
    while (nextElement(reader, e) == 1) {
        if (e.group == 0x0002) continue;
        if (e.group == 0x7FE0) break;
        if (e.group == 0x0008 && e.element == 0x0005) return TextEncoding::declared;
        s.explicitVr = reader.explicitVr;
        char vr[2] = {e.vr[0], e.vr[1]};
        if (!s.explicitVr && !dictionaryVr(elementTag(e.group, e.element), VrContext{}, vr)) vr[0] = vr[1] = 0;
        if (e.valueLength == kUndefinedLength || (vr[0] == 'S' && vr[1] == 'Q')) {
            // The walk has checked the sequence's extent; its items are scanned within it.
            const bool undefined = e.valueLength == kUndefinedLength;
            scanItems(s, e.valueOffset, e.valueEnd, undefined, 1);
            continue;
        }
        if (isTextVr(vr)) scanValue(s, data + e.valueOffset, e.valueLength);
    }
    if (!s.highBytes) return TextEncoding::ascii;
    if (s.allUtf8) return TextEncoding::utf8;
    return s.allChinese ? TextEncoding::gb18030 : TextEncoding::unknown;
}

const char* characterSetTerm(TextEncoding encoding) noexcept {
    switch (encoding) {
    case TextEncoding::utf8: return "ISO_IR 192";
    case TextEncoding::gb18030: return "GB18030";
    default: return nullptr;
    }
}

}  // namespace talvo
