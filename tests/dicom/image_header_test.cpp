// Tests of the image header scan and the transfer syntax classes.
#include "dicom/image_header.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "dicom/element_reader.h"
#include "support/dcmtk_runner.h"
#include "support/dicom_builder.h"

namespace talvo {
namespace {

using test::Bytes;
using test::bytesOf;
using test::DicomBuilder;

// Wraps the scan for inputs of eight bytes or more. The return code is 0 even when the bytes are
// not DICOM, so the callers look for the verdict in isDicom. EXPECT is used because gtest's ASSERT
// macros cannot stand in a function that returns a value; after a failure the test goes on with
// whatever h holds.
ImageHeader scan(const Bytes& b) {
    ImageHeader h;
    EXPECT_EQ(readImageHeader(b.data(), b.size(), h), 0);
    return h;
}

TEST(ImageHeader, TooShortIsRefusedAndZeroed) {
    ImageHeader h;
    // The struct is filled with a non-zero pattern first, so the zeros checked below can only come
    // from the refused call itself.
    std::memset(&h, 0x5A, sizeof h);
    // Seven bytes is one short of the smallest input that gets a 0 return; the corpus test at the
    // end draws the same line at eight.
    const Bytes seven(7, 0x08);
    EXPECT_EQ(readImageHeader(seven.data(), seven.size(), h), -1);
    EXPECT_EQ(h.isDicom, 0);
    EXPECT_EQ(h.bitsAllocated, 0);
    EXPECT_EQ(h.transferSyntaxUid[0], '\0');
    // A null pointer is refused with the same code even though the length given with it is large
    // enough.
    EXPECT_EQ(readImageHeader(nullptr, 100, h), -1);
}

// With no element to judge by, the header still counts as complete and carries defaults: explicit
// little endian, 16 bits allocated and stored, one sample, one frame. Rows stays 0, which is how a
// caller can tell that the image size was not given.
TEST(ImageHeader, DicmWithNothingAfter) {
    const ImageHeader h = scan(DicomBuilder().preamble().bytes());
    EXPECT_EQ(h.isDicom, 1);
    EXPECT_EQ(h.complete, 1);
    EXPECT_STREQ(h.transferSyntaxUid, "1.2.840.10008.1.2.1");
    EXPECT_EQ(h.rows, 0u);
    EXPECT_EQ(h.bitsAllocated, 16);
    EXPECT_EQ(h.bitsStored, 16u);
    EXPECT_EQ(h.samplesPerPixel, 1);
    EXPECT_EQ(h.numberOfFrames, 1u);
}

// Without DICM the first element alone decides. Explicit elements of groups 0002 and 0008 are
// accepted here, while equally well-formed ones of groups 0010 and 0028 are not. The cut header
// fails because an OB element needs 12 header bytes and only 9 are there.
TEST(ImageHeader, VerdictWithoutDicm) {
    struct Case {
        const char* name;
        Bytes bytes;
        int isDicom;
    };
    const Case cases[] = {
        {"explicit (0008,0005)", DicomBuilder().text(0x0008, 0x0005, "CS", "ISO_IR 100").bytes(), 1},
        {"explicit group 0002", DicomBuilder().ui(0x0002, 0x0010, "1.2.840.10008.1.2.1").bytes(), 1},
        {"explicit group 0010", DicomBuilder().text(0x0010, 0x0010, "PN", "A^B").bytes(), 0},
        {"explicit group 0028", DicomBuilder().us(0x0028, 0x0010, 4).bytes(), 0},
        // Byte 4 is the low byte of the implicit length, 10: read as a VR it is not zero.
        {"implicit (0008,0005)", DicomBuilder(false).text(0x0008, 0x0005, "CS", "ISO_IR 100").bytes(), 1},
        {"zero first VR byte", {0x08, 0x00, 0x05, 0x00, 0x00, 'S', 0x00, 0x00}, 0},
        {"cut long header", {0x08, 0x00, 0x05, 0x00, 'O', 'B', 0x00, 0x00, 0x00}, 0},
        {"text file", bytesOf("hello, world\n"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageHeader h = scan(c.bytes);
        EXPECT_EQ(h.isDicom, c.isDicom);
        // A refused file keeps zeros even in fields that have a default: bitsAllocated is 0 here,
        // not the 16 that an accepted file without the element reports.
        if (!c.isDicom) {
            EXPECT_EQ(h.transferSyntaxUid[0], '\0');
            EXPECT_EQ(h.bitsAllocated, 0);
        }
    }
}

TEST(ImageHeader, WithoutTransferSyntaxTheFirstElementTellsTheEncoding) {
    // No TransferSyntaxUID: a known VR where the explicit VR would stand means explicit, anything else implicit.
    struct Case {
        // Names the case in the trace, so that a failure inside the loop tells which of the five
        // layouts broke.
        const char* name;
        bool preamble, meta, explicitVr;
        const char* ts;
    };
    const Case cases[] = {
        {"headless implicit", false, false, false, "1.2.840.10008.1.2"},
        {"headless explicit", false, false, true, "1.2.840.10008.1.2.1"},
        {"preamble, no meta group, implicit", true, false, false, "1.2.840.10008.1.2"},
        {"meta group without a transfer syntax, implicit", true, true, false, "1.2.840.10008.1.2"},
        {"meta group without a transfer syntax, explicit", true, true, true, "1.2.840.10008.1.2.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag picks the encoding in which the data set is written; the scan is told nothing
        // about it and has to find it from the bytes.
        DicomBuilder b(c.explicitVr);
        if (c.preamble) b.preamble();
        // Group 0002 is written element by element instead of with meta(), because meta() would
        // add the (0002,0010) that these cases have to lack.
        if (c.meta) b.ui(0x0002, 0x0002, "1.2.840.10008.5.1.4.1.1.2").ui(0x0002, 0x0003, "1.2.3");
        b.text(0x0008, 0x0005, "CS", "ISO_IR 100").us(0x0028, 0x0010, 64).us(0x0028, 0x0011, 2);
        b.pixelData(Bytes(256, 1));
        const ImageHeader h = scan(b.bytes());
        EXPECT_EQ(h.isDicom, 1);
        // The stored error text is printed on failure, since complete alone does not say where the
        // scan stopped.
        EXPECT_EQ(h.complete, 1) << h.errorText;
        EXPECT_STREQ(h.transferSyntaxUid, c.ts);
        EXPECT_EQ(h.rows, 64u);
        EXPECT_EQ(h.columns, 2u);
        EXPECT_GT(h.pixelDataStart, 0u);
        // The walker reads the data set the same way.
        ElementReader reader;
        // The walker gets only the bytes, neither the header nor a transfer syntax, so it must
        // reach the same decision on its own.
        startWalk(reader, b.bytes().data(), b.size());
        ElementRecord r;
        // Holds the tag of the last element as one number, group in the high half: group 7FE0 with
        // element 0010 gives 0x7FE00010.
        uint32_t last = 0;
        while (nextElement(reader, r) == 1) last = uint32_t(r.group) << 16 | r.element;
        // Ending on Pixel Data shows that every length before it was read in the right encoding,
        // as a wrong one would send the walk to another offset.
        EXPECT_EQ(last, 0x7FE00010u);
        EXPECT_EQ(reader.explicitVr, c.explicitVr);
    }
}

TEST(ImageHeader, ImplicitFileWithMetaGroup) {
    DicomBuilder b;
    b.preamble().meta("1.2.840.10008.1.2");
    b.text(0x0008, 0x0060, "CS", "CT").us(0x0028, 0x0010, 3).us(0x0028, 0x0011, 5);
    // Taken before the element is appended, so it is the offset of the Pixel Data tag, which is
    // what pixelDataStart reports.
    const size_t pixelAt = b.size();
    b.pixelData(Bytes(30, 9));
    const ImageHeader h = scan(b.bytes());
    EXPECT_STREQ(h.transferSyntaxUid, "1.2.840.10008.1.2");  // the NUL pad is removed
    EXPECT_EQ(h.rows, 3u);
    EXPECT_EQ(h.columns, 5u);
    EXPECT_EQ(h.pixelDataStart, pixelAt);
    // An implicit VR header is 8 bytes, a 4-byte tag and a 4-byte length. The same element in
    // explicit VR as OW takes 12, as the test of Pixel Data declared past the end shows.
    EXPECT_EQ(h.pixelDataValueOffset, pixelAt + 8);
    EXPECT_EQ(h.pixelDataLength, 30u);
    // The end is the tag offset plus 8 header bytes plus the 30 bytes of value, which here is also
    // the end of the file.
    EXPECT_EQ(h.pixelDataEnd, b.size());
    EXPECT_EQ(h.complete, 1);
}

TEST(ImageHeader, StaleMetaGroupInsideTheDataSetIsIgnored) {
    // The data set carries a second group 0002 naming another syntax, right after the meta group or later;
    // the file is still implicit VR.
    for (bool rightAfter : {true, false}) {
        SCOPED_TRACE(rightAfter);
        DicomBuilder b;
        // These are the values that have to survive: the stale group below names another syntax
        // and another instance UID.
        b.preamble().meta("1.2.840.10008.1.2", "1.2.3.class", "1.2.3.inst");
        if (!rightAfter) b.text(0x0008, 0x0060, "CS", "CT");
        b.ul(0x0002, 0x0000, 38).ui(0x0002, 0x0003, "9.9.9").ui(0x0002, 0x0010, "1.2.840.10008.1.2.1");
        b.us(0x0028, 0x0010, 6).pixelData(Bytes(4, 0));
        const ImageHeader h = scan(b.bytes());
        // Taking the later UID would report explicit VR for a data set that is written in implicit
        // VR.
        EXPECT_STREQ(h.transferSyntaxUid, "1.2.840.10008.1.2");
        EXPECT_STREQ(h.sopInstanceUid, "1.2.3.inst");
        // Rows comes after the stale group, so reading 6 shows that the walk kept its encoding
        // across that group.
        EXPECT_EQ(h.rows, 6u);
        EXPECT_GT(h.pixelDataStart, 0u);
    }
}

// The values are written in awkward but readable forms (leading and trailing spaces, exponents, a
// missing leading zero), so this covers the text parsing as well as the mapping of tags to fields.
TEST(ImageHeader, RecordsEveryField) {
    DicomBuilder b;
    // The trailing space must be trimmed from the reported UID. The class and instance UIDs given
    // here differ from those in the data set, so the checks below show which source wins.
    b.preamble().meta("1.2.840.10008.1.2.4.90 ", "1.2.3.meta.class", "1.2.3.meta.instance");
    // The data set's own class and instance UIDs replace the ones from the meta group; the test
    // after this one covers a data set that has none.
    b.ui(0x0008, 0x0016, "1.2.840.10008.5.1.4.1.1.4");
    b.ui(0x0008, 0x0018, "1.2.3.9");
    b.element(0x0018, 0x0050, "DS", bytesOf(" 2.5 "));
    b.element(0x0018, 0x0088, "DS", bytesOf("-1e1"));
    b.ui(0x0020, 0x000D, "1.2.3.10");
    b.element(0x0020, 0x000E, "UI", bytesOf("1.2.3.11 "));
    b.element(0x0020, 0x0013, "IS", bytesOf(" -42 "));
    // Each component is trimmed by itself and may have an exponent: the three parts read as -10.5,
    // 20 and 300.
    b.element(0x0020, 0x0032, "DS", bytesOf("-10.5\\ 20\\3E2 "));
    b.element(0x0020, 0x0037, "DS", bytesOf("1\\0\\0\\0\\0.5\\-.25"));
    b.us(0x0028, 0x0002, 1);
    b.text(0x0028, 0x0004, "CS", "MONOCHROME2");
    b.element(0x0028, 0x0008, "IS", bytesOf("12"));
    b.us(0x0028, 0x0010, 256).us(0x0028, 0x0011, 128);
    b.element(0x0028, 0x0030, "DS", bytesOf("0.3\\0.4"));
    // Bits stored is 7 where bits allocated is 8, so a value merely copied from bitsAllocated
    // would be noticed.
    b.us(0x0028, 0x0100, 8).us(0x0028, 0x0101, 7).us(0x0028, 0x0103, 1);
    b.encapsulatedPixelData({}, {Bytes(4, 1)});
    // Taken before the stray Rows element is added: the end of Pixel Data has to be the end of its
    // closing delimiter, not the end of the file.
    const size_t pixelEnd = b.size();
    b.us(0x0028, 0x0010, 999);  // after Pixel Data: never read
    const ImageHeader h = scan(b.bytes());
    EXPECT_STREQ(h.transferSyntaxUid, "1.2.840.10008.1.2.4.90");
    EXPECT_STREQ(h.sopClassUid, "1.2.840.10008.5.1.4.1.1.4");
    EXPECT_STREQ(h.sopInstanceUid, "1.2.3.9");
    EXPECT_STREQ(h.studyInstanceUid, "1.2.3.10");
    EXPECT_STREQ(h.seriesInstanceUid, "1.2.3.11");
    EXPECT_EQ(h.hasSliceThickness, 1);
    EXPECT_DOUBLE_EQ(h.sliceThickness, 2.5);
    EXPECT_EQ(h.hasSpacingBetweenSlices, 1);
    EXPECT_DOUBLE_EQ(h.spacingBetweenSlices, -10.0);
    EXPECT_EQ(h.hasInstanceNumber, 1);
    EXPECT_EQ(h.instanceNumber, -42);
    EXPECT_EQ(h.hasImagePosition, 1);
    EXPECT_DOUBLE_EQ(h.imagePosition[0], -10.5);
    EXPECT_DOUBLE_EQ(h.imagePosition[1], 20.0);
    EXPECT_DOUBLE_EQ(h.imagePosition[2], 300.0);
    EXPECT_EQ(h.hasImageOrientation, 1);
    const double orientation[6] = {1, 0, 0, 0, 0.5, -0.25};
    for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(h.imageOrientation[i], orientation[i]) << i;
    EXPECT_STREQ(h.photometricInterpretation, "MONOCHROME2");
    EXPECT_EQ(h.numberOfFrames, 12u);
    EXPECT_EQ(h.rows, 256u);
    EXPECT_EQ(h.columns, 128u);
    EXPECT_EQ(h.hasPixelSpacing, 1);
    EXPECT_DOUBLE_EQ(h.pixelSpacing[0], 0.3);
    EXPECT_DOUBLE_EQ(h.pixelSpacing[1], 0.4);
    EXPECT_EQ(h.bitsAllocated, 8);
    EXPECT_EQ(h.bitsStored, 7u);
    EXPECT_EQ(h.pixelRepresentation, 1u);
    EXPECT_EQ(h.samplesPerPixel, 1);
    EXPECT_EQ(h.encapsulated, 1);
    // The length is passed on as declared, undefined, so code that needs the extent of
    // encapsulated data must use pixelDataEnd, which the scan finds by walking the fragments.
    EXPECT_EQ(h.pixelDataLength, kUndefinedLength);
    EXPECT_EQ(h.pixelDataEnd, pixelEnd);
    EXPECT_EQ(h.complete, 1);
}

// The meta group's class and instance UIDs are the fallback. The data set holds nothing but an
// empty Pixel Data element, so nothing replaces them.
TEST(ImageHeader, MetaUidsStandWhenTheDataSetHasNone) {
    DicomBuilder b;
    b.preamble().meta("1.2.840.10008.1.2.1", "1.2.3.class", "1.2.3.inst").pixelData({});
    const ImageHeader h = scan(b.bytes());
    EXPECT_STREQ(h.sopClassUid, "1.2.3.class");
    EXPECT_STREQ(h.sopInstanceUid, "1.2.3.inst");
}

// Rules for number text: a frame count that is not positive leaves the default 1, an instance
// number too large for 32 bits becomes INT32_MAX, and trailing characters after a number are
// ignored, so "5x" gives 5. A position component that is not a number reads as 0 without stopping
// the ones after it.
TEST(ImageHeader, NumberParsing) {
    struct Case {
        const char* name;
        uint16_t group, element;
        const char* vr;
        // A std::string, not a C string, so that a value can hold a NUL: the last case is built
        // with an explicit length of 6 to keep its padding byte.
        std::string value;
        uint32_t frames;
        int32_t instance;
        double position[3];
    };
    const Case cases[] = {
        {"frames 0 leaves 1", 0x0028, 0x0008, "IS", "0 ", 1, 0, {}},
        {"frames abc leaves 1", 0x0028, 0x0008, "IS", "abc ", 1, 0, {}},
        {"frames -3 leaves 1", 0x0028, 0x0008, "IS", "-3", 1, 0, {}},
        {"frames with sign and space", 0x0028, 0x0008, "IS", " +7", 7, 0, {}},
        {"frames numeric prefix", 0x0028, 0x0008, "IS", "5x", 5, 0, {}},
        {"instance none", 0x0020, 0x0013, "IS", "", 1, 0, {}},
        {"instance huge saturates", 0x0020, 0x0013, "IS", "99999999999", 1, INT32_MAX, {}},
        {"two position components", 0x0020, 0x0032, "DS", "1.5\\2 ", 1, 0, {1.5, 2, 0}},
        {"position garbage reads 0", 0x0020, 0x0032, "DS", "x\\.5\\7.", 1, 0, {0, 0.5, 7}},
        {"position exponent without digits", 0x0020, 0x0032, "DS", "2e\\1E-1\\-", 1, 0, {2, 0.1, 0}},
        {"position nul padded", 0x0020, 0x0032, "DS", std::string("1\\2\\3\0", 6), 1, 0, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DicomBuilder b;
        b.preamble().meta().element(c.group, c.element, c.vr, bytesOf(c.value));
        const ImageHeader h = scan(b.bytes());
        EXPECT_EQ(h.numberOfFrames, c.frames);
        EXPECT_EQ(h.instanceNumber, c.instance);
        // Position is compared only where the case wrote that element; the other cases leave the
        // expected array at zeros.
        if (c.group == 0x0020 && c.element == 0x0032) {
            // The flag is set even when only two components were given, with the third left at 0.
            // The frame geometry parser in multi_frame is stricter and stores a position only when
            // all three are there.
            EXPECT_EQ(h.hasImagePosition, 1);
            for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(h.imagePosition[i], c.position[i]) << i;
        }
    }
}

// Overlong text is cut, not refused: the study UID keeps 79 of its 100 characters and the
// photometric interpretation 31 of 40, each still ending in a NUL.
TEST(ImageHeader, TextLimits) {
    DicomBuilder b;
    const std::string longUid(100, '7');
    b.preamble().meta().ui(0x0020, 0x000D, longUid).text(0x0028, 0x0004, "CS", std::string(40, 'M'));
    b.element(0x0028, 0x0010, "US", {5});  // shorter than two bytes: ignored
    const ImageHeader h = scan(b.bytes());
    EXPECT_EQ(std::string(h.studyInstanceUid), std::string(79, '7'));
    EXPECT_EQ(std::string(h.photometricInterpretation), std::string(31, 'M'));
    EXPECT_EQ(h.rows, 0u);
}

TEST(ImageHeader, PixelDataDeclaredPastTheEnd) {
    DicomBuilder b;
    b.preamble().meta().us(0x0028, 0x0010, 2);
    const size_t at = b.size();
    // The header promises 1000 bytes but only 10 follow, as in a file cut short within its pixels.
    b.header(0x7FE0, 0x0010, "OW", 1000).raw(Bytes(10, 0));
    const ImageHeader h = scan(b.bytes());
    // Still complete, since nothing in the header depends on the missing pixels. An ordinary
    // element running past the end is an error instead, as the structural error test shows.
    EXPECT_EQ(h.complete, 1);
    EXPECT_EQ(h.pixelDataStart, at);
    // The end is worked out from the declared length, 12 header bytes plus 1000, and so lies past
    // the buffer. A caller must compare it with the file size before it reads pixels.
    EXPECT_EQ(h.pixelDataEnd, at + 12 + 1000);
    EXPECT_GT(h.pixelDataEnd, b.size());
}

TEST(ImageHeader, UnclosedEncapsulatedPixelData) {
    DicomBuilder b;
    b.preamble().meta("1.2.840.10008.1.2.4.70").us(0x0028, 0x0010, 2);
    const size_t at = b.size();
    // The last argument leaves out the closing delimiter, so the end of the fragments cannot be
    // found.
    b.encapsulatedPixelData({}, {Bytes(6, 1)}, false);
    const ImageHeader h = scan(b.bytes());
    // With an undefined length the end is known only from the delimiter, so its absence is an
    // error, unlike a native value that is cut short. The start, the value offset and the
    // encapsulated flag are kept all the same.
    EXPECT_EQ(h.complete, 0);
    EXPECT_STREQ(h.errorText, "序列没有结束符");
    EXPECT_EQ(h.pixelDataStart, at);
    EXPECT_EQ(h.pixelDataValueOffset, at + 12);
    EXPECT_EQ(h.encapsulated, 1);
    EXPECT_EQ(h.rows, 2u);
}

TEST(ImageHeader, OnlyTopLevelElementsAreRecorded) {
    DicomBuilder b;
    b.preamble().meta().us(0x0028, 0x0010, 7);
    // Rows 99 and a whole Pixel Data element sit inside an item. Taking either would overwrite the
    // real Rows or end the scan too early.
    b.beginSequence(0x0088, 0x0200).beginItem().us(0x0028, 0x0010, 99).pixelData(Bytes(4, 0)).endItem();
    b.endSequence();
    // The second sequence has a defined length, so both ways of skipping nested content are
    // covered: by the length and by looking for delimiters.
    b.beginSequence(0x5200, 0x9229, false).beginItem(false).us(0x0028, 0x0011, 99).endItem().endSequence();
    const ImageHeader h = scan(b.bytes());
    EXPECT_EQ(h.complete, 1);
    EXPECT_EQ(h.rows, 7u);
    EXPECT_EQ(h.columns, 0u);
    // 0 means that no top-level Pixel Data was found; the one inside the item does not count.
    EXPECT_EQ(h.pixelDataStart, 0u);
}

TEST(ImageHeader, StructuralErrorsKeepWhatWasRead) {
    struct Case {
        const char* name;
        Bytes tail;
        const char* message;
    };
    // The first value declares 9 bytes and has 1, the second header has 10 of the 12 bytes an OB
    // needs, and the third opens a sequence of undefined length that nothing closes.
    const Case cases[] = {
        {"value past the end", {0x10, 0x00, 0x10, 0x00, 'P', 'N', 9, 0, 'A'}, "元素长度超出文件尾部"},
        {"cut long header", {0x10, 0x00, 0x10, 0x00, 'O', 'B', 0, 0, 1, 2}, "元素头不完整"},
        {"unclosed sequence", {0x08, 0x00, 0x40, 0x11, 'S', 'Q', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, "序列没有结束符"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DicomBuilder b;
        b.preamble().meta().us(0x0028, 0x0010, 4).raw(c.tail);
        const ImageHeader h = scan(b.bytes());
        // Damage further on does not change the verdict: the file stays DICOM with complete at 0,
        // and the Rows read before the bad element is kept.
        EXPECT_EQ(h.isDicom, 1);
        EXPECT_EQ(h.complete, 0);
        EXPECT_STREQ(h.errorText, c.message);
        EXPECT_EQ(h.rows, 4u);
    }
}

TEST(TransferSyntax, Kinds) {
    // The match is on the exact UID: one trailing space turns explicit little endian into Other,
    // so a UID must be trimmed before it is classified, as readImageHeader does.
    const std::pair<const char*, TransferSyntaxKind> cases[] = {
        {"1.2.840.10008.1.2", TransferSyntaxKind::ImplicitLittle},
        {"1.2.840.10008.1.2.1", TransferSyntaxKind::ExplicitLittle},
        {"1.2.840.10008.1.2.1.99", TransferSyntaxKind::Deflated},
        {"1.2.840.10008.1.2.2", TransferSyntaxKind::BigEndian},
        {"1.2.840.10008.1.2.4.50", TransferSyntaxKind::Jpeg},
        {"1.2.840.10008.1.2.4.51", TransferSyntaxKind::Jpeg},
        {"1.2.840.10008.1.2.4.57", TransferSyntaxKind::Jpeg},
        {"1.2.840.10008.1.2.4.70", TransferSyntaxKind::Jpeg},
        {"1.2.840.10008.1.2.4.80", TransferSyntaxKind::JpegLs},
        {"1.2.840.10008.1.2.4.81", TransferSyntaxKind::JpegLs},
        {"1.2.840.10008.1.2.4.90", TransferSyntaxKind::Jpeg2000},
        {"1.2.840.10008.1.2.4.91", TransferSyntaxKind::Jpeg2000},
        {"1.2.840.10008.1.2.4.201", TransferSyntaxKind::Htj2k},
        {"1.2.840.10008.1.2.4.202", TransferSyntaxKind::Htj2k},
        {"1.2.840.10008.1.2.4.203", TransferSyntaxKind::Htj2k},
        {"1.2.840.10008.1.2.5", TransferSyntaxKind::Rle},
        {"1.2.840.10008.1.2.4.53", TransferSyntaxKind::Other},
        {"1.2.840.10008.1.2.1 ", TransferSyntaxKind::Other},
        {"", TransferSyntaxKind::Other},
    };
    for (const auto& [uid, kind] : cases) EXPECT_EQ(transferSyntaxKind(uid), kind) << uid;
    EXPECT_EQ(transferSyntaxKind(nullptr), TransferSyntaxKind::Other);
    EXPECT_TRUE(isNativeLittleEndian("1.2.840.10008.1.2"));
    EXPECT_TRUE(isNativeLittleEndian("1.2.840.10008.1.2.1"));
    // A deflated data set is compressed as a whole, so its pixels cannot be used straight from the
    // file even though the syntax is little endian once inflated.
    EXPECT_FALSE(isNativeLittleEndian("1.2.840.10008.1.2.1.99"));
    EXPECT_FALSE(isNativeLittleEndian("1.2.840.10008.1.2.2"));
    EXPECT_TRUE(isJpeg2000("1.2.840.10008.1.2.4.90"));
    EXPECT_TRUE(isJpeg2000("1.2.840.10008.1.2.4.91"));
    EXPECT_FALSE(isJpeg2000("1.2.840.10008.1.2.4.92"));
    EXPECT_FALSE(isJpeg2000(nullptr));
}

TEST(TransferSyntax, Grayscale) {
    struct Case {
        int32_t samples;
        const char* photometric;
        bool grey;
    };
    // Zero samples and an empty photometric interpretation count as grey, so a file that lacks
    // them is not refused. The comparison is case-sensitive: the lower-case palette name is not
    // recognised as colour.
    const Case cases[] = {
        {1, "MONOCHROME2", true},   {0, "MONOCHROME1", true},    {1, "", true},
        {3, "MONOCHROME2", false},  {-1, "MONOCHROME2", false},  {1, "RGB", false},
        {1, "YBR_FULL_422", false}, {1, "PALETTE COLOR", false}, {1, "palette color", true},
    };
    for (const Case& c : cases) {
        ImageHeader h{};
        h.samplesPerPixel = c.samples;
        // The header was zeroed and the names here are short, so the copy fits the field and stays
        // terminated.
        std::strcpy(h.photometricInterpretation, c.photometric);
        EXPECT_EQ(isGrayscale(h), c.grey) << c.samples << " " << c.photometric;
    }
}

// The value of one top-level attribute in a dcmdump listing ("" when absent).
std::string dumped(const std::string& listing, const char* tag) {
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        // The tag must be at the very start of the line. dcmdump indents nested elements, so a tag
        // inside a sequence does not match.
        if (line.rfind(tag, 0) != 0) continue;
        // Text values stand between square brackets and may hold spaces, so they are cut out by
        // the brackets.
        const size_t open = line.find('[');
        const size_t close = line.find(']');
        if (open != std::string::npos && close != std::string::npos) return line.substr(open + 1, close - open - 1);
        // Numbers are printed without brackets. The first 12 characters are the tag and a space;
        // the next two words are the VR and the value.
        std::istringstream fields(line.substr(12));
        std::string vr, value;
        fields >> vr >> value;
        return value;
    }
    return "";
}

TEST(ImageHeaderCorpus, EveryFileGetsAHeaderThatAgreesWithDcmdump) {
    const auto files = test::corpusFiles();
    if (files.empty()) GTEST_SKIP() << "corpus folder not found beside the project";
    int dicom = 0;
    std::map<std::string, int> perSeries;
    std::vector<std::filesystem::path> compared;
    std::vector<ImageHeader> headers;
    for (const auto& path : files) {
        SCOPED_TRACE(path.string());
        const Bytes bytes = test::readWholeFile(path);
        ImageHeader h;
        // Every file must give a return code, whatever it holds: -1 only when it has fewer than 8
        // bytes, otherwise 0.
        ASSERT_EQ(readImageHeader(bytes.data(), bytes.size(), h), bytes.size() < 8 ? -1 : 0);
        const std::string ext = path.extension().string();
        // Archives in the corpus serve as negative samples and must not be taken for DICOM.
        if (ext == ".zip" || ext == ".gz" || ext == ".rar") {
            EXPECT_EQ(h.isDicom, 0);
            continue;
        }
        EXPECT_EQ(h.isDicom, 1);
        if (!h.isDicom) continue;
        ++dicom;
        // Walk the whole file as well: it must end without reading past the buffer.
        ElementReader reader;
        startWalk(reader, bytes.data(), bytes.size());
        ElementRecord r;
        while (nextElement(reader, r) == 1) ASSERT_LE(r.valueEnd, bytes.size());

        // One file per series folder is enough for the comparison with dcmdump.
        if (!h.complete || h.pixelDataStart == 0) continue;
        // The counter is raised after it is tested, so the first file of a series folder gives 0
        // and is kept, and later ones are skipped. Files that are not two levels below a folder
        // named "series" never touch the counter and are all compared.
        if (path.parent_path().parent_path().filename() == "series" && perSeries[path.parent_path().string()]++)
            continue;
        // This list and the headers grow together, and the dumps come back in the same order; the
        // comparison below pairs all three by index.
        compared.push_back(path);
        headers.push_back(h);
    }
    // A floor on the count, so that a corpus that is mostly missing or no longer recognised cannot
    // pass unnoticed.
    EXPECT_GT(dicom, 200);
    // The tool is checked for only now, so a machine without dcmdump still runs the header and
    // walk checks above.
    if (const std::string why = test::toolMissing("dcmdump"); !why.empty()) GTEST_SKIP() << why;
    const auto dumps =
        test::dcmdumpEach("-M -Un +P 0002,0010 +P 0028,0010 +P 0028,0011 +P 0028,0100 +P 0028,0008", compared);
    ASSERT_EQ(dumps.size(), compared.size());
    int agreed = 0;
    for (size_t i = 0; i < compared.size(); ++i) {
        SCOPED_TRACE(compared[i].string());
        const ImageHeader& h = headers[i];
        const std::string& listing = dumps[i];
        if (listing.find('(') == std::string::npos) continue;  // damaged files are judged by their own tests
        ++agreed;
        const std::string ts = dumped(listing, "(0002,0010)");
        // Without a meta group the encoding is told from the data set; Rows below shows it was told right.
        if (ts.empty())
            EXPECT_TRUE(isNativeLittleEndian(h.transferSyntaxUid)) << h.transferSyntaxUid;
        else
            EXPECT_EQ(std::string(h.transferSyntaxUid), ts);
        EXPECT_EQ(std::to_string(h.rows), dumped(listing, "(0028,0010)"));
        EXPECT_EQ(std::to_string(h.columns), dumped(listing, "(0028,0011)"));
        const std::string bits = dumped(listing, "(0028,0100)");
        // An absent attribute is not compared, because the header then holds its default of 16
        // while the listing has nothing. The frame count below, with its default of 1, is treated
        // the same way.
        if (!bits.empty()) {
            EXPECT_EQ(std::to_string(h.bitsAllocated), bits);
        }
        const std::string frames = dumped(listing, "(0028,0008)");
        if (!frames.empty()) {
            EXPECT_EQ(h.numberOfFrames, uint32_t(std::stoul(frames)));
        }
    }
    // Listings without any tag are passed over, so this floor makes sure that enough files were
    // really compared.
    EXPECT_GT(agreed, 40);
}

}  // namespace
}  // namespace talvo
