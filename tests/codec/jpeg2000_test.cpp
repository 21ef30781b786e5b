// JPEG 2000 adapter: fixtures made with OpenJPEG's encoder, OpenJPEG's own opj_decompress as the reference, the
// corpus's JPEG 2000 files, and every refusal a hostile codestream can cause.
#include "codec/jpeg2000.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "codec/pixel_decoder.h"
#include "decode_call.h"
#include "dicom/encapsulated.h"
#include "dicom/image_header.h"
#include "support/codec_encoders.h"
#include "support/dcmtk_runner.h"
#include "support/temp_dir.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::decodeCall;
using test::encodeJpeg2000;
using test::makeSamples;
using test::toNative;

// Checks JPEG 2000 decoding by comparing decodeFrame's output with the source samples, with
// opj_decompress, or with an uncompressed corpus file. Streams come from the in-process encoder,
// from the ojph_compress tool or from corpus files through corpusFrame; opjDecompress supplies the
// reference pixels. Tests that need a tool or corpus file skip when it is absent. Refusals are
// provoked by editing codestream bytes at fixed offsets or by taking the tile-parts apart and
// rejoining them, and they are matched on the message's beginning or on its full text.
constexpr const char* kJ2kLossless = "1.2.840.10008.1.2.4.90";
constexpr const char* kJ2k = "1.2.840.10008.1.2.4.91";
constexpr const char* kHtj2kUids[] = {"1.2.840.10008.1.2.4.201", "1.2.840.10008.1.2.4.202", "1.2.840.10008.1.2.4.203"};
constexpr int kWidth = 37;
constexpr int kHeight = 29;

// Three components interleaved per pixel, each its own image.
std::vector<uint16_t> makeColour(int width, int height, int precision) {
    const std::vector<uint16_t> r = makeSamples(width, height, precision, 1);
    const std::vector<uint16_t> g = makeSamples(width, height, precision, 2);
    const std::vector<uint16_t> b = makeSamples(width, height, precision, 3);
    std::vector<uint16_t> out;
    for (size_t i = 0; i < r.size(); ++i) {
        out.push_back(r[i]);
        // Green is taken in reverse order, so the three channels differ in direction as well as in
        // content and a swapped component cannot pass unnoticed.
        out.push_back(uint16_t(g[g.size() - 1 - i]));
        out.push_back(b[i]);
    }
    return out;
}

// Depths of 1 and 8 bits are decoded into both 8 and 16 allocated bits, while 12 and 16 bits fit
// only the latter. That makes six decodes per component count. The expected buffer uses the same
// sample values at either width, so a low precision must not be scaled up.
TEST(DecodeJpeg2000, LosslessGivesTheSamePixelsForGreyAndColourAtEveryDepth) {
    for (int components : {1, 3}) {
        for (int bits : {1, 8, 12, 16}) {
            SCOPED_TRACE("components " + std::to_string(components) + " bits " + std::to_string(bits));
            const std::vector<uint16_t> samples = components == 1 ? makeSamples(kWidth, kHeight, bits, uint32_t(bits))
                                                                  : makeColour(kWidth, kHeight, bits);
            const std::vector<uint8_t> stream = encodeJpeg2000(samples, kWidth, kHeight, bits, components);
            ASSERT_FALSE(stream.empty());
            for (int bitsAllocated : {8, 16}) {
                // A precision above the allocated bits is a refusal, covered among the failing
                // streams below, so it has no place in this round trip.
                if (bitsAllocated == 8 && bits > 8) continue;
                std::vector<uint8_t> pixels;
                char err[192] = {};
                const int rc = decodeFrame(kJ2kLossless, stream.data(), stream.size(), kHeight, kWidth, bitsAllocated,
                                           components, pixels, err, sizeof err);
                ASSERT_EQ(rc, 0) << err;
                EXPECT_EQ(pixels, toNative(samples, bitsAllocated)) << "BitsAllocated " << bitsAllocated;
            }
        }
    }
}

TEST(DecodeJpeg2000, SignedSamplesKeepTheirTwosComplement) {
    // 12-bit signed samples: stored in 16 bits as the codestream's value, sign-extended (-1 is 0xFFFF).
    std::vector<uint16_t> samples = makeSamples(kWidth, kHeight, 12);
    const std::vector<uint8_t> stream = encodeJpeg2000(samples, kWidth, kHeight, 12, 1, true, 0, true);
    ASSERT_FALSE(stream.empty());
    const test::Decoded d = decodeCall(kJ2kLossless, stream, kHeight, kWidth, 16);
    ASSERT_EQ(d.rc, 0) << d.message;
    ASSERT_EQ(d.pixels.size(), samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        // Bit 0x800 is the sign of a 12-bit value: 0x800 = 2048 becomes 2048 - 4096 = -2048, and
        // 0xFFF becomes -1. The decoded side joins two bytes, low one first, and reads them as
        // int16_t, so it matches only if the upper four bits were filled with the sign.
        const int v = samples[i] & 0x800 ? int(samples[i]) - 4096 : int(samples[i]);
        ASSERT_EQ(int16_t(d.pixels[2 * i] | d.pixels[2 * i + 1] << 8), v) << "sample " << i;
    }
}

// The same ordinary stream goes in under all five UIDs, so this proves that each UID is routed to
// the codec, not that high-throughput blocks decode. That is left to the DecodeHtj2k test, which
// uses streams from another encoder.
TEST(DecodeFrame, EveryJpeg2000SyntaxReachesTheCodec) {
    const std::vector<uint16_t> samples = makeSamples(kWidth, kHeight, 10);
    const std::vector<uint8_t> stream = encodeJpeg2000(samples, kWidth, kHeight, 10);
    ASSERT_FALSE(stream.empty());
    std::vector<const char*> uids = {kJ2kLossless, kJ2k};
    uids.insert(uids.end(), std::begin(kHtj2kUids), std::end(kHtj2kUids));
    for (const char* uid : uids) {
        SCOPED_TRACE(uid);
        const test::Decoded d = decodeCall(uid, stream, kHeight, kWidth, 16);
        ASSERT_EQ(d.rc, 0) << d.message;
        EXPECT_EQ(d.pixels, toNative(samples, 16));
    }
}

// The codestream as OpenJPEG's command-line decoder reads it: raw little-endian samples, plane after plane.
std::vector<uint8_t> opjDecompress(const std::vector<uint8_t>& stream, const fs::path& dir, const char* ext,
                                   int precision, int components) {
    // The file names are fixed, so a further call with the same directory overwrites the earlier
    // files. The extension comes from the caller because the tool is given nothing else about the
    // input's format.
    const fs::path in = dir / (std::string("in.") + ext);
    const fs::path out = dir / "out.rawl";
    if (!test::writeWholeFile(in, stream.data(), stream.size())) return {};
    std::string log;
    const int rc = test::runCapture("opj_decompress -quiet -i " + test::shellQuote(in.string()) + " -o " +
                                        test::shellQuote(out.string()) + " 2>&1",
                                    log);
    // An empty vector stands for failure here. Callers compare it with decoded pixels or assert
    // that it isn't empty, so a failing tool fails the test and does not pass as a match.
    if (rc != 0) return {};
    std::vector<uint8_t> planes = test::readWholeFile(out);
    // Interleave the planes, as the native buffer holds them.
    const size_t bytes = precision > 8 ? 2 : 1;
    // The precision only selects one or two bytes per sample, and the pixel count follows from the
    // file size. For 64 x 48 with three 8-bit components that is 9216 / 1 / 3 = 3072. Sample 1 of
    // the second plane then lies at 3072 + 1 = 3073 and moves to 1 * 3 + 1 = 4.
    const size_t pixels = planes.size() / bytes / size_t(components);
    std::vector<uint8_t> interleaved(planes.size());
    for (size_t c = 0; c < size_t(components); ++c)
        for (size_t i = 0; i < pixels; ++i)
            for (size_t b = 0; b < bytes; ++b)
                interleaved[(i * size_t(components) + c) * bytes + b] = planes[(c * pixels + i) * bytes + b];
    return interleaved;
}

// The last encoder argument asks for a lossy rate. Two comparisons are needed: the pixels must
// differ from the source, or the fixture would prove nothing about lossy decoding, and they must
// equal the tool's output byte for byte, with no tolerance.
TEST(DecodeJpeg2000, LossyFixturesMatchOpjDecompress) {
    if (!test::toolAvailable("opj_decompress")) GTEST_SKIP() << test::toolMissing("opj_decompress");
    test::TempDir dir;
    struct Case {
        int components, bits;
    } cases[] = {{1, 8}, {1, 12}, {1, 16}, {3, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE("components " + std::to_string(c.components) + " bits " + std::to_string(c.bits));
        const std::vector<uint16_t> samples =
            c.components == 1 ? makeSamples(64, 48, c.bits) : makeColour(64, 48, c.bits);
        const std::vector<uint8_t> stream = encodeJpeg2000(samples, 64, 48, c.bits, c.components, false, 20.0f);
        ASSERT_FALSE(stream.empty());
        const int bitsAllocated = c.bits > 8 ? 16 : 8;
        std::vector<uint8_t> pixels;
        char err[192] = {};
        ASSERT_EQ(decodeFrame(kJ2k, stream.data(), stream.size(), 48, 64, bitsAllocated, c.components, pixels, err,
                              sizeof err),
                  0)
            << err;
        EXPECT_NE(pixels, toNative(samples, bitsAllocated)) << "the fixture should really be lossy";
        EXPECT_EQ(pixels, opjDecompress(stream, dir.path(), "j2k", c.bits, c.components));
    }
}

// A real HTJ2K codestream from OpenJPH's encoder (OpenJPEG cannot write one): the samples as a binary PGM/PPM,
// reversible 5/3 when lossless, else irreversible 9/7 at the given step. Empty when the encoder fails.
std::vector<uint8_t> ojphCompress(const std::vector<uint16_t>& samples, int width, int height, int precision,
                                  int components, bool lossless, const fs::path& dir) {
    // The header gives the magic number, the size and the highest sample value, which sets how
    // many bytes a sample takes. A 64 x 48 grey image at 12 bits gets P5, 64 48 and 4095; since
    // 4095 is above 255, the value 0x0ABC follows as bytes 0A, BC.
    std::string pnm = std::string(components == 3 ? "P6" : "P5") + "\n" + std::to_string(width) + " " +
                      std::to_string(height) + "\n" + std::to_string((1 << precision) - 1) + "\n";
    for (uint16_t v : samples) {
        if (precision > 8) pnm.push_back(char(v >> 8));  // PNM samples above 255 are big-endian
        pnm.push_back(char(v & 0xFF));
    }
    const fs::path in = dir / (components == 3 ? "in.ppm" : "in.pgm");
    const fs::path out = dir / "out.j2c";
    if (!test::writeWholeFile(in, reinterpret_cast<const uint8_t*>(pnm.data()), pnm.size())) return {};
    std::string log;
    const std::string mode = lossless ? " -reversible true" : " -qstep 0.01";
    if (test::runCapture("ojph_compress -i " + test::shellQuote(in.string()) + " -o " + test::shellQuote(out.string()) +
                             mode + " 2>&1",
                         log) != 0)
        return {};
    return test::readWholeFile(out);
}

// The code-block style of the codestream's COD segment has its HT bit (0x40) set.
bool usesHtBlocks(const std::vector<uint8_t>& stream) {
    // The marker FF 52 starts the segment. Counting from it come two marker bytes, two length
    // bytes, one coding style byte, four for progression, layers and component transform, then
    // decomposition levels, block width and block height, which puts the block style at offset 12.
    // The loop bound keeps that offset inside the stream, and the first match decides.
    for (size_t i = 0; i + 12 < stream.size(); ++i)
        if (stream[i] == 0xFF && stream[i + 1] == 0x52) return (stream[i + 12] & 0x40) != 0;
    return false;
}

// Lossless streams are decoded under the first two UIDs and compared with the source; lossy ones
// run under the third alone. Over four sample layouts that makes twelve decodes. If only
// ojph_compress is installed, the lossy cases still run but check just that decoding succeeds and
// that the pixels differ from the source.
TEST(DecodeHtj2k, OpenJphStreamsDecodeExactlyAndAsOpjDecompressReadsThem) {
    if (!test::toolAvailable("ojph_compress")) GTEST_SKIP() << test::toolMissing("ojph_compress");
    test::TempDir dir;
    struct Case {
        int components, bits;
    } cases[] = {{1, 8}, {1, 12}, {1, 16}, {3, 8}};
    for (const Case& c : cases) {
        for (bool lossless : {true, false}) {
            SCOPED_TRACE("components " + std::to_string(c.components) + " bits " + std::to_string(c.bits) +
                         (lossless ? " lossless" : " lossy"));
            const std::vector<uint16_t> samples =
                c.components == 1 ? makeSamples(64, 48, c.bits) : makeColour(64, 48, c.bits);
            const std::vector<uint8_t> stream =
                ojphCompress(samples, 64, 48, c.bits, c.components, lossless, dir.path());
            ASSERT_FALSE(stream.empty());
            // Without this check an encoder that wrote ordinary code-blocks would let the test
            // pass without touching the high-throughput path.
            ASSERT_TRUE(usesHtBlocks(stream));
            const int bitsAllocated = c.bits > 8 ? 16 : 8;
            for (const char* uid : kHtj2kUids) {
                // The comparison skips when both sides agree: a lossless stream with the last UID,
                // or a lossy stream with one of the other two.
                if (lossless == (std::string(uid) == kHtj2kUids[2])) continue;  // .203 is the lossy one
                SCOPED_TRACE(uid);
                std::vector<uint8_t> pixels;
                char err[192] = {};
                ASSERT_EQ(decodeFrame(uid, stream.data(), stream.size(), 48, 64, bitsAllocated, c.components, pixels,
                                      err, sizeof err),
                          0)
                    << err;
                if (lossless) {
                    EXPECT_EQ(pixels, toNative(samples, bitsAllocated));
                } else {
                    EXPECT_NE(pixels, toNative(samples, bitsAllocated)) << "the fixture should really be lossy";
                    if (test::toolAvailable("opj_decompress")) {
                        EXPECT_EQ(pixels, opjDecompress(stream, dir.path(), "j2k", c.bits, c.components));
                    }
                }
            }
        }
    }
}

// The frame of a single-frame corpus file, its fragments joined.
bool corpusFrame(const fs::path& path, ImageHeader& header, std::vector<uint8_t>& stream) {
    // The file bytes must stay alive until joinFragments has run, since the fragment list is used
    // together with them. The header is filled as a by-product, and callers take the transfer
    // syntax, size and bit depth for decodeFrame from it.
    const std::vector<uint8_t> file = test::readWholeFile(path);
    if (file.empty() || readImageHeader(file.data(), file.size(), header) != 0 || !header.isDicom) return false;
    FragmentList list;
    char reason[160];
    if (listFragments(file.data(), file.size(), header, list, reason, sizeof reason) != 0) return false;
    const bool ok = joinFragments(file.data(), list, stream);
    return ok;
}

TEST(DecodeJpeg2000, CorpusFilesMatchOpjDecompress) {
    if (test::corpusDir().empty() || !fs::exists(test::corpusDir()))
        GTEST_SKIP() << "the corpus beside the project is absent";
    if (!test::toolAvailable("opj_decompress")) GTEST_SKIP() << test::toolMissing("opj_decompress");
    test::TempDir dir;
    // Counts the files compared. A missing file is passed over, but one that exists must parse and
    // decode, and if none was found the test reports a skip, not a success.
    int seen = 0;
    for (const char* name : {"syntax/wg04_ct2/CT2_J2KR", "syntax/wg04_ct2/CT2_J2KI", "quirks/GH064.dcm",
                             "quirks/explicit_VR-UN.dcm", "quirks/ELSCINT1_JP2vsJ2K.dcm"}) {
        SCOPED_TRACE(name);
        const fs::path path = test::corpusDir() / name;
        if (!fs::exists(path)) continue;
        ImageHeader h;
        std::vector<uint8_t> stream;
        ASSERT_TRUE(corpusFrame(path, h, stream));
        std::vector<uint8_t> pixels;
        char err[192] = {};
        ASSERT_EQ(decodeFrame(h.transferSyntaxUid, stream.data(), stream.size(), h.rows, h.columns, h.bitsAllocated,
                              pixels, err, sizeof err),
                  0)
            << err;
        // A JP2 file opens with a four-byte box length followed by the box type, so 'j' and 'P'
        // sit at offsets 4 and 5, where a bare codestream has the length of its SIZ segment. The
        // reference is read as one component of two bytes per sample.
        const bool jp2 = stream.size() > 8 && stream[4] == 'j' && stream[5] == 'P';
        const std::vector<uint8_t> reference = opjDecompress(stream, dir.path(), jp2 ? "jp2" : "j2k", 16, 1);
        ASSERT_FALSE(reference.empty());
        EXPECT_EQ(pixels, reference);
        ++seen;
    }
    if (seen == 0) GTEST_SKIP() << "no JPEG 2000 file of the corpus is present";
}

TEST(DecodeJpeg2000, LosslessCorpusFileGivesTheUncompressedPixels) {
    const fs::path j2k = test::corpusDir() / "syntax/wg04_ct2/CT2_J2KR";
    const fs::path native = test::corpusDir() / "syntax/wg04_ct2/CT2_UNC";
    if (!fs::exists(j2k) || !fs::exists(native)) GTEST_SKIP() << "CT2_J2KR or CT2_UNC of the corpus is absent";
    ImageHeader h;
    std::vector<uint8_t> stream;
    ASSERT_TRUE(corpusFrame(j2k, h, stream));
    const test::Decoded d = decodeCall(h.transferSyntaxUid, stream, h.rows, h.columns, h.bitsAllocated);
    ASSERT_EQ(d.rc, 0) << d.message;
    const std::vector<uint8_t> file = test::readWholeFile(native);
    ImageHeader n;
    ASSERT_EQ(readImageHeader(file.data(), file.size(), n), 0);
    // The bound is checked before the iterators are formed, as a range past the end of the file
    // would be undefined behaviour. Only as many bytes as were decoded are compared, so anything
    // after the pixels in the uncompressed file is ignored.
    ASSERT_LE(n.pixelDataValueOffset + d.pixels.size(), file.size());
    EXPECT_EQ(d.pixels, std::vector<uint8_t>(file.begin() + long(n.pixelDataValueOffset),
                                             file.begin() + long(n.pixelDataValueOffset + d.pixels.size())));
}

TEST(DecodeJpeg2000, HostileCodestreamsFailWithAClearMessage) {
    const std::vector<uint16_t> grey = makeSamples(kWidth, kHeight, 12);
    const std::vector<uint8_t> stream = encodeJpeg2000(grey, kWidth, kHeight, 12);
    const std::vector<uint8_t> colour = encodeJpeg2000(makeColour(kWidth, kHeight, 8), kWidth, kHeight, 8, 3);
    ASSERT_FALSE(stream.empty());
    ASSERT_FALSE(colour.empty());
    const std::vector<uint8_t> headerOnly(stream.begin(), stream.begin() + 60);
    const std::vector<uint8_t> half(stream.begin(), stream.begin() + long(stream.size() / 2));
    std::vector<uint8_t> garbage(200, 0xA5);
    std::vector<uint8_t> badSiz = stream;
    // Xsiz is the big-endian width at offsets 8 to 11, after the two markers, the segment length
    // and the capabilities field. Width 37 is 00 00 00 25, and with FF FF in front it reads
    // 4294901760 + 37 = 4294901797, the number expected in the message.
    badSiz[8] = 0xFF;  // Xsiz far beyond any image: a header larger than the image
    badSiz[9] = 0xFF;
    const std::vector<uint8_t> wide = encodeJpeg2000(makeSamples(100, 100, 8), 100, 100, 8);
    ASSERT_FALSE(wide.empty());
    std::vector<uint8_t> tiny = wide;  // XTsiz = YTsiz = 1: one tile per pixel
    // The tile width and height are four-byte big-endian fields at offsets 24 and 28. Setting both
    // to 1 on a 100 x 100 image makes 100 * 100 = 10000 tiles, while the image size still agrees
    // with the header, so the refusal has to come from the tile count.
    for (size_t at : {24u, 28u}) {
        tiny[at] = tiny[at + 1] = tiny[at + 2] = 0;
        tiny[at + 3] = 1;
    }
    // Two boxes: the 12-byte signature box, then a codestream box whose length of 8 covers just
    // its own length and type. No codestream bytes are left, hence the complaint about SIZ.
    std::vector<uint8_t> jp2Empty = {0,    0,    0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A,
                                     0x87, 0x0A, 0, 0,  0,   8,   'j', 'p', '2',  'c'};
    struct Case {
        const char* name;
        // Points at the vectors built above, which must outlive the table. Several rows share one
        // stream and vary only the header values passed beside it.
        const std::vector<uint8_t>* data;
        uint32_t rows, columns;
        int bitsAllocated, samplesPerPixel;
        const char* message;  // prefix of the failure line
    } cases[] = {
        {"truncated after the main header", &headerOnly, kHeight, kWidth, 16, 1, "jpeg2000: "},
        {"truncated in the middle", &half, kHeight, kWidth, 16, 1, "jpeg2000: decode failed"},
        {"not a codestream", &garbage, kHeight, kWidth, 16, 1, "jpeg2000: header rejected: no valid SIZ segment"},
        {"codestream larger than Rows", &stream, kHeight - 1, kWidth, 16, 1, "jpeg2000: rows 29 != header 28"},
        {"codestream larger than Columns", &stream, kHeight, kWidth - 5, 16, 1, "jpeg2000: columns 37 != header 32"},
        {"SIZ larger than the image", &badSiz, kHeight, kWidth, 16, 1, "jpeg2000: columns 4294901797 != header 37"},
        {"a tile per pixel", &tiny, 100, 100, 8, 1, "jpeg2000: 10000 tiles are too many"},
        {"JP2 file with an empty codestream box", &jp2Empty, kHeight, kWidth, 16, 1,
         "jpeg2000: header rejected: no valid SIZ segment"},
        {"three components for one sample", &colour, kHeight, kWidth, 8, 1,
         "jpeg2000: components 3 != SamplesPerPixel 1"},
        {"one component for three samples", &stream, kHeight, kWidth, 16, 3,
         "jpeg2000: components 1 != SamplesPerPixel 3"},
        {"12-bit precision in 8-bit samples", &stream, kHeight, kWidth, 8, 1,
         "jpeg2000: precision 12 needs BitsAllocated 16"},
        {"BitsAllocated 12", &stream, kHeight, kWidth, 12, 1, "jpeg2000: BitsAllocated must be 8 or 16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> pixels;
        char err[192] = {};
        const int rc = decodeFrame(kJ2kLossless, c.data->data(), c.data->size(), c.rows, c.columns, c.bitsAllocated,
                                   c.samplesPerPixel, pixels, err, sizeof err);
        EXPECT_EQ(rc, 2);
        EXPECT_TRUE(pixels.empty());
        // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
        // the message may vary.
        EXPECT_EQ(std::string(err).rfind(c.message, 0), 0u) << err;
    }
}

// A tiled codestream taken apart: its main header, and each tile-part (SOT to the end of its data) in order.
struct TileParts {
    // Runs from the start-of-codestream marker up to the first SOT. The closing end marker is kept
    // in neither member, so joinTileParts has to add it.
    std::vector<uint8_t> mainHeader;
    std::vector<std::vector<uint8_t>> parts;
};

TileParts splitTileParts(const std::vector<uint8_t>& stream) {
    TileParts out;
    // Starts after the two-byte opening marker. Each header segment is skipped by its marker plus
    // its length, which counts the length field itself: a segment of length 41 at offset 2 leads
    // to 2 + 2 + 41 = 45. The walk ends at the first SOT marker, FF 90.
    size_t pos = 2;
    while (pos + 4 <= stream.size() && !(stream[pos] == 0xFF && stream[pos + 1] == 0x90))
        pos += 2 + size_t(stream[pos + 2] << 8 | stream[pos + 3]);
    out.mainHeader.assign(stream.begin(), stream.begin() + long(pos));
    while (pos + 12 <= stream.size() && stream[pos] == 0xFF && stream[pos + 1] == 0x90) {
        // Psot, the big-endian tile-part length at offsets 6 to 9, counts from the first byte of
        // SOT, so adding it to pos lands on the next tile-part.
        const size_t length = size_t(stream[pos + 6]) << 24 | size_t(stream[pos + 7]) << 16 |
                              size_t(stream[pos + 8]) << 8 | stream[pos + 9];
        // A length of zero would leave pos where it is and loop for good, and one beyond the
        // remaining bytes would copy past the end; either ends the split with the parts found so
        // far.
        if (length == 0 || length > stream.size() - pos) break;
        out.parts.emplace_back(stream.begin() + long(pos), stream.begin() + long(pos + length));
        pos += length;
    }
    return out;
}

// The parts are written in the order of keep, which lets a caller drop, reorder or select tiles.
// The indices aren't checked, so they must be below parts.size(); an empty list gives the main
// header and end marker alone.
std::vector<uint8_t> joinTileParts(const TileParts& t, const std::vector<size_t>& keep) {
    std::vector<uint8_t> out = t.mainHeader;
    for (size_t i : keep) out.insert(out.end(), t.parts[i].begin(), t.parts[i].end());
    out.push_back(0xFF);  // EOC
    out.push_back(0xD9);
    return out;
}

TEST(DecodeJpeg2000, EveryTileMustCarryData) {
    // 64 x 64 in 16 x 16 tiles: 16 tile-parts, one per tile.
    const std::vector<uint16_t> samples = makeSamples(64, 64, 12);
    const std::vector<uint8_t> stream = encodeJpeg2000(samples, 64, 64, 12, 1, true, 0, false, 16);
    ASSERT_FALSE(stream.empty());
    const TileParts t = splitTileParts(stream);
    // The table below indexes all sixteen parts, so a different split must stop the test here.
    ASSERT_EQ(t.parts.size(), 16u);
    std::vector<size_t> all(16), withoutSixth, reversed(16);
    for (size_t i = 0; i < 16; ++i) {
        all[i] = i;
        reversed[i] = 15 - i;
        if (i != 5) withoutSixth.push_back(i);
    }
    // The sixth tile's tile-part with its data cut away: SOT and SOD only, Psot saying so.
    TileParts emptied = t;
    std::vector<uint8_t>& sixth = emptied.parts[5];
    // What remains is the 12-byte SOT segment and the two-byte SOD marker, FF 93, and Psot is
    // rewritten to 12 + 2 = 14 to agree. The tile index stays intact, so the tile is present by
    // name but carries no data.
    sixth.resize(14);
    sixth[6] = sixth[7] = sixth[8] = 0;
    sixth[9] = 14;
    sixth[12] = 0xFF;
    sixth[13] = 0x93;

    struct Case {
        const char* name;
        std::vector<uint8_t> stream;
        const char* message;  // the failure line's beginning; empty: decodes to the samples
    } cases[] = {
        {"all tiles", joinTileParts(t, all), ""},
        {"all tiles, last first", joinTileParts(t, reversed), ""},
        {"only the first tile", joinTileParts(t, {0}), "jpeg2000: 码流缺少图块数据（第 2 块，共 16 块）"},
        {"the sixth tile left out", joinTileParts(t, withoutSixth), "jpeg2000: 码流缺少图块数据（第 6 块，共 16 块）"},
        {"the sixth tile without data", joinTileParts(emptied, all), "jpeg2000: 码流缺少图块数据（第 6 块，共 16 块）"},
        {"no tile at all", joinTileParts(t, {}), "jpeg2000: header rejected"},  // OpenJPEG's own check
    };
    // Reversed parts must still decode to the source, since each SOT names its own tile and order
    // in the stream does not matter here. The messages count tiles from one, so index 5 is
    // reported as tile 6, and with only the first tile kept it is tile 2, the first one absent,
    // that is named.
    for (const Case& c : cases) {
        for (const char* uid : {kJ2kLossless, kHtj2kUids[0]}) {
            SCOPED_TRACE(std::string(c.name) + " " + uid);
            const test::Decoded d = decodeCall(uid, c.stream, 64, 64, 16);
            if (!*c.message) {
                ASSERT_EQ(d.rc, 0) << d.message;
                EXPECT_EQ(d.pixels, toNative(samples, 16));
            } else {
                EXPECT_EQ(d.rc, 2);
                EXPECT_EQ(d.message.rfind(c.message, 0), 0u) << d.message;
            }
        }
    }
}

TEST(DecodeJpeg2000, HugeRowsAndColumnsAreCheckedAgainstTheCodestreamBeforeAllocating) {
    const std::vector<uint8_t> stream = encodeJpeg2000(makeSamples(kWidth, kHeight, 8), kWidth, kHeight, 8);
    // 65535 x 65535 x 3 x 2 bytes is 24 GiB: refused for the stream's own size, not for memory.
    std::vector<uint8_t> pixels;
    char err[192] = {};
    // Components, rows and columns all disagree here, and the message names the components, so
    // that check comes first. The next call leaves out the sample count, gets past it and is
    // stopped at the rows, before the columns.
    EXPECT_EQ(decodeFrame(kJ2kLossless, stream.data(), stream.size(), 65535, 65535, 16, 3, pixels, err, sizeof err), 2);
    EXPECT_STREQ(err, "jpeg2000: components 1 != SamplesPerPixel 3");
    EXPECT_EQ(decodeFrame(kJ2kLossless, stream.data(), stream.size(), 65535, 65535, 16, pixels, err, sizeof err), 2);
    EXPECT_STREQ(err, "jpeg2000: rows 29 != header 65535");
}

TEST(DecodeJpeg2000, StatusCarriesTheStreamFacts) {
    const std::vector<uint8_t> stream = encodeJpeg2000(makeColour(kWidth, kHeight, 8), kWidth, kHeight, 8, 3);
    // Here decodeJpeg2000 is called directly with a buffer owned by the test, sized 37 * 29 * 3 =
    // 3219 bytes for one byte per sample.
    std::vector<uint8_t> out(size_t(kWidth) * kHeight * 3);
    DecodeStatus status;
    // Rows and columns of 0 are accepted without a size mismatch, and status then reports the
    // stream's own 37 x 29.
    EXPECT_EQ(decodeJpeg2000(stream.data(), stream.size(), 0, 0, 8, out.data(), out.size(), status, 3), kDecodeOk);
    EXPECT_EQ(status.width, kWidth);
    EXPECT_EQ(status.height, kHeight);
    EXPECT_EQ(status.components, 3);
    EXPECT_EQ(status.precision, 8);
    // Ten bytes are far short of the 3219 needed, which must give its own code, distinct from the
    // bad-arguments code that the null input below returns.
    EXPECT_EQ(decodeJpeg2000(stream.data(), stream.size(), 0, 0, 8, out.data(), 10, status, 3), kDecodeOutputTooSmall);
    EXPECT_EQ(decodeJpeg2000(nullptr, 0, 0, 0, 8, out.data(), out.size(), status), kDecodeBadArguments);
    EXPECT_STREQ(status.message, "jpeg2000: empty input or output");
}

}  // namespace
}  // namespace talvo
