// Every DICOM file is accounted for: a repair job over it either writes at least one file, or its report has
// exactly one line naming it. Checked file by file over the corpus and over a made archive of every kind of
// file an export holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "input/input_fixtures.h"
#include "input/input_walker.h"
#include "repair/repair_fixtures.h"
#include "runner/job_runner.h"
#include "support/archive_builder.h"
#include "support/codec_encoders.h"
#include "support/dcmtk_runner.h"
#include "support/temp_dir.h"
#include "support/zip_reader.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// Lines of the report that name the file: they begin with its shown base name and a full-width colon.
int linesNaming(const std::string& notes, const std::string& name) {
    int n = 0;
    // The full-width colon takes three bytes in UTF-8, hence size() + 3. The match must start at
    // the line's first byte, so a line for "xa.dcm" is not counted for "a.dcm". Text after the
    // last newline is not looked at, so a line counts only once it is ended.
    for (size_t at = 0, end; (end = notes.find('\n', at)) != std::string::npos; at = end + 1)
        if (notes.compare(at, name.size() + 3, name + "：") == 0) n += 1;
    return n;
}

// Repairs a folder holding only `file` under `name`; empty when the file is accounted for, else why not.
std::string accountFor(const Bytes& file, const std::string& name) {
    test::TempDir dir;
    // The input gets a folder of its own because out.zip is written beside it: a job walking the
    // outer folder could meet its own output.
    fs::create_directories(dir.path() / "in");
    if (!test::writeBytes(dir.file("in/" + name), file)) return "cannot write the input";
    JobReport report;
    // Zeroed because the text returned below includes it even when the job succeeds.
    char err[512] = {};
    const std::string out = dir.file("out.zip");
    const int rc = runJob(dir.file("in").c_str(), out.c_str(), JobOptions{}, report, err, sizeof err);
    std::vector<test::ZipEntry> entries;
    // The package is opened only after rc 0, so a failed job counts as 0 written and can pass only
    // through its one line in the report.
    const size_t written = rc == 0 && test::readZip(out, entries) ? entries.size() : 0;
    const int named = linesNaming(report.notes, name);
    // With nothing written, 0 lines means the file was lost silently and 2 means it was reported
    // twice; both fail. Once an entry is written, the number of lines no longer matters.
    if (written >= 1 || named == 1) return {};
    return "rc " + std::to_string(rc) + " (" + err + "), " + std::to_string(written) + " written, " +
           std::to_string(named) + " lines naming it:\n" + report.notes;
}

TEST(Accounting, EveryCorpusFileIsWrittenOrNamedOnce) {
    const std::vector<fs::path> files = test::corpusFiles();
    if (files.empty()) GTEST_SKIP() << "corpus absent: " << test::corpusDir();
    int checked = 0;
    for (const fs::path& path : files) {
        const Bytes bytes = test::readWholeFile(path);
        const std::string name = path.filename().string();
        // Files that the name or content check turns down are outside the promise, so they are
        // neither run nor counted.
        if (isSkippedName(name.c_str()) || !isDicomCandidate(bytes.data(), bytes.size())) continue;
        checked += 1;
        EXPECT_EQ(accountFor(bytes, name), "") << path;
    }
    // Keeps the test from passing emptily if the two checks above began to turn down nearly
    // everything.
    EXPECT_GT(checked, 200);
}

TEST(Accounting, EveryKindOfFileInAnExportIsWrittenOrNamedOnce) {
    constexpr uint16_t side = 16;
    const std::vector<uint16_t> samples = test::makeSamples(side, side, 16, 3);
    // 16 x 16 samples of two bytes: 512 bytes a frame, the unit for the multi-frame kinds below.
    const Bytes native = test::toNative(samples, 16);
    // Returns a new value on each call, so changing one variant leaves the others alone.
    auto fields = [&](const char* ts) {
        test::ImageFields f;
        f.ts = ts;
        f.rows = f.columns = side;
        return f;
    };
    test::ImageFields rgb = fields(test::kExplicitTs);
    rgb.photometric = "RGB";
    rgb.samplesPerPixel = 3;
    // Only the header is changed: this kind still gets the full 512 bytes of pixels.
    test::ImageFields noRows = fields(test::kExplicitTs);
    noRows.rows = 0;
    test::ImageFields implicitFrames = fields(test::kImplicitTs);
    implicitFrames.frames = 2;
    test::ImageFields splittable = fields(test::kExplicitTs);
    splittable.frames = 3;
    Bytes cut = test::nativeImage(fields(test::kExplicitTs), native);
    // Cut after the file is built, so the lengths already written in it still describe the uncut
    // pixels.
    cut.resize(cut.size() - 10);
    // One valid stream serves several kinds, which differ only in the syntax or offsets wrapped
    // around it.
    const Bytes jpeg = test::encodeJpegLossless(samples, side, side, 16, 1);
    const struct {
        const char* name;
        Bytes bytes;
    } kinds[] = {
        {"native", test::nativeImage(fields(test::kExplicitTs), native)},
        {"jpeg", test::encapsulatedImage(fields(test::kJpegLossless70Ts), {jpeg})},
        {"jpegls", test::encapsulatedImage(fields(test::kJpegLsTs), {test::encodeJpegLs(samples, side, side, 16)})},
        {"rle", test::encapsulatedImage(fields(test::kRleTs), {test::encodeRle(native, 16)})},
        {"deflated", test::deflatedImage(fields(test::kExplicitTs), native)},
        {"colour", test::nativeImage(rgb, Bytes(size_t(side) * side * 3, 0x40))},
        {"big-endian", test::bigEndianImage(fields(test::kExplicitTs), native)},
        {"no-rows", test::nativeImage(noRows, native)},
        {"implicit-frames", test::nativeImage(implicitFrames, Bytes(2 * native.size()))},
        {"split-frames", test::nativeImage(splittable, Bytes(3 * native.size()))},
        {"two-frame-offsets", test::encapsulatedImage(fields(test::kJpegLossless70Ts), {jpeg}, {0, 100})},
        {"unknown-syntax", test::encapsulatedImage(fields("1.2.840.10008.1.2.4.53"), {jpeg})},
        {"bad-jpeg", test::encapsulatedImage(fields(test::kJpegLossless70Ts), {test::counting(50)})},
        {"cut-pixels", cut},
        {"not-dicom-inside", test::rawDataSet(0x0008, "only a header")},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        if (!isDicomCandidate(k.bytes.data(), k.bytes.size())) {
            // Not fatal, so the remaining kinds are still checked.
            ADD_FAILURE() << "the fixture is not a DICOM candidate";
            continue;
        }
        EXPECT_EQ(accountFor(k.bytes, std::string(k.name) + ".dcm"), "");
    }
}

}  // namespace
}  // namespace talvo
