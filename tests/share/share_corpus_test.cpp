// De-identification and pixel means on real files: every grayscale image of the corpus and a generated CBCT-like
// series are reduced and rebuilt; dcmdump must read each result, nothing outside the keep list may survive, and
// the reduced pixels must equal block means computed here from DCMTK's own decoding of the source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dicom/encapsulated.h"
#include "dicom/image_header.h"
#include "dicom/multi_frame.h"
#include "repair/splitter.h"
#include "share/share_builder.h"
#include "share/share_fixtures.h"
#include "share/slice_reduction.h"
#include "support/codec_encoders.h"
#include "support/dcmtk_runner.h"
#include "support/temp_dir.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

constexpr int kFactor = 2;

// One source slice and what became of it.
struct Reduced {
    std::string name;
    Bytes source;  // the slice as reduced: a whole file, or one frame's file
    ImageHeader header;
    Bytes output;
};

void expectDeidentified(const Reduced& r) {
    for (const test::Written& w : test::elementsOf(r.output)) {
        if (w.group == 0x0002 || (w.group == 0x7FE0 && w.element == 0x0010)) continue;
        test::expectShareElement(w, r.name);
    }
}

// Reduces a file, or the first and last frame of a multi-frame file that can be split; false when the file is
// not a grayscale image this path takes.
void reduceFile(const std::string& name, const Bytes& file, std::vector<Reduced>& out) {
    ImageHeader h;
    if (readImageHeader(file.data(), file.size(), h) != 0 || !h.isDicom || !isGrayscale(h) || !h.rows || !h.columns)
        return;
    std::vector<std::pair<std::string, Bytes>> slices;
    if (h.numberOfFrames > 1) {
        char reason[192];
        if (isSplittable(h, reason, sizeof reason) != 1) return;
        MultiFrameInfo info;
        if (analyzeMultiFrame(file.data(), file.size(), h, info, reason, sizeof reason) == 0) {
            for (uint32_t f : {0u, info.numberOfFrames - 1}) {
                OwnedBytes frame;
                if (extractFrame(file.data(), file.size(), h, info, f, frame, reason, sizeof reason) == 0)
                    slices.emplace_back(name + "#" + std::to_string(f),
                                        Bytes(frame.data.get(), frame.data.get() + frame.length));
            }
        }
    } else {
        slices.emplace_back(name, file);
    }
    ShareIdentifiers ids;
    std::strcpy(ids.studyUid, "2.25.1");
    std::strcpy(ids.seriesUid, "2.25.2");
    std::strcpy(ids.patientId, "P00000001");
    for (auto& [sliceName, bytes] : slices) {
        Reduced r{sliceName, std::move(bytes), {}, {}};
        readImageHeader(r.source.data(), r.source.size(), r.header);
        OwnedBytes image;
        char err[192];
        const double position[3] = {1, 2, 3};
        SliceRebuild rebuild;
        rebuild.factor = kFactor;
        rebuild.seriesBitsAllocated = r.header.bitsAllocated == 0 ? 16 : r.header.bitsAllocated;
        rebuild.ids = &ids;
        rebuild.sopInstanceUid = "2.25.3";
        rebuild.hasPosition = true;
        std::copy(position, position + 3, rebuild.position);
        rebuild.sliceSpacing = 0.5;
        if (reduceSlice(r.source.data(), r.source.size(), r.header, rebuild, image, err, sizeof err) != 1)
            continue;  // syntaxes this path does not read fail with a message, as the pipeline logs them
        r.output.assign(image.data.get(), image.data.get() + image.length);
        out.push_back(std::move(r));
    }
}

// OpenJPEG's own decoder on the codestream of a JPEG 2000 slice: raw little-endian samples (one component).
bool opjPixels(const Reduced& r, const fs::path& work, Bytes& raw) {
    FragmentList list;
    char reason[160];
    if (listFragments(r.source.data(), r.source.size(), r.header, list, reason, sizeof reason) != 0) return false;
    Bytes stream;
    const bool joined = joinFragments(r.source.data(), list, stream);
    if (!joined || stream.size() < 8) return false;
    const bool jp2 = stream[4] == 'j' && stream[5] == 'P';
    const fs::path in = work / (jp2 ? "frame.jp2" : "frame.j2k"), out = work / "frame.rawl";
    fs::remove(out);
    std::string output;
    if (!test::writeWholeFile(in, stream.data(), stream.size()) ||
        test::runCapture("opj_decompress -quiet -i " + test::shellQuote(test::utf8(in)) + " -o " +
                             test::shellQuote(test::utf8(out)) + " 2>&1",
                         output) != 0)
        return false;
    raw = test::readWholeFile(out);
    // Samples of at most 8 bits come one byte each; the series stores them in BitsAllocated.
    if (r.header.bitsAllocated > 8 && raw.size() == size_t(r.header.rows) * r.header.columns) {
        Bytes wide;
        for (uint8_t b : raw) wide.insert(wide.end(), {b, 0});
        raw = wide;
    }
    return !raw.empty();
}

// DCMTK's native pixels of a slice file: decompressed by the matching DCMTK tool, then written raw by dcmdump.
// DCMTK has no JPEG 2000 decoder: those slices are decoded by OpenJPEG's opj_decompress.
bool dcmtkPixels(const Reduced& r, const fs::path& work, Bytes& raw) {
    const fs::path src = work / "src.dcm", native = work / "native.dcm", rawDir = work / "raw";
    fs::remove_all(rawDir);
    fs::create_directories(rawDir);
    if (!test::writeWholeFile(src, r.source.data(), r.source.size())) return false;
    const std::string ts = r.header.transferSyntaxUid;
    const TransferSyntaxKind kind = transferSyntaxKind(ts.c_str());
    if (kind == TransferSyntaxKind::Jpeg2000 || kind == TransferSyntaxKind::Htj2k) return opjPixels(r, work, raw);
    const char* tool = nullptr;
    if (ts == "1.2.840.10008.1.2.4.50" || ts == "1.2.840.10008.1.2.4.51" || ts == "1.2.840.10008.1.2.4.57" ||
        ts == "1.2.840.10008.1.2.4.70")
        tool = "dcmdjpeg";
    else if (ts == "1.2.840.10008.1.2.4.80" || ts == "1.2.840.10008.1.2.4.81")
        tool = "dcmdjpls";
    else if (ts == "1.2.840.10008.1.2.5")
        tool = "dcmdrle";
    std::string output;
    fs::path decoded = src;
    if (tool) {
        if (test::runCapture(std::string(tool) + " " + test::shellQuote(test::utf8(src)) + " " +
                                 test::shellQuote(test::utf8(native)),
                             output) != 0)
            return false;
        decoded = native;
    }
    if (test::runCapture("dcmdump +W " + test::shellQuote(test::utf8(rawDir)) + " " +
                             test::shellQuote(test::utf8(decoded)),
                         output) != 0)
        return false;
    for (const auto& e : fs::directory_iterator(rawDir)) {
        raw = test::readWholeFile(e.path());
        return true;
    }
    return false;
}

// Block means by the book: samples as BitsStored-bit values (two's complement when signed), the mean rounded
// half away from zero, stored in the series' width.
Bytes expectedPixels(const ImageHeader& h, const Bytes& raw) {
    const bool wide = h.bitsAllocated > 8;
    const bool isSigned = h.pixelRepresentation == 1;
    const uint32_t bits = h.bitsStored == 0 || h.bitsStored > 16 ? (wide ? 16 : 8) : h.bitsStored;
    auto value = [&](uint64_t i) -> int64_t {
        uint32_t s = wide ? raw[2 * i] | raw[2 * i + 1] << 8 : raw[i];
        if (bits < 16) s &= (1u << bits) - 1;
        if (!isSigned) return s;
        return s >= (1u << (bits - 1)) ? int64_t(s) - (int64_t(1) << bits) : int64_t(s);
    };
    Bytes out;
    for (uint32_t oy = 0; oy < (h.rows + kFactor - 1) / kFactor; ++oy)
        for (uint32_t ox = 0; ox < (h.columns + kFactor - 1) / kFactor; ++ox) {
            int64_t sum = 0, n = 0;
            for (uint32_t y = oy * kFactor; y < std::min(h.rows, oy * kFactor + kFactor); ++y)
                for (uint32_t x = ox * kFactor; x < std::min(h.columns, ox * kFactor + kFactor); ++x, ++n)
                    sum += value(uint64_t(y) * h.columns + x);
            const int64_t mean = std::llround(double(sum) / double(n));
            if (wide) {
                out.push_back(uint8_t(mean & 0xFF));
                out.push_back(uint8_t((mean >> 8) & 0xFF));
            } else {
                out.push_back(uint8_t(isSigned ? std::clamp<int64_t>(mean, -128, 127) : std::min<int64_t>(mean, 255)));
            }
        }
    return out;
}

// A file under series/ beyond the third of its folder: its folder's first files stand for it in the
// (slow, two processes per file) DCMTK comparison.
bool repeatsItsSeries(const std::string& name) {
    if (name.rfind("series/", 0) != 0) return false;
    const fs::path p(name);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(test::corpusDir() / p.parent_path()))
        names.push_back(test::utf8(e.path().filename()));
    std::sort(names.begin(), names.end());
    const auto at = std::find(names.begin(), names.end(), test::utf8(p.filename()));
    return at - names.begin() >= 3;
}

void checkAgainstDcmtk(const std::vector<Reduced>& all, bool sampleSeries) {
    for (const char* tool : {"dcmdump", "dcmdjpeg", "dcmdjpls", "dcmdrle"})
        if (!test::toolAvailable(tool)) GTEST_SKIP() << test::toolMissing(tool);
    test::TempDir work;
    std::vector<fs::path> outputs;
    int compared = 0;
    std::vector<std::string> undecodable;
    for (size_t i = 0; i < all.size(); ++i) {
        const Reduced& r = all[i];
        expectDeidentified(r);
        outputs.push_back(work.path() / ("out" + std::to_string(i) + ".dcm"));
        ASSERT_TRUE(test::writeWholeFile(outputs.back(), r.output.data(), r.output.size()));
        if (sampleSeries && repeatsItsSeries(r.name)) continue;
        // JPEG 2000 slices are compared with OpenJPEG's own decoder, where it is installed.
        const TransferSyntaxKind kind = transferSyntaxKind(r.header.transferSyntaxUid);
        if ((kind == TransferSyntaxKind::Jpeg2000 || kind == TransferSyntaxKind::Htj2k) &&
            !test::toolAvailable("opj_decompress"))
            continue;

        Bytes raw;
        const uint64_t n = uint64_t(r.header.rows) * r.header.columns * (r.header.bitsAllocated > 8 ? 2 : 1);
        if (!dcmtkPixels(r, work.path(), raw) || raw.size() < n) {
            undecodable.push_back(r.name);  // broken files that DCMTK itself refuses
            continue;
        }
        ImageHeader out;
        ASSERT_EQ(readImageHeader(r.output.data(), r.output.size(), out), 0);
        const Bytes expected = expectedPixels(r.header, raw);
        const Bytes got(r.output.begin() + long(out.pixelDataValueOffset),
                        r.output.begin() + long(out.pixelDataValueOffset + expected.size()));
        // Lossy JPEG decoders may differ in the last bit of an IDCT; lossless ones must agree exactly.
        const bool lossy = isLossyTransferSyntax(r.header.transferSyntaxUid);
        size_t worst = 0;
        for (size_t k = 0; k < expected.size(); k += (r.header.bitsAllocated > 8 ? 2 : 1)) {
            const int e = r.header.bitsAllocated > 8 ? int16_t(expected[k] | expected[k + 1] << 8) : expected[k];
            const int g = r.header.bitsAllocated > 8 ? int16_t(got[k] | got[k + 1] << 8) : got[k];
            worst = std::max<size_t>(worst, size_t(std::abs(e - g)));
        }
        EXPECT_LE(worst, lossy ? 2u : 0u) << r.name << " (" << r.header.transferSyntaxUid << ")";
        ++compared;
    }
    const std::vector<std::string> dumps = test::dcmdumpEach("", outputs);
    ASSERT_EQ(dumps.size(), outputs.size());
    for (size_t i = 0; i < dumps.size(); ++i) EXPECT_FALSE(dumps[i].empty()) << all[i].name << ": dcmdump failed";
    EXPECT_GT(compared, 0);
    EXPECT_LE(undecodable.size(), 3u);
    std::printf("%zu slices rebuilt, pixels of %d compared with DCMTK\n", all.size(), compared);
    for (const std::string& name : undecodable)
        std::printf("DCMTK could not decode %s: pixels not compared\n", name.c_str());
}

TEST(ShareCorpus, EveryGrayscaleImageIsDeidentifiedAndAveraged) {
    const std::vector<fs::path> files = test::corpusFiles();
    if (files.empty()) GTEST_SKIP() << "corpus folder absent: " << test::corpusDir();
    std::vector<Reduced> all;
    for (const fs::path& p : files) {
        const Bytes file = test::readWholeFile(p);
        reduceFile(fs::relative(p, test::corpusDir()).string(), file, all);
    }
    EXPECT_GT(all.size(), 150u);
    checkAgainstDcmtk(all, true);
}

TEST(ShareCorpus, GeneratedCbctSeriesIsDeidentifiedAndAveraged) {
    // CBCT-like: signed 12-bit data in 16-bit words, JPEG lossless and JPEG-LS, with identifying elements.
    std::vector<Reduced> all;
    for (const char* ts : {"1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.1"}) {
        for (int i = 0; i < 4; ++i) {
            test::SliceFields s;
            s.ts = ts;
            s.rows = 37;
            s.columns = 41;
            s.bitsStored = 12;
            s.pixelRepresentation = 1;
            s.position[2] = i * 0.25;
            std::vector<uint16_t> samples = test::makeSamples(41, 37, 12, uint32_t(i + 1));
            test::DicomBuilder b = test::sliceStart(s);
            const std::string t = ts;
            if (t == "1.2.840.10008.1.2.4.70")
                b.encapsulatedPixelData({}, {test::encodeJpegLossless(samples, 41, 37, 12, 1)});
            else if (t == "1.2.840.10008.1.2.4.80")
                b.encapsulatedPixelData({}, {test::encodeJpegLs(samples, 41, 37, 12)});
            else
                b.pixelData(test::toNative(samples, 16));
            reduceFile(t + "/" + std::to_string(i), b.bytes(), all);
        }
    }
    ASSERT_EQ(all.size(), 12u);
    checkAgainstDcmtk(all, false);
}

}  // namespace
}  // namespace talvo
