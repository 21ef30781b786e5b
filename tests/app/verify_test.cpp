// The verify command: packages of generated series in every compression, of the shared generator's CBCT
// archives and of the corpus verify clean; one changed byte, one changed frame, a changed attribute that decides
// how the pixels are shown, a missing image or frame, a foreign input, swapped arguments and a share package are
// each told apart; colour left out by rule is counted apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/cli.h"
#include "dicom/image_header.h"
#include "repair/repair_fixtures.h"
#include "runner/job_runner.h"
#include "support/archive_builder.h"
#include "support/capture.h"
#include "support/codec_encoders.h"
#include "support/dcmtk_runner.h"
#include "support/generated_cbct.h"
#include "support/series_builder.h"
#include "support/temp_dir.h"
#include "support/zip_reader.h"
#include "verify/verify.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

void repair(const std::string& input, const std::string& output, JobMode mode = JobMode::repair) {
    JobOptions options;
    options.mode = mode;
    if (mode == JobMode::share) options.factor = 2;
    auto report = std::make_unique<JobReport>();
    char err[512] = {};
    ASSERT_EQ(runJob(input.c_str(), output.c_str(), options, *report, err, sizeof err), 0) << err;
    ASSERT_GT(report->written, 0);
}

struct CommandRun {
    int status;
    std::string out;
};

CommandRun verifyCommand(const std::string& input, const std::string& package, bool keepColour = false) {
    std::vector<char*> argv = {const_cast<char*>("talvo"), const_cast<char*>("verify"),
                               const_cast<char*>(input.c_str()), const_cast<char*>(package.c_str())};
    if (keepColour) argv.push_back(const_cast<char*>("--keep-color"));
    argv.push_back(nullptr);
    test::Capture out;
    const int status = runCommandLine(int(argv.size()) - 1, argv.data(), out.file());
    return {status, out.text()};
}

// Writes the package again as `out`: an entry for which edit returns false is left out, the others are
// written as edit left their bytes and numbered on without a gap, as a package of ours is.
void rewrite(const std::string& package, const std::string& out,
             const std::function<bool(size_t, test::Bytes&)>& edit) {
    std::vector<test::ZipEntry> entries;
    ASSERT_TRUE(test::readZip(package, entries));
    std::vector<test::ArchiveItem> items;
    for (size_t i = 0; i < entries.size(); ++i) {
        test::Bytes bytes = entries[i].data;
        char name[32];
        std::snprintf(name, sizeof name, "case/%06zu.dcm", items.size() + 1);
        if (edit(i, bytes)) items.push_back({name, bytes});
    }
    ASSERT_TRUE(test::writeArchive(out, "zip", "none", items));
}

// The value of a top-level element of an Explicit VR Little Endian file, found by its header.
uint8_t* valueOf(test::Bytes& file, uint16_t group, uint16_t element, const char* vr) {
    const uint8_t head[6] = {uint8_t(group),        uint8_t(group >> 8), uint8_t(element),
                             uint8_t(element >> 8), uint8_t(vr[0]),      uint8_t(vr[1])};
    for (size_t p = 132; p + 8 <= file.size(); ++p)
        if (std::memcmp(&file[p], head, 6) == 0) return &file[p + 8];
    ADD_FAILURE() << "no element " << group << "," << element;
    return nullptr;
}

void setUs(test::Bytes& file, uint16_t group, uint16_t element, uint16_t value) {
    if (uint8_t* v = valueOf(file, group, element, "US")) v[0] = uint8_t(value), v[1] = uint8_t(value >> 8);
}

// Replaces a text value by one of the same length.
void setText(test::Bytes& file, uint16_t group, uint16_t element, const char* vr, const std::string& text) {
    if (uint8_t* v = valueOf(file, group, element, vr)) std::memcpy(v, text.data(), text.size());
}

// Rewrites a package with one byte of the pixel data of entry `index` (from 0) changed.
void spoil(const std::string& package, size_t index, const std::string& spoiled, size_t fromEnd = 1) {
    std::vector<test::ZipEntry> entries;
    ASSERT_TRUE(test::readZip(package, entries));
    ASSERT_LT(index, entries.size());
    std::vector<test::ArchiveItem> items;
    for (size_t i = 0; i < entries.size(); ++i) {
        test::Bytes bytes = entries[i].data;
        if (i == index) bytes[bytes.size() - fromEnd] ^= 0x01;  // Pixel Data is the last element
        items.push_back({entries[i].name, bytes});
    }
    ASSERT_TRUE(test::writeArchive(spoiled, "zip", "none", items));
}

std::vector<test::ArchiveItem> seriesItems(int n, const std::string& ts) {
    std::vector<test::ArchiveItem> items;
    for (auto& f : test::makeSeries(n, 0.5, ts)) items.push_back({f.name, f.bytes});
    return items;
}

TEST(Verify, GeneratedSeriesVerifyCleanInEveryCompression) {
    const char* syntaxes[] = {"1.2.840.10008.1.2.1",    "1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.57",
                              "1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.5",    "1.2.840.10008.1.2.4.50",
                              "1.2.840.10008.1.2.4.90"};
    struct Wrap {
        const char* format;
        const char* filter;
        const char* name;
    };
    const Wrap wraps[] = {{"zip", "none", "in.zip"}, {"7zip", "none", "in.7z"}, {"gnutar", "xz", "in.tar.xz"}};
    test::TempDir dir;
    int round = 0;
    for (const char* ts : syntaxes) {
        const Wrap& wrap = wraps[round++ % 3];
        SCOPED_TRACE(std::string(ts) + " in " + wrap.name);
        const std::string input = dir.file(std::to_string(round) + wrap.name);
        const std::string package = dir.file(std::to_string(round) + "out.zip");
        ASSERT_TRUE(test::writeArchive(input, wrap.format, wrap.filter, seriesItems(8, ts)));
        repair(input, package);
        VerifyReport report;
        char err[512] = {};
        ASSERT_EQ(verifyPackage(input.c_str(), package.c_str(), report, err, sizeof err), 0) << err;
        EXPECT_EQ(report.images, 8);
        EXPECT_EQ(report.checked, 8);
        EXPECT_EQ(report.differ, 0);
        EXPECT_EQ(report.unmatched, 0);
        EXPECT_TRUE(report.lines.empty()) << report.lines.front();
    }
}

// The whole command: a folder and an archive nested in the input are read as the job reads them.
TEST(Verify, CommandAgreesOnANestedArchive) {
    test::TempDir dir;
    const test::Bytes inner = test::buildArchive("zip", "none", seriesItems(6, "1.2.840.10008.1.2.4.80"));
    const std::string input = dir.file("病例.zip");
    ASSERT_TRUE(test::writeArchive(input, "zip", "none", {{"inner/export.zip", inner}}));
    const std::string package = dir.file("out.zip");
    repair(input, package);
    const CommandRun run = verifyCommand(input, package);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("共核对 6 幅图像，全部一致\n"), std::string::npos) << run.out;
}

TEST(Verify, OneChangedByteGivesOneLineAndStatusOne) {
    test::TempDir dir;
    const std::string input = dir.file("in.zip");
    ASSERT_TRUE(test::writeArchive(input, "zip", "none", seriesItems(8, "1.2.840.10008.1.2.4.70")));
    const std::string package = dir.file("out.zip");
    repair(input, package);
    const std::string spoiled = dir.file("spoiled.zip");
    spoil(package, 4, spoiled, 100);
    const CommandRun run = verifyCommand(input, spoiled);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("case/000005.dcm：与来源 DICOM/IM0005 不一致（第 412 字节起不同）\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 3) << run.out;  // heading, the line, the summary
    EXPECT_NE(run.out.find("共核对 8 幅图像，1 幅不一致\n"), std::string::npos) << run.out;
}

// Package entries are inflated whole and checked against their CRC-32: a damaged Deflate stream is an entry that
// cannot be read, never an image that agrees.
TEST(Verify, DamagedCompressedEntryIsNoAgreement) {
    test::TempDir dir;
    const std::string input = dir.file("in.zip"), package = dir.file("out.zip");
    ASSERT_TRUE(test::writeArchive(input, "zip", "none", seriesItems(6, "1.2.840.10008.1.2.1")));
    repair(input, package);
    std::vector<uint8_t> bytes;
    {
        std::ifstream in(test::pathOf(package), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(bytes.size(), 1000u);
    // Inside the third of six similar entries' data, far from any header.
    bytes[bytes.size() / 2] ^= 0x55;
    bytes[bytes.size() / 2 + 1] ^= 0xAA;
    ASSERT_TRUE(test::writeBytes(package, bytes));
    const CommandRun run = verifyCommand(input, package);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(run.out.find("全部一致"), std::string::npos) << run.out;
    EXPECT_TRUE(run.out.find("无法读取") != std::string::npos || run.out.find("不一致") != std::string::npos)
        << run.out;
}

TEST(Verify, SplitFileVerifiesFrameByFrame) {
    test::TempDir dir;
    const std::string input = dir.file("in.zip");
    ASSERT_TRUE(test::writeArchive(input, "zip", "none",
                                   {{"ENHANCED", test::multiFrameSeries(6, 0.5, "1.2.826.0.1.3680043.77.9")}}));
    const std::string package = dir.file("out.zip");
    repair(input, package);
    VerifyReport report;
    char err[512] = {};
    ASSERT_EQ(verifyPackage(input.c_str(), package.c_str(), report, err, sizeof err), 0) << err;
    EXPECT_EQ(report.checked, 6);
    EXPECT_EQ(report.differ, 0);

    const std::string spoiled = dir.file("spoiled.zip");
    spoil(package, 2, spoiled);
    ASSERT_EQ(verifyPackage(input.c_str(), spoiled.c_str(), report, err, sizeof err), 0) << err;
    EXPECT_EQ(report.checked, 6);
    EXPECT_EQ(report.differ, 1);
    ASSERT_EQ(report.lines.size(), 1u);
    EXPECT_EQ(report.lines[0], "case/000003.dcm：与来源 ENHANCED 第 3 帧 不一致（第 511 字节起不同）");
}

TEST(Verify, ImagesWithoutSourceAreCounted) {
    test::TempDir dir;
    const std::string input = dir.file("in.zip");
    ASSERT_TRUE(test::writeArchive(input, "zip", "none", seriesItems(4, "1.2.840.10008.1.2.1")));
    const std::string package = dir.file("out.zip");
    repair(input, package);
    const std::string other = dir.file("other.zip");
    auto items = seriesItems(4, "1.2.840.10008.1.2.1");
    items.pop_back();
    ASSERT_TRUE(test::writeArchive(other, "zip", "none", items));
    const CommandRun run = verifyCommand(other, package);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("case/000004.dcm：输入中找不到它的来源\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("共核对 3 幅图像，0 幅不一致\n另有 1 幅在输入中找不到来源\n"), std::string::npos) << run.out;
}

// A package that lost its last image, or one frame of a split file, is not complete: each missing image gets a
// line naming its source (and frame), and the command fails.
TEST(Verify, MissingImageAndMissingFrameFailWithTheirLines) {
    test::TempDir dir;
    const std::string input = dir.file("in.zip");
    ASSERT_TRUE(test::writeArchive(input, "zip", "none", seriesItems(8, "1.2.840.10008.1.2.4.70")));
    const std::string package = dir.file("out.zip");
    repair(input, package);
    const std::string lastGone = dir.file("last-gone.zip");
    rewrite(package, lastGone, [](size_t i, test::Bytes&) { return i != 7; });
    const CommandRun run = verifyCommand(input, lastGone);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("\nDICOM/IM0008：修复会写入这幅图像，包中却没有\n"
                           "共核对 7 幅图像，0 幅不一致\n"
                           "包中缺少 1 幅修复会写入的图像\n"),
              std::string::npos)
        << run.out;

    const std::string split = dir.file("split.zip");
    ASSERT_TRUE(test::writeArchive(split, "zip", "none",
                                   {{"ENHANCED", test::multiFrameSeries(6, 0.5, "1.2.826.0.1.3680043.77.9")}}));
    const std::string splitPackage = dir.file("split-out.zip");
    repair(split, splitPackage);
    const std::string frameGone = dir.file("frame-gone.zip");
    rewrite(splitPackage, frameGone, [](size_t i, test::Bytes&) { return i != 2; });
    VerifyReport report;
    char err[512] = {};
    ASSERT_EQ(verifyPackage(split.c_str(), frameGone.c_str(), report, err, sizeof err), 0) << err;
    EXPECT_EQ(report.checked, 5);
    EXPECT_EQ(report.missing, 1);
    ASSERT_EQ(report.lines.size(), 1u);
    EXPECT_EQ(report.lines[0], "ENHANCED 第 3 帧：修复会写入这幅图像，包中却没有");
    const CommandRun frameRun = verifyCommand(split, frameGone);
    EXPECT_EQ(frameRun.status, 1) << frameRun.out;

    // Two copies of one file (one SOP instance): the repair writes both, so a package with one lacks the other.
    const std::string copies = dir.file("copies.zip");
    const test::Bytes one = seriesItems(1, "1.2.840.10008.1.2.1")[0].bytes;
    ASSERT_TRUE(test::writeArchive(copies, "zip", "none", {{"a/IM1", one}, {"b/IM1 copy", one}}));
    const std::string copiesPackage = dir.file("copies-out.zip");
    repair(copies, copiesPackage);
    const std::string copyGone = dir.file("copy-gone.zip");
    rewrite(copiesPackage, copyGone, [](size_t i, test::Bytes&) { return i == 0; });
    ASSERT_EQ(verifyPackage(copies.c_str(), copyGone.c_str(), report, err, sizeof err), 0) << err;
    EXPECT_EQ(report.checked, 1);
    EXPECT_EQ(report.missing, 1);

    // Two different images under one SOP Instance UID, one of them lost: the other's entry is no entry of its
    // own, whichever source is checked first.
    const std::string twins = dir.file("twins.zip");
    test::SliceSpec first, second;
    second.seed = 2;
    ASSERT_TRUE(test::writeArchive(twins, "zip", "none",
                                   {{"a/IM1", test::seriesSlice(first)}, {"b/IM2", test::seriesSlice(second)}}));
    const std::string twinsPackage = dir.file("twins-out.zip");
    repair(twins, twinsPackage);
    for (size_t kept : {0u, 1u}) {
        SCOPED_TRACE(kept);
        const std::string twinGone = dir.file("twin-gone.zip");
        rewrite(twinsPackage, twinGone, [kept](size_t i, test::Bytes&) { return i == kept; });
        ASSERT_EQ(verifyPackage(twins.c_str(), twinGone.c_str(), report, err, sizeof err), 0) << err;
        EXPECT_EQ(report.checked, 1);
        EXPECT_EQ(report.differ, 0);
        EXPECT_EQ(report.missing, 1);
        ASSERT_EQ(report.lines.size(), 1u);
        EXPECT_EQ(report.lines[0], std::string(kept == 0 ? "b/IM2" : "a/IM1") + "：修复会写入这幅图像，包中却没有");
    }
}

// The pixel bytes alone do not decide what a viewer shows: each attribute that does is compared.
TEST(Verify, ChangedAttributesThatDecideTheImageFail) {
    test::TempDir dir;
    const std::string input = dir.file("in.zip");
    ASSERT_TRUE(test::writeArchive(input, "zip", "none", seriesItems(6, "1.2.840.10008.1.2.1")));
    const std::string package = dir.file("out.zip");
    repair(input, package);
    const struct {
        const char* what;
        std::function<void(test::Bytes&)> edit;
        const char* line;
    } cases[] = {
        {"16x16 shown as 8x32", [](test::Bytes& f) { setUs(f, 0x0028, 0x0010, 8), setUs(f, 0x0028, 0x0011, 32); },
         "Rows 不同：包内 8，来源 16"},
        {"Columns alone", [](test::Bytes& f) { setUs(f, 0x0028, 0x0011, 17); }, "Columns 不同：包内 17，来源 16"},
        {"signed", [](test::Bytes& f) { setUs(f, 0x0028, 0x0103, 1); }, "PixelRepresentation 不同：包内 1，来源 0"},
        {"bits stored", [](test::Bytes& f) { setUs(f, 0x0028, 0x0101, 16); }, "BitsStored 不同：包内 16，来源 12"},
        {"inverted grey", [](test::Bytes& f) { setText(f, 0x0028, 0x0004, "CS", "MONOCHROME1"); },
         "PhotometricInterpretation 不同：包内 \"MONOCHROME1\"，来源 \"MONOCHROME2\""},
        {"moved", [](test::Bytes& f) { setText(f, 0x0020, 0x0032, "DS", "-3"); }, "ImagePositionPatient 不同"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string changed = dir.file("changed.zip");
        rewrite(package, changed, [&](size_t i, test::Bytes& bytes) {
            if (i == 3) c.edit(bytes);
            return true;
        });
        const CommandRun run = verifyCommand(input, changed);
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_NE(run.out.find(std::string("case/000004.dcm：与来源 DICOM/IM0004 不一致（") + c.line),
                  std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find("共核对 6 幅图像，1 幅不一致\n"), std::string::npos) << run.out;
    }

    // A split frame's own position is compared with the frame's geometry.
    const std::string split = dir.file("split.zip");
    ASSERT_TRUE(test::writeArchive(split, "zip", "none",
                                   {{"ENHANCED", test::multiFrameSeries(4, 0.5, "1.2.826.0.1.3680043.77.9")}}));
    const std::string splitPackage = dir.file("split-out.zip");
    repair(split, splitPackage);
    VerifyReport report;
    char err[512] = {};
    ASSERT_EQ(verifyPackage(split.c_str(), splitPackage.c_str(), report, err, sizeof err), 0) << err;
    EXPECT_EQ(report.checked, 4);
    EXPECT_TRUE(report.lines.empty()) << report.lines.front();
    const std::string moved = dir.file("moved.zip");
    rewrite(splitPackage, moved, [](size_t i, test::Bytes& bytes) {
        if (i == 1) setText(bytes, 0x0020, 0x0032, "DS", "7");
        return true;
    });
    ASSERT_EQ(verifyPackage(split.c_str(), moved.c_str(), report, err, sizeof err), 0) << err;
    EXPECT_EQ(report.differ, 1);
    ASSERT_EQ(report.lines.size(), 1u);
    EXPECT_NE(report.lines[0].find("case/000002.dcm：与来源 ENHANCED 第 2 帧 不一致（ImagePositionPatient 不同"),
              std::string::npos)
        << report.lines[0];
}

// Colour is left out by the repair unless asked for: counted apart, not missing. With --keep-color on both
// commands the colour image is decoded and compared as well, its new PhotometricInterpretation and
// PlanarConfiguration included.
TEST(Verify, ColourFollowsKeepColorAsTheRepairDoes) {
    test::TempDir dir;
    std::vector<uint16_t> rgb(8 * 8 * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint16_t((i * 37) & 0xFF);
    test::ImageFields fields;
    fields.ts = test::kJpegLossless70Ts;
    fields.bitsAllocated = 8;
    fields.photometric = "RGB";
    fields.samplesPerPixel = 3;
    fields.sopInstance = "1.2.826.0.1.3680043.77.5.1";
    auto items = seriesItems(3, "1.2.840.10008.1.2.1");
    items.push_back({"COLOUR", test::encapsulatedImage(fields, {test::encodeJpegLossless(rgb, 8, 8, 8, 1, 3)})});
    const std::string input = dir.file("in.zip");
    ASSERT_TRUE(test::writeArchive(input, "zip", "none", items));

    const std::string grey = dir.file("grey.zip");
    repair(input, grey);
    const CommandRun plain = verifyCommand(input, grey);
    EXPECT_EQ(plain.status, 0) << plain.out;
    EXPECT_NE(plain.out.find("共核对 3 幅图像，全部一致\n按规则未写入：彩色图像 1 幅"), std::string::npos) << plain.out;

    JobOptions keep;
    keep.keepColor = 1;
    auto jobReport = std::make_unique<JobReport>();
    char err[512] = {};
    const std::string colour = dir.file("colour.zip");
    ASSERT_EQ(runJob(input.c_str(), colour.c_str(), keep, *jobReport, err, sizeof err), 0) << err;
    ASSERT_EQ(jobReport->written, 4);
    const CommandRun kept = verifyCommand(input, colour, true);
    EXPECT_EQ(kept.status, 0) << kept.out;
    EXPECT_NE(kept.out.find("共核对 4 幅图像，全部一致\n"), std::string::npos) << kept.out;
    EXPECT_EQ(kept.out.find("按规则未写入"), std::string::npos) << kept.out;
    // Verified without the option, the colour image is one the repair would not have written.
    const CommandRun mismatched = verifyCommand(input, colour);
    EXPECT_EQ(mismatched.status, 1) << mismatched.out;
    EXPECT_NE(mismatched.out.find("输入中找不到它的来源"), std::string::npos) << mismatched.out;
    // An unknown option is refused with the usage.
    std::vector<char*> argv = {const_cast<char*>("talvo"),         const_cast<char*>("verify"),
                               const_cast<char*>(input.c_str()),   const_cast<char*>(colour.c_str()),
                               const_cast<char*>("--keep-colour"), nullptr};
    test::Capture out;
    EXPECT_EQ(runCommandLine(5, argv.data(), out.file()), 2);
}

// A header of 4 MB of small elements: read once, however the entry arrives.
TEST(Verify, LargeHeaderVerifies) {
    test::DicomBuilder b;
    b.preamble().meta("1.2.840.10008.1.2.1", test::kCtClass, "1.2.826.0.1.3680043.77.6.1");
    b.ui(0x0008, 0x0018, "1.2.826.0.1.3680043.77.6.1");
    for (int i = 0; i < 400000; ++i) b.us(0x0029, uint16_t(0x1000 + i % 0xF000), uint16_t(i));
    b.us(0x0028, 0x0010, 4).us(0x0028, 0x0011, 4).us(0x0028, 0x0100, 16).us(0x0028, 0x0101, 12);
    b.pixelData(test::counting(32));
    test::TempDir dir;
    const std::string input = dir.file("in.zip");
    ASSERT_TRUE(test::writeArchive(input, "zip", "none", {{"BIG", b.bytes()}}));
    const std::string package = dir.file("out.zip");
    repair(input, package);
    const CommandRun run = verifyCommand(input, package);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("共核对 1 幅图像，全部一致\n"), std::string::npos) << run.out;
}

TEST(Verify, SharePackageCannotBeVerified) {
    test::TempDir dir;
    const std::string input = dir.file("in.zip");
    ASSERT_TRUE(test::writeArchive(input, "zip", "none", seriesItems(12, "1.2.840.10008.1.2.1")));
    const std::string package = dir.file("share.zip");
    repair(input, package, JobMode::share);
    const CommandRun run = verifyCommand(input, package);
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(run.out.find("分享包"), std::string::npos) << run.out;
}

TEST(Verify, MisuseAndUnreadablePackage) {
    test::TempDir dir;
    std::vector<char*> argv = {const_cast<char*>("talvo"), const_cast<char*>("核对"), const_cast<char*>("in.zip"),
                               nullptr};
    test::Capture out;
    EXPECT_EQ(runCommandLine(3, argv.data(), out.file()), 2);
    const std::string input = dir.file("in.zip");
    ASSERT_TRUE(test::writeArchive(input, "zip", "none", seriesItems(2, "1.2.840.10008.1.2.1")));
    const CommandRun run = verifyCommand(input, dir.file("missing.zip"));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("失败：无法打开输出包"), std::string::npos) << run.out;

    // The arguments swapped: the export, whose files may say PatientIdentityRemoved YES, is no package of ours.
    const std::string package = dir.file("out.zip");
    repair(input, package);
    const CommandRun swapped = verifyCommand(package, input);
    EXPECT_EQ(swapped.status, 1) << swapped.out;
    EXPECT_NE(swapped.out.find("失败：不是本程序生成的包"), std::string::npos) << swapped.out;
    EXPECT_EQ(swapped.out.find("分享包"), std::string::npos) << swapped.out;
}

// Every archive the shared CBCT generator makes (native, JPEG lossless, JPEG-LS, RLE; enhanced files split),
// through the command as a user runs it.
TEST(Verify, GeneratedCbctArchivesVerifyClean) {
    const test::GeneratedCbct& g = test::generatedCbct();
    if (!g.reason.empty()) GTEST_SKIP() << g.reason;
    test::TempDir dir;
    for (const char* variant : test::kCbctVariants) {
        SCOPED_TRACE(variant);
        const std::string input = test::utf8(g.dir->path() / (std::string(variant) + ".zip"));
        const std::string package = dir.file(std::string(variant) + ".zip");
        repair(input, package);
        const CommandRun run = verifyCommand(input, package);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find("共核对 14 幅图像，全部一致\n"), std::string::npos) << run.out;
    }
}

// Every folder of the corpus: series, multi-frame files split, every syntax, quirks.
TEST(Verify, CorpusPackagesVerifyClean) {
    const fs::path corpus = test::corpusDir();
    if (!fs::is_directory(corpus)) GTEST_SKIP() << "corpus folder absent: " << corpus;
    test::TempDir dir;
    for (const char* part : {"series", "multiframe", "syntax", "quirks"}) {
        SCOPED_TRACE(part);
        const std::string input = test::utf8(corpus / part);
        const std::string package = dir.file(std::string(part) + ".zip");
        auto jobReport = std::make_unique<JobReport>();
        char err[512] = {};
        ASSERT_EQ(runJob(input.c_str(), package.c_str(), JobOptions{}, *jobReport, err, sizeof err), 0) << err;
        VerifyReport report;
        ASSERT_EQ(verifyPackage(input.c_str(), package.c_str(), report, err, sizeof err), 0) << err;
        EXPECT_EQ(report.images, jobReport->written);
        EXPECT_EQ(report.checked, report.images);
        EXPECT_EQ(report.differ + report.unmatched, 0);
        for (const std::string& line : report.lines) ADD_FAILURE() << line;
    }
}

}  // namespace
}  // namespace talvo
