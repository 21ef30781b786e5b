// Fragment lists and frame maps of encapsulated Pixel Data: table-driven synthetic buffers and real files.
#include "dicom/encapsulated.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/dicom_builder.h"

namespace talvo {
namespace {

using test::Bytes;
using test::DicomBuilder;

// The transfer syntax decides how mapFrames splits fragments without a usable offset table. The
// JPEG kinds can be split at codestream start markers, while RLE has no such marker and needs
// exactly one fragment per frame.
constexpr char kJpegLossless[] = "1.2.840.10008.1.2.4.70";
constexpr char kJpegLs[] = "1.2.840.10008.1.2.4.80";
constexpr char kJpeg2000[] = "1.2.840.10008.1.2.4.90";
constexpr char kRle[] = "1.2.840.10008.1.2.5";

// A whole file: meta, a grey 8 x 8 image module and the given Pixel Data element bytes.
Bytes file(const std::string& ts, const Bytes& pixelData, const std::string& frames = "1") {
    // Pixel Data goes in last and raw, so a damaged element reaches the parser byte for byte. The
    // header before it stays well-formed, which lets readImageHeader succeed even for the rejected
    // layouts.
    return DicomBuilder()
        .preamble()
        .meta(ts)
        .us(0x0028, 0x0002, 1)
        .text(0x0028, 0x0004, "CS", "MONOCHROME2")
        .text(0x0028, 0x0008, "IS", frames)
        .us(0x0028, 0x0010, 8)
        .us(0x0028, 0x0011, 8)
        .us(0x0028, 0x0100, 16)
        .raw(pixelData)
        .bytes();
}

// An empty table still writes the offset table item, with length 0. Passing closed as false leaves
// out the final sequence delimiter.
Bytes encapsulatedPixels(const std::vector<uint32_t>& table, const std::vector<Bytes>& fragments, bool closed = true) {
    return DicomBuilder().encapsulatedPixelData(table, fragments, closed).bytes();
}

// The Pixel Data header of undefined length and an empty offset table, for malformed item lists to follow.
DicomBuilder openPixels() { return DicomBuilder().header(0x7FE0, 0x0010, "OB", 0xFFFFFFFF).itemHeader(0); }

// A fragment of n bytes whose first bytes are the given ones and the rest a counting pattern.
Bytes fragment(size_t n, std::initializer_list<uint8_t> head = {}) {
    // The pattern depends on n, and head bytes that do not fit are dropped, so fragment(0, {1}) is
    // simply empty.
    Bytes f = test::counting(n, uint8_t(n));
    size_t i = 0;
    for (uint8_t h : head)
        if (i < n) f[i++] = h;
    return f;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The checks are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value. A failed read is reported, but the calling test goes on with the header as it is.
ImageHeader headerOf(const Bytes& b) {
    ImageHeader h;
    EXPECT_EQ(readImageHeader(b.data(), b.size(), h), 0);
    EXPECT_EQ(h.isDicom, 1);
    return h;
}

// The index in the first byte makes fragments of equal length distinguishable, so a wrong order
// shows up after joining. With length 0 there is no room for it and the fragments are empty.
std::vector<Bytes> fragments(size_t count, size_t length) {
    std::vector<Bytes> f;
    for (size_t i = 0; i < count; ++i) f.push_back(fragment(length, {uint8_t(i)}));
    return f;
}

// Builds the expected result of joinFragments: the payloads back to back, with no item headers
// between them.
Bytes joined(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(ListFragments, AcceptedLayouts) {
    struct Case {
        const char* name;
        Bytes pixelData;
        std::vector<Bytes> expected;
        uint64_t entries;
    };
    // An item header takes 8 bytes, so the second fragment's tag lies 8 + 6 = 14 bytes after the
    // first. That is where the table {0, 14} in the cases below comes from.
    const std::vector<Bytes> two = {fragment(6, {1}), fragment(10, {2})};
    // Entries are 4 bytes each and are counted rounding down, so a table of 6 bytes has one entry.
    // A missing sequence delimiter is accepted when the data ends right after a complete item, and
    // an empty fragment still counts as one.
    const Case cases[] = {
        {"empty offset table, one fragment", encapsulatedPixels({}, {fragment(12)}), {fragment(12)}, 0},
        {"no sequence delimiter after two fragments", encapsulatedPixels({}, two, false), two, 0},
        {"offset table of two entries", encapsulatedPixels({0, 14}, two), two, 2},
        {"offset table of 6 bytes counts one entry",
         DicomBuilder()
             .header(0x7FE0, 0x0010, "OB", 0xFFFFFFFF)
             .itemHeader(6)
             .raw(Bytes(6, 0))
             .itemHeader(4)
             .raw(fragment(4))
             .sequenceDelimiter()
             .bytes(),
         {fragment(4)},
         1},
        {"empty fragment", encapsulatedPixels({}, {Bytes{}, fragment(2)}), {Bytes{}, fragment(2)}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes b = file(kJpegLossless, c.pixelData);
        const ImageHeader h = headerOf(b);
        FragmentList list;
        char err[160] = "";
        ASSERT_EQ(listFragments(b.data(), b.size(), h, list, err, sizeof err), 0) << err;
        // The count is kept beside the vector, and both must agree with the number of fragments
        // written.
        EXPECT_EQ(list.fragmentCount, c.expected.size());
        EXPECT_EQ(list.fragments.size(), c.expected.size());
        EXPECT_EQ(list.offsetTableEntries, c.entries);
        std::vector<uint8_t> out;
        // The list holds positions, not bytes, so joining needs the same file buffer that was
        // listed.
        ASSERT_TRUE(joinFragments(b.data(), list, out));
        EXPECT_EQ(out, joined(c.expected));
    }
}

TEST(ListFragments, RejectedLayouts) {
    struct Case {
        const char* name;
        Bytes pixelData;
        const char* message;
    };
    // The lengths probe the bounds check. 9 declared against 8 present is off by one, and
    // 0xFFFFFFF8 plus an 8-byte header wraps to 0 in 32 bits, so the sum needs a wider type. An
    // item delimiter gets another message than a foreign tag, because it belongs to the item group
    // but has no place in this list.
    const Case cases[] = {
        {"only the offset table and the delimiter", encapsulatedPixels({}, {}), "封装数据里没有碎片"},
        {"only the offset table, data ends", encapsulatedPixels({}, {}, false), "封装数据里没有碎片"},
        {"a non-item tag after the offset table", openPixels().text(0x0008, 0x0005, "CS", "ISO_IR 100").bytes(),
         "封装数据里出现非 Item 标签"},
        {"an item delimiter among the items", openPixels().itemDelimiter().sequenceDelimiter().bytes(),
         "封装数据里出现未知 Item 类型"},
        {"a fragment of undefined length", openPixels().itemHeader(0xFFFFFFFF).sequenceDelimiter().bytes(),
         "Item 长度非法"},
        {"a fragment running past the end", openPixels().itemHeader(9).raw(Bytes(8)).bytes(), "Item 长度非法"},
        {"a fragment length near 2^32", openPixels().itemHeader(0xFFFFFFF8).bytes(), "Item 长度非法"},
        {"an offset table running past the end",
         DicomBuilder().header(0x7FE0, 0x0010, "OB", 0xFFFFFFFF).itemHeader(0xFFFFFFF0).bytes(), "Item 长度非法"},
        {"native pixel data", DicomBuilder().pixelData(Bytes(128)).bytes(), "像素数据不是封装格式"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes b = file(kJpegLossless, c.pixelData);
        const ImageHeader h = headerOf(b);
        FragmentList list;
        char err[160] = "";
        // A rejection is -1 plus a message. The exact text is compared, so rewording a message
        // means changing this table too.
        EXPECT_EQ(listFragments(b.data(), b.size(), h, list, err, sizeof err), -1);
        EXPECT_STREQ(err, c.message);
    }
}

TEST(JoinFragments, EmptyFragmentsJoinToNothing) {
    const Bytes b = file(kJpegLossless, encapsulatedPixels({}, {Bytes{}, Bytes{}}));
    FragmentList list;
    char err[160] = "";
    ASSERT_EQ(listFragments(b.data(), b.size(), headerOf(b), list, err, sizeof err), 0) << err;
    // Starting with five bytes shows that the join clears what was there. Nothing to join counts
    // as success, not as an error.
    std::vector<uint8_t> out(5, 1);
    EXPECT_TRUE(joinFragments(b.data(), list, out));
    EXPECT_TRUE(out.empty());
}

// The frames a map gives, as (first fragment, fragment count) pairs.
std::vector<std::pair<uint64_t, uint64_t>> framesOf(const FrameMap& map) {
    std::vector<std::pair<uint64_t, uint64_t>> r;
    // The two vectors run in parallel, one entry per frame, so the loop relies on their having the
    // same size.
    for (size_t k = 0; k < map.firstFragment.size(); ++k)
        r.emplace_back(map.firstFragment[k], map.fragmentCountPerFrame[k]);
    return r;
}

// The expected map when frame k is exactly fragment k.
std::vector<std::pair<uint64_t, uint64_t>> oneEach(uint64_t n) {
    std::vector<std::pair<uint64_t, uint64_t>> r;
    for (uint64_t k = 0; k < n; ++k) r.emplace_back(k, 1);
    return r;
}

// Twenty fragments where every even one opens a codestream with the given marker.
std::vector<Bytes> pairsWithMarker(uint8_t marker) {
    std::vector<Bytes> f;
    // The odd fragments open with 00 11, which is no start marker, so they must join the fragment
    // before them. That makes ten frames of two fragments.
    for (int i = 0; i < 20; ++i) f.push_back(i % 2 == 0 ? fragment(10, {0xFF, marker}) : fragment(10, {0x00, 0x11}));
    return f;
}

TEST(MapFrames, AssignsFragmentsToFrames) {
    struct Case {
        const char* name;
        const char* ts;
        Bytes pixelData;
        uint32_t frames;
        std::vector<std::pair<uint64_t, uint64_t>> expected;
    };
    // Item tags at 0, 600, 1000 and 2500 bytes after the first fragment's tag.
    const std::vector<Bytes> uneven = {fragment(592), fragment(392), fragment(1492), fragment(10)};
    // Matches pairsWithMarker: frame k starts at fragment 2k and takes two, giving {0,2}, {2,2}
    // and so on up to {18,2}.
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    for (uint64_t k = 0; k < 10; ++k) pairs.emplace_back(2 * k, 2);
    // An entry that is not on an item tag moves on to the next one: 700 lies inside fragment 1,
    // which spans 600 to 999, so frame 1 starts at fragment 2. The last frame takes the rest. A
    // table whose size differs from the frame count is ignored, and the fragment count decides
    // instead. When splitting by markers, the first fragment opens frame 0 whatever it holds, and
    // a later one needs both marker bytes to start a frame.
    const Case cases[] = {
        {"offset table with one entry per frame",
         kJpegLossless,
         encapsulatedPixels({0, 1000, 2500}, uneven),
         3,
         {{0, 2}, {2, 1}, {3, 1}}},
        {"offset table entry inside a fragment", kRle, encapsulatedPixels({0, 700}, uneven), 2, {{0, 2}, {2, 2}}},
        {"offset table, last frame takes the rest", kRle, encapsulatedPixels({0, 600}, uneven), 2, {{0, 1}, {1, 3}}},
        {"offset table of another size is ignored", kRle, encapsulatedPixels({0, 600}, fragments(3, 4)), 3, oneEach(3)},
        {"empty offset table, one fragment per frame", kRle, encapsulatedPixels({}, fragments(10, 6)), 10, oneEach(10)},
        {"JPEG start markers, two fragments per frame", kJpegLossless, encapsulatedPixels({}, pairsWithMarker(0xD8)),
         10, pairs},
        {"JPEG-LS start markers", kJpegLs, encapsulatedPixels({}, pairsWithMarker(0xD8)), 10, pairs},
        {"JPEG 2000 codestream markers", kJpeg2000, encapsulatedPixels({}, pairsWithMarker(0x4F)), 10, pairs},
        {"first fragment opens frame 0 whatever it holds",
         kJpegLossless,
         encapsulatedPixels({}, {fragment(4, {0, 0}), fragment(4, {0, 0}), fragment(4, {0xFF, 0xD8})}),
         2,
         {{0, 2}, {2, 1}}},
        {"a 1-byte fragment starts nothing",
         kJpegLossless,
         encapsulatedPixels({}, {fragment(4, {0xFF, 0xD8}), Bytes{0xFF}, fragment(4, {0xFF, 0xD8})}),
         2,
         {{0, 2}, {2, 1}}},
        {"no sequence delimiter", kRle, encapsulatedPixels({}, fragments(4, 6), false), 4, oneEach(4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The frame count goes into the file as text and is passed to mapFrames as a number as
        // well, so the two agree.
        const Bytes b = file(c.ts, c.pixelData, std::to_string(c.frames));
        const ImageHeader h = headerOf(b);
        FrameMap map;
        char err[160] = "";
        ASSERT_EQ(mapFrames(b.data(), b.size(), h, c.frames, map, err, sizeof err), 0) << err;
        EXPECT_EQ(framesOf(map), c.expected);
        EXPECT_EQ(map.fragmentCount, map.fragments.size());
        // Every frame's span lies inside the map and the fragments inside the file.
        uint64_t total = 0;
        for (uint32_t k = 0; k < c.frames; ++k) {
            // The fragments come from the map, so the map has to outlive the loop over them.
            const auto span = frameFragments(map, k);
            EXPECT_EQ(span.size(), map.fragmentCountPerFrame[k]);
            total += span.size();
            for (const Fragment& f : span) EXPECT_LE(f.offset + f.length, b.size());
        }
        // The sum may not exceed the number of fragments, which would happen if two frames claimed
        // the same one.
        EXPECT_LE(total, map.fragmentCount);
        // The first index past the last frame gives an empty span instead of a read beyond the
        // vectors.
        EXPECT_TRUE(frameFragments(map, c.frames).empty());
    }
}

TEST(MapFrames, JoinsOneFrameOfTheMap) {
    // The second part has no start marker, so frame 0 is parts 0 and 1 with 6 + 8 = 14 bytes, and
    // frame 1 is part 2 alone.
    const std::vector<Bytes> parts = {fragment(6, {0xFF, 0xD8}), fragment(8, {1}), fragment(4, {0xFF, 0xD8})};
    const Bytes b = file(kJpegLossless, encapsulatedPixels({}, parts), "2");
    FrameMap map;
    char err[160] = "";
    ASSERT_EQ(mapFrames(b.data(), b.size(), headerOf(b), 2, map, err, sizeof err), 0) << err;
    std::vector<uint8_t> out;
    ASSERT_TRUE(joinFragments(b.data(), frameFragments(map, 0), out));
    EXPECT_EQ(out, cat({parts[0], parts[1]}));
    // out still holds frame 0 here, so this also shows that a join replaces the earlier contents.
    ASSERT_TRUE(joinFragments(b.data(), frameFragments(map, 1), out));
    EXPECT_EQ(out, parts[2]);
}

TEST(MapFrames, RejectsWhatCannotBeMapped) {
    struct Case {
        const char* name;
        const char* ts;
        Bytes pixelData;
        uint32_t frames;
        const char* message;
    };
    // The same layout as in the accepting test, with item tags at 0, 600, 1000 and 2500. The table
    // entries below are chosen against these positions.
    const std::vector<Bytes> uneven = {fragment(592), fragment(392), fragment(1492), fragment(10)};
    // Entries must rise strictly and reach an existing fragment. {0, 0, 600} would leave a frame
    // without data, and 5000 lies past the last tag at 2500. Two empty fragments have their tags
    // at 0 and 8, so entry 16 finds none. The marker cases fail on the count: two markers for 3
    // frames, ten for 9. A stray item delimiter gets the length message here, unlike in
    // listFragments.
    const Case cases[] = {
        {"RLE with twenty fragments for ten frames", kRle, encapsulatedPixels({}, pairsWithMarker(0xD8)), 10,
         "没有基本偏移表，碎片数也和帧数对不上"},
        {"markers find fewer frames", kJpegLossless,
         encapsulatedPixels({}, {fragment(4, {0xFF, 0xD8}), fragment(4), fragment(4), fragment(4, {0xFF, 0xD8})}), 3,
         "按标记切分后的帧数和 NumberOfFrames 不一致"},
        {"markers find more frames", kJpegLossless, encapsulatedPixels({}, pairsWithMarker(0xD8)), 9,
         "按标记切分后的帧数和 NumberOfFrames 不一致"},
        {"offset table entry past every fragment", kRle, encapsulatedPixels({0, 5000}, uneven), 2,
         "基本偏移表和碎片对不上"},
        {"offset table that runs backwards", kRle, encapsulatedPixels({1000, 0}, uneven), 2, "基本偏移表和碎片对不上"},
        {"offset table with a repeated entry", kRle, encapsulatedPixels({0, 0, 600}, uneven), 3,
         "基本偏移表和碎片对不上"},
        {"offset table of 0xFFFFFFFF entries", kRle, encapsulatedPixels({0xFFFFFFFF, 0xFFFFFFFF}, uneven), 2,
         "基本偏移表和碎片对不上"},
        {"offset table for more frames than fragments", kRle, encapsulatedPixels({0, 8, 16, 24, 32}, fragments(2, 0)),
         5, "基本偏移表和碎片对不上"},
        {"no fragment", kRle, encapsulatedPixels({}, {}), 2, "封装数据里没有碎片"},
        {"a non-item tag", kRle, openPixels().text(0x0008, 0x0005, "CS", "ISO_IR 100").bytes(), 2,
         "封装数据里出现非 Item 标签"},
        {"an item delimiter among the items", kRle, openPixels().itemDelimiter().sequenceDelimiter().bytes(), 2,
         "封装 Item 长度非法"},
        {"a fragment of undefined length", kRle, openPixels().itemHeader(0xFFFFFFFF).sequenceDelimiter().bytes(), 2,
         "封装 Item 长度非法"},
        {"a fragment running past the end", kRle, openPixels().itemHeader(0xFFFFFFF8).bytes(), 2, "封装 Item 长度非法"},
        {"an offset table running past the end", kRle,
         DicomBuilder().header(0x7FE0, 0x0010, "OB", 0xFFFFFFFF).itemHeader(0x7FFFFFFF).bytes(), 2,
         "封装 Item 长度非法"},
        // Four billion frames against three fragments fails at once, without sizing anything from the count.
        {"a hostile frame count, JPEG", kJpegLossless, encapsulatedPixels({}, fragments(3, 4)), 4000000000u,
         "按标记切分后的帧数和 NumberOfFrames 不一致"},
        {"a hostile frame count, RLE", kRle, encapsulatedPixels({}, fragments(3, 4)), 4000000000u,
         "没有基本偏移表，碎片数也和帧数对不上"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Even the count of 4000000000, which does not fit a signed 32-bit integer, is written
        // into the header, and reading that header must still succeed. The refusal has to come
        // from mapFrames.
        const Bytes b = file(c.ts, c.pixelData, std::to_string(c.frames));
        const ImageHeader h = headerOf(b);
        FrameMap map;
        char err[160] = "";
        // A failed call must return -1 and leave a message; what the map holds afterwards is not
        // checked.
        EXPECT_EQ(mapFrames(b.data(), b.size(), h, c.frames, map, err, sizeof err), -1);
        EXPECT_STREQ(err, c.message);
    }
}

TEST(MapFrames, MessageIsCutToTheCallersBuffer) {
    const Bytes b = file(kRle, encapsulatedPixels({}, {}), "2");
    FrameMap map;
    char err[8];
    // Filling the buffer first removes any zero byte that happened to be there, so the length test
    // below depends on mapFrames writing its own terminator. The full message has nine characters
    // of three UTF-8 bytes each, far more than 8 bytes can take.
    std::memset(err, 'x', sizeof err);
    EXPECT_EQ(mapFrames(b.data(), b.size(), headerOf(b), 2, map, err, sizeof err), -1);
    EXPECT_LT(std::strlen(err), sizeof err);
    // A caller that wants no message may pass null with size 0 and still gets the error code.
    EXPECT_EQ(mapFrames(b.data(), b.size(), headerOf(b), 2, map, nullptr, 0), -1);
}

// Binary mode keeps the bytes unchanged on platforms that translate line ends. A file that cannot
// be opened gives an empty result, which the caller has to check.
Bytes readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Real encapsulated files: counts as the corpus README measured them (fragments per frame, offset table).
TEST(MapFrames, RealFiles) {
    const std::filesystem::path corpus = TALVO_SHARED_DIR "/corpus";
    // A missing corpus folder skips the test, but once the folder is there a missing file fails it
    // at the emptiness check below.
    if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "corpus folder not found: " << corpus;
    struct Case {
        const char* path;
        uint32_t frames;
        uint64_t fragments;
        uint64_t firstOfLastFrame;
    };
    // firstOfLastFrame pins where the split falls: 11 fragments with the last frame starting at 6
    // means frames of 6 and 5, and 136 starting at 68 means two equal halves.
    const Case cases[] = {
        {"multiframe/enhanced/CT0012.fragmented_no_bot_jpeg_baseline.51.dcm", 2, 11, 6},  // split by markers
        {"multiframe/enhanced/emri_small_RLE.dcm", 10, 10, 9},                            // offset table
        {"multiframe/enhanced/emri_small_jpeg_2k_lossless.dcm", 10, 10, 9},               // one per frame
        {"multiframe/enhanced/emri_small_jpeg_ls_lossless.dcm", 10, 10, 9},
        {"multiframe/classic/HasFragmentSequence.dcm", 96, 96, 95},
        {"quirks/emri_small_jpeg_2k_lossless_too_short.dcm", 10, 10, 9},  // no sequence delimiter
        {"quirks/LenaTwiceWithFragments.dcm", 2, 136, 68},                // offset table, 68 fragments a frame
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Bytes b = readFile(corpus / c.path);
        ASSERT_FALSE(b.empty());
        const ImageHeader h = headerOf(b);
        // The count read from the file must match the table before it is used below, where back()
        // and the loop over k rely on that many frames.
        ASSERT_EQ(h.numberOfFrames, c.frames);
        FrameMap map;
        char err[160] = "";
        ASSERT_EQ(mapFrames(b.data(), b.size(), h, c.frames, map, err, sizeof err), 0) << err;
        EXPECT_EQ(map.fragmentCount, c.fragments);
        EXPECT_EQ(map.firstFragment.back(), c.firstOfLastFrame);
        uint64_t total = 0;
        for (uint32_t k = 0; k < c.frames; ++k) {
            total += map.fragmentCountPerFrame[k];
            const auto span = frameFragments(map, k);
            // Stops the test before span[0] is used, since indexing an empty span is undefined
            // behaviour.
            ASSERT_FALSE(span.empty());
            // Every frame but those of the marker-less syntaxes opens with its codestream's start marker.
            if (std::strcmp(h.transferSyntaxUid, kRle) != 0) {
                // Two bytes are the least that can hold a marker. Only the 0xFF is compared,
                // because the second byte differs between the syntaxes: D8 for JPEG and JPEG-LS,
                // 4F for JPEG 2000.
                ASSERT_GE(span[0].length, 2u);
                EXPECT_EQ(b[span[0].offset], 0xFF);
            }
        }
        // Equality is demanded here, not just an upper bound: in these files no fragment may be
        // left outside the frames.
        EXPECT_EQ(total, c.fragments);

        // The single-frame view of the same data: the offset table entries tell the callers it is multi-frame.
        FragmentList list;
        // listFragments takes no frame count, so it returns the fragments of all frames as one
        // list. Its total must agree with the one mapFrames found.
        ASSERT_EQ(listFragments(b.data(), b.size(), h, list, err, sizeof err), 0) << err;
        EXPECT_EQ(list.fragmentCount, c.fragments);
    }
}

}  // namespace
}  // namespace talvo
