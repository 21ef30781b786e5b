// Tests of the DS and IS readers and writers: the 16-character limit, places, cuts, parsing edge cases.
#include "dicom/number_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace talvo {
namespace {

// Formats one value and returns its text, checking on the way that the reported length leaves out
// the terminating NUL. The default places of -1 asks for the general form, which keeps up to 12
// significant digits: 0.1 + 0.2 becomes 0.3.
std::string decimal(double v, int places = -1) {
    char buf[64];
    const size_t n = formatDecimal(v, buf, sizeof buf, places);
    EXPECT_EQ(n, std::strlen(buf));
    return buf;
}

TEST(FormatDecimal, StaysWithinSixteenCharacters) {
    struct Case {
        double value;
        int places;
        const char* text;
    };
    // With places given, the fixed form is used only while it fits in 16 characters:
    // -1234567890.123 would need 18 with six places, so it falls back to 12 significant digits.
    // Tiny values differ by form: 1e-13 gives a plain 0 in the general form, while -1.5e-300 in
    // the fixed form keeps its sign and zeros.
    const Case cases[] = {
        {0.5, -1, "0.5"},
        {-2, -1, "-2"},
        {1e-13, -1, "0"},
        {0.1 + 0.2, -1, "0.3"},
        {-123.456789012345, -1, "-123.456789012"},
        {1.25, 6, "1.250000"},
        {-2, 6, "-2.000000"},
        {123456789.0, 6, "123456789.000000"},  // 16 characters: still fixed
        {1e9, 6, "1000000000"},                // "%.6f" would take 17: the general form instead
        {-1234567890.123, 6, "-1234567890.12"},
        {1e300, 6, "1e+300"},
        {-1.5e-300, 6, "-0.000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = decimal(c.value, c.places);
        EXPECT_EQ(text, c.text);
        EXPECT_LE(text.size(), kDecimalWidth);
    }
}

TEST(FormatDecimals, JoinsAndCutsAtTheBufferEnd) {
    const double v[3] = {1.25, -2, 3};
    char buf[64];
    // 8 + 9 + 8 characters plus two backslashes make 27; the terminator is not counted.
    EXPECT_EQ(formatDecimals(buf, sizeof buf, v, 3, 6), 27u);
    EXPECT_STREQ(buf, "1.250000\\-2.000000\\3.000000");
    EXPECT_EQ(formatDecimals(buf, sizeof buf, v, 3), 9u);
    EXPECT_STREQ(buf, "1.25\\-2\\3");
    char small[12];
    // Twelve bytes hold 11 characters and the NUL, and the return value is the length stored, not
    // the 27 the whole text would need.
    EXPECT_EQ(formatDecimals(small, sizeof small, v, 3, 6), 11u);
    EXPECT_STREQ(small, "1.250000\\-2");  // the second value cut, nothing after it
    const double huge[2] = {1e300, -4.5e12};
    // The fallback is chosen value by value: -4.5e12 would take 21 characters with six places.
    EXPECT_EQ(formatDecimals(buf, sizeof buf, huge, 2, 6), 15u);
    EXPECT_STREQ(buf, "1e+300\\-4.5e+12");
}

TEST(ParseDecimals, ReadsUntilTheFirstComponentWithoutANumber) {
    struct Case {
        const char* value;
        int count;
        int read;
        double first;
    };
    // An empty component ends the walk just as a letter does, so 7 followed by two backslashes
    // reads one value. 1e999 does count as read, but its overflow is stored as 0 rather than
    // infinity.
    const Case cases[] = {
        {"1.5\\-2\\3e2", 3, 3, 1.5}, {" +4 \\5", 2, 2, 4.0}, {"7\\\\8", 3, 1, 7.0},
        {"x\\1", 2, 0, 0.0},         {"1e999", 1, 1, 0.0},   {"", 1, 0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        double out[6] = {};
        EXPECT_EQ(
            parseDecimals(reinterpret_cast<const uint8_t*>(c.value), uint32_t(std::strlen(c.value)), out, c.count),
            c.read);
        EXPECT_EQ(out[0], c.first);
    }
    // The image header's form: a component without a number reads as 0 and the walk goes on.
    const char gappy[] = "x\\.5\\\\7.";
    // Starting from -1 shows that the zeros for x and for the empty component are really written.
    // In this mode the return value is no count of stored numbers: it is 0 here although 0.5 and 7
    // were read.
    double out[4] = {-1, -1, -1, -1};
    EXPECT_EQ(parseDecimals(reinterpret_cast<const uint8_t*>(gappy), uint32_t(std::strlen(gappy)), out, 4, true), 0);
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(out[1], 0.5);
    EXPECT_EQ(out[2], 0.0);
    EXPECT_EQ(out[3], 7.0);
}

TEST(IntegerString, ReadsSaturatesAndWrites) {
    struct Case {
        const char* value;
        int64_t number;
    };
    // Reading stops at the first character that is no digit, so +3x gives 3, and an empty value
    // gives 0. Numbers too large clamp to the 32-bit limits even though the result is compared as
    // 64 bits.
    const Case cases[] = {
        {" 42 ", 42}, {"-7", -7}, {"+3x", 3}, {"", 0}, {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parseInteger(reinterpret_cast<const uint8_t*>(c.value), uint32_t(std::strlen(c.value))), c.number);
    }
    char buf[16];
    EXPECT_EQ(formatInteger(1234, buf, sizeof buf), 4u);
    EXPECT_STREQ(buf, "1234");
    char tiny[3];
    // Three bytes leave room for two characters and the NUL. The result is again the length
    // written, so a caller cannot learn from it that 5 were needed.
    EXPECT_EQ(formatInteger(-1234, tiny, sizeof tiny), 2u);
    EXPECT_STREQ(tiny, "-1");
}

}  // namespace
}  // namespace talvo
