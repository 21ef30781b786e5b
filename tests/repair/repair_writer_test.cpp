// Tests of the repair rewrite over small synthetic files: what is kept, re-encoded, dropped or replaced.
#include "repair/repair_writer.h"

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "dicom/element_reader.h"
#include "dicom/image_header.h"
#include "frames/file_meta.h"
#include "support/dcmtk_runner.h"
#include "support/dicom_builder.h"
#include "support/temp_dir.h"

namespace talvo {
namespace {

using test::Bytes;
using test::bytesOf;
using test::counting;
using test::DicomBuilder;

// What one rewrite gave. On failure `out` and `dataSet` stay empty and `err` holds the message;
// tests compare `dataSet` rather than `out` where the meta group may differ from the source's.
struct Result {
    int rc = 0;
    Bytes out;
    std::string err;
    Bytes dataSet;  // the output after its meta group
};

// Calls both forms of the rewrite on the same input, so a test that goes through here also checks
// that `rewrite` and `rewriteInPlace` agree on return code, message and bytes.
Result run(const Bytes& src, const RepairOptions& options) {
    Result r;
    OwnedBytes out;
    char err[192] = "";
    r.rc = rewrite(src.data(), src.size(), options, out, err, sizeof err);
    r.err = err;
    if (r.rc == 0) {
        EXPECT_TRUE(out.data);
        r.out.assign(out.data.get(), out.data.get() + out.length);
        // The comparison with the source begins after the meta group, so the offset is looked up
        // in the output: its meta group need not be as long as the source's.
        const int64_t start = findDataSetStart(r.out.data(), r.out.size(), nullptr, 0);
        r.dataSet.assign(r.out.begin() + start, r.out.end());
    } else {
        // A failed rewrite must hand back no buffer, not a half-written one.
        EXPECT_FALSE(out.data);
    }
    // The in-place form, from a buffer it may take over and grow, gives the same bytes or the same failure.
    BytePtr file(static_cast<uint8_t*>(std::malloc(src.empty() ? 1 : src.size())));
    // An empty vector may give a null `data()`, which memcpy must not be passed even for zero
    // bytes. The allocation asks for at least one byte because malloc(0) may return null, which
    // would look like a lost buffer further down.
    if (!src.empty()) std::memcpy(file.get(), src.data(), src.size());
    OwnedBytes inPlace;
    char inPlaceErr[192] = "";
    EXPECT_EQ(rewriteInPlace(file, src.size(), options, inPlace, inPlaceErr, sizeof inPlaceErr), r.rc);
    EXPECT_EQ(std::string(inPlaceErr), r.err);
    // After success `file` is not looked at, since the call may have taken it over. After failure
    // it must still own the same bytes, so a rewrite that shifts data before it finds the fault
    // would be caught here.
    if (r.rc == 0) {
        EXPECT_TRUE(Bytes(inPlace.data.get(), inPlace.data.get() + inPlace.length) == r.out);
    } else {
        EXPECT_TRUE(file && Bytes(file.get(), file.get() + src.size()) == src);  // left as it was
    }
    return r;
}

// The option set most tests use. A default `RepairOptions` copies undefined-length sequences
// instead of re-encoding them.
RepairOptions rebuilding() {
    RepairOptions o;
    o.rebuildUndefinedLengths = 1;
    return o;
}

// A small native file: meta group, a few attributes, optional extra elements, Pixel Data.
struct Native {
    DicomBuilder b;
    // Offset of the first byte after the meta group in the source. It pairs with
    // `Result::dataSet`, which begins at the same point of the output.
    size_t dataSet = 0;
    explicit Native(const char* ts = "1.2.840.10008.1.2.1") {
        b.preamble().meta(ts);
        // Must be read between `meta` and the first data set element; later it would cut off the
        // start of the expected bytes.
        dataSet = b.size();
        b.text(0x0008, 0x0060, "CS", "CT").text(0x0010, 0x0010, "PN", "DOE^JANE");
    }
    // The default of 2 rows by 3 columns at 16 bits needs 2 * 3 * 2 = 12 bytes of pixels, hence
    // the `counting(12)` in the tests.
    DicomBuilder& image(uint16_t rows = 2, uint16_t columns = 3) {
        b.us(0x0028, 0x0010, rows).us(0x0028, 0x0011, columns).us(0x0028, 0x0100, 16);
        return b;
    }
};

Bytes tail(const Bytes& b, size_t from) { return Bytes(b.begin() + from, b.end()); }

// Nothing here has an undefined length, so even with rebuilding on, the nested sequence, the
// private element and the trailing padding must come out byte for byte.
TEST(RepairWriter, NativeFileIsByteIdenticalAfterTheMetaGroup) {
    Native n;
    n.image().beginSequence(0x0008, 0x1115, false).beginItem(false).text(0x0008, 0x0060, "CS", "MR").endItem();
    n.b.endSequence().text(0x0009, 0x0010, "LO", "PRIVATE").pixelData(counting(12));
    n.b.raw({0xFC, 0xFF, 0xFC, 0xFF, 'O', 'B', 0, 0, 0, 0, 0, 0});  // empty trailing padding
    const Result r = run(n.b.bytes(), rebuilding());
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.dataSet, tail(n.b.bytes(), n.dataSet));
    ImageHeader h;
    ASSERT_EQ(readImageHeader(r.out.data(), r.out.size(), h), 0);
    EXPECT_STREQ(h.transferSyntaxUid, "1.2.840.10008.1.2.1");
    EXPECT_EQ(h.complete, 1);
}

TEST(RepairWriter, UndefinedLengthSequencesAreReencoded) {
    for (bool explicitVr : {true, false}) {
        SCOPED_TRACE(explicitVr);
        // Builds the same content with undefined or with defined lengths. The defined twin is the
        // expected output, so no length has to be worked out by hand. The two nested levels matter
        // because the outer length can only be right once the inner sequence has its final size.
        auto build = [&](bool undefined) {
            Native n(explicitVr ? "1.2.840.10008.1.2.1" : "1.2.840.10008.1.2");
            n.b.beginSequence(0x0008, 0x1115, undefined).beginItem(undefined).ui(0x0008, 0x1150, "1.2.3");
            n.b.beginSequence(0x0008, 0x1199, undefined).beginItem(undefined).ui(0x0008, 0x1155, "1.2.3.4");
            n.b.endItem().endSequence().endItem().endSequence();
            n.image().pixelData(counting(12));
            return std::make_pair(n.b.bytes(), n.dataSet);
        };
        const auto [src, srcStart] = build(true);
        const auto [expected, expectedStart] = build(false);
        // The output is 32 bytes shorter than the source data set: two item and two sequence
        // delimiters of 8 bytes each are gone.
        const Result r = run(src, rebuilding());
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.dataSet, tail(expected, expectedStart));

        // Without the option the sequence is copied as it stands.
        const Result kept = run(src, RepairOptions{});
        ASSERT_EQ(kept.rc, 0) << kept.err;
        EXPECT_EQ(kept.dataSet, tail(src, srcStart));
    }
}

// The sequence has a defined length but its item does not. Rebuilding is set off by the undefined
// length of the top-level element, so this one is copied as it stands, with the item's delimiter.
TEST(RepairWriter, ImplicitDefinedSequenceIsKept) {
    Native n("1.2.840.10008.1.2");
    n.b.beginSequence(0x0008, 0x1115, false).beginItem(true).ui(0x0008, 0x1150, "1.2.3").endItem().endSequence();
    n.image().pixelData(counting(12));
    const Result r = run(n.b.bytes(), rebuilding());
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.dataSet, tail(n.b.bytes(), n.dataSet));
}

TEST(RepairWriter, SequenceThatCannotBeReencodedButSkippedIsDropped) {
    // The defined-length item claims an element far longer than the file: the re-encoder refuses it, the
    // skip steps over the item unread.
    Native n;
    // An element before the sequence and the image elements after it show that the cut takes
    // neither too much nor too little.
    n.b.text(0x0008, 0x0070, "LO", "ACME");
    const size_t dropFrom = n.b.size();
    // The item's 10 bytes are an 8-byte explicit header and 2 bytes of value, while the length
    // bytes F0 7F claim 0x7FF0 = 32752.
    n.b.beginSequence(0x0008, 0x1115).itemHeader(10).raw({0x08, 0x00, 0x50, 0x11, 'U', 'I', 0xF0, 0x7F, '1', 0});
    n.b.endSequence();
    const size_t dropTo = n.b.size();
    n.image().pixelData(counting(12));
    const Result r = run(n.b.bytes(), rebuilding());
    ASSERT_EQ(r.rc, 0) << r.err;
    // The source without the range from `dropFrom` to `dropTo`: 12 bytes of sequence header, 8 of
    // item header, 10 of content and 8 of delimiter, 38 in all.
    Bytes expected(n.b.bytes().begin() + n.dataSet, n.b.bytes().begin() + dropFrom);
    expected.insert(expected.end(), n.b.bytes().begin() + dropTo, n.b.bytes().end());
    EXPECT_EQ(r.dataSet, expected);
}

// CP-246: an undefined-length UN holds an Implicit VR Little Endian sequence. It is kept as UN of defined length
// with its items re-encoded; content that is no implicit sequence is read as the data set reads (and rebuilt
// when it parses so), and left out, with a note, when it parses neither way.
TEST(RepairWriter, UndefinedLengthUnSequences) {
    // Passing false builds implicit VR elements, although the data set around them is explicit.
    // That mix is what an undefined-length UN is expected to hold.
    DicomBuilder implicitContent(false);
    implicitContent.ui(0x0008, 0x1150, "1.2.840.10008.5.1.4.1.1.2").ui(0x0008, 0x1155, "1.2.3.4");
    DicomBuilder explicitContent;
    explicitContent.ui(0x0008, 0x1150, "1.2.840.10008.5.1.4.1.1.2");
    // Read implicit, the first element claims far more than the file; read explicit, the same.
    const Bytes garbage = {0x08, 0x00, 0x50, 0x11, 'U', 'I', 0xF0, 0x7F, '1', 0};
    // The element expected in the output: a 12-byte UN header, one item header and the content,
    // with all lengths defined and stored lowest byte first. The UN length covers the item header
    // too, so 34 bytes of content give 34 + 8 = 42, written as 2A 00 00 00.
    auto unElement = [](const Bytes& itemContent) {
        Bytes e = {0x08, 0x00, 0x12, 0x21, 'U', 'N', 0, 0};
        const uint32_t n = uint32_t(8 + itemContent.size());
        for (int i = 0; i < 4; ++i) e.push_back(uint8_t(n >> (8 * i)));
        e.insert(e.end(), {0xFE, 0xFF, 0x00, 0xE0});
        for (int i = 0; i < 4; ++i) e.push_back(uint8_t(itemContent.size() >> (8 * i)));
        e.insert(e.end(), itemContent.begin(), itemContent.end());
        return e;
    };
    struct Case {
        const char* name;
        Bytes content;
        // Whether the source item states its length or ends with a delimiter. Both implicit cases
        // expect the same element, since the item is written with a defined length either way.
        bool definedItem;
        Bytes expected;  // the element written; empty when left out
    };
    // In the third case the content stays in explicit VR inside the rebuilt UN; it is not
    // converted to implicit.
    const Case cases[] = {
        {"implicit item of defined length", implicitContent.bytes(), true, unElement(implicitContent.bytes())},
        {"implicit item of undefined length", implicitContent.bytes(), false, unElement(implicitContent.bytes())},
        {"explicit content, as the data set reads", explicitContent.bytes(), false, unElement(explicitContent.bytes())},
        {"neither", garbage, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Native n;
        // `at` and `after` enclose the UN element in the source, so the expected data set can be
        // put together from what lies before it, the expected element and what lies after it.
        const size_t at = n.b.size();
        n.b.beginSequence(0x0008, 0x2112, true, "UN");
        if (c.definedItem) {
            n.b.itemHeader(uint32_t(c.content.size())).raw(c.content);
        } else {
            n.b.beginItem().raw(c.content).endItem();
        }
        n.b.endSequence();
        const size_t after = n.b.size();
        n.image().pixelData(counting(12));
        OwnedBytes out;
        char err[192] = "";
        RewriteNotes notes;
        // Called directly and not through `run`, which has no way to pass `notes`.
        ASSERT_EQ(rewrite(n.b.bytes().data(), n.b.size(), rebuilding(), out, err, sizeof err, &notes), 0) << err;
        const Bytes written(out.data.get(), out.data.get() + out.length);
        const Bytes& src = n.b.bytes();
        Bytes expected(src.begin() + long(n.dataSet), src.begin() + long(at));
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        expected.insert(expected.end(), src.begin() + long(after), src.end());
        const int64_t start = findDataSetStart(written.data(), written.size(), nullptr, 0);
        EXPECT_EQ(Bytes(written.begin() + start, written.end()), expected);
        // Tags are packed as group << 16 | element, so (0008,2112) is 0x00082112. When nothing is
        // dropped, the first tag stays 0.
        EXPECT_EQ(notes.droppedSequences, c.expected.empty() ? 1u : 0u);
        EXPECT_EQ(notes.firstDroppedTag, c.expected.empty() ? 0x00082112u : 0u);
    }
}

// Inputs that must fail with an exact message. As `run` is used, each case also requires the
// in-place form to leave its input buffer unchanged.
TEST(RepairWriter, Failures) {
    struct Case {
        const char* name;
        Bytes bytes;
        RepairOptions options;
        const char* message;
    };
    Native noPixels;
    noPixels.image();

    // A group 0002 element inside an implicit data set: the header scan reads it as explicit VR with a
    // 16-bit length of 65535, the rewrite in the data set's implicit VR with an undefined length.
    Native unclosed("1.2.840.10008.1.2");
    // The 65535 zero bytes are what the header scan steps over as the value. The rewrite takes
    // them for the start of a sequence and meets tag (0000,0000) where an item tag should be,
    // which gives the message about a non-Item element.
    unclosed.b.raw({0x02, 0x00, 0x99, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}).raw(Bytes(65535, 0));
    unclosed.image().pixelData(counting(4));

    Native stale("1.2.840.10008.1.2");  // an explicit stale element that the implicit data set cannot hold
    stale.b.ui(0x0002, 0x0010, "1.2.840.10008.1.2.1");
    stale.image().pixelData(counting(4));

    Native truncated;  // native Pixel Data declared longer than the file
    // The header claims 64 bytes and 10 follow.
    truncated.image().header(0x7FE0, 0x0010, "OW", 64).raw(counting(10));

    // No replacement pixels are given in this case, so the items have to be copied and their end
    // must be found. With replacement pixels the same kind of input is accepted, see
    // `ReplacedPixelsOfUnclosedItemsEndTheFile`.
    Native openItems("1.2.840.10008.1.2.4.90");  // JPEG 2000 items never closed
    openItems.image().encapsulatedPixelData({}, {counting(10)}, false);

    // The unclosed element appears with rebuilding on and off because both paths have to step over
    // it and must report it alike.
    const Case cases[] = {
        {"too short", {0x08, 0x00, 0x05}, rebuilding(), "不是 DICOM 文件"},
        {"not DICOM", bytesOf("just some text, not an image"), rebuilding(), "不是 DICOM 文件"},
        {"no Pixel Data", noPixels.b.bytes(), rebuilding(), "找不到 PixelData"},
        {"no end of an undefined length", unclosed.b.bytes(), rebuilding(),
         "跳过未定长度元素失败：序列里出现非 Item 元素"},
        {"no end, copying", unclosed.b.bytes(), RepairOptions{}, "跳过未定长度元素失败：序列里出现非 Item 元素"},
        {"element past the end", stale.b.bytes(), rebuilding(), "元素长度越界"},
        {"truncated native Pixel Data", truncated.b.bytes(), rebuilding(), "元素长度越界"},
        {"unclosed kept JPEG 2000 items", openItems.b.bytes(), rebuilding(), "元素长度越界"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = run(c.bytes, c.options);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.err, c.message);
    }
}

TEST(RepairWriter, ElementReachingOverPixelDataFails) {
    // The re-encoder and the skip disagree on where the sequence ends: the item nested directly in an
    // item ends it for the re-encoder, whose next item then claims bytes up to the Pixel Data delimiter.
    // Copying that would repeat the Pixel Data.
    Native n("1.2.840.10008.1.2.4.90");
    // The 46 bytes reach exactly to the delimiter of the Pixel Data: item delimiter 8, sequence
    // delimiter 8, Pixel Data header 12, empty offset table item 8, fragment header 8 and fragment
    // 2. The re-encoder then takes that delimiter for the end of its sequence. Changing the
    // fragment or the offset table below means changing this number.
    n.image().beginSequence(0x0008, 0x1115).beginItem().itemHeader(8).itemHeader(46).itemDelimiter().endSequence();
    n.b.encapsulatedPixelData({}, {Bytes{1, 2}});
    const Result r = run(n.b.bytes(), rebuilding());
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "元素长度越界");
}

// Pixel Data that was compressed is swapped for native pixels. The VR follows BitsAllocated: OB
// for 8 bits, OW for more, and OW as well when the element is missing.
TEST(RepairWriter, ReplacedPixelData) {
    struct Case {
        const char* name;
        int bitsAllocated;  // 0: no BitsAllocated element
        const char* vr;
    };
    const Case cases[] = {{"8 bits", 8, "OB"}, {"12 bits", 12, "OW"}, {"16 bits", 16, "OW"}, {"missing", 0, "OW"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Native n("1.2.840.10008.1.2.4.70");
        // Deliberately not the size set in the options, so the check on the output proves that
        // Rows and Columns were overwritten.
        n.b.us(0x0028, 0x0010, 1).us(0x0028, 0x0011, 1);
        if (c.bitsAllocated) n.b.us(0x0028, 0x0100, uint16_t(c.bitsAllocated));
        n.b.encapsulatedPixelData({}, {counting(7)});
        // An element after Pixel Data, to check that the copy resumes behind the old compressed
        // items.
        n.b.text(0xFFFC, 0xFFFC, "OB", "pad!");

        // The same 6 bytes serve every bit depth. The value is expected to be written with the
        // length given in the options, not one worked out from rows, columns and bits.
        const Bytes pixels = counting(6, 100);
        RepairOptions o = rebuilding();
        o.replacePixelData = 1;
        o.pixelData = pixels.data();
        o.pixelDataLength = pixels.size();
        o.rows = 2;
        o.columns = 3;
        // Native pixels cannot stand under the source's JPEG transfer syntax, so the meta group
        // has to name the new one.
        o.transferSyntaxUid = "1.2.840.10008.1.2.1";
        const Result r = run(n.b.bytes(), o);
        ASSERT_EQ(r.rc, 0) << r.err;

        DicomBuilder px;
        px.pixelData(pixels, c.vr).text(0xFFFC, 0xFFFC, "OB", "pad!");
        ImageHeader h;
        ASSERT_EQ(readImageHeader(r.out.data(), r.out.size(), h), 0);
        EXPECT_STREQ(h.transferSyntaxUid, "1.2.840.10008.1.2.1");
        EXPECT_EQ(h.rows, 2u);  // the source said 1 x 1
        EXPECT_EQ(h.columns, 3u);
        EXPECT_EQ(h.encapsulated, 0);
        // Compared from Pixel Data to the end of the file, so stray bytes between the new value
        // and the padding element would show too.
        EXPECT_EQ(tail(r.out, h.pixelDataStart), px.bytes());
    }
}

// DICOM values have even length: 3 pixel bytes are written with a stated length of 4 and a zero
// byte after them.
TEST(RepairWriter, OddReplacedPixelsArePadded) {
    Native n("1.2.840.10008.1.2.5");
    n.b.us(0x0028, 0x0010, 1).us(0x0028, 0x0011, 3).us(0x0028, 0x0100, 8);
    n.b.encapsulatedPixelData({}, {counting(5)});
    const Bytes pixels = {1, 2, 3};
    RepairOptions o = rebuilding();
    o.replacePixelData = 1;
    o.pixelData = pixels.data();
    o.pixelDataLength = pixels.size();
    o.rows = 1;
    o.columns = 3;
    const Result r = run(n.b.bytes(), o);
    ASSERT_EQ(r.rc, 0) << r.err;
    const Bytes expected = {0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0, 0, 4, 0, 0, 0, 1, 2, 3, 0};
    // Pixel Data is the last element here, so the last 16 bytes of the file are its 12-byte header
    // and the 4 bytes of value.
    EXPECT_EQ(tail(r.out, r.out.size() - expected.size()), expected);
}

TEST(RepairWriter, RowsOfAnotherLengthAreNotTouched) {
    Native n("1.2.840.10008.1.2.4.50");
    // Rows holds two 16-bit values, 4 bytes instead of 2. Only a value of the expected length may
    // be overwritten, so 5 and 6 must survive, while Columns changes from 9 to 1.
    n.b.element(0x0028, 0x0010, "US", {5, 0, 6, 0}).us(0x0028, 0x0011, 9);
    n.b.encapsulatedPixelData({}, {counting(5)});
    const Bytes pixels(4, 0);
    RepairOptions o = rebuilding();
    o.replacePixelData = 1;
    o.pixelData = pixels.data();
    o.pixelDataLength = pixels.size();
    o.rows = 2;
    o.columns = 1;
    const Result r = run(n.b.bytes(), o);
    ASSERT_EQ(r.rc, 0) << r.err;
    ElementReader reader;
    startWalk(reader, r.out.data(), r.out.size());
    ElementRecord e;
    // Counts the elements found; without it the test would pass if the walk stopped before
    // reaching either of them.
    int seen = 0;
    while (nextElement(reader, e) == 1) {
        const uint8_t* v = r.out.data() + e.valueOffset;
        if (e.group == 0x0028 && e.element == 0x0010) {
            EXPECT_EQ(Bytes(v, v + 4), (Bytes{5, 0, 6, 0}));
            ++seen;
        }
        if (e.group == 0x0028 && e.element == 0x0011) {
            EXPECT_EQ(loadU16(v), 1);
            ++seen;
        }
    }
    EXPECT_EQ(seen, 2);
}

TEST(RepairWriter, ReplacedPixelsOfUnclosedItemsEndTheFile) {
    // Decoded pixels replace Pixel Data whose items never close; nothing of the source follows them.
    Native n("1.2.840.10008.1.2.4.70");
    n.image();
    // Offset in the source, but also valid for the output's data set once `n.dataSet` is taken
    // off, because nothing before Pixel Data changes size.
    const size_t pixelAt = n.b.size();
    n.b.encapsulatedPixelData({}, {counting(9)}, false);
    const Bytes pixels(12, 7);
    RepairOptions o = rebuilding();
    o.replacePixelData = 1;
    o.pixelData = pixels.data();
    o.pixelDataLength = pixels.size();
    o.rows = 2;
    o.columns = 3;
    o.transferSyntaxUid = "1.2.840.10008.1.2.1";
    const Result r = run(n.b.bytes(), o);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(tail(r.dataSet, pixelAt - n.dataSet), DicomBuilder().pixelData(pixels).bytes());
}

// The sequence after Pixel Data has an undefined length and keeps it even with rebuilding on:
// re-encoding stops at Pixel Data, and the rest is copied unread.
TEST(RepairWriter, EverythingAfterPixelDataIsCopied) {
    Native n("1.2.840.10008.1.2.4.90");
    n.image().encapsulatedPixelData({0}, {counting(10)});
    n.b.beginSequence(0x0009, 0x1001).beginItem().text(0x0009, 0x0010, "LO", "X").endItem().endSequence();
    n.b.header(0xFFFC, 0xFFFC, "OB", 0).raw({1, 2, 3});  // odd tail, not checked
    const Result r = run(n.b.bytes(), rebuilding());
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.dataSet, tail(n.b.bytes(), n.dataSet));
    ImageHeader h;
    readImageHeader(r.out.data(), r.out.size(), h);
    EXPECT_STREQ(h.transferSyntaxUid, "1.2.840.10008.1.2.4.90");
}

// The first four value bytes of the first element with this tag, as a little-endian number, so the
// element must hold at least four. UINT32_MAX means it was not found, which no expected group
// length here equals.
uint32_t valueAt(const Bytes& b, uint16_t group, uint16_t element) {
    ElementReader reader;
    startWalk(reader, b.data(), b.size());
    ElementRecord e;
    while (nextElement(reader, e) == 1)
        if (e.group == group && e.element == element) return loadU32(b.data() + e.valueOffset);
    return UINT32_MAX;
}

// Every group length dcmdump lists against the bytes dcmdump says its group holds, at every nesting level:
// the first mismatch as text, empty when all agree (or "unreadable" when dcmdump fails).
std::string groupLengthMismatch(const Bytes& file, bool explicitVr) {
    test::TempDir dir;
    const std::string path = dir.file("out.dcm");
    EXPECT_TRUE(test::writeWholeFile(path, file.data(), file.size()));
    std::string listing;
    if (test::runCapture("dcmdump -q " + test::shellQuote(path), listing) != 0) return "unreadable";
    // The group being counted at one nesting level. It is active from a group length element until
    // the group ends.
    struct Open {
        bool active = false;
        std::string group;
        uint64_t claimed = 0, counted = 0;
    };
    std::vector<Open> levels(64);
    std::string mismatch;
    // Compares and ends the count of one level. Only the first mismatch is kept, and a level with
    // no group length is passed over.
    auto close = [&](size_t level) {
        Open& o = levels[level];
        if (o.active && o.claimed != o.counted && mismatch.empty())
            mismatch = "group " + o.group + ": " + std::to_string(o.claimed) + " != " + std::to_string(o.counted);
        o.active = false;
    };
    std::istringstream in(listing);
    std::string line;
    // Stays false through the meta group, whose group length is not checked here.
    bool dataSet = false;
    while (std::getline(in, line)) {
        if (line.rfind("# Dicom-Data-Set", 0) == 0) dataSet = true;
        const size_t paren = line.find('(');
        if (!dataSet || paren == std::string::npos || line[0] == '#') continue;
        // dcmdump indents by two spaces per level, so the column of the parenthesis gives the
        // depth. The cap keeps `level + 1` inside the array.
        const size_t level = std::min<size_t>(paren / 2, levels.size() - 2);
        const std::string group = line.substr(paren + 1, 4), element = line.substr(paren + 6, 4);
        // A line at this level ends whatever was open deeper. It comes before the test for fffe
        // because the line of a new item must close the groups of the item before it.
        for (size_t l = level + 1; l < levels.size(); ++l) close(l);
        if (group == "fffe") continue;
        // Columns counted from the parenthesis in "(0008,0060) CS ...": the VR begins at 12 and
        // the value at 15.
        const std::string vr = line.substr(paren + 12, 2);
        const size_t hash = line.find("# ", paren);
        // The length follows the hash sign. An undefined length cannot be added to a count, and in
        // rewritten output it would itself be wrong, so it is returned as a mismatch.
        if (hash == std::string::npos || line.find("u/l", hash) != std::string::npos) return "undefined length";
        const uint64_t length = std::stoull(line.substr(hash + 2));
        static const std::set<std::string> longVrs = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                                      "SV", "UC", "UN", "UR", "UT", "UV"};
        // In explicit VR the listed VRs have two reserved bytes and a 32-bit length, 12 bytes of
        // header; the others have 8, as does every implicit element.
        const uint64_t header = !explicitVr ? 8 : longVrs.count(vr) ? 12 : 8;
        Open& o = levels[level];
        if (o.active && o.group != group) close(level);
        // A group length counts the bytes after its own element, so counting starts at 0 here and
        // this element is not added.
        if (element == "0000") {
            close(level);
            o.active = true;
            o.group = group;
            o.claimed = std::stoull(line.substr(paren + 15));
            o.counted = 0;
        } else if (o.active) {
            // For a 4-byte OW Pixel Data this adds 12 + 4 = 16 in explicit VR. A sequence's stated
            // length already covers its items, so nested lines count at their own level and not
            // here.
            o.counted += header + length;
        }
    }
    // The last group has no line after it to close it.
    for (size_t l = 0; l < levels.size(); ++l) close(l);
    return mismatch;
}

TEST(RepairWriter, GroupLengthsAreTheBytesOfTheirGroupAsWritten) {
    if (const std::string why = test::toolMissing("dcmdump"); !why.empty()) GTEST_SKIP() << why;
    // Each case writes group lengths that are wrong in the source (999) or become wrong once re-encoded.
    struct Case {
        const char* name;
        const char* ts;
        bool replacePixels;
        std::function<void(DicomBuilder&)> build;
    };
    const Case cases[] = {
        {"stale value at the top level", "1.2.840.10008.1.2.1", false,
         [](DicomBuilder& b) { b.ul(0x0010, 0x0000, 999).text(0x0010, 0x0010, "PN", "A^B"); }},
        {"undefined-length sequence inside the group", "1.2.840.10008.1.2.1", false,
         [](DicomBuilder& b) {
             DicomBuilder g;
             // The group length is right for the source and becomes wrong by 16 bytes when the
             // item and sequence delimiters go, so the rewrite must recompute it even where the
             // source was correct.
             g.text(0x0008, 0x0060, "CS", "CT");
             g.beginSequence(0x0008, 0x1115).beginItem().text(0x0008, 0x0060, "CS", "MR").endItem().endSequence();
             b.ul(0x0008, 0x0000, uint32_t(g.size())).raw(g.bytes());
         }},
        {"group length inside an item", "1.2.840.10008.1.2.1", false,
         [](DicomBuilder& b) {
             // Two groups in one item, each with a false length, so the count must start afresh
             // when the group changes inside an item.
             b.beginSequence(0x0008, 0x1115).beginItem().ul(0x0008, 0x0000, 999).text(0x0008, 0x0060, "CS", "MR");
             b.ul(0x0020, 0x0000, 3).ui(0x0020, 0x000E, "1.2.3").endItem().endSequence();
         }},
        {"group length inside an item of a defined-length sequence", "1.2.840.10008.1.2.1", false,
         [](DicomBuilder& b) {
             // A sequence of defined length is not re-encoded, yet the group length inside its
             // item still has to be corrected.
             b.beginSequence(0x0008, 0x1115, false).beginItem(false).ul(0x0008, 0x0000, 999);
             b.text(0x0008, 0x0060, "CS", "MR").endItem().endSequence();
         }},
        {"implicit data set", "1.2.840.10008.1.2", false,
         [](DicomBuilder& b) {
             b.ul(0x0008, 0x0000, 999).text(0x0008, 0x0060, "CS", "CT");
             b.beginSequence(0x0008, 0x1115).beginItem().ul(0x0008, 0x0000, 1).text(0x0008, 0x0060, "CS", "MR");
             b.endItem().endSequence();
         }},
        {"Pixel Data replaced", "1.2.840.10008.1.2.4.70", true, [](DicomBuilder&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DicomBuilder b;
        b.preamble().meta(c.ts);
        c.build(b);
        b.ul(0x0028, 0x0000, 999).us(0x0028, 0x0010, 1).us(0x0028, 0x0011, 2).us(0x0028, 0x0100, 16);
        // With 4 bytes of pixels the right value is 16 in explicit and 12 in implicit VR, never
        // the 999 written here.
        b.ul(0x7FE0, 0x0000, 999);
        if (c.replacePixels)
            b.encapsulatedPixelData({}, {counting(4)});
        else
            b.pixelData(counting(4));
        const Bytes pixels = {9, 9, 9, 9};
        RepairOptions o = rebuilding();
        if (c.replacePixels) {
            o.replacePixelData = 1;
            o.pixelData = pixels.data();
            o.pixelDataLength = pixels.size();
            o.rows = 1;
            o.columns = 2;
            o.transferSyntaxUid = "1.2.840.10008.1.2.1";
        }
        const Result r = run(b.bytes(), o);
        ASSERT_EQ(r.rc, 0) << r.err;
        // One flag serves both source and output: the JPEG source and the native output that
        // replaces it are both explicit VR.
        const bool explicitVr = std::strcmp(c.ts, "1.2.840.10008.1.2") != 0;
        // Shows that the source does fail the check; otherwise a `groupLengthMismatch` that found
        // nothing would let the next line pass.
        EXPECT_NE(groupLengthMismatch(b.bytes(), explicitVr), "");
        EXPECT_EQ(groupLengthMismatch(r.out, explicitVr), "");
        EXPECT_EQ(valueAt(r.out, 0x7FE0, 0x0000), (explicitVr ? 12u : 8u) + 4u);
    }
}

TEST(RepairWriter, GroupLengthOfADroppedSequence) {
    Native n;
    DicomBuilder group9;
    group9.text(0x0009, 0x0010, "LO", "ACME");
    group9.beginSequence(0x0009, 0x1001).itemHeader(10).raw({0x09, 0x00, 0x02, 0x10, 'U', 'I', 0xF0, 0x7F, '1', 0});
    group9.endSequence();
    // Sequence header, item header, content and delimiter, 38 bytes. The group holds 50 bytes in
    // the source, so its length must drop to the 12 of the remaining LO element.
    const uint32_t sequenceBytes = 12 + 8 + 10 + 8;
    n.b.ul(0x0009, 0x0000, uint32_t(group9.size())).raw(group9.bytes());
    n.image().pixelData(counting(12));
    const Result r = run(n.b.bytes(), rebuilding());
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(valueAt(r.out, 0x0009, 0x0000), group9.size() - sequenceBytes);
}

TEST(RepairWriter, MessageIsCutToTheBuffer) {
    const Bytes notDicom = bytesOf("plain text, long enough");
    OwnedBytes out;
    char err[4];
    // Filled with a non-zero byte so that a missing terminator is not hidden by zeros already in
    // the buffer.
    std::memset(err, 'x', sizeof err);
    EXPECT_EQ(rewrite(notDicom.data(), notDicom.size(), rebuilding(), out, err, sizeof err), -1);
    EXPECT_EQ(std::strlen(err), 3u);
    // A caller that wants no message passes null with size 0; the return code must be the same.
    EXPECT_EQ(rewrite(notDicom.data(), notDicom.size(), rebuilding(), out, nullptr, 0), -1);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines a macro for the address sanitizer, while Clang answers through `__has_feature`. That
// test sits in a nested #if because a preprocessor without the feature could not parse the call.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The first entry of a compressed file (.gz) or archive (.zip), read with libarchive.
Bytes unpackFirst(const std::filesystem::path& path) {
    struct Free {
        void operator()(archive* a) const { archive_read_free(a); }
    };
    std::unique_ptr<archive, Free> a(archive_read_new());
    // The filters undo compression such as gzip, and the raw format then presents a plain stream
    // as a single entry, so .gz and .zip files go through the same code.
    archive_read_support_filter_all(a.get());
    archive_read_support_format_zip(a.get());
    archive_read_support_format_raw(a.get());
    archive_entry* entry;
    Bytes out;
    if (archive_read_open_filename(a.get(), path.string().c_str(), 65536) != ARCHIVE_OK ||
        archive_read_next_header(a.get(), &entry) != ARCHIVE_OK)
        return out;
    // The raw format does not know the unpacked size in advance, so the size is only a hint for
    // reserving memory.
    if (archive_entry_size_is_set(entry)) out.reserve(size_t(archive_entry_size(entry)));
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    return out;
}

// The first line where two listings differ, both versions; empty when they are equal.
std::string firstDifference(const std::string& a, const std::string& b) {
    std::istringstream ia(a), ib(b);
    std::string la, lb;
    for (int line = 1;; ++line) {
        const bool ha = bool(std::getline(ia, la)), hb = bool(std::getline(ib, lb));
        // Both must end on the same line to count as equal. If one listing is a prefix of the
        // other, the shorter side is reported as <end>.
        if (!ha && !hb) return "";
        if (!ha || !hb || la != lb)
            return "line " + std::to_string(line) + ":\n  source:    " + (ha ? la : "<end>") +
                   "\n  rewritten: " + (hb ? lb : "<end>");
    }
}

// The listing without one top-level element and everything nested in it.
std::string withoutElement(const std::string& listing, uint16_t group, uint16_t element) {
    char tag[16];
    // Lower-case hex with leading zeros, as dcmdump prints tags; (0008,2112) would not match in
    // another form.
    std::snprintf(tag, sizeof tag, "(%04x,%04x)", group, element);
    std::istringstream in(listing);
    std::string line, out;
    bool skipping = false;
    while (std::getline(in, line)) {
        // Nested lines are indented, so skipping goes on until a line starts in the first column,
        // which is then tested against the tag itself.
        if (skipping && !line.empty() && line[0] == ' ') continue;
        skipping = line.rfind(tag, 0) == 0;
        if (!skipping) out += line + "\n";
    }
    return out;
}

// Top-level undefined-length elements before Pixel Data that the re-encoder refuses: the rewrite leaves
// them out.
std::vector<std::pair<uint16_t, uint16_t>> droppedElements(const Bytes& src, const ImageHeader& h) {
    std::vector<std::pair<uint16_t, uint16_t>> dropped;
    ElementReader reader;
    startWalk(reader, src.data(), src.size());
    ElementRecord e;
    while (reader.offset < h.pixelDataStart && nextElement(reader, e) == 1) {
        if (e.group == 0x0002 || e.valueLength != kUndefinedLength) continue;
        // Uses the re-encoder's own verdict and throws its bytes away. The corpus test therefore
        // shows that the rewrite drops exactly what `rebuildSequence` refuses, not that each
        // refusal is justified.
        ByteWriter w;
        uint64_t next = 0;
        if (!rebuildSequence(w, src.data(), src.size(), e.start, reader.explicitVr, next))
            dropped.emplace_back(e.group, e.element);
    }
    return dropped;
}

// Every little-endian corpus file with Pixel Data is rewritten (sequences re-encoded, pixels kept); dcmdump
// reads the result without error and lists the same data set, and the Pixel Data bytes are identical.
TEST(RepairWriterCorpus, RewrittenFilesKeepTheirDataSet) {
    const auto files = test::corpusFiles();
    if (files.empty()) GTEST_SKIP() << "corpus folder not found beside the project";
    test::TempDir temp;
    std::map<std::string, int> perSeries;
    int native = 0;
    struct Pending {
        std::filesystem::path path;
        std::vector<std::pair<uint16_t, uint16_t>> dropped;
    };
    std::vector<Pending> pending;
    std::vector<std::filesystem::path> sources, outputs;
    for (const auto& path : files) {
        SCOPED_TRACE(path.string());
        // One file of each series folder is enough.
        if (path.parent_path().parent_path().filename() == "series" && perSeries[path.parent_path().string()]++)
            continue;
        const std::string ext = path.extension().string();
        if (ext == ".rar") continue;
        const bool packed = ext == ".gz" || ext == ".zip";
        const Bytes src = packed ? unpackFirst(path) : test::readWholeFile(path);
        if (kSanitized && src.size() > (8u << 20)) continue;  // the plain build covers the big files
        ImageHeader h;
        if (readImageHeader(src.data(), src.size(), h) != 0 || !h.isDicom || !h.complete || !h.pixelDataStart) continue;
        const TransferSyntaxKind kind = transferSyntaxKind(h.transferSyntaxUid);
        if (kind == TransferSyntaxKind::BigEndian || kind == TransferSyntaxKind::Deflated) continue;

        const Result r = run(src, rebuilding());
        // Pixel Data that runs past the end of the file must be refused; such files are not
        // counted in `pending`.
        if (h.pixelDataEnd > src.size()) {
            EXPECT_EQ(r.rc, -1);
            EXPECT_EQ(r.err, "元素长度越界");
            continue;
        }
        ASSERT_EQ(r.rc, 0) << r.err;
        native += isNativeLittleEndian(h.transferSyntaxUid);

        ImageHeader out;
        ASSERT_EQ(readImageHeader(r.out.data(), r.out.size(), out), 0);
        EXPECT_EQ(out.complete, 1) << out.errorText;
        EXPECT_STREQ(out.transferSyntaxUid, h.transferSyntaxUid);
        ASSERT_EQ(out.pixelDataEnd - out.pixelDataStart, h.pixelDataEnd - h.pixelDataStart);
        // Covers the whole element, header included, and the stated lengths were compared just
        // above, so memcmp stays within both buffers.
        EXPECT_EQ(std::memcmp(r.out.data() + out.pixelDataStart, src.data() + h.pixelDataStart,
                              h.pixelDataEnd - h.pixelDataStart),
                  0);

        // Numbered by position, as corpus files in different folders may share a name. `sources`,
        // `outputs` and `pending` must grow together, because the comparison below pairs them by
        // index.
        const std::string name = std::to_string(pending.size());
        sources.push_back(temp.file(name + ".source.dcm"));
        outputs.push_back(temp.file(name + ".rewritten.dcm"));
        ASSERT_TRUE(test::writeWholeFile(sources.back(), src.data(), src.size()));
        ASSERT_TRUE(test::writeWholeFile(outputs.back(), r.out.data(), r.out.size()));
        pending.push_back({path, droppedElements(src, h)});
    }
    // Guards against a run in which the filters above skipped nearly everything and the test
    // passed without checking much.
    EXPECT_GT(pending.size(), 50u);
    EXPECT_GT(native, 15);

    // Comes after the structural checks, so those still run on a machine without dcmdump even
    // though the test is reported as skipped.
    if (const std::string why = test::toolMissing("dcmdump"); !why.empty()) GTEST_SKIP() << why;
    const auto before = test::dumpDataSets(sources);
    const auto after = test::dumpDataSets(outputs);
    ASSERT_EQ(before.size(), pending.size());
    ASSERT_EQ(after.size(), pending.size());
    int compared = 0;
    for (size_t i = 0; i < pending.size(); ++i) {
        SCOPED_TRACE(pending[i].path.string());
        // Files that dcmdump cannot read in the first place (odd fragments, broken meta groups) are judged
        // by their structure above only.
        if (!before[i].ok) continue;
        ++compared;
        ASSERT_TRUE(after[i].ok);
        std::string expected = before[i].listing;
        // Elements the rewrite may leave out are removed from the source's listing first; any
        // other difference is a failure.
        for (const auto& [group, element] : pending[i].dropped) expected = withoutElement(expected, group, element);
        EXPECT_EQ(firstDifference(expected, after[i].listing), "");
    }
    EXPECT_GT(compared, 50);
}

}  // namespace
}  // namespace talvo
