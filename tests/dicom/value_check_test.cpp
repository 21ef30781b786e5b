/*
 * Runs a single table of raw values through valueConforms, which decides whether the bytes suit a
 * given VR and number of values. Each row carries the VR, the bytes, the allowed range of value
 * counts and the expected answer. Text is split at backslashes before length and syntax are
 * judged, while US and SS are counted in two-byte units. The rows share no state, so they can be
 * added or reordered freely.
 */
#include "dicom/value_check.h"

#include <gtest/gtest.h>

#include <string>

namespace talvo {
namespace {

TEST(ValueConforms, TableOfValues) {
    const struct {
        const char* vr;
        // A std::string built with an explicit length keeps embedded NULs, which the binary rows
        // and the padded UID depend on.
        std::string value;
        // A maxValues of 0 means no upper limit: three CS values pass with 2 and 0. An entirely
        // empty or blank DS passes even with a minimum of 1.
        int minValues, maxValues;
        bool conforms;
    } cases[] = {
        {"DS", "-1.5e+3 ", 1, 1, true},
        {"DS", " 0.3\\.5", 2, 2, true},
        {"DS", "1.", 1, 1, true},
        {"DS", "ZHANG SAN 1980", 1, 0, false},
        {"DS", "1\\\\2", 1, 0, false},             // an empty value among numbers
        {"DS", "1e999", 1, 1, false},              // not finite
        {"DS", "12345678901234567", 1, 1, false},  // 17 characters
        {"DS", "1\\2", 1, 1, false},               // two values where one is allowed
        {"DS", "1\\2\\3", 3, 3, true},
        {"DS", "", 1, 1, true},  // empty: no value at all
        {"DS", "  ", 1, 1, true},
        {"DS", "e5", 1, 1, false},
        {"DS", "+.", 1, 1, false},
        {"IS", "-2147483648", 1, 1, true},
        {"IS", "2147483648", 1, 1, false},
        {"IS", "12a", 1, 1, false},
        {"IS", " 42 ", 1, 1, true},
        {"CS", "ORIGINAL\\PRIMARY\\AXIAL", 2, 0, true},
        {"CS", "ORIGINAL\\PRIMARY\\\\OTHER", 2, 0, true},  // an empty value is allowed in a code string
        {"CS", "hfs", 1, 1, false},
        {"CS", "ABCDEFGHIJKLMNOPQ", 1, 1, false},  // 17 characters
        {"CS", "HEAD_FIRST 1", 1, 1, true},
        {"LO", "Maker Inc.", 1, 1, true},
        {"LO", "\xE5\xBC\xA0\xE4\xB8\x89", 1, 1, false},  // outside the default repertoire
        {"LO", std::string("a\tb"), 1, 1, false},
        {"LO", std::string(65, 'a'), 1, 1, false},
        {"LO", std::string(64, 'a'), 1, 1, true},
        {"SH", std::string(17, 'a'), 1, 1, false},
        {"UI", std::string("1.2.840.10008.5.1.4.1.1.2\0", 26), 1, 1, true},
        {"UI", "1.2.03", 1, 1, false},
        {"UI", "1..2", 1, 1, false},
        {"UI", "1.2.0", 1, 1, true},
        {"UI", "1.2.3a", 1, 1, false},
        {"UI", "2.25." + std::string(60, '1'), 1, 1, false},  // 65 characters
        {"US", std::string("\x10\x00", 2), 1, 1, true},
        {"US", std::string("\x10\x00\x00", 3), 1, 1, false},
        {"US", std::string("\x10\x00\x00\x00", 4), 1, 1, false},
        {"SS", std::string("\xFF\xFF\x01\x00", 4), 1, 0, true},
        {"PN", "Doe^Jane", 0, 0, false},  // not a VR this checks
    };
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed VR and value
    // identify the row that failed.
    for (const auto& c : cases)
        EXPECT_EQ(valueConforms(c.vr, reinterpret_cast<const uint8_t*>(c.value.data()), c.value.size(), c.minValues,
                                c.maxValues),
                  c.conforms)
            << c.vr << " [" << c.value << "]";
}

}  // namespace
}  // namespace talvo
