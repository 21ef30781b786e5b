// Deflated data sets: the meta group end, both stream forms, the size limit and the rebuilt file.
#include "repair/deflated.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repair_fixtures.h"

namespace talvo {
namespace {

using test::Bytes;
using test::DicomBuilder;

// A meta group with one element (SourceApplicationEntityTitle) the rebuilt file must drop.
DicomBuilder sourceMeta(const std::string& ts = test::kDeflatedTs) {
    DicomBuilder group(true);
    group.element(0x0002, 0x0001, "OB", {0x00, 0x01});
    group.ui(0x0002, 0x0002, test::kCtClass).ui(0x0002, 0x0003, "1.2.3.99");
    group.ui(0x0002, 0x0010, ts).ui(0x0002, 0x0012, "1.2.3.4");
    group.text(0x0002, 0x0016, "AE", "SENDER");
    DicomBuilder b;
    // The element (0002,0000) holds the byte count of the elements after it in the group, so the
    // group is built in its own builder first and appended once its size is known.
    b.preamble().ul(0x0002, 0x0000, uint32_t(group.size())).raw(group.bytes());
    return b;
}

// The body whose bytes must come back unchanged. It nests a sequence ahead of the pixel data, and
// its SOP class and instance UIDs repeat those in sourceMeta, so both groups agree. Four rows and
// four columns with 32 pixel bytes make two bytes per pixel.
Bytes dataSet() {
    DicomBuilder b(true);
    b.ui(0x0008, 0x0016, test::kCtClass).ui(0x0008, 0x0018, "1.2.3.99");
    b.beginSequence(0x0008, 0x1140).beginItem().ui(0x0008, 0x1155, "1.2.3").endItem().endSequence();
    b.us(0x0028, 0x0010, 4).us(0x0028, 0x0011, 4).pixelData(test::counting(32));
    return b.bytes();
}

// Puts the packed body behind the source meta group, which itself stays uncompressed. In zlib's
// convention a windowBits of -15 means a raw stream and 15 one with the zlib header and checksum;
// trailer lands behind the end of the stream.
Bytes deflatedFile(const Bytes& body, int windowBits, const Bytes& trailer = {}) {
    Bytes file = sourceMeta().bytes();
    const Bytes packed = test::deflateBytes(body, windowBits);
    file.insert(file.end(), packed.begin(), packed.end());
    file.insert(file.end(), trailer.begin(), trailer.end());
    return file;
}

struct Inflated {
    int rc = 0;
    Bytes file;
    std::string message;
};

// Runs inflateDataSet and copies its outcome into plain values that outlive the OwnedBytes buffer.
// The error text starts zeroed, so message is empty unless the call writes one.
Inflated inflate(const Bytes& file) {
    Inflated r;
    OwnedBytes out;
    char err[192] = {};
    r.rc = inflateDataSet(file.data(), file.size(), out, err, sizeof err);
    // With no buffer handed back, file stays empty, which the refusal cases check.
    if (out.data) r.file.assign(out.data.get(), out.data.get() + out.length);
    r.message = err;
    return r;
}

TEST(InflateDataSet, RebuildsRawAndZlibFormsAsExplicitLittleEndian) {
    const Bytes body = dataSet();
    struct Case {
        const char* name;
        Bytes file;
    };
    // The last case adds one zero byte behind a complete stream; it must neither fail the
    // inflation nor show up in the data set, which is compared byte for byte.
    const Case cases[] = {
        {"raw deflate", deflatedFile(body, -15)},
        {"zlib stream", deflatedFile(body, 15)},
        {"raw deflate and a pad byte", deflatedFile(body, -15, {0x00})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Inflated r = inflate(c.file);
        ASSERT_EQ(r.rc, 0) << r.message;
        // The rebuilt file is split where its meta group ends. ASSERT_LT stops the test before the
        // iterator arithmetic if that offset leaves no data set behind it.
        const uint64_t end = findMetaGroupEnd(r.file.data(), r.file.size());
        ASSERT_LT(end, r.file.size());
        EXPECT_EQ(Bytes(r.file.begin() + long(end), r.file.end()), body);

        ImageHeader h;
        ASSERT_EQ(readImageHeader(r.file.data(), r.file.size(), h), 0);
        EXPECT_STREQ(h.transferSyntaxUid, test::kExplicitTs);
        EXPECT_EQ(h.rows, 4u);
        ImageHeader meta;  // the new meta group alone
        // The data set carries the same two UIDs, so reading the whole file could hide their
        // absence from the meta group; a length of end rules that out.
        ASSERT_EQ(readImageHeader(r.file.data(), size_t(end), meta), 0);
        EXPECT_STREQ(meta.sopClassUid, test::kCtClass);
        EXPECT_STREQ(meta.sopInstanceUid, "1.2.3.99");
        const std::string text(r.file.begin(), r.file.begin() + long(end));
        EXPECT_EQ(text.find("SENDER"), std::string::npos);
        EXPECT_NE(text.find("TALVO-FIX"), std::string::npos);
    }
}

TEST(InflateDataSet, RefusesWhatItCannotInflate) {
    const Bytes body = dataSet();
    // Dropping ten bytes takes away the end of the stream, so the inflater runs out of input
    // before it sees the final block finish.
    Bytes cut = deflatedFile(body, -15);
    cut.resize(cut.size() - 10);
    Bytes pastEnd = sourceMeta().bytes();
    pastEnd.resize(pastEnd.size() - 2);  // the last meta element now claims bytes beyond the end
    DicomBuilder noMeta(true);           // no preamble and no group 0002: the data set would start at 0
    noMeta.ui(0x0008, 0x0016, test::kCtClass).raw(test::counting(40));
    Bytes garbage = sourceMeta().bytes();
    const Bytes noise = test::counting(300, 0x91);
    garbage.insert(garbage.end(), noise.begin(), noise.end());
    struct Case {
        const char* name;
        Bytes file;
        const char* message;
    };
    // The messages tell three stages apart: the file is not DICOM, the data set does not start
    // inside the file, or the inflation failed. That last stage has one text for both damage and
    // excess size.
    const Case cases[] = {
        {"not DICOM", test::bytesOf("plain text, no DICOM at all"), "不是 DICOM 文件"},
        {"too short", Bytes{1, 2, 3}, "不是 DICOM 文件"},
        {"ends after the meta group", sourceMeta().bytes(), "Deflated 数据集起点异常"},
        {"meta group runs past the end", pastEnd, "Deflated 数据集起点异常"},
        {"no meta group", noMeta.bytes(), "Deflated 数据集起点异常"},
        {"stream cut short", cut, "Deflated 解压失败（数据损坏或超出上限）"},
        {"not a deflate stream", garbage, "Deflated 解压失败（数据损坏或超出上限）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Inflated r = inflate(c.file);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.message, c.message);
        EXPECT_TRUE(r.file.empty());
    }
}

TEST(FindMetaGroupEnd, StopsAtTheFirstElementOfAnotherGroup) {
    const Bytes withPreamble = sourceMeta().bytes();
    // 132 is the 128-byte preamble plus the four bytes DICM.
    Bytes bare(withPreamble.begin() + 132, withPreamble.end());  // the meta group without preamble
    Bytes followed = withPreamble;
    // An explicit little-endian element (0008,0016) with VR UI and two value bytes; its first byte
    // is the offset expected below.
    followed.insert(followed.end(), {0x08, 0x00, 0x16, 0x00, 'U', 'I', 0x02, 0x00, '1', 0x00});
    DicomBuilder undefinedInMeta;
    undefinedInMeta.preamble().ul(0x0002, 0x0000, 0).header(0x0002, 0x0001, "OB", 0xFFFFFFFFu).raw(Bytes(16));
    Bytes longCut = withPreamble;
    longCut.insert(longCut.end(), {0x02, 0x00, 0x02, 0x01, 'O', 'B', 0, 0, 8, 0});  // 10 of 12 header bytes

    EXPECT_EQ(findMetaGroupEnd(withPreamble.data(), withPreamble.size()), withPreamble.size());
    EXPECT_EQ(findMetaGroupEnd(bare.data(), bare.size()), bare.size());
    EXPECT_EQ(findMetaGroupEnd(followed.data(), followed.size()), withPreamble.size());
    // The preamble takes 132 bytes and the group length element 12 (tag 4, VR 2, length 2, value
    // 4), so 144 is where the element of undefined length starts. The walk stops ahead of it, as
    // its length gives no end.
    EXPECT_EQ(findMetaGroupEnd(undefinedInMeta.bytes().data(), undefinedInMeta.size()), 144u);
    EXPECT_EQ(findMetaGroupEnd(longCut.data(), longCut.size()), withPreamble.size());
    Bytes pastEnd = withPreamble;
    pastEnd.resize(pastEnd.size() - 2);
    // The result follows the declared lengths and here lies two bytes beyond the buffer, so a
    // caller has to compare it with the file size before reading there.
    EXPECT_EQ(findMetaGroupEnd(pastEnd.data(), pastEnd.size()), withPreamble.size());
    EXPECT_EQ(findMetaGroupEnd(nullptr, 0), 0u);
}

TEST(InflateStream, GrowsUpToTheLimitAndNoFurther) {
    const Bytes data(3u << 20, 0x41);  // inflates to far more than four times its packed size
    const Bytes raw = test::deflateBytes(data, -15);
    Bytes out;
    ASSERT_TRUE(inflateStream(raw.data(), raw.size(), kRawDeflate, out));
    EXPECT_EQ(out, data);

    EXPECT_TRUE(inflateStream(raw.data(), raw.size(), kRawDeflate, out, data.size()));
    EXPECT_EQ(out.size(), data.size());
    // The limit is inclusive: 3 MiB passes at 3145728 and fails at 3145727. out still holds the
    // earlier result here, so finding it empty afterwards shows that a failure clears it.
    EXPECT_FALSE(inflateStream(raw.data(), raw.size(), kRawDeflate, out, data.size() - 1));
    EXPECT_TRUE(out.empty());

    const Bytes zlib = test::deflateBytes(data, 15);
    // The caller names the stream form and it is not detected: the same bytes fail as raw deflate
    // and pass as a zlib stream.
    EXPECT_FALSE(inflateStream(zlib.data(), zlib.size(), kRawDeflate, out));
    EXPECT_TRUE(inflateStream(zlib.data(), zlib.size(), kZlibStream, out));
    EXPECT_FALSE(inflateStream(raw.data(), raw.size() / 2, kRawDeflate, out));
    EXPECT_FALSE(inflateStream(raw.data(), 0, kRawDeflate, out));
}

// Independent raw deflate blocks of `mib` MiB of zeros each, closed by a final empty block.
Bytes zerosStream(size_t mib) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes zeros(1u << 20, 0), chunk(1u << 16), tail(64);
    zs.next_in = zeros.data();
    zs.avail_in = uInt(zeros.size());
    zs.next_out = chunk.data();
    zs.avail_out = uInt(chunk.size());
    EXPECT_EQ(deflate(&zs, Z_FULL_FLUSH), Z_OK);  // byte-aligned, no reference to earlier data
    chunk.resize(chunk.size() - zs.avail_out);
    // The closing block goes into its own buffer, so that chunk can be repeated without ending the
    // stream early. With the input used up, Z_FINISH has just the empty final block to write.
    zs.next_out = tail.data();
    zs.avail_out = uInt(tail.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    tail.resize(tail.size() - zs.avail_out);
    deflateEnd(&zs);
    Bytes stream;
    for (size_t i = 0; i < mib; ++i) stream.insert(stream.end(), chunk.begin(), chunk.end());
    stream.insert(stream.end(), tail.begin(), tail.end());
    return stream;
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer by a macro, Clang through __has_feature. The second test is nested
// because a preprocessor that lacks __has_feature could not parse it within a joint condition.
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST(InflateDataSet, RefusesADataSetAboveHalfAGibibyte) {
    // Touching half a gibibyte under the sanitizer's allocator takes several seconds; the growth and the limit
    // themselves are checked with a small limit above.
    if (kAddressSanitizer) GTEST_SKIP() << "512 MiB inflation runs in the plain build only";
    const Bytes small = zerosStream(2);  // the same construction inflates when it stays below the limit
    Bytes out;
    ASSERT_TRUE(inflateStream(small.data(), small.size(), kRawDeflate, out));
    EXPECT_EQ(out.size(), 2u << 20);

    // This is one MiB above the limit of 512. The refusal has the same text as damaged data, so
    // the 2 MiB run above is what pins it on the size. The zeros form no real data set, which does
    // not matter as the inflation fails first.
    const Bytes stream = zerosStream(513);
    Bytes file = sourceMeta().bytes();
    file.insert(file.end(), stream.begin(), stream.end());
    const Inflated r = inflate(file);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.message, "Deflated 解压失败（数据损坏或超出上限）");
}

}  // namespace
}  // namespace talvo
