// Real files: every compressed file the repair flow writes carries the pixels DCMTK decodes from it, and every
// written file parses with dcmdump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "input/input_walker.h"
#include "repair/repair_fixtures.h"
#include "support/archive_builder.h"
#include "support/dcmtk_runner.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// The DCMTK tool that turns a file of this syntax into native Explicit VR Little Endian.
const char* referenceTool(const std::string& ts) {
    if (ts == test::kJpegBaselineTs || ts == test::kJpegExtendedTs || ts == test::kJpegLossless57Ts ||
        ts == test::kJpegLossless70Ts)
        return "dcmdjpeg";
    if (ts == test::kJpegLsTs || ts == test::kJpegLsNearTs) return "dcmdjpls";
    if (ts == test::kRleTs) return "dcmdrle";
    if (ts == test::kDeflatedTs) return "dcmconv +te";
    return nullptr;
}

// One frame's worth of native samples: Rows x Columns x SamplesPerPixel x (1 or 2) bytes.
uint64_t frameBytes(const ImageHeader& h) {
    const uint64_t samples = uint64_t(h.rows) * h.columns * uint64_t(h.samplesPerPixel > 0 ? h.samplesPerPixel : 1);
    return samples * (h.bitsAllocated > 8 ? 2 : 1);
}

struct Source {
    fs::path path;
    std::string ts;
    int first = 0;  // index of its first package entry
    int count = 0;  // entries written from it (several when it was split)
};

std::string inCorpus(const fs::path& p) { return fs::relative(p, test::corpusDir()).string(); }

// The files among `files` that dcmdump cannot read: a nonzero status or an error on its log (warnings pass).
// Long values are not loaded; the structure is parsed all the same.
std::set<size_t> dcmdumpRejects(const std::vector<fs::path>& files) {
    std::set<size_t> rejected;
    std::string cmd = "(dcmdump -M";
    for (const fs::path& f : files) cmd += " " + test::shellQuote(f.string());
    std::string log;
    const int rc = test::runCapture(cmd + " 2>&1 >/dev/null)", log);
    bool named = false;
    for (size_t start = 0; start < log.size();) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(start, end - start);
        start = end + 1;
        if (line.rfind("E: ", 0) != 0 && line.rfind("F: ", 0) != 0) continue;
        for (size_t i = 0; i < files.size(); ++i) {
            const std::string name = files[i].string();
            if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) {
                rejected.insert(i);
                named = true;
            }
        }
    }
    if (rc != 0 && !named) {  // a failure the log does not pin on one file: ask file by file
        for (size_t i = 0; i < files.size(); ++i)
            if (!dcmdumpRejects({files[i]}).empty()) rejected.insert(i);
    }
    return rejected;
}

// Runs the shell commands two at a time; returns the indices of those that failed.
std::set<size_t> runTwoAtATime(const std::vector<std::string>& commands, const fs::path& scratch) {
    fs::create_directories(scratch);
    std::string list;
    for (size_t i = 0; i < commands.size(); ++i) {
        const fs::path script = scratch / ("job" + std::to_string(i) + ".sh");
        const std::string text = commands[i] + " >/dev/null 2>&1 || echo " + std::to_string(i) + "\n";
        EXPECT_TRUE(test::writeBytes(script.string(), test::bytesOf(text)));
        list += script.string() + "\n";
    }
    const fs::path listFile = scratch / "jobs";
    EXPECT_TRUE(test::writeBytes(listFile.string(), test::bytesOf(list)));
    std::string failedLines;
    test::runCapture("xargs -d '\\n' -n 1 -P 2 sh < " + test::shellQuote(listFile.string()), failedLines);
    std::set<size_t> failed;
    for (size_t start = 0; start < failedLines.size();) {
        size_t end = failedLines.find('\n', start);
        if (end == std::string::npos) end = failedLines.size();
        if (end > start) failed.insert(std::stoul(failedLines.substr(start, end - start)));
        start = end + 1;
    }
    return failed;
}

// The files of one corpus folder stored in another syntax than native little endian (decoded, inflated, kept
// or skipped), each repaired into one package in corpus order.
class RepairCorpus : public testing::TestWithParam<const char*> {};

TEST_P(RepairCorpus, WrittenFilesMatchDcmtkAndParse) {
    std::vector<fs::path> files;
    for (const fs::path& path : test::corpusFiles())
        if (*fs::relative(path, test::corpusDir()).begin() == GetParam()) files.push_back(path);
    if (files.empty()) GTEST_SKIP() << "corpus folder absent: " << test::corpusDir() / GetParam();
    for (const char* tool : {"dcmdump", "dcmdjpeg", "dcmdjpls", "dcmdrle", "dcmconv", "xargs"})
        if (const std::string why = test::toolMissing(tool); !why.empty()) GTEST_SKIP() << why;

    test::RepairRun run;
    std::vector<Source> sources;
    for (const fs::path& path : files) {
        const Bytes data = test::readWholeFile(path);
        ImageHeader h;
        if (!isDicomCandidate(data.data(), data.size()) || readImageHeader(data.data(), data.size(), h) != 0 ||
            !h.isDicom || isNativeLittleEndian(h.transferSyntaxUid))
            continue;
        const int before = run.context().zip.count;
        if (run.run(data) < 0) std::printf("  %s: %s\n", inCorpus(path).c_str(), run.message.c_str());
        const int written = run.context().zip.count - before;
        if (written > 0) sources.push_back({path, h.transferSyntaxUid, before, written});
    }
    const std::vector<test::ZipEntry> entries = run.finish();
    ASSERT_EQ(entries.size(), size_t(run.context().zip.count));
    if (entries.empty()) GTEST_SKIP() << "no compressed file written from " << GetParam();

    test::TempDir dir;
    std::vector<fs::path> written;
    for (size_t i = 0; i < entries.size(); ++i) {
        written.push_back(dir.path() / ("entry" + std::to_string(i + 1) + ".dcm"));
        ASSERT_TRUE(test::writeWholeFile(written.back(), entries[i].data.data(), entries[i].data.size()));
    }

    // dcmdump reads every written file. A source that dcmdump rejects for the same reason may pass its fault
    // on, since the rewrite copies the elements it does not interpret.
    const std::set<size_t> rejected = dcmdumpRejects(written);
    for (const Source& s : sources) {
        for (int k = s.first; k < s.first + s.count; ++k) {
            if (!rejected.count(size_t(k))) continue;
            if (dcmdumpRejects({s.path}).empty())
                ADD_FAILURE() << inCorpus(s.path) << ": dcmdump rejects written entry " << k + 1;
            else
                std::printf("  %s: dcmdump rejects the source and the written file alike\n", inCorpus(s.path).c_str());
        }
    }

    // Compressed and Deflated sources: the written pixels, frame after frame, are those DCMTK writes.
    std::vector<const Source*> decoded;
    std::vector<std::string> commands;
    for (const Source& s : sources) {
        const char* tool = referenceTool(s.ts);
        if (!tool) continue;
        const fs::path reference = dir.path() / ("reference" + std::to_string(decoded.size()) + ".dcm");
        commands.push_back(std::string(tool) + " " + test::shellQuote(s.path.string()) + " " +
                           test::shellQuote(reference.string()));
        decoded.push_back(&s);
    }
    const std::set<size_t> toolFailed = runTwoAtATime(commands, dir.path() / "jobs");
    int compared = 0;
    for (size_t i = 0; i < decoded.size(); ++i) {
        const Source& s = *decoded[i];
        SCOPED_TRACE(inCorpus(s.path));
        if (toolFailed.count(i)) {
            std::printf("  %s: %s cannot decode it, not compared\n", inCorpus(s.path).c_str(), referenceTool(s.ts));
            continue;
        }
        const Bytes ref = test::readWholeFile(dir.path() / ("reference" + std::to_string(i) + ".dcm"));
        ImageHeader rh;
        ASSERT_EQ(readImageHeader(ref.data(), ref.size(), rh), 0);
        ASSERT_GT(rh.pixelDataStart, 0u);

        Bytes ours;
        uint64_t frame = 0;
        for (int k = s.first; k < s.first + s.count; ++k) {
            const test::Output out = test::readOutput(entries[size_t(k)].data);
            EXPECT_STREQ(out.header.transferSyntaxUid, test::kExplicitTs);
            EXPECT_EQ(out.header.rows, rh.rows);
            EXPECT_EQ(out.header.columns, rh.columns);
            frame = frameBytes(out.header);
            ASSERT_LE(frame, out.pixelValue.size());
            ours.insert(ours.end(), out.pixelValue.begin(), out.pixelValue.begin() + long(frame));
        }
        const uint64_t total = frame * uint64_t(s.count);
        ASSERT_LE(rh.pixelDataValueOffset + total, ref.size());
        const Bytes theirs(ref.begin() + long(rh.pixelDataValueOffset),
                           ref.begin() + long(rh.pixelDataValueOffset + total));
        EXPECT_TRUE(ours == theirs) << "pixels differ from " << referenceTool(s.ts) << "'s";
        ++compared;
    }
    std::printf("  %d compressed files compared with DCMTK, %zu files written\n", compared, entries.size());
    EXPECT_GT(compared, 0);
}

INSTANTIATE_TEST_SUITE_P(Folders, RepairCorpus, testing::Values("syntax", "quirks", "multiframe", "series"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace talvo
