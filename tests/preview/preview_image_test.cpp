// Previews of single images: the display values against the window rules, the burned-in mark, colour, the
// scale-down of large images, and files that cannot be shown. PNGs are read back with libpng's simple reader.
#include <gtest/gtest.h>

#include <png.h>

#include <cmath>
#include <string>
#include <vector>

#include "preview/package_preview.h"
#include "preview/preview_image.h"
#include "support/codec_encoders.h"
#include "support/dicom_builder.h"

namespace talvo {
namespace {

using test::Bytes;

// A failed read leaves these defaults, so the size assertions in the tests stop before any pixel
// is indexed.
struct Decoded {
    uint32_t width = 0, height = 0, channels = 0;
    std::vector<uint8_t> pixels;
};

// libpng converts to the format asked for, whatever the file holds: a grey PNG read with colour
// set comes back as three equal channels. Whether the preview is in colour is therefore checked
// through PreviewImage::color.
Decoded decodePng(const std::vector<uint8_t>& png, bool colour) {
    Decoded d;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return d;
    // The format must be set between the two read calls, because PNG_IMAGE_SIZE works from it: 5 x
    // 4 grey needs 20 bytes, 2 x 2 RGB needs 12.
    image.format = colour ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    d.channels = colour ? 3 : 1;
    d.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, d.pixels.data(), 0, nullptr)) return Decoded{};
    d.width = image.width;
    d.height = image.height;
    return d;
}

// An empty slope, intercept, center or width leaves that element out of the file. burned has its
// own flag, because present but empty is a separate case.
struct Grey {
    int rows = 4, columns = 5;
    int bitsStored = 12;
    int signedPixels = 0;
    std::string photometric = "MONOCHROME2";
    std::string slope, intercept, center, width, burned;
    bool withBurned = false;
    std::vector<int> values;  // stored values, rows x columns
};

// Elements are added in ascending tag order, as DICOM requires, so a new one has to go in at its
// place. The caller fills values with exactly rows x columns entries.
Bytes greyFile(const Grey& g) {
    test::DicomBuilder b;
    b.preamble().meta("1.2.840.10008.1.2.1");
    b.ui(0x0008, 0x0018, "1.2.3.4.5.6.7").text(0x0008, 0x0060, "CS", "CT");
    b.us(0x0028, 0x0002, 1).text(0x0028, 0x0004, "CS", g.photometric);
    b.us(0x0028, 0x0010, uint16_t(g.rows)).us(0x0028, 0x0011, uint16_t(g.columns));
    b.us(0x0028, 0x0100, 16).us(0x0028, 0x0101, uint16_t(g.bitsStored)).us(0x0028, 0x0102, uint16_t(g.bitsStored - 1));
    b.us(0x0028, 0x0103, uint16_t(g.signedPixels));
    if (g.withBurned) b.text(0x0028, 0x0301, "CS", g.burned);
    if (!g.center.empty()) b.text(0x0028, 0x1050, "DS", g.center);
    if (!g.width.empty()) b.text(0x0028, 0x1051, "DS", g.width);
    if (!g.intercept.empty()) b.text(0x0028, 0x1052, "DS", g.intercept);
    if (!g.slope.empty()) b.text(0x0028, 0x1053, "DS", g.slope);
    Bytes pixels;
    for (int v : g.values) {
        // Keeps the low bitsStored bits of the two's complement: -200 in 12 bits becomes 3896
        // (0xF38). The upper bits stay zero, so a reader has to extend the sign from bit 11.
        const uint16_t u = uint16_t(v) & uint16_t((1u << g.bitsStored) - 1);
        pixels.push_back(uint8_t(u & 0xFF));
        pixels.push_back(uint8_t(u >> 8));
    }
    b.pixelData(pixels);
    return b.bytes();
}

// PS3.3 C.11.2.1.2.1, written out independently of the code under test.
int expectedWindow(double x, double c, double w) {
    // With w = 1 both edges fall on c - 0.5, so one of these two tests catches every x and the
    // division by w - 1 = 0 is not reached.
    if (x <= c - 0.5 - (w - 1) / 2) return 0;
    if (x > c - 0.5 + (w - 1) / 2) return 255;
    // For x = 0 in window 40/400 this is (-39.5 / 399 + 0.5) * 255 = 102.26, giving 102. Halves
    // round up: x = 39.5 gives 127.5 and so 128.
    const double y = ((x - (c - 0.5)) / (w - 1) + 0.5) * 255;
    return int(std::floor(y + 0.5));
}

// The edges of 40/400 are -160 and 239, so -159.5 is inside yet rounds to 0, while 239.5 is
// already outside. Width 1 acts as a threshold at c - 0.5.
TEST(WindowLinear, EdgesOfTheWindow) {
    struct Case {
        double x, c, w;
        int y;
    } cases[] = {
        {0, 40, 400, 102},    {-160, 40, 400, 0}, {-159.5, 40, 400, 0}, {239.5, 40, 400, 255}, {240, 40, 400, 255},
        {39.5, 40, 400, 128}, {100, 100, 1, 255}, {99.5, 100, 1, 0},    {1e9, 0, 10, 255},     {-1e9, 0, 10, 0},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(windowLinear(k.x, k.c, k.w), k.y) << k.x << " at " << k.c << "/" << k.w;
        // The helper is held to the same table, because the rendering tests take their expected
        // pixels from it.
        EXPECT_EQ(expectedWindow(k.x, k.c, k.w), k.y);
    }
}

// The stored values run from -200 to 560, which the rescale turns into -1424 to 96. The window
// starts at -160, so the first sixteen pixels are black and the last four grey.
TEST(RenderPreview, RescaledThenWindowedAsTheSliceSays) {
    Grey g;
    g.signedPixels = 1;
    g.slope = "2";
    g.intercept = "-1024";
    g.center = "40";
    g.width = "400";
    for (int i = 0; i < g.rows * g.columns; ++i) g.values.push_back(-200 + i * 40);  // signed 12-bit
    const Bytes file = greyFile(g);
    PreviewImage p;
    ASSERT_TRUE(renderPreview(file, p));
    EXPECT_FALSE(p.color);
    EXPECT_FALSE(p.burnedIn);
    const Decoded d = decodePng(p.png, false);
    ASSERT_EQ(d.width, 5u);
    ASSERT_EQ(d.height, 4u);
    for (size_t i = 0; i < g.values.size(); ++i)
        EXPECT_EQ(d.pixels[i], expectedWindow(g.values[i] * 2.0 - 1024, 40, 400)) << i;
}

// A width of 0, or a center without a width, counts as no window, and the image's own range is
// used. MONOCHROME1 shows low values bright, so its result is inverted.
TEST(RenderPreview, WithoutAWindowMinimumToMaximum) {
    struct Case {
        std::string center, width, photometric;
    } cases[] = {
        {"", "", "MONOCHROME2"}, {"40", "0", "MONOCHROME2"}, {"40", "", "MONOCHROME2"}, {"", "", "MONOCHROME1"}};
    for (const Case& k : cases) {
        Grey g;
        g.center = k.center;
        g.width = k.width;
        g.photometric = k.photometric;
        for (int i = 0; i < g.rows * g.columns; ++i) g.values.push_back(1000 + i * i);
        PreviewImage p;
        ASSERT_TRUE(renderPreview(greyFile(g), p));
        const Decoded d = decodePng(p.png, false);
        ASSERT_EQ(d.pixels.size(), g.values.size());
        const bool invert = k.photometric == "MONOCHROME1";
        // This puts the extremes exactly on the edges: lo = 1000 and hi = 1361 give w = 362 and c
        // = 1181, hence outputs of 0 and 255.
        const double lo = 1000, hi = 1000 + 19 * 19, w = hi - lo + 1, c = lo + w / 2;
        for (size_t i = 0; i < g.values.size(); ++i) {
            const int y = expectedWindow(g.values[i], c, w);
            EXPECT_EQ(d.pixels[i], invert ? 255 - y : y) << k.center << "/" << k.width << " " << i;
        }
        EXPECT_EQ(d.pixels.front(), invert ? 255 : 0);
        EXPECT_EQ(d.pixels.back(), invert ? 0 : 255);
    }
}

// An absent or empty element leaves the mark off, as NO does. The other texts set it, even lower
// case and the undefined MAYBE.
TEST(RenderPreview, BurnedInMarkedUnlessTheSliceSaysNo) {
    struct Case {
        bool present;
        std::string value;
        bool marked;
    } cases[] = {{false, "", false}, {true, "NO", false}, {true, "YES", true},
                 {true, "", false},  {true, "yes", true}, {true, "MAYBE", true}};
    for (const Case& k : cases) {
        Grey g;
        g.withBurned = k.present;
        g.burned = k.value;
        // A flat image without a window, where minimum equals maximum, must still render.
        g.values.assign(size_t(g.rows * g.columns), 7);
        PreviewImage p;
        ASSERT_TRUE(renderPreview(greyFile(g), p));
        EXPECT_EQ(p.burnedIn, k.marked) << "'" << k.value << "'";
    }
}

// planar only fills in PlanarConfiguration. The samples are written as passed, so the caller has
// to put them in the matching order.
Bytes colourFile(const std::string& photometric, int planar, const Bytes& samples, int rows, int columns) {
    test::DicomBuilder b;
    b.preamble().meta("1.2.840.10008.1.2.1", "1.2.840.10008.5.1.4.1.1.7");
    b.us(0x0028, 0x0002, 3).text(0x0028, 0x0004, "CS", photometric).us(0x0028, 0x0006, uint16_t(planar));
    b.us(0x0028, 0x0010, uint16_t(rows)).us(0x0028, 0x0011, uint16_t(columns));
    b.us(0x0028, 0x0100, 8).us(0x0028, 0x0101, 8).us(0x0028, 0x0102, 7).us(0x0028, 0x0103, 0);
    b.pixelData(samples, "OB");
    return b.bytes();
}

TEST(RenderPreview, ColourStaysColour) {
    const Bytes rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30};  // 2 x 2, interleaved
    const Bytes planar = {255, 0, 0, 10, 0, 255, 0, 20, 0, 0, 255, 30};
    // The last pixel works out as R = 76 + 1.402 * 127 = 254 with G and B close to 0; the other
    // three have neutral chroma and keep their luma.
    const Bytes ybr = {128, 128, 128, 255, 128, 128, 0, 128, 128, 76, 85, 255};  // grey, white, black, red-ish
    struct Case {
        std::string photometric;
        int planar;
        const Bytes* samples;
        Bytes expected;
    } cases[] = {
        {"RGB", 0, &rgb, rgb},
        {"RGB", 1, &planar, rgb},
        {"YBR_FULL", 0, &ybr, {128, 128, 128, 255, 255, 255, 0, 0, 0, 254, 0, 0}},
    };
    for (const Case& k : cases) {
        PreviewImage p;
        ASSERT_TRUE(renderPreview(colourFile(k.photometric, k.planar, *k.samples, 2, 2), p)) << k.photometric;
        EXPECT_TRUE(p.color);
        const Decoded d = decodePng(p.png, true);
        ASSERT_EQ(d.pixels.size(), 12u);
        for (size_t i = 0; i < 12; ++i) EXPECT_NEAR(d.pixels[i], k.expected[i], 1) << k.photometric << " " << i;
    }
}

TEST(RenderPreview, JpegLosslessDecodedFromThePackage) {
    const std::vector<uint16_t> samples = test::makeSamples(16, 8, 12, 5);
    test::DicomBuilder b;
    b.preamble().meta("1.2.840.10008.1.2.4.70");
    b.us(0x0028, 0x0002, 1).text(0x0028, 0x0004, "CS", "MONOCHROME2");
    b.us(0x0028, 0x0010, 8).us(0x0028, 0x0011, 16);
    b.us(0x0028, 0x0100, 16).us(0x0028, 0x0101, 12).us(0x0028, 0x0102, 11).us(0x0028, 0x0103, 0);
    // This window has its edges at 0 and 4095, so no 12-bit sample is clipped.
    b.text(0x0028, 0x1050, "DS", "2048").text(0x0028, 0x1051, "DS", "4096");
    b.encapsulatedPixelData({}, {test::encodeJpegLossless(samples, 16, 8, 12, 1)});
    PreviewImage p;
    ASSERT_TRUE(renderPreview(b.bytes(), p));
    const Decoded d = decodePng(p.png, false);
    ASSERT_EQ(d.pixels.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(d.pixels[i], expectedWindow(samples[i], 2048, 4096)) << i;
}

TEST(RenderPreview, LargeImageScaledDownByAWholeFactor) {
    Grey g;
    g.rows = 3;
    // Twice the limit plus one column is still too wide after halving, which forces the factor up
    // to 3.
    g.columns = int(kPreviewMaxSide) * 2 + 1;  // factor 3
    for (int i = 0; i < g.rows * g.columns; ++i) g.values.push_back((i % g.columns) % 3 == 0 ? 0 : 300);
    // With 150/301 the edges are -0.5 and 299.5, so 0 displays as 0 and 300 as 255. Picking single
    // pixels instead of averaging could not give the 170 expected below.
    g.center = "150";
    g.width = "301";
    PreviewImage p;
    ASSERT_TRUE(renderPreview(greyFile(g), p));
    EXPECT_EQ(p.columns, uint32_t(g.columns));
    EXPECT_EQ(p.width, uint32_t(g.columns / 3));
    EXPECT_EQ(p.height, 1u);
    const Decoded d = decodePng(p.png, false);
    ASSERT_EQ(d.pixels.size(), size_t(p.width));
    for (uint8_t v : d.pixels) EXPECT_EQ(v, 170);  // (0 + 255 + 255) / 3
}

// The same p goes through each refusal and its png is checked at the end, so a refused file must
// leave no image behind.
TEST(RenderPreview, NothingShownForWhatIsNoImage) {
    Grey g;
    g.values.assign(size_t(g.rows * g.columns), 1);
    const Bytes good = greyFile(g);
    PreviewImage p;
    EXPECT_FALSE(renderPreview({}, p));
    EXPECT_FALSE(renderPreview(Bytes(good.begin(), good.end() - 2), p)) << "pixel data cut short";
    EXPECT_FALSE(renderPreview(Bytes(good.begin(), good.begin() + 300), p));
    EXPECT_FALSE(renderPreview(test::bytesOf("not a DICOM file at all, just some words"), p));
    test::DicomBuilder palette;
    palette.preamble().meta();
    palette.us(0x0028, 0x0002, 1).text(0x0028, 0x0004, "CS", "PALETTE COLOR");
    palette.us(0x0028, 0x0010, 1).us(0x0028, 0x0011, 2).us(0x0028, 0x0100, 8).us(0x0028, 0x0101, 8);
    palette.pixelData({1, 2}, "OB");
    EXPECT_FALSE(renderPreview(palette.bytes(), p));
    EXPECT_TRUE(p.png.empty());
    // Every prefix of a good file is refused or shown, never read past.
    for (size_t n = 0; n < good.size(); n += 7) renderPreview(Bytes(good.begin(), good.begin() + n), p);
}

// Entry numbers start at 1 and are spaced (entries - 1) / (count - 1) apart, then rounded: 150
// entries in 12 places give steps of 13.55, so 1, 14.55 and 28.09 become 1, 15 and 28. A half
// rounds up, as 225.5 to 226.
TEST(ContactSheet, EntriesSpreadEvenlyFirstAndLastIncluded) {
    struct Case {
        uint64_t entries;
        int count;
        std::vector<uint64_t> chosen;
    } cases[] = {
        {0, 12, {}},
        {1, 12, {1}},
        {5, 12, {1, 2, 3, 4, 5}},
        {12, 12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {13, 12, {1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13}},
        {150, 12, {1, 15, 28, 42, 55, 69, 82, 96, 109, 123, 136, 150}},
        {450, 3, {1, 226, 450}},
    };
    for (const Case& k : cases) EXPECT_EQ(contactSheetEntries(k.entries, k.count), k.chosen) << k.entries;
}

}  // namespace
}  // namespace talvo
