// The element list a frame file is assembled in: encoding, padding, replacing, growing, sorting and decimals.
#include "frames/element_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace talvo {
namespace {

// Returns the whole encoded element, header included, not just its value. The explicit length
// keeps the NULs inside the header.
std::string valueOf(const ElementList& list, uint32_t tag) {
    const ListEntry* e = findEntry(list, tag);
    if (!e) return "<absent>";
    return std::string(reinterpret_cast<const char*>(e->bytes.get()), size_t(e->length));
}

TEST(ElementList, EncodesPadsAndReplaces) {
    ElementList list;
    putText(list, 0x0008, 0x0018, "UI", "1.2.3");
    putText(list, 0x0010, 0x0010, "PN", "Doe");
    putText(list, 0x0020, 0x0013, "IS", "12");
    const uint8_t ob[] = {1, 2, 3};
    OwnedBytes encoded;
    ASSERT_TRUE(encodeElement(0x7FE0, 0x0010, "OB", ob, 3, encoded));
    // The list takes over the encoded buffer, so encoded must not be used after this move.
    putEncoded(list, elementTag(0x7FE0, 0x0010), std::move(encoded));
    // The short header is 8 bytes, and the five UID characters get a NUL to reach an even 6, which
    // is the length the header states. The literal is split because \0 directly followed by the
    // digit 1 would be read as one octal escape.
    EXPECT_EQ(valueOf(list, elementTag(0x0008, 0x0018)), std::string("\x08\0\x18\0UI\x06\0"
                                                                     "1.2.3\0",
                                                                     14));
    EXPECT_EQ(valueOf(list, elementTag(0x0010, 0x0010)), std::string("\x10\0\x10\0PN\x04\0Doe ", 12));
    // OB uses the 12-byte header: two reserved bytes, then a 32-bit length. Its three bytes are
    // padded with a zero, giving 12 + 4 = 16.
    EXPECT_EQ(valueOf(list, elementTag(0x7FE0, 0x0010)),
              std::string("\xE0\x7F\x10\0OB\0\0\x04\0\0\0\x01\x02\x03\0", 16));
    // A tag put again keeps its place and takes the new bytes.
    putText(list, 0x0010, 0x0010, "PN", "Roe^Ann");
    EXPECT_EQ(list.count, 4u);
    EXPECT_EQ(list.entries[1].tag, elementTag(0x0010, 0x0010));
    EXPECT_EQ(valueOf(list, elementTag(0x0010, 0x0010)), std::string("\x10\0\x10\0PN\x08\0Roe^Ann ", 16));
    // The list grows past its first 64 entries, then sorts.
    for (uint16_t e = 200; e > 0; --e) putText(list, 0x0009, e, "LO", "x");
    // Four earlier elements plus 200 new ones. The new ones went in with descending numbers, so
    // the sort has real work to do.
    EXPECT_EQ(list.count, 204u);
    EXPECT_GE(list.capacity, 204u);
    sortByTag(list);
    // Strictly less also proves that no tag is in the list twice.
    for (size_t i = 1; i < list.count; ++i) EXPECT_LT(list.entries[i - 1].tag, list.entries[i].tag);
    // In order: the UID, the replaced name at its new size, the IS, the OB, and 200 LO elements of
    // 8 header bytes plus x and its pad. The old 12-byte name must not be counted.
    EXPECT_EQ(encodedLength(list), 14u + 16 + 10 + 16 + 200 * 10);
}

TEST(ElementList, AValueTooLongForItsHeaderFailsTheList) {
    ElementList list;
    const std::string big(65535, 'a');  // padded to 65536: more than a 16-bit length holds
    putText(list, 0x0008, 0x0018, "UI", "1.2");
    putText(list, 0x0018, 0x1030, "LO", big.c_str());
    // The failure sticks: the two puts after it would fit on their own but are ignored, so count
    // stays at the one element stored before. Callers can therefore check failed once, after the
    // last put.
    EXPECT_EQ(list.failed, 1);
    putText(list, 0x0020, 0x0013, "IS", "1");
    putRaw(list, elementTag(0x0020, 0x0011), reinterpret_cast<const uint8_t*>("x"), 1);
    EXPECT_EQ(list.count, 1u);
    // A long-header VR holds it.
    ElementList other;
    putText(other, 0x0018, 0x1030, "UT", big.c_str());
    EXPECT_EQ(other.failed, 0);
    EXPECT_EQ(other.entries[0].length, 12u + 65536);
}

TEST(ElementList, DecimalsFitSixteenCharacters) {
    // Magnitudes below 1e-12 are written as 0, and 1e-12 itself is kept. The 16-character limit
    // holds for each number, not for the joined text. For 1234567890123456, 12 digits give 17
    // characters, so 11 are used and the text is exactly 16 long.
    const struct {
        std::vector<double> numbers;
        const char* text;
    } cases[] = {
        {{0.1}, "0.1"},
        {{5e-13}, "0"},
        {{-9.9e-13}, "0"},
        {{1e-12}, "1e-12"},
        {{-1024}, "-1024"},
        {{1.0 / 3}, "0.333333333333"},
        {{-123456.78901234}, "-123456.789012"},
        // "%.12g" gives 19 characters; the largest precision whose text fits is 9.
        {{-1.23456789012e+100}, "-1.23456789e+100"},
        {{1234567890123456.0}, "1.2345678901e+15"},
        {{1, 0, 0, 0, 6.123031769e-17, -1}, "1\\0\\0\\0\\0\\-1"},
        {{-129.24297738075, -121.7766046524, -38.354645685758}, "-129.242977381\\-121.776604652\\-38.3546456858"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ElementList list;
        putDecimals(list, 0x0020, 0x0032, c.numbers.data(), int(c.numbers.size()));
        const ListEntry* e = findEntry(list, elementTag(0x0020, 0x0032));
        ASSERT_NE(e, nullptr);
        // DS has the short header, so the value starts at byte 8.
        std::string value(reinterpret_cast<const char*>(e->bytes.get() + 8), size_t(e->length - 8));
        // Text of odd length must carry one space as padding: 0.1 is stored as four bytes. It is
        // removed before the comparison so the table can hold the bare numbers.
        if (std::strlen(c.text) % 2) {
            ASSERT_EQ(value.back(), ' ');
            value.pop_back();
        }
        EXPECT_EQ(value, c.text);
    }
}

}  // namespace
}  // namespace talvo
