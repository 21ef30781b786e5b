// Real multi-frame files: split through the repair flow, every frame carries the pixels DCMTK decodes for it (or
// the source's native ones), the positions DCMTK reads from the functional groups, and parses with dcmdump.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/uid_root.h"
#include "corpus_files.h"
#include "dicom/element_reader.h"
#include "dicom/encapsulated.h"
#include "dicom/image_header.h"
#include "dicom/multi_frame.h"
#include "repair_fixtures.h"
#include "support/dcmtk_runner.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// The DCMTK tool that writes a file of this syntax as native Explicit VR Little Endian; null for native sources
// and for JPEG 2000, which is kept as it is.
const char* referenceTool(const std::string& ts) {
    // rfind with position 0 tests for a prefix, so this takes the JPEG syntaxes from .50 to .57,
    // while .70 is named in full. JPEG 2000 (.90, .91) matches no branch and reaches the null at
    // the end.
    if (ts.rfind("1.2.840.10008.1.2.4.5", 0) == 0 || ts == "1.2.840.10008.1.2.4.70") return "dcmdjpeg";
    if (ts == "1.2.840.10008.1.2.4.80" || ts == "1.2.840.10008.1.2.4.81") return "dcmdjpls";
    if (ts == "1.2.840.10008.1.2.5") return "dcmdrle";
    // The result may carry an option, so it is pasted into the shell command unquoted; only the
    // file paths are quoted.
    if (ts == "1.2.840.10008.1.2.2" || ts == "1.2.840.10008.1.2") return "dcmconv +te";
    return nullptr;
}

// One top-level value of a file, trailing spaces and NULs cut; "<absent>" when the tag is not there.
std::string topLevelValue(const Bytes& file, uint16_t group, uint16_t element) {
    ElementReader reader;
    startWalk(reader, file.data(), file.size());
    ElementRecord e;
    while (nextElement(reader, e) == 1) {
        // The first match ends the walk. A tag that is present with an empty value gives "", which
        // callers can tell from "<absent>".
        if (e.group != group || e.element != element) continue;
        // An undefined length is no byte count, so it must be caught before the value is copied.
        if (e.valueLength == kUndefinedLength) return "<undefined>";
        std::string v(reinterpret_cast<const char*>(&file[e.valueOffset]), e.valueLength);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.pop_back();
        return v;
    }
    return "<absent>";
}

// Splits at backslashes: "10\20\30" gives 10, 20, 30, the starts being 0, 3 and 6 until 9 passes
// the end. Text without a number counts as 0, and "<absent>" gives a single value, so callers
// check for three values before they compare.
std::vector<double> decimals(const std::string& text) {
    std::vector<double> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\\', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(std::strtod(text.substr(start, end - start).c_str(), nullptr));
        start = end + 1;
    }
    return out;
}

// The ImagePositionPatient values of the standard Plane Position macro as dcmdump reads them: one per Per-frame
// item, or the Shared one for every frame; empty when neither is there.
std::vector<std::string> dcmtkPositions(const fs::path& file, uint32_t frames) {
    std::string listing;
    // +P picks the tag and +p prints the full path of sequences before it, which is what tells
    // per-frame, shared and other positions apart below. The exit status is not used: a run that
    // prints nothing leads to the empty result.
    test::runCapture("dcmdump +p +P 0020,0032 " + test::shellQuote(file.string()), listing);
    std::vector<std::string> perFrame, shared;
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        const std::string line = listing.substr(start, end - start);
        start = end + 1;
        const size_t open = line.find('['), close = line.find(']');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        const std::string value = line.substr(open + 1, close - open - 1);
        // The whole path must match from the start of the line, so a position at top level or
        // inside another sequence is not counted.
        if (line.rfind("(5200,9230).(0020,9113).(0020,0032) ", 0) == 0) perFrame.push_back(value);
        if (line.rfind("(5200,9229).(0020,9113).(0020,0032) ", 0) == 0) shared.push_back(value);
    }
    // A partial set of per-frame values is not used, since its entries could not be matched to
    // frames by index.
    if (perFrame.size() == frames) return perFrame;
    if (shared.size() == 1) return std::vector<std::string>(frames, shared[0]);
    return {};
}

// The files among `files` that dcmdump cannot read: an error on its log (warnings pass), or a nonzero status.
std::vector<fs::path> dcmdumpRejects(const std::vector<fs::path>& files) {
    std::vector<fs::path> rejected;
    // Up to 200 files go into one dcmdump call to save processes; 450 files make calls of 200, 200
    // and 50. Only a batch that shows an error is run again file by file, to find which ones are
    // at fault.
    for (size_t first = 0; first < files.size(); first += 200) {
        std::string cmd = "(dcmdump -M";
        const size_t last = std::min(files.size(), first + 200);
        for (size_t i = first; i < last; ++i) cmd += " " + test::shellQuote(files[i].string());
        std::string log;
        // The order of the redirections matters: stderr first goes to the captured output, then
        // stdout is thrown away. The other way round both would be lost and the log would be
        // empty.
        const int rc = test::runCapture(cmd + " 2>&1 >/dev/null)", log);
        if (rc == 0 && log.find("E: ") == std::string::npos && log.find("F: ") == std::string::npos) continue;
        for (size_t i = first; i < last; ++i) {
            std::string one;
            if (test::runCapture("(dcmdump -M " + test::shellQuote(files[i].string()) + " 2>&1 >/dev/null)", one) !=
                    0 ||
                one.find("E: ") != std::string::npos || one.find("F: ") != std::string::npos)
                rejected.push_back(files[i]);
        }
    }
    return rejected;
}

// One row per file. With fromGroups set, the split's line must name the functional groups, dcmdump
// must find a position for each frame, and the positions text is not used.
struct Case {
    const char* path;
    uint32_t frames;
    bool fromGroups;
    const char* positions = "几何由顶层位置推算";  // what the split's line says when not from the groups
};

// Files that state no position: the line says why none was derived.
constexpr char kNoOrientation[] = "未推算位置：缺少方向";
// For files that have neither an orientation nor a slice distance. The text is compared character
// by character with the split's line.
constexpr char kNothing[] = "未推算位置：缺少方向和层距";

// Every multi-frame file of the corpus that can be split (the colour ones cannot).
const Case kCases[] = {
    {"multiframe/enhanced/eCT_Supplemental.dcm", 2, true},
    {"multiframe/enhanced/CT0012.fragmented_no_bot_jpeg_baseline.51.dcm", 2, true},
    {"multiframe/enhanced/MOVEKNEE.dcm", 19, true},
    {"multiframe/enhanced/mr_brucker.dcm", 4, true},
    {"multiframe/enhanced/philips_IM_0027_fMAP.dcm", 64, true},
    {"multiframe/enhanced/siemens_xa10_4files/6_1.dcm", 6, true},
    {"multiframe/enhanced/siemens_xa10_4files/6_2.dcm", 6, true},
    {"multiframe/enhanced/siemens_xa10_4files/6_3.dcm", 6, true},
    {"multiframe/enhanced/siemens_xa10_4files/6_4.dcm", 6, true},
    {"multiframe/enhanced/philips_mprage.dcm.gz", 176, true},
    {"multiframe/enhanced/emri_small.dcm", 10, false, kNoOrientation},
    {"multiframe/enhanced/emri_small_RLE.dcm", 10, false, kNoOrientation},
    {"multiframe/enhanced/emri_small_jpeg_2k_lossless.dcm", 10, false, kNoOrientation},
    {"multiframe/enhanced/emri_small_jpeg_ls_lossless.dcm", 10, false, kNoOrientation},
    {"multiframe/enhanced/emri_small_big_endian.dcm", 10, false, kNoOrientation},
    // Functional groups without a Plane Position, and no top-level position.
    {"multiframe/enhanced/MultiframeWindowing.dcm", 4, false, "未推算位置：功能组与顶层都没有位置"},
    {"multiframe/classic/NM-MONO2-16-13x-heart", 13, false, kNoOrientation},
    {"multiframe/classic/multiframe-test1.dcm", 16, false, kNoOrientation},
    {"multiframe/classic/HasFragmentSequence.dcm", 96, false, kNothing},
    {"multiframe/classic/GREYSCALE_CINE.zip", 27, false, kNothing},
    {"quirks/emri_small_jpeg_2k_lossless_too_short.dcm", 10, false, kNoOrientation},
};

// Holds no state; it exists so that each row of kCases runs as a test of its own.
class SplitterCorpus : public testing::TestWithParam<Case> {};

TEST_P(SplitterCorpus, FramesMatchDcmtkAndParse) {
    if (!fs::is_directory(test::corpusDir())) GTEST_SKIP() << "corpus folder absent: " << test::corpusDir();
    for (const char* tool : {"dcmdump", "dcmdjpeg", "dcmdjpls", "dcmdrle", "dcmconv"})
        if (const std::string why = test::toolMissing(tool); !why.empty()) GTEST_SKIP() << why;
    const Case& c = GetParam();

    test::TempDir dir;
    std::vector<fs::path> written;
    const Bytes source = test::corpusFile(c.path);
    ASSERT_FALSE(source.empty());
    ImageHeader h;
    ASSERT_EQ(readImageHeader(source.data(), source.size(), h), 0);
    const std::string ts = h.transferSyntaxUid;
    // The DCMTK tools read this copy of the bytes that the split is given, not the corpus path,
    // which may end in .gz or .zip.
    const fs::path sourceCopy = dir.path() / "source.dcm";
    ASSERT_TRUE(test::writeWholeFile(sourceCopy, source.data(), source.size()));

    test::RepairRun run;
    ASSERT_EQ(run.run(source), 1) << run.message;
    EXPECT_EQ(run.report().splitFiles, 1);
    EXPECT_EQ(run.report().expandedFrames, int(c.frames));
    // Compares the whole notes text, so any further line from the repair fails here too.
    EXPECT_EQ(run.notes(), "多帧文件已拆成 " + std::to_string(c.frames) + " 层（" +
                               (c.fromGroups ? "几何取自功能组" : c.positions) + "）\n");
    const std::vector<test::ZipEntry> entries = run.finish();
    // Must hold before the loop, which takes entries[k] as frame k.
    ASSERT_EQ(entries.size(), c.frames);

    // The reference frames: DCMTK's native rewrite of the source, or the source itself.
    const bool kept = isJpeg2000(ts.c_str());
    // Stays empty for JPEG 2000, and rh stays zeroed with it; the loop then compares codestreams
    // and uses neither.
    Bytes reference;
    ImageHeader rh{};
    if (const char* tool = referenceTool(ts)) {
        const fs::path out = dir.path() / "reference.dcm";
        std::string ignored;
        ASSERT_EQ(test::runCapture(std::string(tool) + " " + test::shellQuote(sourceCopy.string()) + " " +
                                       test::shellQuote(out.string()),
                                   ignored),
                  0);
        reference = test::readWholeFile(out);
    } else if (!kept) {
        reference = source;
    }
    if (!reference.empty()) {
        ASSERT_EQ(readImageHeader(reference.data(), reference.size(), rh), 0);
    }
    // One sample per pixel, as colour files are not in the list: 64 x 64 at 16 bits is 8192 bytes.
    // The cast comes first so that the product is formed in 64 bits.
    const uint64_t frameSize = uint64_t(rh.rows) * rh.columns * (rh.bitsAllocated > 8 ? 2 : 1);

    // JPEG 2000 frames stay as the source's codestreams.
    MultiFrameInfo info;
    // The frame map is needed just for the kept syntax, to find which source fragments make up
    // each frame.
    if (kept) {
        char err[192] = "";
        ASSERT_EQ(analyzeMultiFrame(source.data(), source.size(), h, info, err, sizeof err), 0) << err;
    }
    const std::vector<std::string> positions = dcmtkPositions(sourceCopy, c.frames);
    if (c.fromGroups) {
        // Without this check an empty list would silently switch off the position comparison in
        // the loop.
        EXPECT_EQ(positions.size(), c.frames) << "dcmdump found no Plane Position";
    }

    std::set<std::string> uids;
    for (uint32_t k = 0; k < c.frames; ++k) {
        SCOPED_TRACE("frame " + std::to_string(k + 1));
        const Bytes& file = entries[k].data;
        const test::Output out = test::readOutput(file);
        EXPECT_EQ(out.header.numberOfFrames, 1u);
        // An NM frame keeps the multi-frame module its class requires, for one frame.
        const bool nm = std::string(h.sopClassUid) == "1.2.840.10008.5.1.4.1.1.20";
        EXPECT_EQ(topLevelValue(file, 0x0028, 0x0008), nm ? "1" : "<absent>");
        EXPECT_EQ(topLevelValue(file, 0x5200, 0x9230), "<absent>");
        EXPECT_EQ(topLevelValue(file, 0x0020, 0x0013), std::to_string(k + 1));
        const std::string uid = topLevelValue(file, 0x0008, 0x0018);
        // The frame UID is the source's plus the frame number while it fits in 64 characters. The
        // choice is made per frame: a source UID of 62 characters still fits with ".9" (64), but
        // ".10" makes 65 and falls back to the project's root.
        const std::string own = std::string(h.sopInstanceUid) + "." + std::to_string(k + 1);
        if (own.size() <= 64)
            EXPECT_EQ(uid, own);
        else
            EXPECT_EQ(uid.rfind(std::string(kUidRoot) + ".9.", 0), 0u) << uid;
        EXPECT_STREQ(out.header.sopInstanceUid, uid.c_str());
        uids.insert(uid);
        EXPECT_EQ(out.versionName, "TALVO-FIX ");  // padded to even with a space
        if (kept) {
            EXPECT_STREQ(out.header.transferSyntaxUid, ts.c_str());
            FragmentList list;
            char err[160] = "";
            ASSERT_EQ(listFragments(file.data(), file.size(), out.header, list, err, sizeof err), 0) << err;
            ASSERT_EQ(list.fragmentCount, 1u);
            std::vector<uint8_t> codestream;
            // Joins the source's fragments of frame k, however many there are, to compare them
            // with the single fragment of the output. The zero byte added below matches the
            // padding of an odd codestream to even length.
            ASSERT_TRUE(joinFragments(source.data(), frameFragments(info.frameMap, k), codestream));
            if (codestream.size() % 2) codestream.push_back(0);
            EXPECT_TRUE(Bytes(file.begin() + long(list.fragments[0].offset),
                              file.begin() + long(list.fragments[0].offset + list.fragments[0].length)) == codestream)
                << "codestream changed";
        } else {
            EXPECT_STREQ(out.header.transferSyntaxUid, "1.2.840.10008.1.2.1");
            EXPECT_EQ(out.header.rows, rh.rows);
            // At least, not exactly: a frame of odd size carries a padding byte, which is left out
            // of the comparison.
            ASSERT_GE(out.pixelValue.size(), frameSize);
            // Native frames lie back to back, so with 8192 bytes each the third frame (k = 2)
            // starts 16384 bytes into the value. The check below keeps the iterators inside the
            // reference.
            const uint64_t at = rh.pixelDataValueOffset + k * frameSize;
            ASSERT_LE(at + frameSize, reference.size());
            EXPECT_TRUE(Bytes(out.pixelValue.begin(), out.pixelValue.begin() + long(frameSize)) ==
                        Bytes(reference.begin() + long(at), reference.begin() + long(at + frameSize)))
                << "pixels differ from " << (referenceTool(ts) ? referenceTool(ts) : "the source");
        }
        if (!positions.empty()) {
            const std::vector<double> ours = decimals(topLevelValue(file, 0x0020, 0x0032));
            const std::vector<double> theirs = decimals(positions[k]);
            ASSERT_EQ(ours.size(), 3u);
            ASSERT_EQ(theirs.size(), 3u);
            // The tolerance is relative, with a floor for values below 1: 2.5e-7 at 250, 1e-9 at
            // 0.5. It allows for numbers written with different digits.
            for (size_t a = 0; a < 3; ++a) EXPECT_NEAR(ours[a], theirs[a], 1e-9 * std::max(1.0, std::fabs(theirs[a])));
        }
        written.push_back(dir.path() / ("frame" + std::to_string(k + 1) + ".dcm"));
        ASSERT_TRUE(test::writeWholeFile(written.back(), file.data(), file.size()));
    }
    // The set drops repeats, so a full count proves that no two frames share a UID.
    EXPECT_EQ(uids.size(), c.frames);

    // Run after the loop so that the frames are parsed in batches; each rejected file is reported
    // as a failure of its own.
    for (const fs::path& p : dcmdumpRejects(written)) ADD_FAILURE() << "dcmdump rejects " << p.filename();
}

// GoogleTest wants parameter names of letters, digits and underscores, and wants them unique:
// "6_1.dcm" becomes "6_1_dcm". The folder is dropped, so two rows with the same file name in
// different folders would clash.
std::string caseName(const testing::TestParamInfo<Case>& info) {
    std::string name = fs::path(info.param.path).filename().string();
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(MultiFrameFiles, SplitterCorpus, testing::ValuesIn(kCases), caseName);

}  // namespace
}  // namespace talvo
