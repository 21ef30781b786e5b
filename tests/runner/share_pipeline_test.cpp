#include "share/share_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "codec/pixel_decoder.h"
#include "package/output_zip.h"
#include "runner/job_runner.h"
#include "share/share_fixtures.h"
#include "share/uid_factory.h"
#include "support/archive_builder.h"
#include "support/codec_encoders.h"
#include "support/dcmtk_runner.h"
#include "support/temp_dir.h"
#include "support/zip_reader.h"

namespace talvo {
namespace {

using test::Bytes;
using test::SliceFields;

struct PlanCase {
    const char* what;
    uint32_t size;
    int bits;
    uint64_t slices;
    double mb;
    int factor, stride;
    bool fallback;
};

TEST(MakeSharePlan, SmallestFactorThenSmallestStrideThatFits) {
    const PlanCase cases[] = {
        {"16-bit 30 MB", 512, 16, 500, 30, 2, 3, false},
        {"16-bit 100 MB", 512, 16, 500, 100, 2, 1, false},
        {"16-bit 5 MB", 512, 16, 500, 5, 4, 4, false},
        {"16-bit 1 MB", 512, 16, 500, 1, 6, 10, false},
        {"8-bit 30 MB", 512, 8, 500, 30, 2, 2, false},
        {"BitsAllocated 0 counts as 16", 512, 0, 500, 30, 2, 3, false},
        {"10 slices at any size", 512, 16, 10, 200, 16, 1, true},
        {"nothing fits: stride keeps 12", 512, 16, 500, 0.01, 16, 41, true},
        {"13 slices that do not fit", 4096, 16, 13, 0.001, 16, 1, true},
    };
    for (const PlanCase& c : cases) {
        const SharePlan p = makeSharePlan(c.size, c.size, c.bits, c.slices, c.mb, 0, 0);
        EXPECT_EQ(p.factor, c.factor) << c.what;
        EXPECT_EQ(p.stride, c.stride) << c.what;
        EXPECT_EQ(p.fallback, c.fallback) << c.what;
    }
    // A manual factor is taken as it is; a manual stride counts only with it.
    EXPECT_EQ(makeSharePlan(512, 512, 16, 500, 30, 3, 0).stride, 1);
    EXPECT_EQ(makeSharePlan(512, 512, 16, 500, 30, 3, 7).stride, 7);
    EXPECT_EQ(makeSharePlan(512, 512, 16, 500, 30, 0, 7).stride, 3);
}

ShareSlice slice(uint32_t ordinal, bool hasPosition, double key, bool hasInstance, int32_t instance) {
    ShareSlice s;
    std::memset(&s.header, 0, sizeof s.header);
    s.fileOrdinal = ordinal;
    s.header.hasImagePosition = hasPosition;
    s.sortKey = key;
    s.header.hasInstanceNumber = hasInstance;
    s.header.instanceNumber = instance;
    return s;
}

TEST(CompareShareSlices, OrdersWithoutOverflow) {
    EXPECT_LT(compareShareSlices(slice(0, true, -1, true, 9), slice(1, true, 2, true, 1)), 0);
    // Equal keys fall through to the instance numbers, then to the archive order.
    EXPECT_GT(compareShareSlices(slice(0, true, 1, true, 9), slice(1, true, 1, true, 1)), 0);
    EXPECT_LT(compareShareSlices(slice(0, true, 1, false, 9), slice(1, true, 1, true, 1)), 0);
    // Differences that a subtraction would overflow.
    EXPECT_LT(compareShareSlices(slice(0, false, 0, true, INT_MIN), slice(0, false, 0, true, INT_MAX)), 0);
    EXPECT_GT(compareShareSlices(slice(0, false, 0, true, INT_MAX), slice(0, false, 0, true, -2)), 0);
    EXPECT_LT(compareShareSlices(slice(0, false, 0, false, 0), slice(0xFFFFFFFFu, false, 0, false, 0)), 0);
    EXPECT_GT(compareShareSlices(slice(0xFFFFFFFFu, false, 0, false, 0), slice(1, false, 0, false, 0)), 0);
    EXPECT_EQ(compareShareSlices(slice(3, false, 0, true, 5), slice(4, false, 0, true, 5)), 0);
}

TEST(SortShareSlices, MixedSeriesKeepsEverySlice) {
    // Positions on some slices and instance numbers on others make the comparison intransitive;
    // the sort must still return a permutation.
    std::mt19937 rng(7);
    std::vector<ShareSlice> v;
    for (uint32_t i = 0; i < 3000; ++i)
        v.push_back(slice(i, rng() % 2, double(rng() % 50), rng() % 3 != 0, int32_t(rng() % 40) - 20));
    ASSERT_TRUE(sortShareSlices(v));
    ASSERT_EQ(v.size(), 3000u);
    std::set<uint32_t> seen;
    for (const ShareSlice& s : v) seen.insert(s.fileOrdinal);
    EXPECT_EQ(seen.size(), 3000u);

    // A consistent series comes out in order.
    std::vector<ShareSlice> w;
    for (uint32_t i = 0; i < 100; ++i) w.push_back(slice(i, true, double((i * 37) % 100), true, 0));
    ASSERT_TRUE(sortShareSlices(w));
    for (size_t i = 1; i < w.size(); ++i) EXPECT_LT(w[i - 1].sortKey, w[i].sortKey);
}

// A share job over an archive of the given entries; the package read back.
struct ShareRun {
    int rc = 0;
    std::string message;
    JobReport report;
    std::vector<test::ZipEntry> entries;
    std::vector<ImageHeader> headers;
};

ShareRun runShare(const std::vector<test::ArchiveItem>& items, JobOptions options = {}) {
    test::TempDir dir;
    const std::string in = dir.file("in.zip"), out = dir.file("out.zip");
    EXPECT_TRUE(test::writeArchive(in, "zip", "none", items));
    options.mode = JobMode::share;
    ShareRun run;
    char err[512] = {};
    run.rc = runJob(in.c_str(), out.c_str(), options, run.report, err, sizeof err);
    run.message = err;
    // A job that wrote no image leaves no package where none was.
    if (run.rc != 0) {
        if (run.message == "没有写出任何图像") {
            EXPECT_FALSE(std::filesystem::exists(test::pathOf(out)));
        }
        return run;
    }
    EXPECT_TRUE(test::readZip(out, run.entries));
    for (const test::ZipEntry& e : run.entries) {
        ImageHeader h;
        EXPECT_EQ(readImageHeader(e.data.data(), e.data.size(), h), 0);
        run.headers.push_back(h);
    }
    return run;
}

// count slices of one series along z, stored in shuffled order; the z of slice i is i * 0.5.
std::vector<test::ArchiveItem> seriesItems(const std::string& uid, int count, uint32_t seed, SliceFields s = {}) {
    std::vector<int> order(size_t(count), 0);
    for (int i = 0; i < count; ++i) order[size_t(i)] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    std::vector<test::ArchiveItem> items;
    for (int i : order) {
        s.series = uid;
        s.sopInstance = uid + "." + std::to_string(i + 1);
        s.instance = count - i;  // against the position order, so only positions can give the right one
        s.position[2] = i * 0.5;
        items.push_back(
            {"DICOM/" + uid + "/IM" + std::to_string(i), test::nativeSlice(s, test::ramp(64, uint16_t(i)))});
    }
    return items;
}

TEST(BuildSharePackage, LargestSeriesOnlySortedWithFreshIdentifiers) {
    auto items = seriesItems("1.2.3.300", 300, 1);
    auto small = seriesItems("1.2.3.200", 200, 2);
    items.insert(items.begin() + 100, small.begin(), small.end());
    items.push_back({"readme.txt", test::bytesOf("not dicom")});
    JobOptions o;
    o.factor = 2;
    o.stride = 3;
    const ShareRun run = runShare(items, o);
    ASSERT_EQ(run.rc, 0) << run.message;
    EXPECT_EQ(run.report.series, 1);
    EXPECT_EQ(run.report.seriesSlices, 300);
    EXPECT_EQ(run.report.entries, 501);
    EXPECT_EQ(run.report.dicom, 500);
    EXPECT_EQ(run.report.factor, 2);
    EXPECT_EQ(run.report.stride, 3);
    ASSERT_EQ(run.entries.size(), 100u);
    EXPECT_EQ(run.report.written, 100);
    std::set<std::string> sops;
    for (size_t k = 0; k < run.headers.size(); ++k) {
        const ImageHeader& h = run.headers[k];
        char name[32];
        std::snprintf(name, sizeof name, "case/%06zu.dcm", k + 1);
        EXPECT_EQ(run.entries[k].name, name);
        // Slices 0, 3, 6, ... in position order; the position is the centre of the first 2 x 2 block.
        EXPECT_DOUBLE_EQ(h.imagePosition[2], double(3 * k) * 0.5);
        EXPECT_DOUBLE_EQ(h.imagePosition[0], 0.15);
        EXPECT_DOUBLE_EQ(h.imagePosition[1], 0.15);
        EXPECT_EQ(h.rows, 4u);
        EXPECT_DOUBLE_EQ(h.sliceThickness, 0.9);  // stride x SliceThickness
        EXPECT_STREQ(h.seriesInstanceUid, run.headers[0].seriesInstanceUid);
        EXPECT_STREQ(h.studyInstanceUid, run.headers[0].studyInstanceUid);
        EXPECT_STRNE(h.studyInstanceUid, h.seriesInstanceUid);
        EXPECT_TRUE(sops.insert(h.sopInstanceUid).second);
        EXPECT_STRNE(h.sopInstanceUid, h.seriesInstanceUid);
        EXPECT_EQ(std::string(h.seriesInstanceUid).find("1.2.3."), std::string::npos);
        // Numbered 1..N in the kept order, whatever the source said; one new frame of reference for all.
        EXPECT_EQ(h.instanceNumber, int(k + 1));
        const auto all = test::elementsOf(run.entries[k].data);
        const test::Written* frame = test::find(all, 0x0020, 0x0052);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->value, test::find(test::elementsOf(run.entries[0].data), 0x0020, 0x0052)->value);
        const std::string frameUid = frame->value.c_str();  // without its padding
        EXPECT_EQ(frameUid.rfind("2.25.", 0), 0u);
        EXPECT_NE(frameUid, h.seriesInstanceUid);
        EXPECT_NE(frameUid, h.studyInstanceUid);
        EXPECT_EQ(test::find(all, 0x0010, 0x0020)->value.size(), 22u) << "P and 20 digits, padded";
    }
}

// count slices along z with extra elements after the pixel module (the reader does not need tag order here).
std::vector<test::ArchiveItem> seriesWith(int count, const std::function<void(test::DicomBuilder&, int)>& extra) {
    std::vector<test::ArchiveItem> items;
    for (int i = 0; i < count; ++i) {
        SliceFields s;
        s.sopInstance = "1.2.3.9." + std::to_string(i + 1);
        s.instance = i + 1;
        s.position[2] = i;
        test::DicomBuilder b = test::sliceStart(s);
        extra(b, i);
        b.pixelData(test::toNative(test::ramp(64), 16));
        items.push_back({"IM" + std::to_string(i), b.bytes()});
    }
    return items;
}

TEST(BuildSharePackage, BurnedInAnnotationOfAKeptSliceWithdrawsTheClaimForThePackage) {
    JobOptions o;
    o.factor = 1;
    o.stride = 2;
    const char* const line = "BurnedInAnnotation = YES";
    // Slice 2 is kept and says YES: every file says identity is not removed.
    const ShareRun kept = runShare(
        seriesWith(6, [](test::DicomBuilder& b, int i) { b.text(0x0028, 0x0301, "CS", i == 2 ? "YES" : "NO"); }), o);
    ASSERT_EQ(kept.rc, 0) << kept.message;
    ASSERT_EQ(kept.entries.size(), 3u);
    for (size_t k = 0; k < kept.entries.size(); ++k) {
        const auto all = test::elementsOf(kept.entries[k].data);
        EXPECT_EQ(test::find(all, 0x0012, 0x0062)->value, "NO");
        EXPECT_EQ(test::find(all, 0x0028, 0x0301)->value, k == 1 ? "YES " : "NO");
    }
    EXPECT_NE(std::string(kept.report.notes).find(line), std::string::npos) << kept.report.notes;

    // "yes" and "YES\NO" are no valid CS, yet say the same: kept as "YES", and the claim is withdrawn.
    for (const char* spelling : {"yes", "YES\\NO"}) {
        SCOPED_TRACE(spelling);
        const ShareRun lower =
            runShare(seriesWith(6, [spelling](test::DicomBuilder& b,
                                              int i) { b.text(0x0028, 0x0301, "CS", i == 2 ? spelling : "NO"); }),
                     o);
        ASSERT_EQ(lower.rc, 0) << lower.message;
        ASSERT_EQ(lower.entries.size(), 3u);
        for (size_t k = 0; k < lower.entries.size(); ++k) {
            const auto all = test::elementsOf(lower.entries[k].data);
            EXPECT_EQ(test::find(all, 0x0012, 0x0062)->value, "NO");
            EXPECT_EQ(test::find(all, 0x0028, 0x0301)->value, k == 1 ? "YES " : "NO");
        }
        const std::string notes = lower.report.notes;
        EXPECT_NE(notes.find(line), std::string::npos) << notes;
        EXPECT_NE(notes.find("BurnedInAnnotation (0028,0301)：1 层的值不符合 CS 格式，已改为 YES"), std::string::npos)
            << notes;
    }

    // Slice 3 says YES but is not kept: the claim stands and no line is written.
    const ShareRun dropped = runShare(seriesWith(6,
                                                 [](test::DicomBuilder& b, int i) {
                                                     if (i == 3) b.text(0x0028, 0x0301, "CS", "YES");
                                                 }),
                                      o);
    ASSERT_EQ(dropped.entries.size(), 3u);
    for (const test::ZipEntry& e : dropped.entries)
        EXPECT_EQ(test::find(test::elementsOf(e.data), 0x0012, 0x0062)->value, "YES ");
    EXPECT_EQ(std::string(dropped.report.notes).find(line), std::string::npos) << dropped.report.notes;
}

TEST(BuildSharePackage, RefusedValuesGetOneLineEachWithoutTheValue) {
    JobOptions o;
    o.factor = 1;
    const ShareRun run = runShare(seriesWith(5,
                                             [](test::DicomBuilder& b, int i) {
                                                 b.text(0x0028, 0x1050, "DS", "ZHANG SAN 1980");
                                                 if (i % 2 == 0) b.text(0x0020, 0x1041, "DS", "TEL 555 1234");
                                                 b.text(0x0018, 0x0060, "DS", i == 4 ? "LI SI" : "120");
                                             }),
                                  o);
    ASSERT_EQ(run.rc, 0) << run.message;
    ASSERT_EQ(run.entries.size(), 5u);
    const std::string notes = run.report.notes;
    EXPECT_NE(notes.find("WindowCenter (0028,1050)：5 层的值不符合 DS 格式，已略去\n"), std::string::npos) << notes;
    EXPECT_NE(notes.find("SliceLocation (0020,1041)：3 层的值不符合 DS 格式，已略去\n"), std::string::npos) << notes;
    EXPECT_NE(notes.find("KVP (0018,0060)：1 层的值不符合 DS 格式，已留空\n"), std::string::npos) << notes;
    for (const char* secret : {"ZHANG", "TEL 555", "LI SI"}) {
        EXPECT_EQ(notes.find(secret), std::string::npos) << secret;
        for (const test::ZipEntry& e : run.entries)
            EXPECT_EQ(std::string(e.data.begin(), e.data.end()).find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(test::find(test::elementsOf(run.entries[0].data), 0x0018, 0x0060)->value, "120 ");
    EXPECT_EQ(test::find(test::elementsOf(run.entries[4].data), 0x0018, 0x0060)->value, "");
}

TEST(BuildSharePackage, OrderWithoutPositionsAndFailedSlicesLeaveNoGaps) {
    // No positions: InstanceNumber orders. Slice 3 (by instance) is one byte short and fails.
    std::vector<test::ArchiveItem> items;
    for (int i = 0; i < 10; ++i) {
        SliceFields s;
        s.hasPosition = false;
        s.instance = 10 - i;
        Bytes file = test::nativeSlice(s, test::ramp(64, uint16_t(100 * s.instance)));
        if (s.instance == 4) {
            ImageHeader h;
            readImageHeader(file.data(), file.size(), h);
            file[h.pixelDataValueOffset - 4] = 2;  // declared length 2
            file.resize(h.pixelDataValueOffset + 2);
        }
        items.push_back({"IM" + std::to_string(i), file});
    }
    JobOptions o;
    o.factor = 1;
    o.stride = 3;
    const ShareRun run = runShare(items, o);
    ASSERT_EQ(run.rc, 0) << run.message;
    EXPECT_EQ(run.report.failed, 1);
    // The failed slice is named by its place in the series, never by its file's name.
    EXPECT_NE(std::string(run.report.notes).find("第 4 层：PixelData 长度不足"), std::string::npos) << run.report.notes;
    EXPECT_EQ(std::string(run.report.notes).find("IM"), std::string::npos) << run.report.notes;
    ASSERT_EQ(run.headers.size(), 3u);
    // Renumbered by place among the kept slices: the failed one leaves its number unused.
    EXPECT_EQ(run.headers[0].instanceNumber, 1);
    EXPECT_EQ(run.headers[1].instanceNumber, 3);
    EXPECT_EQ(run.headers[2].instanceNumber, 4);
    EXPECT_EQ(run.entries[2].name, "case/000003.dcm");
    EXPECT_FALSE(run.headers[0].hasImagePosition);

    // Neither positions nor instance numbers: the archive order.
    items.clear();
    for (int i = 0; i < 4; ++i) {
        SliceFields s;
        s.hasPosition = s.hasInstance = false;
        items.push_back({"IM" + std::to_string(i), test::nativeSlice(s, test::ramp(64, uint16_t(1000 * i)))});
    }
    const ShareRun plain = runShare(items, o);
    ASSERT_EQ(plain.headers.size(), 2u);
    EXPECT_EQ(plain.entries[1].data.back(), uint8_t((3000 + 63) >> 8));
}

TEST(BuildSharePackage, TooFewSlicesGetTheLargestFactor) {
    const ShareRun run = runShare(seriesItems("1.2.3.10", 10, 3));
    ASSERT_EQ(run.rc, 0) << run.message;
    EXPECT_EQ(run.report.factor, 16);
    EXPECT_EQ(run.report.stride, 1);
    EXPECT_NE(std::string(run.report.notes).find("目标体积太小，已用最大降采样（16×，每 1 层取 1 层）"),
              std::string::npos);
    ASSERT_EQ(run.headers.size(), 10u);
    EXPECT_EQ(run.headers[0].rows, 1u);
}

TEST(BuildSharePackage, UndecodableSeriesFailsWithItsLines) {
    std::vector<test::ArchiveItem> items;
    for (int i = 0; i < 5; ++i) {
        SliceFields s;
        s.ts = "1.2.840.10008.1.2.4.100";  // MPEG-2: no decoder here
        s.position[2] = i;
        test::DicomBuilder b = test::sliceStart(s);
        b.encapsulatedPixelData({}, {test::counting(40)});
        items.push_back({"J2K" + std::to_string(i), b.bytes()});
    }
    const ShareRun run = runShare(items);
    EXPECT_EQ(run.rc, -1);
    EXPECT_EQ(run.message, "没有写出任何图像");
    EXPECT_EQ(run.report.failed, 5);
    EXPECT_EQ(run.report.written, 0);
    EXPECT_NE(std::string(run.report.notes).find("第 1 层：不支持的传输语法"), std::string::npos) << run.report.notes;
}

// A JPEG 2000 or HTJ2K series is shared like any other: every output sample is the rounded mean of its block of
// decoded source samples, and a lossy source is marked.
TEST(BuildSharePackage, Jpeg2000SeriesIsSharedAsBlockMeansOfItsDecodedPixels) {
    constexpr int kRows = 18, kColumns = 21, kSlices = 13, kFactor = 2;
    struct {
        const char* ts;
        bool lossy;
    } syntaxes[] = {{"1.2.840.10008.1.2.4.90", false},
                    {"1.2.840.10008.1.2.4.91", true},
                    {"1.2.840.10008.1.2.4.201", false},
                    {"1.2.840.10008.1.2.4.203", true}};
    for (const auto& syntax : syntaxes) {
        SCOPED_TRACE(syntax.ts);
        std::vector<test::ArchiveItem> items;
        std::vector<std::vector<uint8_t>> decoded;  // by slice, in position order
        for (int i = 0; i < kSlices; ++i) {
            SliceFields s;
            s.ts = syntax.ts;
            s.rows = kRows;
            s.columns = kColumns;
            s.bitsStored = 12;
            s.sopInstance = "1.2.3.100." + std::to_string(i + 1);
            s.position[2] = i * 0.5;
            const std::vector<uint16_t> samples = test::makeSamples(kColumns, kRows, 12, uint32_t(i + 1));
            const Bytes stream = test::encodeJpeg2000(samples, kColumns, kRows, 12, 1, !syntax.lossy, 8.0f);
            ASSERT_FALSE(stream.empty());
            std::vector<uint8_t> pixels;
            char err[192] = {};
            ASSERT_EQ(
                decodeFrame(syntax.ts, stream.data(), stream.size(), kRows, kColumns, 16, pixels, err, sizeof err), 0)
                << err;
            if (!syntax.lossy) {
                EXPECT_EQ(pixels, test::toNative(samples, 16));
            }
            decoded.push_back(pixels);
            test::DicomBuilder b = test::sliceStart(s);
            b.encapsulatedPixelData({}, {stream});
            items.push_back({"DICOM/IM" + std::to_string(kSlices - i), b.bytes()});
        }
        JobOptions o;
        o.factor = kFactor;
        const ShareRun run = runShare(items, o);
        ASSERT_EQ(run.rc, 0) << run.message;
        EXPECT_EQ(run.report.failed, 0) << run.report.notes;
        ASSERT_EQ(run.entries.size(), size_t(kSlices));
        for (int k = 0; k < kSlices; ++k) {
            const ImageHeader& h = run.headers[size_t(k)];
            const Bytes& file = run.entries[size_t(k)].data;
            ASSERT_EQ(h.rows, uint32_t((kRows + 1) / 2));
            ASSERT_EQ(h.columns, uint32_t((kColumns + 1) / 2));
            ASSERT_LE(h.pixelDataValueOffset + uint64_t(h.rows) * h.columns * 2, file.size());
            const std::vector<uint8_t>& src = decoded[size_t(k)];
            for (uint32_t oy = 0; oy < h.rows; ++oy)
                for (uint32_t ox = 0; ox < h.columns; ++ox) {
                    uint64_t sum = 0, n = 0;
                    for (uint32_t y = oy * kFactor; y < std::min<uint32_t>(oy * kFactor + kFactor, kRows); ++y)
                        for (uint32_t x = ox * kFactor; x < std::min<uint32_t>(ox * kFactor + kFactor, kColumns); ++x) {
                            sum += src[2 * (y * kColumns + x)] | src[2 * (y * kColumns + x) + 1] << 8;
                            ++n;
                        }
                    const size_t at = h.pixelDataValueOffset + 2 * (size_t(oy) * h.columns + ox);
                    ASSERT_EQ(file[at] | file[at + 1] << 8, int((sum + n / 2) / n)) << "slice " << k;
                }
            const auto elements = test::elementsOf(file);
            const test::Written* lossy = test::find(elements, 0x0028, 0x2110);
            if (syntax.lossy) {
                ASSERT_NE(lossy, nullptr);
                EXPECT_EQ(lossy->value, "01");
            } else {
                EXPECT_EQ(lossy, nullptr);
            }
        }
    }
}

TEST(BuildSharePackage, ColourNestedAndEmptyInputs) {
    SliceFields colour;
    colour.photometric = "RGB";
    auto items = seriesItems("1.2.3.5", 3, 4);
    items.push_back({"colour", test::nativeSlice(colour, test::ramp(64))});
    JobOptions o;
    o.keepColor = 1;
    const ShareRun run = runShare(items, o);
    ASSERT_EQ(run.rc, 0) << run.message;
    EXPECT_EQ(run.report.skippedColor, 1);
    EXPECT_EQ(run.headers.size(), 3u);

    EXPECT_NE(std::string(run.report.notes).find("第 4 个条目：彩色图像已跳过"), std::string::npos) << run.report.notes;

    // The share job collects through the walk every job uses: an export's ZIP inside the archive is opened.
    const Bytes inner = test::buildArchive("zip", "none", seriesItems("1.2.3.6", 3, 5));
    const ShareRun nested = runShare({{"inner.zip", inner}});
    ASSERT_EQ(nested.rc, 0) << nested.message;
    EXPECT_EQ(nested.headers.size(), 3u);

    const ShareRun empty = runShare({{"readme.txt", test::bytesOf("no images")}, {"a.bin", {1, 2, 3}}});
    EXPECT_EQ(empty.rc, -1);
    EXPECT_EQ(empty.message, "压缩包里没有可用的灰度 DICOM");
}

// A random source that repeats from where it is set: two runs from the same start draw the same identifiers.
uint64_t g_draw = 0;
bool repeatableBytes(uint8_t* out, size_t size) noexcept {
    for (size_t i = 0; i < size; ++i) out[i] = uint8_t((++g_draw * 2654435761u) >> 13);
    return true;
}

// One pass of a share job into its own package, carrying what the job's earlier passes kept (none: a lone pass).
// The package file's bytes; rc and message say how the pass ended.
struct SharePass {
    int rc = 0;
    std::string message;
    JobReport report;
    Bytes package;
};

SharePass sharePass(const std::string& in, const std::string& out, int factor, int stride,
                    std::unique_ptr<PassCarry>* carry) {
    auto context = std::make_unique<JobContext>();
    context->options.mode = JobMode::share;
    context->options.factor = factor;
    context->options.stride = stride;
    context->carry = carry;
    EXPECT_TRUE(openOutputZip(context->zip, out.c_str()));
    SharePass pass;
    char err[512] = {};
    g_draw = 0;
    pass.rc = buildSharePackage(*context, in.c_str(), err, sizeof err);
    pass.message = err;
    pass.report = context->report;
    EXPECT_TRUE(finalizeOutputZip(context->zip));
    endOutputZip(context->zip);
    std::ifstream file(test::pathOf(out), std::ios::binary);
    pass.package.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // Entries carry the time they were written: two passes a second apart differ there alone.
    const auto clearTimes = [&pass](const char* signature, size_t at) {
        for (size_t p = 0; pass.package.size() >= 30 && p <= pass.package.size() - 30; ++p)
            if (std::memcmp(&pass.package[p], signature, 4) == 0)
                std::fill_n(pass.package.begin() + long(p + at), 4, 0);
    };
    clearTimes("PK\x03\x04", 10);  // local header: time and date
    clearTimes("PK\x01\x02", 12);  // central header
    return pass;
}

// The passes of one job share what the first read: its collection, and the slices it reduced, which a later pass
// of the same factor rebuilds with its own identifiers and places. Such a pass must make the very package a pass
// that reads everything makes; with the input gone, it shows it read nothing.
TEST(BuildSharePackage, LaterPassesRebuildHeldSlicesAsAFreshPassMakesThem) {
    struct Case {
        const char* what;
        bool streamed;  // ZIP entries with data descriptors: passing one by means inflating it
        bool jpeg;
        bool multiFrame;
    };
    const Case cases[] = {{"native, sizes in the headers", false, false, false},
                          {"JPEG lossless, data descriptors", true, true, false},
                          {"frames of a multi-frame file", false, false, true}};
    const UidFactory saved = uidFactory();
    uidFactory().randomBytes = repeatableBytes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const std::string in = dir.file("in.zip");
        std::vector<test::ArchiveItem> items = seriesItems("1.2.3.40", 40, 5);
        if (c.jpeg) {
            items.clear();
            for (int i = 0; i < 40; ++i) {
                SliceFields f;
                f.ts = "1.2.840.10008.1.2.4.70";
                f.series = "1.2.3.40";
                f.sopInstance = "1.2.3.40." + std::to_string(i + 1);
                f.position[2] = (i * 7 % 40) * 0.5;
                const Bytes stream =
                    test::encodeJpegLossless(test::makeSamples(8, 8, 16, uint32_t(i + 1)), 8, 8, 16, 1);
                ASSERT_FALSE(stream.empty());
                test::DicomBuilder b = test::sliceStart(f);
                b.encapsulatedPixelData({}, {stream});
                items.push_back({"DICOM/IM" + std::to_string(i), b.bytes()});
            }
        }
        if (c.multiFrame) {
            Bytes pixels;
            for (uint16_t i = 0; i < 40 * 64; ++i) pixels.insert(pixels.end(), {uint8_t(i * 7), uint8_t(i >> 4)});
            test::DicomBuilder m;
            m.preamble().meta(test::kExplicitLe, test::kCtStorage, "1.2.3.40");
            m.ui(0x0008, 0x0016, test::kCtStorage).ui(0x0008, 0x0018, "1.2.3.40").text(0x0008, 0x0060, "CS", "CT");
            m.ui(0x0020, 0x000E, "1.2.3.4");
            m.us(0x0028, 0x0002, 1).text(0x0028, 0x0004, "CS", "MONOCHROME2").text(0x0028, 0x0008, "IS", "40");
            m.us(0x0028, 0x0010, 8).us(0x0028, 0x0011, 8).us(0x0028, 0x0100, 16).us(0x0028, 0x0101, 16);
            m.pixelData(pixels);
            items = {{"multi.dcm", m.bytes()}};
        }
        ASSERT_TRUE(test::writeArchive(in, "zip", "none", items, c.streamed));

        const SharePass fresh = sharePass(in, dir.file("fresh.zip"), 2, 2, nullptr);
        ASSERT_EQ(fresh.rc, 0) << fresh.message;
        std::unique_ptr<PassCarry> carry;
        const SharePass first = sharePass(in, dir.file("first.zip"), 2, 1, &carry);
        ASSERT_EQ(first.rc, 0) << first.message;
        std::filesystem::remove(test::pathOf(in));
        const SharePass second = sharePass(in, dir.file("second.zip"), 2, 2, &carry);
        ASSERT_EQ(second.rc, 0) << second.message;
        EXPECT_EQ(second.package, fresh.package);
        EXPECT_STREQ(second.report.notes, fresh.report.notes);
        EXPECT_EQ(second.report.entries, fresh.report.entries);
        EXPECT_EQ(second.report.seriesSlices, 40);
        // The same plan again (a target no plan meets takes it twice) reads nothing either.
        const SharePass again = sharePass(in, dir.file("again.zip"), 2, 2, &carry);
        ASSERT_EQ(again.rc, 0) << again.message;
        EXPECT_EQ(again.package, fresh.package);
        // Another factor needs the files again.
        const SharePass other = sharePass(in, dir.file("other.zip"), 3, 1, &carry);
        EXPECT_EQ(other.rc, -1);
        EXPECT_NE(other.message.find("打不开压缩包"), std::string::npos) << other.message;
    }
    uidFactory() = saved;
}

// The collection reads headers only, so an entry damaged past its header is collected; kept, it fails with a line
// of its own instead of leaving a silent gap.
TEST(BuildSharePackage, EntryDamagedPastItsHeaderFailsWithALine) {
    std::vector<test::ArchiveItem> items;
    uint32_t state = 99;
    for (int i = 0; i < 12; ++i) {
        SliceFields f;
        f.rows = f.columns = 200;
        f.sopInstance = "1.2.3.12." + std::to_string(i + 1);
        f.position[2] = i * 0.5;
        std::vector<uint16_t> noise(200 * 200);
        for (uint16_t& v : noise) v = uint16_t((state = state * 1103515245u + 12345u) >> 16);
        items.push_back({"DICOM/IM" + std::to_string(i), test::nativeSlice(f, noise)});
    }
    Bytes zip = test::buildArchive("zip", "none", items);
    ASSERT_FALSE(zip.empty());
    const std::string name = "DICOM/IM5";
    const auto at = std::search(zip.begin(), zip.end(), name.begin(), name.end());
    ASSERT_NE(at, zip.end());
    // Well past the entry's first blocks, inside its compressed pixels.
    const size_t damage = size_t(at - zip.begin()) + 60000;
    ASSERT_LT(damage + 2, zip.size());
    zip[damage] ^= 0xFF;
    zip[damage + 1] ^= 0xFF;
    test::TempDir dir;
    const std::string in = dir.file("in.zip"), out = dir.file("out.zip");
    ASSERT_TRUE(test::writeBytes(in, zip));
    JobOptions options;
    options.mode = JobMode::share;
    options.factor = 2;
    JobReport report;
    char err[512] = {};
    ASSERT_EQ(runJob(in.c_str(), out.c_str(), options, report, err, sizeof err), 0) << err;
    EXPECT_EQ(report.seriesSlices, 12);
    EXPECT_EQ(report.failed, 1) << report.notes;
    EXPECT_EQ(report.written, 11);
    EXPECT_NE(std::string(report.notes).find("第 6 层：条目无法读取"), std::string::npos) << report.notes;
}

// A classic multi-frame file of 4 frames without per-frame positions: frames order by InstanceNumber i + 1.
// Frame f holds 1000 f + i at sample i.
Bytes fourFrames() {
    std::vector<uint16_t> samples;
    for (uint16_t f = 0; f < 4; ++f)
        for (uint16_t i = 0; i < 64; ++i) samples.push_back(uint16_t(1000 * f + i));
    Bytes pixels;
    for (uint16_t v : samples) pixels.insert(pixels.end(), {uint8_t(v), uint8_t(v >> 8)});
    test::DicomBuilder m;
    m.preamble().meta(test::kExplicitLe, test::kCtStorage, "1.2.3.77");
    m.ui(0x0008, 0x0016, test::kCtStorage).ui(0x0008, 0x0018, "1.2.3.77").text(0x0008, 0x0060, "CS", "CT");
    m.ui(0x0020, 0x000E, "1.2.3.7");
    m.us(0x0028, 0x0002, 1).text(0x0028, 0x0004, "CS", "MONOCHROME2").text(0x0028, 0x0008, "IS", "4");
    m.us(0x0028, 0x0010, 8).us(0x0028, 0x0011, 8).us(0x0028, 0x0100, 16).us(0x0028, 0x0101, 16);
    m.pixelData(pixels);
    return m.bytes();
}

TEST(BuildSharePackage, MultiFrameFilesAreSharedFrameByFrame) {
    JobOptions o;
    o.factor = 1;
    const ShareRun run = runShare({{"multi.dcm", fourFrames()}}, o);
    ASSERT_EQ(run.rc, 0) << run.message;
    EXPECT_EQ(run.report.splitFiles, 1);
    EXPECT_EQ(run.report.expandedFrames, 4);
    EXPECT_EQ(run.report.seriesSlices, 4);
    ASSERT_EQ(run.headers.size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(run.headers[k].instanceNumber, int(k + 1));
        const Bytes& f = run.entries[k].data;
        const uint64_t at = run.headers[k].pixelDataValueOffset;
        EXPECT_EQ(f[at] | f[at + 1] << 8, int(1000 * k));
    }
    EXPECT_NE(std::string(run.report.notes).find("多帧文件已拆成 4 层"), std::string::npos) << run.report.notes;
}

// The share reads a big-endian file and an implicit multi-frame one as the repair does, through their Explicit VR
// Little Endian rewrite: their slices carry the pixels the little-endian original's carry.
TEST(BuildSharePackage, BigEndianAndImplicitMultiFrameFilesShareAsTheirOriginal) {
    if (const std::string why = test::toolMissing("dcmconv"); !why.empty()) GTEST_SKIP() << why;
    const auto pixelsOf = [](const ShareRun& run) {
        std::vector<Bytes> out;
        for (size_t k = 0; k < run.entries.size(); ++k) {
            const Bytes& f = run.entries[k].data;
            const auto at = f.begin() + long(run.headers[k].pixelDataValueOffset);
            out.emplace_back(at, at + long(run.headers[k].pixelDataLength));
        }
        return out;
    };
    JobOptions o;
    o.factor = 1;
    const std::vector<test::ArchiveItem> series = seriesItems("1.2.3.8", 3, 7);
    std::vector<test::ArchiveItem> bigSeries;
    for (const test::ArchiveItem& item : series)
        bigSeries.push_back({item.name, test::convertWithDcmconv(item.bytes, "+tb")});
    const ShareRun original = runShare(series, o), big = runShare(bigSeries, o);
    ASSERT_EQ(original.rc, 0) << original.message;
    ASSERT_EQ(big.rc, 0) << big.message;
    EXPECT_EQ(big.report.failed + big.report.skippedSyntax, 0) << big.report.notes;
    ASSERT_EQ(big.entries.size(), 3u);
    EXPECT_EQ(pixelsOf(big), pixelsOf(original));

    const ShareRun frames = runShare({{"multi.dcm", fourFrames()}}, o);
    ASSERT_EQ(frames.rc, 0) << frames.message;
    for (const char* option : {"+ti", "+tb"}) {
        SCOPED_TRACE(option);
        const ShareRun run = runShare({{"multi.dcm", test::convertWithDcmconv(fourFrames(), option)}}, o);
        ASSERT_EQ(run.rc, 0) << run.message;
        EXPECT_EQ(run.report.splitFiles, 1);
        EXPECT_EQ(run.report.skippedMultiFrame, 0) << run.report.notes;
        ASSERT_EQ(run.entries.size(), 4u);
        EXPECT_EQ(pixelsOf(run), pixelsOf(frames));
    }
}

}  // namespace
}  // namespace talvo
