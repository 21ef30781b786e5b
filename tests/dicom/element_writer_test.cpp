// Tests of the element writer: growth, the sticky failure, element writing, the file meta group, encapsulated pixel
// data and the sequence re-encoder.
#include "dicom/element_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/uid_root.h"
#include "dicom/element_reader.h"
#include "support/dicom_builder.h"

namespace talvo {
namespace {

using namespace std::string_literals;
using test::Bytes;
using test::bytesOf;
using test::DicomBuilder;

// A writer that has not allocated yet has null data, so it compares equal to an empty vector. The
// result is a copy and stays valid after the writer is gone.
Bytes contents(const ByteWriter& w) { return w.data ? Bytes(w.data, w.data + w.length) : Bytes(); }

// Result of one re-encoding: the success flag, the source position reported as following the
// sequence, and the output. Check ok first, since bytes may hold partial output after a failure.
struct Rebuilt {
    bool ok = false;
    uint64_t next = 0;
    Bytes bytes;
};
// Runs rebuildSequence into a fresh writer, so the returned bytes hold this one sequence alone.
// They are copied out before the local writer ends.
Rebuilt rebuild(const Bytes& source, uint64_t pos, bool explicitVr) {
    ByteWriter w;
    Rebuilt r;
    r.ok = rebuildSequence(w, source.data(), source.size(), pos, explicitVr, r.next);
    r.bytes = contents(w);
    return r;
}

// Three appends walk the capacity from 0 to 65536, 131072 and 524288, while length counts just the
// bytes written.
TEST(ByteWriter, GrowsFrom64KiBByDoubling) {
    ByteWriter w;
    EXPECT_EQ(w.capacity, 0u);
    // Nothing is allocated until the first append. Two bytes are enough to claim the whole first
    // block, and the value lands low byte first.
    appendU16(w, 0x1234);
    EXPECT_EQ(w.capacity, 65536u);
    EXPECT_EQ(contents(w), (Bytes{0x34, 0x12}));
    // 2 + 70000 = 70002 bytes no longer fit in 65536 but do fit in one doubling, 131072.
    const Bytes big(70000, 0xAB);
    append(w, big.data(), big.size());
    EXPECT_EQ(w.capacity, 131072u);
    EXPECT_EQ(w.length, 70002u);
    // 70002 + 300000 = 370002 is more than 262144, so a single append has to double twice to reach
    // 524288.
    const Bytes huge(300000, 0xCD);
    append(w, huge.data(), huge.size());
    EXPECT_EQ(w.capacity, 524288u);
    // Index 70002 is the first byte of the third append, so this shows that the new data starts
    // right where the old data ended.
    EXPECT_EQ(w.data[70002], 0xCD);
    EXPECT_EQ(w.failed, 0);
}

TEST(ByteWriter, FailureIsStickyAndDropsLaterWrites) {
    ByteWriter w;
    appendU32(w, 7);
    // Only one byte backs this pointer, so the huge append below must be refused before the source
    // is read. In 64 bits 4 + UINT64_MAX wraps to 3, which would look as if it fitted into the
    // 65536 bytes already allocated.
    const uint8_t one = 1;
    append(w, &one, UINT64_MAX);  // cannot be had: sets failed without touching the bytes
    EXPECT_EQ(w.failed, 1);
    EXPECT_EQ(w.length, 4u);
    // The next three writes would fit by themselves. They are dropped because failed is already
    // set, so a caller can issue a run of writes and look at the flag once at the end.
    appendU16(w, 1);
    writeElement(w, 0x0010, 0x0010, "PN", "AB", 2);
    append(w, &one, 1);
    EXPECT_EQ(w.length, 4u);
    EXPECT_EQ(w.failed, 1);
}

// Ownership moves in one step: the result holds the block, and the writer goes back to null data
// and zero length, which leaves the block with one owner.
TEST(ByteWriter, TakeBytesHandsTheBufferOver) {
    ByteWriter w;
    appendU16(w, 0xBEEF);
    OwnedBytes out = takeBytes(w);
    ASSERT_TRUE(out.data);
    EXPECT_EQ(out.length, 2u);
    EXPECT_EQ(out.data[0], 0xEF);
    EXPECT_EQ(w.data, nullptr);
    EXPECT_EQ(w.length, 0u);
}

// Odd values are padded to an even length, and the length field holds the padded size. UI and OB
// take a zero byte, while the text VRs SH and UT take a space.
TEST(ByteWriter, WriteElementPadding) {
    struct Case {
        const char* name;
        const char* vr;
        std::string value;
        Bytes expected;
    };
    // PN, UI, SH and CS use an 8-byte header with a 16-bit length. OB and UT use 12 bytes: two
    // reserved zeros after the VR, then a 32-bit length. For example, the 9 characters of
    // TALVO-FIX are stored with length 10 and a trailing space, while empty values get no padding
    // at all.
    const Case cases[] = {
        {"empty short", "PN", "", {0x10, 0x00, 0x20, 0x00, 'P', 'N', 0, 0}},
        {"empty long", "OB", "", {0x10, 0x00, 0x20, 0x00, 'O', 'B', 0, 0, 0, 0, 0, 0}},
        {"odd UI", "UI", "1.2.3", {0x10, 0x00, 0x20, 0x00, 'U', 'I', 6, 0, '1', '.', '2', '.', '3', 0x00}},
        {"odd SH",
         "SH",
         "TALVO-FIX",
         {0x10, 0x00, 0x20, 0x00, 'S', 'H', 10, 0, 'T', 'A', 'L', 'V', 'O', '-', 'F', 'I', 'X', ' '}},
        {"odd OB", "OB", "abc", {0x10, 0x00, 0x20, 0x00, 'O', 'B', 0, 0, 4, 0, 0, 0, 'a', 'b', 'c', 0x00}},
        {"odd UT", "UT", "x", {0x10, 0x00, 0x20, 0x00, 'U', 'T', 0, 0, 2, 0, 0, 0, 'x', ' '}},
        {"even CS", "CS", "CT", {0x10, 0x00, 0x20, 0x00, 'C', 'S', 2, 0, 'C', 'T'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteWriter w;
        // The unpadded size is passed in, so the padding and the adjusted length must both come
        // from writeElement.
        writeElement(w, 0x0010, 0x0020, c.vr, c.value.data(), c.value.size());
        EXPECT_EQ(contents(w), c.expected);
        EXPECT_EQ(w.failed, 0);
    }
}

TEST(ByteWriter, WriteElementRefusesTooLongShortValues) {
    ByteWriter w;
    const Bytes v(65535, 'A');  // pads to 65536, beyond a 16-bit length
    // 65535 itself would fit in 16 bits, so the limit has to be tested on the padded size. The
    // refusal comes before any output: length stays 0 and no header is left without its value.
    writeElement(w, 0x0010, 0x4000, "LT", v.data(), v.size());
    EXPECT_EQ(w.failed, 1);
    EXPECT_EQ(w.length, 0u);

    ByteWriter ok;
    // 65534 is the largest even 16-bit length. It needs no padding, which gives 8 header bytes
    // plus the value.
    writeElement(ok, 0x0010, 0x4000, "LT", v.data(), 65534);
    EXPECT_EQ(ok.failed, 0);
    EXPECT_EQ(ok.length, 8u + 65534u);
}

TEST(ByteWriter, WriteElementHeaderForms) {
    ByteWriter w;
    // Only the header is written, so the given length is stored as it is and no value has to
    // follow. The three calls append 12, 8 and 8 bytes to the same writer.
    writeElementHeader(w, true, 0x0008, 0x1140, "SQ", 0x01020304);
    writeElementHeader(w, true, 0x0010, 0x0010, "PN", 6);
    // Implicit VR drops the two VR letters that were passed in and widens the length to 32 bits,
    // even for a VR with a short explicit header.
    writeElementHeader(w, false, 0x0010, 0x0010, "PN", 6);
    EXPECT_EQ(contents(w), (Bytes{0x08, 0x00, 0x40, 0x11, 'S', 'Q', 0, 0, 4, 3, 2, 1,  // long
                                  0x10, 0x00, 0x10, 0x00, 'P', 'N', 6, 0,              // short
                                  0x10, 0x00, 0x10, 0x00, 6,   0,   0, 0}));           // implicit
}

TEST(ByteWriter, EmptySequenceAndItemGetLengthZero) {
    DicomBuilder src;
    // The source takes 20 bytes, a 12-byte header and an 8-byte delimiter. The output keeps just
    // the header, with length 0. next is still 20 because it counts source bytes, not output
    // bytes.
    src.beginSequence(0x0008, 0x1140).endSequence();
    Rebuilt r = rebuild(src.bytes(), 0, true);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.next, src.size());
    EXPECT_EQ(r.bytes, DicomBuilder().beginSequence(0x0008, 0x1140, false).endSequence().bytes());

    DicomBuilder withItem;
    // With one empty item the source has 12 + 8 + 8 + 8 = 36 bytes. Both delimiters disappear,
    // leaving 20 bytes and a sequence length of 8 for the bare item header.
    withItem.beginSequence(0x0008, 0x1140).beginItem().endItem().endSequence();
    r = rebuild(withItem.bytes(), 0, true);
    ASSERT_TRUE(r.ok);
    DicomBuilder expected;
    expected.beginSequence(0x0008, 0x1140, false).beginItem(false).endItem().endSequence();
    EXPECT_EQ(r.bytes, expected.bytes());
}

// The same nested content, written with undefined or with defined lengths.
Bytes nestedSequence(bool undefined, bool explicitVr = true) {
    // The same calls build the input and the expected output, so the two differ only in their
    // length fields and delimiters.
    DicomBuilder b(explicitVr);
    b.beginSequence(0x0008, 0x1115, undefined).beginItem(undefined);
    b.ui(0x0008, 0x1150, "1.2.840.10008.5.1.4.1.1.66");
    b.beginSequence(0x0008, 0x1199, undefined).beginItem(undefined).ui(0x0008, 0x1155, "1.2.3");
    // The second inner item is empty on purpose: the list must go on after an item with content
    // and must accept one without.
    b.endItem().beginItem(undefined).endItem().endSequence();
    // This element follows the inner sequence inside the outer item, so it is lost or misplaced if
    // copying does not resume correctly after the nested list.
    b.text(0x0020, 0x000E, "UI", "1.2.3.4");
    b.endItem().endSequence();
    return b.bytes();
}

TEST(ByteWriter, NestedUndefinedLengthsBecomeDefined) {
    // Both encodings are run because implicit VR carries no SQ letters: there the undefined length
    // is what marks the nested element as a sequence.
    for (bool explicitVr : {true, false}) {
        SCOPED_TRACE(explicitVr);
        const Bytes src = nestedSequence(true, explicitVr);
        const Rebuilt r = rebuild(src, 0, explicitVr);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.next, src.size());
        EXPECT_EQ(r.bytes, nestedSequence(false, explicitVr));
    }
}

// A defined sequence cannot keep its old length when its items lose their delimiters. Here the
// items shrink from 26 + 16 = 42 bytes to 18 + 8 = 26, so the length has to be recomputed.
TEST(ByteWriter, DefinedSequenceWithUndefinedItems) {
    DicomBuilder src;
    src.beginSequence(0x0008, 0x1115, false).beginItem(true).text(0x0008, 0x0060, "CS", "MR").endItem();
    src.beginItem(true).endItem().endSequence();
    DicomBuilder expected;
    expected.beginSequence(0x0008, 0x1115, false).beginItem(false).text(0x0008, 0x0060, "CS", "MR").endItem();
    expected.beginItem(false).endItem().endSequence();
    const Rebuilt r = rebuild(src.bytes(), 0, true);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.next, src.size());
    EXPECT_EQ(r.bytes, expected.bytes());
}

TEST(ByteWriter, DefinedItemEndingEarlyResumesAtItsDeclaredEnd) {
    // The item declares 24 bytes: one element (10), an item-level tag (8) that ends the copy, 6 bytes more.
    DicomBuilder src;
    // itemHeader takes the length literally, which lets the declared 24 disagree with where the
    // content really stops. The rebuilt item gets length 10, the size of its one element.
    src.beginSequence(0x0008, 0x1115).itemHeader(24).text(0x0008, 0x0060, "CS", "MR");
    // The 0xEE filler must be skipped. If reading resumed straight after the item delimiter, the
    // filler would be taken for a tag in the item list and the rebuild would fail.
    src.itemDelimiter().raw(Bytes(6, 0xEE)).endSequence();
    DicomBuilder expected;
    expected.beginSequence(0x0008, 0x1115, false).beginItem(false).text(0x0008, 0x0060, "CS", "MR").endItem();
    expected.endSequence();
    const Rebuilt r = rebuild(src.bytes(), 0, true);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.next, src.size());
    EXPECT_EQ(r.bytes, expected.bytes());
}

TEST(ByteWriter, ItemEndedBySequenceDelimiter) {
    // The delimiter ends the item; the list then expects another item or its own delimiter.
    DicomBuilder closed;
    // Two sequence delimiters are needed here: the first is used up in ending the item, and the
    // second closes the list. next equal to the source size shows that both were consumed.
    closed.beginSequence(0x0008, 0x1115).beginItem().text(0x0008, 0x0060, "CS", "MR").sequenceDelimiter();
    closed.sequenceDelimiter();
    Rebuilt r = rebuild(closed.bytes(), 0, true);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.next, closed.size());

    DicomBuilder open;
    // Here the list meets a patient name where an item or a delimiter must stand, so the rebuild
    // fails.
    open.beginSequence(0x0008, 0x1115).beginItem().text(0x0008, 0x0060, "CS", "MR").sequenceDelimiter();
    open.text(0x0010, 0x0010, "PN", "NEXT");
    EXPECT_FALSE(rebuild(open.bytes(), 0, true).ok);
}

// Each level wraps the next in one sequence with one item, and level 0 writes a single element.
// nest(b, 16) therefore puts that element under sixteen sequences.
void nest(DicomBuilder& b, int levels) {
    if (levels == 0) {
        b.text(0x0010, 0x0010, "PN", "X");
        return;
    }
    b.beginSequence(0x0040, 0x0100).beginItem();
    nest(b, levels - 1);
    b.endItem().endSequence();
}

TEST(ByteWriter, SixteenLevelsAreRebuiltSeventeenFail) {
    DicomBuilder ok;
    nest(ok, 16);
    const Rebuilt r = rebuild(ok.bytes(), 0, true);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.next, ok.size());
    // Four 0xFF bytes are the undefined length. No tag or value in this input contains such a run,
    // so finding none proves that the lengths were replaced at all sixteen levels.
    const Bytes undefined(4, 0xFF);
    EXPECT_EQ(std::search(r.bytes.begin(), r.bytes.end(), undefined.begin(), undefined.end()), r.bytes.end());

    DicomBuilder deep;
    nest(deep, 17);
    EXPECT_FALSE(rebuild(deep.bytes(), 0, true).ok);

    // The seventeenth sequence passes when it holds no items.
    DicomBuilder emptyLast;
    for (int i = 0; i < 16; ++i) emptyLast.beginSequence(0x0040, 0x0100).beginItem();
    // Depth is therefore charged when an item is entered, not when a sequence header is read:
    // sixteen items are open here and the seventeenth sequence adds none.
    emptyLast.beginSequence(0x0040, 0x0100).endSequence();
    for (int i = 0; i < 16; ++i) emptyLast.endItem().endSequence();
    EXPECT_TRUE(rebuild(emptyLast.bytes(), 0, true).ok);
}

TEST(ByteWriter, ImplicitDefinedSequenceIsCopiedUnchanged) {
    // In implicit VR a defined-length sequence cannot be told from other values: its undefined items stay.
    DicomBuilder src(false);
    src.beginSequence(0x0008, 0x1115).beginItem();
    src.beginSequence(0x0008, 0x1199, false).beginItem().ui(0x0008, 0x1155, "1.2").endItem().endSequence();
    src.endItem().endSequence();
    // Rebuilt: outer item and sequence get lengths; the inner (defined) sequence keeps its bytes.
    const Rebuilt r = rebuild(src.bytes(), 0, false);
    ASSERT_TRUE(r.ok);
    // The expected inner element is built separately and inserted raw, with its item delimiter
    // intact. It takes 8 + 8 + 12 + 8 = 36 bytes, so the outer item gets length 36 and the outer
    // sequence 44.
    DicomBuilder inner(false);
    inner.beginSequence(0x0008, 0x1199, false).beginItem().ui(0x0008, 0x1155, "1.2").endItem().endSequence();
    DicomBuilder expected(false);
    expected.beginSequence(0x0008, 0x1115, false).beginItem(false).raw(inner.bytes()).endItem().endSequence();
    EXPECT_EQ(r.bytes, expected.bytes());
}

TEST(ByteWriter, MalformedInputFails) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool explicitVr;
    };
    // An explicit SQ header of undefined length, the common prefix for the cases whose damage lies
    // in the item list.
    const Bytes sq = {0x08, 0x00, 0x15, 0x11, 'S', 'Q', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    auto cat = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Several cases keep all their bytes inside the buffer and break an inner bound instead. An
    // item declaring 10 bytes holds an element of 16, and a sequence declaring 8 holds an item of
    // 12. Checking against the end of the buffer alone would accept these, so every level has to
    // be held to its parent's end.
    const Case cases[] = {
        {"header cut", {0x08, 0x00, 0x15, 0x11, 'S', 'Q', 0, 0, 0xFF, 0xFF}, true},
        {"defined non-SQ", {0x08, 0x00, 0x15, 0x11, 'O', 'B', 0, 0, 0, 0, 0, 0}, true},
        {"defined length in implicit VR", {0x08, 0x00, 0x15, 0x11, 0, 0, 0, 0}, false},
        {"defined SQ past the end", {0x08, 0x00, 0x15, 0x11, 'S', 'Q', 0, 0, 9, 0, 0, 0}, true},
        {"no delimiter", sq, true},
        {"non-item in the list", cat(sq, {0x10, 0x00, 0x10, 0x00, 'P', 'N', 0, 0}), true},
        {"item delimiter in the list", cat(sq, {0xFE, 0xFF, 0x0D, 0xE0, 0, 0, 0, 0}), true},
        {"item past the end", cat(sq, {0xFE, 0xFF, 0x00, 0xE0, 4, 0, 0, 0, 1, 2}), true},
        {"element past the end",
         cat(sq, {0xFE, 0xFF, 0x00, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x00, 0x10, 0x00, 'P', 'N', 8, 0, 'A', 'B'}),
         true},
        {"item without end", cat(sq, {0xFE, 0xFF, 0x00, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF}), true},
        {"element past its item's end",
         cat(sq, {0xFE, 0xFF, 0x00, 0xE0, 10,  0,   0,   0,   0x10, 0x00, 0x10, 0x00, 'P', 'N', 8, 0,
                  'A',  'B',  'C',  'D',  'E', 'F', 'G', 'H', 0xFE, 0xFF, 0xDD, 0xE0, 0,   0,   0, 0}),
         true},
        {"undefined sequence past its item's end",
         cat(sq, {0xFE, 0xFF, 0x00, 0xE0, 12,   0,    0, 0, 0x08, 0x00, 0x15, 0x11, 'S',  'Q',  0, 0, 0xFF, 0xFF,
                  0xFF, 0xFF, 0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0,    0,    0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0,    0}),
         true},
        {"undefined item past its sequence's end",
         {0x08, 0x00, 0x15, 0x11, 'S',  'Q',  0,    0,    8,    0,    0, 0, 0xFE, 0xFF,
          0x00, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x0D, 0xE0, 0, 0, 0,    0},
         true},
        {"item past its sequence's end",
         {0x08, 0x00, 0x15, 0x11, 'S', 'Q', 0, 0, 8, 0, 0, 0, 0xFE, 0xFF, 0x00, 0xE0, 4, 0, 0, 0, 1, 2, 3, 4},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the flag is checked. After a failure neither the output nor the next position is
        // promised.
        EXPECT_FALSE(rebuild(c.bytes, 0, c.explicitVr).ok);
    }
}

TEST(ByteWriter, OtherUndefinedElementsInsideItemsAreRebuilt) {
    // An undefined-length UN inside an item is re-encoded as items too, keeping its VR.
    DicomBuilder src;
    src.beginSequence(0x0008, 0x1115).beginItem().beginSequence(0x0009, 0x1001, true, "UN").beginItem();
    src.text(0x0009, 0x0010, "LO", "ACME").endItem().endSequence().endItem().endSequence();
    DicomBuilder expected;
    // The lengths build up from the inside: the LO element takes 12 bytes, the UN value 8 + 12 =
    // 20, the whole UN element 32, and the outer sequence value 40.
    expected.beginSequence(0x0008, 0x1115, false).beginItem(false).beginSequence(0x0009, 0x1001, false, "UN");
    expected.beginItem(false).text(0x0009, 0x0010, "LO", "ACME").endItem().endSequence().endItem().endSequence();
    const Rebuilt r = rebuild(src.bytes(), 0, true);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, expected.bytes());
}

TEST(ElementWriter, FileMetaGroupCountsItsOwnBytes) {
    ByteWriter w;
    // The four strings end up in elements 0002, 0003, 0010 and 0013. The implementation UID in
    // 0012 is not passed in; it comes from kUidRoot.
    ASSERT_TRUE(writeFileMetaGroup(w, {"1.2.3", "1.2.3.4", "1.2.840.10008.1.2.1", "ABC"}));
    const Bytes b = contents(w);
    // 144 is 128 preamble bytes, 4 for the magic and 12 for the group length element. The test
    // stops here if there is less, because the lines below read at fixed offsets.
    ASSERT_GT(b.size(), 144u);
    EXPECT_TRUE(std::all_of(b.begin(), b.begin() + 128, [](uint8_t v) { return v == 0; }));
    EXPECT_EQ(std::memcmp(b.data() + 128, "DICM", 4), 0);
    // (0002,0000) UL 4, then the group: its value is every byte after it.
    EXPECT_EQ(Bytes(b.begin() + 132, b.begin() + 140), (Bytes{0x02, 0x00, 0x00, 0x00, 'U', 'L', 4, 0}));
    EXPECT_EQ(loadU32(b.data() + 140), b.size() - 144);
    // Walked back element by element: version, the two UIDs, the syntax, the root, the name; odd UIDs NUL-padded,
    // the odd name space-padded.
    const std::string root = std::string(kUidRoot) + (std::strlen(kUidRoot) % 2 ? std::string(1, '\0') : "");
    // Values containing zero bytes are built with an explicit length or a std::string literal,
    // since construction from a plain C string would stop at the first zero. The order is that of
    // the file, with ascending element numbers.
    const struct {
        uint16_t element;
        const char* vr;
        std::string value;
    } expected[] = {{0x0001, "OB", std::string("\0\1", 2)},
                    {0x0002, "UI", std::string("1.2.3\0", 6)},
                    {0x0003, "UI", "1.2.3.4"s + '\0'},
                    {0x0010, "UI", "1.2.840.10008.1.2.1"s + '\0'},
                    {0x0012, "UI", root},
                    {0x0013, "SH", "ABC "}};
    // The walk starts right after the group length element and moves by valueEnd, so a wrong
    // length in one element makes the next one fail.
    uint64_t pos = 144;
    for (const auto& e : expected) {
        SCOPED_TRACE(e.element);
        ElementRecord r;
        ASSERT_TRUE(readElementHeader(b.data(), b.size(), pos, true, r));
        EXPECT_EQ(r.group, 0x0002);
        EXPECT_EQ(r.element, e.element);
        EXPECT_EQ(std::string(r.vr, 2), e.vr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + r.valueOffset), r.valueLength), e.value);
        pos = r.valueEnd;
    }
    // Ending exactly at the buffer's end shows that nothing follows the name element.
    EXPECT_EQ(pos, b.size());
}

TEST(ElementWriter, SingleFragmentPixelDataAndExactBuffers) {
    // An odd length is chosen so that the fragment needs its padding byte: 3 bytes are stored as
    // an item of length 4, and the whole element takes 12 + 8 + 12 + 8 = 40 bytes.
    const uint8_t stream[3] = {0xFF, 0x4F, 0xFF};
    OwnedBytes out;
    ASSERT_TRUE(encodeSingleFragmentPixelData(stream, sizeof stream, out));
    const Bytes b(out.data.get(), out.data.get() + out.length);
    EXPECT_EQ(b, (Bytes{0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,  // undefined length
                        0xFE, 0xFF, 0x00, 0xE0, 0,   0,   0, 0,                          // empty offset table
                        0xFE, 0xFF, 0x00, 0xE0, 4,   0,   0, 0, 0xFF, 0x4F, 0xFF, 0x00,  // the fragment, padded
                        0xFE, 0xFF, 0xDD, 0xE0, 0,   0,   0, 0}));                       // sequence delimiter
    // out still holds the pixel data here. The result replaces it instead of being appended.
    ASSERT_TRUE(encodeElement(0x0010, 0x0010, "PN", reinterpret_cast<const uint8_t*>("A^B"), 3, out));
    EXPECT_EQ(Bytes(out.data.get(), out.data.get() + out.length),
              (Bytes{0x10, 0x00, 0x10, 0x00, 'P', 'N', 4, 0, 'A', '^', 'B', ' '}));
    // 0x10000 is one more than a 16-bit length can hold. The null source shows that the refusal
    // comes before the value is read.
    EXPECT_FALSE(encodeElement(0x0010, 0x0010, "LO", nullptr, 0x10000, out));
}

}  // namespace
}  // namespace talvo
