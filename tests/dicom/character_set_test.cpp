// Guessing the character set of text values in a file that declares none: valid UTF-8, GB18030 Chinese runs,
// anything else left unnamed; in explicit and implicit files, at the top level and inside sequences.
#include "dicom/character_set.h"

#include <gtest/gtest.h>

#include <string>

#include "support/dicom_builder.h"

namespace talvo {
namespace {

using test::Bytes;
using test::DicomBuilder;

// A small image file whose PatientName and a code meaning inside a sequence hold the given bytes.
Bytes fileWith(const std::string& name, const std::string& nested, bool explicitVr, bool declare = false) {
    DicomBuilder b;
    b.preamble().meta(explicitVr ? "1.2.840.10008.1.2.1" : "1.2.840.10008.1.2");
    if (declare) b.text(0x0008, 0x0005, "CS", "ISO_IR 100");
    b.text(0x0008, 0x0060, "CS", "CT");
    b.text(0x0010, 0x0010, "PN", name);
    b.beginSequence(0x0018, 0x9346, false).beginItem(false);
    b.text(0x0008, 0x0104, "LO", nested);
    b.endItem().endSequence();
    b.us(0x0028, 0x0010, 2).us(0x0028, 0x0011, 2);
    b.pixelData(Bytes(8, 0));
    return b.bytes();
}

TEST(CharacterSet, GuessesFromTheTextValues) {
    const std::string gbkName = "\xD5\xC5\xC8\xFD";                            // 张三 in GBK
    const std::string gbkDotted = "\xB0\xA2\xD2\xC0\xA1\xA4\xC2\xF2\xC2\xF2";  // 阿依·买买
    const std::string utf8Name = "\xE5\xBC\xA0\xE4\xB8\x89";                   // 张三 in UTF-8
    const std::string latin1 = "M\xFCller^Zo\xEB";                             // Müller^Zoë
    const std::string gbkPunct = "\xA3\xA8\xD6\xD0\xA3\xA9";                   // （中）
    struct Case {
        const char* name;
        std::string patient, nested;
        TextEncoding want;
    };
    const Case cases[] = {
        {"ASCII only", "Doe^Jane", "Phantom", TextEncoding::ascii},
        {"GBK name", gbkName, "Phantom", TextEncoding::gb18030},
        {"GBK with a middle dot", gbkDotted, "Phantom", TextEncoding::gb18030},
        {"GBK full-width brackets in a sequence", "Doe", gbkPunct, TextEncoding::gb18030},
        {"UTF-8 name", utf8Name, "Phantom", TextEncoding::utf8},
        {"UTF-8 here, GBK in the sequence", utf8Name, gbkName, TextEncoding::gb18030},
        {"Latin-1: odd runs", latin1, "Phantom", TextEncoding::unknown},
        {"GBK name beside Latin-1", gbkName, latin1, TextEncoding::unknown},
        {"a lone high byte", "A\xC8", "Phantom", TextEncoding::unknown},
    };
    for (const Case& c : cases) {
        for (bool explicitVr : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (explicitVr ? " (explicit)" : " (implicit)"));
            const Bytes file = fileWith(c.patient, c.nested, explicitVr);
            EXPECT_EQ(guessTextEncoding(file.data(), file.size()), c.want);
        }
    }
}

TEST(CharacterSet, ADeclaredSetIsNeverGuessed) {
    const Bytes file = fileWith("\xD5\xC5\xC8\xFD", "x", true, true);
    EXPECT_EQ(guessTextEncoding(file.data(), file.size()), TextEncoding::declared);
    EXPECT_EQ(characterSetTerm(TextEncoding::declared), nullptr);
    EXPECT_STREQ(characterSetTerm(TextEncoding::gb18030), "GB18030");
    EXPECT_STREQ(characterSetTerm(TextEncoding::utf8), "ISO_IR 192");
}

TEST(CharacterSet, CutFilesNeverReadPastTheirEnd) {
    const Bytes whole = fileWith("\xD5\xC5\xC8\xFD", "\xD5\xC5", true);
    for (size_t n = 0; n <= whole.size(); ++n) {
        const Bytes part(whole.begin(), whole.begin() + long(n));
        guessTextEncoding(part.data(), part.size());
    }
}

}  // namespace
}  // namespace talvo
