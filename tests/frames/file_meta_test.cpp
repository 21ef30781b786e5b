// Tests of the file meta writer: the new group 0002 and where the source's data set begins.
#include "frames/file_meta.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/uid_root.h"
#include "dicom/element_reader.h"
#include "support/dicom_builder.h"

namespace talvo {
namespace {

using test::Bytes;
using test::DicomBuilder;

// What one writeFileMeta call produced, copied out of the writer and the message buffer so that it
// outlives both.
struct Meta {
    int rc = 0;
    Bytes out;
    uint64_t dataSetStart = 0;
    std::string err;
};
// Parses the source header and passes it to the writer along with the raw bytes. A null ts leaves
// the transfer syntax to the source.
Meta writeMeta(const Bytes& src, const char* ts = nullptr, const char* version = kRepairVersionName) {
    ImageHeader h;
    readImageHeader(src.data(), src.size(), h);
    ByteWriter w;
    Meta m;
    // Starts empty so that m.err is a valid empty string when the call writes no message.
    char err[128] = "";
    m.rc = writeFileMeta(src.data(), src.size(), h, ts, w, m.dataSetStart, err, sizeof err, version);
    m.out.assign(w.data, w.data + w.length);
    m.err = err;
    return m;
}

// The group written, element by element, as (tag, value) pairs.
std::vector<std::pair<uint32_t, std::string>> elements(const Bytes& out) {
    std::vector<std::pair<uint32_t, std::string>> list;
    ElementReader reader;
    startWalk(reader, out.data(), out.size());
    ElementRecord r;
    // The walk ends on the first result other than 1, whether that is the end or an unreadable
    // element. Damaged output thus shows up as a short list, which is why the tests assert the
    // size before indexing.
    while (nextElement(reader, r) == 1)
        list.emplace_back(uint32_t{r.group} << 16 | r.element,
                          std::string(reinterpret_cast<const char*>(out.data() + r.valueOffset), r.valueLength));
    return list;
}

TEST(FileMeta, WritesTheSixElementsAndTheirGroupLength) {
    DicomBuilder src;
    src.preamble().meta("1.2.840.10008.1.2.4.70", "1.2.840.10008.5.1.4.1.1.2", "1.2.3.44");
    // Taken after the meta group and before the first data set element, so it is the offset the
    // writer must report.
    const size_t dataSet = src.size();
    // Class and instance UID differ from those in the source's meta group on purpose, so the
    // output shows which of the two was used.
    src.ui(0x0008, 0x0016, "1.2.840.10008.5.1.4.1.1.4").ui(0x0008, 0x0018, "1.2.3.4.5").pixelData({});
    const Meta m = writeMeta(src.bytes());
    ASSERT_EQ(m.rc, 0) << m.err;
    EXPECT_EQ(m.dataSetStart, dataSet);
    ASSERT_GE(m.out.size(), 132u);
    EXPECT_EQ(Bytes(m.out.begin(), m.out.begin() + 128), Bytes(128, 0));
    EXPECT_EQ(std::string(m.out.begin() + 128, m.out.begin() + 132), "DICM");

    std::string root(kUidRoot);
    // UIDs are padded to even length with a NUL, so the expected root must be padded the same way
    // whatever its length.
    if (root.size() % 2) root.push_back('\0');
    const auto list = elements(m.out);
    ASSERT_EQ(list.size(), 7u);
    EXPECT_EQ(list[0].first, 0x00020000u);
    uint32_t groupLength;
    std::memcpy(&groupLength, list[0].second.data(), 4);
    // The group length counts what follows its own element: the total less the 132 bytes of
    // preamble and DICM, less 12 for an 8-byte header and a 4-byte value.
    EXPECT_EQ(groupLength, m.out.size() - 132 - 12);
    EXPECT_EQ(list[1], std::make_pair(0x00020001u, std::string("\0\1", 2)));
    // The UID has 25 characters; asking for 26 takes in the literal's own terminator as the
    // expected pad byte.
    EXPECT_EQ(list[2], std::make_pair(0x00020002u, std::string("1.2.840.10008.5.1.4.1.1.4", 26)));  // data set wins
    EXPECT_EQ(list[3], std::make_pair(0x00020003u, std::string("1.2.3.4.5\0", 10)));
    EXPECT_EQ(list[4], std::make_pair(0x00020010u, std::string("1.2.840.10008.1.2.4.70")));
    EXPECT_EQ(list[5], std::make_pair(0x00020012u, root));
    EXPECT_EQ(list[6], std::make_pair(0x00020013u, std::string("TALVO-FIX ")));
}

TEST(FileMeta, TransferSyntaxChoice) {
    DicomBuilder src;
    src.preamble().meta("1.2.840.10008.1.2.4.50").pixelData({});
    const std::string explicitLittle("1.2.840.10008.1.2.1\0", 20);
    // Index 4 is the transfer syntax, after the group length, the version and the two UIDs. A
    // syntax passed in replaces the source's, while an empty string counts as none given.
    EXPECT_EQ(elements(writeMeta(src.bytes(), "1.2.840.10008.1.2.1").out)[4].second, explicitLittle);
    EXPECT_EQ(elements(writeMeta(src.bytes(), "").out)[4].second, "1.2.840.10008.1.2.4.50");
    // A source naming none gets the header's default.
    DicomBuilder bare;
    bare.preamble().text(0x0008, 0x0060, "CS", "CT");
    EXPECT_EQ(elements(writeMeta(bare.bytes()).out)[4].second, explicitLittle);
}

TEST(FileMeta, EmptyUidsAndAnotherVersionName) {
    DicomBuilder src;
    src.preamble().text(0x0008, 0x0060, "CS", "CT");
    const Meta m = writeMeta(src.bytes(), nullptr, "TALVO_FIX");
    const auto list = elements(m.out);
    // UIDs missing from the source are still written, with zero length, so the list keeps its
    // seven entries and the indexes stay valid.
    ASSERT_EQ(list.size(), 7u);
    EXPECT_EQ(list[2].second, "");
    EXPECT_EQ(list[3].second, "");
    EXPECT_EQ(list[6].second, "TALVO_FIX ");
}

TEST(FileMeta, DataSetStart) {
    struct Case {
        const char* name;
        Bytes bytes;
        // A start equal to the source size means there is no data set to copy.
        uint64_t start;  // UINT64_MAX: the source size
    };
    DicomBuilder headless;  // no preamble, group 0002 first
    headless.ui(0x0002, 0x0010, "1.2.840.10008.1.2.1");
    const uint64_t headlessStart = headless.size();
    headless.text(0x0008, 0x0060, "CS", "CT");
    DicomBuilder cutInside;  // ends inside the group: a value past the end
    // The header announces 40 bytes but only one follows.
    cutInside.preamble().ui(0x0002, 0x0010, "1.2.840.10008.1.2.1").raw({0x02, 0x00, 0x12, 0x00, 'U', 'I', 40, 0, '1'});
    DicomBuilder shortTail;  // fewer than 8 bytes after the group
    shortTail.preamble().ui(0x0002, 0x0010, "1.2.840.10008.1.2.1").raw({0x08, 0x00, 0x60});
    DicomBuilder cutLongHeader;
    // A long header takes 12 bytes and only 9 are there, so even the length field is incomplete.
    cutLongHeader.preamble().raw({0x02, 0x00, 0x01, 0x00, 'O', 'B', 0, 0, 2});
    const Case cases[] = {
        {"headless with group 0002", headless.bytes(), headlessStart},
        {"headless without group 0002", DicomBuilder().text(0x0008, 0x0060, "CS", "CT").bytes(), 0},
        {"preamble without group 0002", DicomBuilder().preamble().text(0x0008, 0x0060, "CS", "CT").bytes(), 132},
        {"only the preamble", DicomBuilder().preamble().bytes(), UINT64_MAX},
        {"value past the end", cutInside.bytes(), UINT64_MAX},
        {"short tail", shortTail.bytes(), UINT64_MAX},
        {"cut long header", cutLongHeader.bytes(), UINT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Meta m = writeMeta(c.bytes);
        // Cut or missing meta groups are no error: the new group is still written, and only the
        // reported start tells the cases apart.
        ASSERT_EQ(m.rc, 0) << m.err;
        EXPECT_EQ(m.dataSetStart, c.start == UINT64_MAX ? c.bytes.size() : c.start);
    }
}

TEST(FileMeta, UndefinedLengthInTheSourceMetaFails) {
    DicomBuilder src;
    // The element is closed by a sequence delimiter, yet the undefined length alone makes the call
    // fail. Unlike a cut group, this is refused instead of being treated as the end of the source.
    src.preamble().raw({0x02, 0x00, 0x01, 0x00, 'O', 'B', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}).sequenceDelimiter();
    const Meta m = writeMeta(src.bytes());
    EXPECT_EQ(m.rc, -1);
    // The message is compared in full, so a change to its wording has to be made here as well.
    EXPECT_EQ(m.err, "meta group 里有未定长度元素");
}

}  // namespace
}  // namespace talvo
