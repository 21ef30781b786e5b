// Shown names: UTF-8 kept, GBK decoded, broken bytes replaced, control characters masked, cuts on whole
// characters; and cut messages that stay valid UTF-8.
#include "base/display_name.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fail.h"

namespace talvo {
namespace {

std::string shown(const std::string& raw, size_t cap = 4096) {
    std::string out(cap, '#');
    const size_t n = displayName(raw.data(), raw.size(), out.data(), cap);
    EXPECT_EQ(out[n], '\0');
    return out.substr(0, n);
}

TEST(DisplayName, EachKindOfNameComesOutAsReadableUtf8) {
    const struct {
        const char* what;
        std::string raw;
        std::string expected;
    } cases[] = {
        {"ASCII", "IMG0001.dcm", "IMG0001.dcm"},
        {"UTF-8", "患者张三/影像001.dcm", "患者张三/影像001.dcm"},
        {"GBK from Chinese Windows",
         "\xbb\xbc\xd5\xdf\xd5\xc5\xc8\xfd/\xd3\xb0\xcf\xf1"
         "001.dcm",
         "患者张三/影像001.dcm"},
        {"GBK 0x80 is the euro sign", "a\x80", "a€"},
        {"neither: bytes outside UTF-8 replaced",
         "a\xff"
         "b\xfe",
         "a\uFFFDb\uFFFD"},
        {"mostly UTF-8 with one stray byte", "影像\xff.dcm", "影像\uFFFD.dcm"},
        {"UTF-8 cut inside its last character", "影像\xe5\x9d", "影像"},
        {"GBK cut inside its last character", "\xd3\xb0\xcf\xf1\xd3", "影像"},
        {"surrogate encoded as UTF-8 is not UTF-8", "\xed\xa0\x80\xff", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"ESC, CR and LF", "a\x1b[31mb\r\nc", "a?[31mb??c"},
        {"TAB, DEL and NUL", std::string("t\tx\x7fy\0z", 7), "t?x?y?z"},
        {"C1 controls U+0085 and U+009B",
         "a\xc2\x85"
         "b\xc2\x9b"
         "c\xc2\xa0",
         "a?b?c\u00a0"},
        {"control characters inside a GBK name", "\xd3\xb0\xcf\xf1\x1b\n", "影像??"},
        // A right-to-left override would show "scan\u202Egpj.exe" as "scanexe.jpg" and reorder the line after it.
        {"right-to-left override", "scan\u202Egpj.exe", "scan?gpj.exe"},
        {"zero-width, marks and embeddings", "a\u200Bb\u200Cc\u200Dd\u200Ee\u200Ff\u202Ag\u202Bh\u202Ci\u202Dj",
         "a?b?c?d?e?f?g?h?i?j"},
        {"isolates, line and paragraph separators, BOM", "\u2066a\u2067b\u2068c\u2069d\u2028e\u2029f\uFEFFg",
         "?a?b?c?d?e?f?g"},
        {"neighbours that stay", "\u200A\u2010\u202F\u2065\u206A\uFEFE", "\u200A\u2010\u202F\u2065\u206A\uFEFE"},
        // A short GBK name can also be valid UTF-8 (D3 B0 is U+04F0); valid UTF-8 always wins.
        {"two GBK bytes that are also UTF-8", "\xd3\xb0", "\u04f0"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(c.raw), c.expected) << c.what;

    char out[8] = "x";
    EXPECT_EQ(displayName(nullptr, out, sizeof out), 0u);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(displayName("abc", out, 0), 0u);
}

TEST(DisplayName, CutsOnlyBetweenWholeCharacters) {
    EXPECT_EQ(shown("张三", 4), "张");
    EXPECT_EQ(shown("张三", 6), "张");
    EXPECT_EQ(shown("张三", 7), "张三");
    EXPECT_EQ(shown("\xd5\xc5\xc8\xfd", 6), "张");  // GBK in, UTF-8 cut
    EXPECT_EQ(shown("ab\xff", 5), "ab");            // no room for all of U+FFFD
    EXPECT_EQ(shown("ab", 1), "");

    // The room displayCapacity gives always holds the whole name, even when every byte grows to three.
    const std::string worst(100, '\x80');
    EXPECT_EQ(shown(worst, displayCapacity(worst.size())).size(), 300u);
    const std::string invalid(100, '\xff');
    EXPECT_EQ(shown(invalid, displayCapacity(invalid.size())).size(), 300u);
}

TEST(DisplayName, BaseNameIsTakenAfterDecoding) {
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"患者张三/影像001.dcm", "影像001.dcm"},
        {"a\\b\\c.dcm", "c.dcm"},
        {"dir/", ""},
        {"plain", "plain"},
        {"\xd5\xc5\x5c.dcm", ".dcm"},  // GBK "张" and a real backslash
        {"d/\x81\x5c"
         "1.dcm",
         "乗1.dcm"},  // a GBK trail byte 0x5C is no separator
        {"x/\x1b\n.dcm", "??.dcm"},
    };
    for (const auto& c : cases) {
        char out[64];
        const size_t n = displayBaseName(c.path, out, sizeof out);
        EXPECT_STREQ(out, c.expected) << c.path;
        EXPECT_EQ(n, std::strlen(c.expected));
    }
}

// Code points of a UTF-8 text, through the system's converter; false when the text is not valid UTF-8.
#ifdef _WIN32
bool codePoints(const char* text, size_t len, std::vector<uint32_t>& out) {
    out.clear();
    if (len == 0) return true;
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, static_cast<int>(len), nullptr, 0);
    if (n <= 0) return false;
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, static_cast<int>(len), wide.data(), n);
    for (size_t i = 0; i < wide.size(); ++i) {
        const uint32_t c = wide[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < wide.size())
            out.push_back(0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(wide[++i]) - 0xDC00));
        else
            out.push_back(c);
    }
    return true;
}
#else
bool codePoints(const char* text, size_t len, std::vector<uint32_t>& out) {
    const iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::vector<uint32_t> buffer(len + 1);
    char* in = const_cast<char*>(text);
    size_t left = len;
    char* to = reinterpret_cast<char*>(buffer.data());
    size_t room = buffer.size() * 4;
    const bool ok = iconv(cd, &in, &left, &to, &room) != static_cast<size_t>(-1) && left == 0;
    iconv_close(cd);
    buffer.resize(buffer.size() - room / 4);
    out = buffer;
    return ok;
}
#endif

TEST(DisplayName, AnyBytesGiveValidUtf8WithoutControlCharacters) {
    uint32_t x = 88172645u;  // xorshift32: the same cases on every run
    const auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (int round = 0; round < 5000; ++round) {
        std::string raw(next() % 24, '\0');
        for (char& c : raw) {
            const uint32_t r = next();
            // Mostly bytes that start or continue multibyte characters, some controls and ASCII.
            c = static_cast<char>(r % 4 == 0 ? r % 0x20 : r % 4 == 1 ? 0x20 + (r >> 8) % 0x60 : 0x80 + (r >> 8) % 0x80);
        }
        const size_t cap = 1 + next() % 80;
        std::string out(cap, '#');
        const size_t n = displayName(raw.data(), raw.size(), out.data(), cap);
        ASSERT_LT(n, cap);
        ASSERT_EQ(out[n], '\0');
        std::vector<uint32_t> points;
        ASSERT_TRUE(codePoints(out.data(), n, points)) << testing::PrintToString(raw);
        for (uint32_t p : points) ASSERT_FALSE(p < 0x20 || (p >= 0x7F && p <= 0x9F)) << testing::PrintToString(raw);
    }
}

TEST(FailMessage, CutNeverSplitsAUtf8Character) {
    const struct {
        size_t cap;
        const char* expected;
    } cases[] = {{6, "ab张"}, {7, "ab张"}, {8, "ab张"}, {9, "ab张三"}, {3, "ab"}, {1, ""}};
    for (const auto& c : cases) {
        char err[16];
        EXPECT_EQ(fail(err, c.cap, -1, "%s", "ab张三"), -1);
        EXPECT_STREQ(err, c.expected) << c.cap;
    }
    char err[8];
    fail(err, sizeof err, 0, "%s", "abcdefghij");  // ASCII is cut byte-exact as before
    EXPECT_STREQ(err, "abcdefg");
}

}  // namespace
}  // namespace talvo
