// Tests of the element reader: data start, header forms, the top-level walk and the undefined-length skips.
#include "dicom/element_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dicom/image_header.h"
#include "support/dicom_builder.h"

namespace talvo {
namespace {

using test::Bytes;
using test::DicomBuilder;

// Walks the whole buffer; returns the records and the final result of nextElement.
struct Walk {
    std::vector<ElementRecord> records;
    // After the loop this is 0 at the end of the data or -1 on a malformed element; records read
    // before the failure stay in the list.
    int last = 0;
};
Walk walkAll(const Bytes& b) {
    Walk w;
    ElementReader reader;
    startWalk(reader, b.data(), b.size());
    ElementRecord r;
    while ((w.last = nextElement(reader, r)) == 1) w.records.push_back(r);
    return w;
}

// Sequences nested `levels` deep, each of undefined length holding one undefined-length item; the innermost
// item holds one short element.
void nest(DicomBuilder& b, int levels) {
    if (levels == 0) {
        b.text(0x0010, 0x0010, "PN", "X");
        return;
    }
    // The end calls run after the recursion returns, so the innermost item and sequence are closed
    // first. Two levels give sequence, item, sequence, item, element, then the four delimiters in
    // reverse.
    b.beginSequence(0x0040, 0x0100).beginItem();
    nest(b, levels - 1);
    b.endItem().endSequence();
}

TEST(ElementReader, DataStartNeedsDicmAt128) {
    Bytes shortBuf(131, 0);
    EXPECT_EQ(dataStart(shortBuf.data(), shortBuf.size()), 0u);
    Bytes withDicm = DicomBuilder().preamble().bytes();
    EXPECT_EQ(dataStart(withDicm.data(), withDicm.size()), 132u);
    withDicm[131] = 'X';
    EXPECT_EQ(dataStart(withDicm.data(), withDicm.size()), 0u);
    EXPECT_EQ(dataStart(nullptr, 200), 0u);
}

TEST(ElementReader, ReadElementHeaderForms) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool explicitVr;
        bool ok;
        uint32_t length;
        uint64_t headerLength;
        const char* vr;
    };
    // Tag, VR and a 16-bit length make 8 bytes; the long form puts two reserved bytes after the VR
    // and a 32-bit length after those, 12 in all, so 00 01 00 00 reads as 256. Item tags carry no
    // VR even in explicit mode, and the record then has two zero bytes in its place, as for
    // implicit elements.
    const Case cases[] = {
        {"explicit short", {0x10, 0x00, 0x10, 0x00, 'P', 'N', 0x04, 0x00}, true, true, 4, 8, "PN"},
        {"explicit long", {0xE0, 0x7F, 0x10, 0x00, 'O', 'W', 0, 0, 0x00, 0x01, 0, 0}, true, true, 256, 12, "OW"},
        {"explicit long cut at 11", {0xE0, 0x7F, 0x10, 0x00, 'O', 'W', 0, 0, 0x00, 0x01, 0}, true, false, 0, 0, ""},
        {"unknown VR is short", {0x09, 0x00, 0x10, 0x00, 'Z', 'Z', 0x02, 0x00}, true, true, 2, 8, "ZZ"},
        {"non-letter VR is short", {0x09, 0x00, 0x10, 0x00, 0x01, 0x02, 0x02, 0x00}, true, true, 2, 8, "\x01\x02"},
        {"implicit", {0x10, 0x00, 0x10, 0x00, 0x04, 0x00, 0x00, 0x00}, false, true, 4, 8, "\0\0"},
        {"item in explicit mode", {0xFE, 0xFF, 0x00, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF}, true, true, 0xFFFFFFFF, 8, "\0\0"},
        {"seven bytes", {0x10, 0x00, 0x10, 0x00, 'P', 'N', 0x04}, true, false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ElementRecord r;
        ASSERT_EQ(readElementHeader(c.bytes.data(), c.bytes.size(), 0, c.explicitVr, r), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(r.valueLength, c.length);
        EXPECT_EQ(r.headerLength, c.headerLength);
        EXPECT_EQ(r.valueOffset, c.headerLength);
        EXPECT_EQ(r.vr[0], c.vr[0]);
        EXPECT_EQ(r.vr[1], c.vr[1]);
    }
}

TEST(ElementReader, LongLengthVrsHasThirteenMembers) {
    int n = 0;
    // Counts the table entries that the predicate accepts, so both a lost entry and an entry the
    // predicate refuses change the 13. The check is case-sensitive: "ob" does not pass for "OB".
    for (const auto& v : LongLengthVrs) n += isLongLengthVr(v);
    EXPECT_EQ(n, 13);
    EXPECT_FALSE(isLongLengthVr("SH"));
    EXPECT_FALSE(isLongLengthVr("ob"));
}

TEST(ElementReader, DicmWithNothingAfterEndsAtOnce) {
    const Bytes b = DicomBuilder().preamble().bytes();
    const Walk w = walkAll(b);
    EXPECT_TRUE(w.records.empty());
    // The walk starts at 132, which is also the size: an empty data set is an end, not an error.
    EXPECT_EQ(w.last, 0);
}

TEST(ElementReader, ImplicitDataSetAfterExplicitMetaGroup) {
    // The meta group goes on after (0002,0010) with (0002,0012) and (0002,0013); all of it is explicit.
    DicomBuilder b;
    b.preamble().meta("1.2.840.10008.1.2");
    ASSERT_FALSE(b.isExplicit());
    b.text(0x0008, 0x0060, "CS", "CT").us(0x0028, 0x0010, 512).pixelData(Bytes(8, 7));
    const Walk w = walkAll(b.bytes());
    EXPECT_EQ(w.last, 0);
    ASSERT_EQ(w.records.size(), 10u);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(w.records[i].group, 0x0002);
        EXPECT_NE(w.records[i].vr[0], 0) << i;
    }
    EXPECT_EQ(w.records[6].element, 0x0013);
    for (int i = 7; i < 10; ++i) {
        EXPECT_EQ(w.records[i].vr[0], 0) << i;
        EXPECT_EQ(w.records[i].headerLength, 8u);
    }
    EXPECT_EQ(w.records[8].valueLength, 2u);
    EXPECT_EQ(w.records[9].valueEnd, b.size());
}

TEST(ElementReader, StaleTransferSyntaxInsideTheDataSetKeepsTheMode) {
    DicomBuilder b;
    b.preamble().meta("1.2.840.10008.1.2");
    b.ul(0x0002, 0x0000, 20).ui(0x0002, 0x0010, "1.2.840.10008.1.2.1").us(0x0028, 0x0010, 6);
    const Walk w = walkAll(b.bytes());
    EXPECT_EQ(w.last, 0);
    ASSERT_EQ(w.records.size(), 10u);
    // Were the mode switched, the length bytes 02 00 00 00 of (0028,0010) would read as VR 02 00
    // and length 0, and both checks here would fail.
    EXPECT_EQ(w.records[9].vr[0], 0);  // still implicit
    EXPECT_EQ(w.records[9].valueLength, 2u);
}

TEST(ElementReader, TransferSyntaxValueRule) {
    // The length is passed explicitly because a literal alone would end at the NUL. The UID has 17
    // characters and the NUL pads it to an even 18.
    const std::string implicitPadded("1.2.840.10008.1.2\0", 18);
    EXPECT_TRUE(transferSyntaxValueIsImplicit(reinterpret_cast<const uint8_t*>(implicitPadded.data()), 18));
    EXPECT_TRUE(transferSyntaxValueIsImplicit(reinterpret_cast<const uint8_t*>("1.2.840.10008.1.2  "), 19));
    EXPECT_FALSE(transferSyntaxValueIsImplicit(reinterpret_cast<const uint8_t*>("1.2.840.10008.1.2.1"), 19));
    EXPECT_FALSE(transferSyntaxValueIsImplicit(reinterpret_cast<const uint8_t*>(""), 0));
    // Text ends at an inner NUL, as the image header keeps it.
    const std::string innerNul("1.2.840.10008.1.2\0X", 19);
    EXPECT_TRUE(transferSyntaxValueIsImplicit(reinterpret_cast<const uint8_t*>(innerNul.data()), 19));
    // Padding is removed from the end of the whole value only. Here X is the last byte, so the
    // space before the inner NUL stays and the text differs from the UID.
    const std::string spaceThenNul("1.2.840.10008.1.2 \0X", 20);
    EXPECT_FALSE(transferSyntaxValueIsImplicit(reinterpret_cast<const uint8_t*>(spaceThenNul.data()), 20));
}

TEST(ElementReader, UndefinedLengthUnIsSkippedAsItems) {
    DicomBuilder b;
    b.preamble().meta();
    b.beginSequence(0x0009, 0x1010, true, "UN").beginItem().text(0x0009, 0x0010, "LO", "ACME").endItem();
    b.endSequence();
    // Taken after the sequence delimiter, so valueEnd has to include those 8 bytes. valueLength
    // stays at the undefined marker, which is why a caller needs valueEnd to find the next
    // element.
    const size_t unEnd = b.size();
    b.us(0x0028, 0x0010, 4);
    const Walk w = walkAll(b.bytes());
    EXPECT_EQ(w.last, 0);
    ASSERT_EQ(w.records.size(), 9u);
    EXPECT_EQ(w.records[7].valueLength, kUndefinedLength);
    EXPECT_EQ(w.records[7].valueEnd, unEnd);
    EXPECT_EQ(w.records[8].group, 0x0028);
}

TEST(ElementReader, UndefinedLengthUnHoldingImplicitItemsIsSkipped) {
    // CP-246: the item holds implicit VR elements. Read as explicit, (0009,0010) of length 4 would end early and
    // the bytes after it claim a length past the end; read as implicit, the sequence ends at its delimiter.
    DicomBuilder b;
    b.preamble().meta();
    DicomBuilder inner(false);
    // The implicit header is 09 00 10 00 04 00 00 00. Read as explicit it has VR 04 00 and length
    // 0, so 41 42 FF FF becomes the next tag, and the item delimiter behind it, FE FF 0D E0, gives
    // a VR and a length of 0xE00D, 57,357 bytes.
    inner.element(0x0009, 0x0010, "LO", {'A', 'B', 0xFF, 0xFF});
    b.beginSequence(0x0009, 0x1010, true, "UN").beginItem().raw(inner.bytes()).endItem().endSequence();
    const size_t unEnd = b.size();
    b.us(0x0028, 0x0010, 4).us(0x0028, 0x0011, 4).pixelData(Bytes(32, 0));
    char err[128] = "";
    // Counting back from the end over the sequence delimiter, the item delimiter, the element and
    // the item header gives the offset of the item. Called directly in explicit mode the skip
    // fails; the walk below gets past the same element, so the change to implicit is made on the
    // walk's side, not in skipSequence.
    EXPECT_EQ(skipSequence(b.bytes().data(), b.size(), unEnd - 8 - 8 - inner.size() - 8, true, 0, err, sizeof err), 0u);
    const Walk w = walkAll(b.bytes());
    EXPECT_EQ(w.last, 0);
    ASSERT_EQ(w.records.size(), 11u);
    EXPECT_EQ(w.records[7].valueEnd, unEnd);
    ImageHeader h;
    ASSERT_EQ(readImageHeader(b.bytes().data(), b.size(), h), 0);
    EXPECT_EQ(h.complete, 1) << h.errorText;
    EXPECT_EQ(h.rows, 4u);
}

TEST(ElementReader, EncapsulatedPixelDataIsOneElement) {
    DicomBuilder b;
    b.preamble().meta("1.2.840.10008.1.2.4.70");
    // The two fragments and their item headers must not turn up as records of their own; the
    // element after them shows that the walk resumes at the right byte.
    b.encapsulatedPixelData({}, {Bytes(10, 1), Bytes(6, 2)});
    const size_t pixelEnd = b.size();
    b.text(0xFFFC, 0xFFFC, "OB", "pad!");
    const Walk w = walkAll(b.bytes());
    EXPECT_EQ(w.last, 0);
    ASSERT_EQ(w.records.size(), 9u);
    EXPECT_EQ(w.records[7].group, 0x7FE0);
    EXPECT_EQ(w.records[7].valueLength, kUndefinedLength);
    EXPECT_EQ(w.records[7].valueEnd, pixelEnd);
    EXPECT_EQ(w.records[8].group, 0xFFFC);
}

TEST(ElementReader, ItemClosedBySequenceDelimiterLeavesSequenceOpen) {
    // The item skip consumes the sequence delimiter, so the sequence scan meets the next element.
    DicomBuilder b;
    b.beginSequence(0x0008, 0x1140).beginItem().text(0x0008, 0x1150, "UI", "1.2").sequenceDelimiter();
    b.text(0x0010, 0x0010, "PN", "NEXT");
    char err[128] = "";
    // 12 is the size of the long-form sequence header at offset 0, so the skip starts at the first
    // item.
    EXPECT_EQ(skipSequence(b.bytes().data(), b.size(), 12, true, 0, err, sizeof err), 0u);
    EXPECT_STREQ(err, "序列里出现非 Item 元素");
    EXPECT_EQ(walkAll(b.bytes()).last, -1);
}

TEST(ElementReader, SixteenNestedLevelsPassTheSeventeenthFails) {
    DicomBuilder ok;
    // Each sequence and each item adds one to the depth, and 32 is still allowed. From depth 0,
    // the sixteenth sequence is at 30 and its item at 31; the seventeenth sequence is at 32 and
    // passes, its item at 33 does not, hence the message about items.
    nest(ok, 16);
    char err[128] = "";
    EXPECT_EQ(skipSequence(ok.bytes().data(), ok.size(), 12, true, 0, err, sizeof err), ok.size()) << err;

    DicomBuilder deep;
    nest(deep, 17);
    EXPECT_EQ(skipSequence(deep.bytes().data(), deep.size(), 12, true, 0, err, sizeof err), 0u);
    EXPECT_STREQ(err, "Item 嵌套超过 32 层");

    // A seventeenth sequence without items is still accepted.
    DicomBuilder emptyLast;
    for (int i = 0; i < 16; ++i) emptyLast.beginSequence(0x0040, 0x0100).beginItem();
    emptyLast.beginSequence(0x0040, 0x0100).endSequence();
    for (int i = 0; i < 16; ++i) emptyLast.endItem().endSequence();
    EXPECT_EQ(skipSequence(emptyLast.bytes().data(), emptyLast.size(), 12, true, 0, err, sizeof err), emptyLast.size())
        << err;
}

TEST(ElementReader, ValueReachingTheEndExactly) {
    DicomBuilder b;
    b.text(0x0008, 0x0060, "CS", "CT");
    Bytes exact = b.bytes();
    Walk w = walkAll(exact);
    EXPECT_EQ(w.records.size(), 1u);
    EXPECT_EQ(w.last, 0);
    Bytes oneShort = exact;
    // Low byte of the 16-bit length. The element takes 8 + 2 = 10 bytes; with 3 its value would
    // end at 11.
    oneShort[6] = 3;  // declares one byte more than the buffer holds
    w = walkAll(oneShort);
    EXPECT_TRUE(w.records.empty());
    EXPECT_EQ(w.last, -1);
}

TEST(ElementReader, TrailingBytesEndTheWalk) {
    // Fewer than 8 bytes cannot hold a header, so they end the walk as padding would, with 0 and
    // not -1.
    for (size_t tail = 1; tail <= 7; ++tail) {
        DicomBuilder b;
        b.text(0x0008, 0x0060, "CS", "CT").raw(Bytes(tail, 0xEE));
        const Walk w = walkAll(b.bytes());
        EXPECT_EQ(w.records.size(), 1u) << tail;
        EXPECT_EQ(w.last, 0) << tail;
    }
}

TEST(ElementReader, WalkerFailsOnUnclosedSequence) {
    DicomBuilder b;
    b.beginSequence(0x0008, 0x1140).beginItem().text(0x0008, 0x1150, "UI", "1.2");
    EXPECT_EQ(walkAll(b.bytes()).last, -1);
}

TEST(ElementReader, SkipMessages) {
    struct Case {
        const char* name;
        Bytes bytes;  // the value of an undefined-length sequence, from its first item
        bool item;    // start with skipItem instead of skipSequence
        // Depth the skip is told it is at, so the limit can be tested without building 33 levels.
        int depth;
        const char* message;
    };
    const Bytes undefItem = {0xFE, 0xFF, 0x00, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF};
    auto cat = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Where the limit is tested, the bytes are the proper delimiter, so only the depth of 33 can
    // fail. The cut header has 8 bytes where OB needs 12; the nested item claims 9 bytes with none
    // left.
    const Case cases[] = {
        {"data ends in a sequence", {0xFE, 0xFF, 0x00, 0xE0, 0, 0, 0, 0}, false, 0, "序列没有结束符"},
        {"non-item in a sequence", {0x10, 0x00, 0x10, 0x00, 'P', 'N', 0, 0}, false, 0, "序列里出现非 Item 元素"},
        {"item delimiter in a sequence", {0xFE, 0xFF, 0x0D, 0xE0, 0, 0, 0, 0}, false, 0, "序列里出现非 Item 元素"},
        {"item past the end", {0xFE, 0xFF, 0x00, 0xE0, 100, 0, 0, 0, 1, 2, 3, 4}, false, 0, "Item 长度超出文件尾部"},
        {"data ends in an item", cat(undefItem, {0x10, 0x00, 0x10, 0x00, 'P', 'N', 0, 0}), false, 0, "Item 没有结束符"},
        {"nested item past the end", cat(undefItem, {0xFE, 0xFF, 0x00, 0xE0, 9, 0, 0, 0}), false, 0,
         "嵌套 Item 长度越界"},
        {"unknown FFFE in an item", cat(undefItem, {0xFE, 0xFF, 0x01, 0xE0, 0, 0, 0, 0}), false, 0,
         "Item 里出现未知 FFFE 元素"},
        {"cut long header in an item", cat(undefItem, {0x09, 0x00, 0x10, 0x00, 'O', 'B', 0, 0}), false, 0,
         "元素头不完整"},
        {"element past the end in an item", cat(undefItem, {0x10, 0x00, 0x10, 0x00, 'P', 'N', 10, 0, 'A', 'B'}), false,
         0, "元素长度超出文件尾部"},
        {"sequence deeper than 32", {0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0}, false, 33, "序列嵌套超过 32 层"},
        {"item deeper than 32", {0xFE, 0xFF, 0x0D, 0xE0, 0, 0, 0, 0}, true, 33, "Item 嵌套超过 32 层"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char err[128] = "";
        const uint64_t end = c.item ? skipItem(c.bytes.data(), c.bytes.size(), 0, true, c.depth, err, sizeof err)
                                    : skipSequence(c.bytes.data(), c.bytes.size(), 0, true, c.depth, err, sizeof err);
        // 0 cannot be mistaken for success: from offset 0 a skip has to consume at least one
        // 8-byte delimiter.
        EXPECT_EQ(end, 0u);
        EXPECT_STREQ(err, c.message);
    }
}

TEST(ElementReader, SkipStepsOverDefinedItemsUnread) {
    // The defined-length item claims an inner element far past the end; the skip does not look inside.
    DicomBuilder b;
    // The inner length bytes FF 7F mean 32,767, against the 24 bytes of the whole buffer.
    b.itemHeader(8).raw({0x10, 0x00, 0x10, 0x00, 'P', 'N', 0xFF, 0x7F}).sequenceDelimiter();
    char err[128] = "";
    EXPECT_EQ(skipSequence(b.bytes().data(), b.size(), 0, true, 0, err, sizeof err), b.size());
}

TEST(ElementReader, SkipItemAcceptsDirectlyNestedItems) {
    DicomBuilder b;
    // The outer item's header is not in the buffer: skipItem starts at the item's value, here at
    // depth 1, and returns the offset after the closing delimiter.
    b.beginItem().text(0x0010, 0x0010, "PN", "AB").endItem();  // an item right inside the item
    b.itemHeader(2).raw({1, 2});
    b.itemDelimiter();
    char err[128] = "";
    EXPECT_EQ(skipItem(b.bytes().data(), b.size(), 0, true, 1, err, sizeof err), b.size()) << err;
}

TEST(ElementReader, ImplicitModeInsideSkips) {
    // Inside the skips every non-item element is read in the mode passed in.
    DicomBuilder b(false);
    // Read as explicit, the length 04 00 00 00 would pass for a VR and a length of 0, and the skip
    // would lose its place in ABCD.
    b.beginItem().element(0x0010, 0x0010, "PN", test::bytesOf("ABCD")).endItem().sequenceDelimiter();
    char err[128] = "";
    EXPECT_EQ(skipSequence(b.bytes().data(), b.size(), 0, false, 0, err, sizeof err), b.size()) << err;
}

TEST(ElementReader, MessageIsCutToTheBuffer) {
    const Bytes b = {0xFE, 0xFF, 0x00, 0xE0, 0, 0, 0, 0};
    char err[5];
    std::memset(err, 'x', sizeof err);
    EXPECT_EQ(skipSequence(b.data(), b.size(), 0, true, 0, err, sizeof err), 0u);
    // Four bytes of room hold one whole three-byte character of the Chinese message, never a broken one.
    EXPECT_EQ(std::strlen(err), 3u);
    EXPECT_EQ(skipSequence(b.data(), b.size(), 0, true, 0, nullptr, 0), 0u);
}

}  // namespace
}  // namespace talvo
