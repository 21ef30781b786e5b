// The page's previews through the service: their pixels equal the package's slices after rescale and window
// (checked with pydicom by tests/server/preview_check.py), the token guards them, and they are gone once the
// next job starts.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "server_fixture.h"
#include "support/archive_builder.h"
#include "support/codec_encoders.h"
#include "support/dicom_builder.h"
#include "support/temp_dir.h"

namespace talvo {
namespace {

using test::Bytes;
using test::exchange;
using test::member;
using test::Reply;
using test::service;

constexpr char kCtClass[] = "1.2.840.10008.5.1.4.1.1.2";
constexpr int kSide = 64;

// What one test slice varies; the rest is fixed in ctSlice. Two tests fill it with braces as
// {series, index}, so those two fields have to stay first, in this order.
struct Slice {
    std::string series = "1.2.826.0.1.3680043.2.9.1";
    // Counts from 0 and sets the UID, the instance number and the z position alike, so order by
    // index is slice order, whatever the order in the archive.
    int index = 0;
    bool window = true;
    const char* burned = nullptr;  // BurnedInAnnotation, absent when null
    bool jpeg = false;
};

std::string sliceUid(const Slice& s) { return s.series + "." + std::to_string(s.index + 1); }

// A signed CT slice with a rescale to Hounsfield units, and its own window or none.
Bytes ctSlice(const Slice& s) {
    std::vector<uint16_t> samples = test::makeSamples(kSide, kSide, 12, 300 + uint32_t(s.index));
    const std::string uid = sliceUid(s);
    test::DicomBuilder b;
    // The transfer syntax named here has to agree with the form of the pixel data added last, so
    // both depend on s.jpeg.
    b.preamble().meta(s.jpeg ? "1.2.840.10008.1.2.4.70" : "1.2.840.10008.1.2.1", kCtClass, uid);
    b.ui(0x0008, 0x0016, kCtClass).ui(0x0008, 0x0018, uid);
    b.text(0x0008, 0x0060, "CS", "CT").text(0x0010, 0x0010, "PN", "Test^Patient").text(0x0010, 0x0020, "LO", "P1");
    b.text(0x0018, 0x0050, "DS", "0.5");
    b.ui(0x0020, 0x000D, "1.2.826.0.1.3680043.2.9").ui(0x0020, 0x000E, s.series);
    b.text(0x0020, 0x0013, "IS", std::to_string(s.index + 1));
    // to_string prints six decimals: index 3 gives "0\0\1.500000". Steps of 0.5 equal the slice
    // thickness above, so neighbours touch without a gap.
    b.text(0x0020, 0x0032, "DS", "0\\0\\" + std::to_string(s.index * 0.5));
    b.text(0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0");
    b.us(0x0028, 0x0002, 1).text(0x0028, 0x0004, "CS", "MONOCHROME2");
    b.us(0x0028, 0x0010, kSide).us(0x0028, 0x0011, kSide).text(0x0028, 0x0030, "DS", "0.25\\0.25");
    // 12 bits stored in 16, with bit 11 the highest. Native slices are declared signed (-2048 to
    // 2047) and JPEG ones unsigned (0 to 4095), so both readings of a sample get previewed.
    b.us(0x0028, 0x0100, 16).us(0x0028, 0x0101, 12).us(0x0028, 0x0102, 11).us(0x0028, 0x0103, s.jpeg ? 0 : 1);
    if (s.burned) b.text(0x0028, 0x0301, "CS", s.burned);
    // The window is in rescaled units: centre 300 and width 1500 cover about -450 to 1050. The
    // rescale below turns a stored 1000 into 1000 * 0.5 - 1024 = -524, which lies under the window
    // and so shows black.
    if (s.window) b.text(0x0028, 0x1050, "DS", "300").text(0x0028, 0x1051, "DS", "1500");
    b.text(0x0028, 0x1052, "DS", "-1024").text(0x0028, 0x1053, "DS", "0.5");
    if (s.jpeg)
        b.encapsulatedPixelData({}, {test::encodeJpegLossless(samples, kSide, kSide, 12, 1)});
    else
        b.pixelData(test::toNative(samples, 16));
    return b.bytes();
}

// Items keep the order of the vector, which lets a test store slices out of order. Series "...9.2"
// with index 3 is named "2_3", so two series in one archive need different last digits.
std::string archiveOf(const test::TempDir& dir, const std::vector<Slice>& slices, const std::string& name) {
    std::vector<test::ArchiveItem> items;
    for (const Slice& s : slices)
        items.push_back(
            {"导出/DICOM/" + s.series.substr(s.series.size() - 1) + "_" + std::to_string(s.index), ctSlice(s)});
    const std::string path = dir.file(name);
    EXPECT_TRUE(test::writeArchive(path, "zip", "none", items));
    return path;
}

std::string readFile(const std::string& path) {
    std::ifstream in(test::pathOf(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Listed {
    // row is the index of the series in the repair table, or -1 in a share job, where a preview
    // belongs to no row.
    int i = 0, row = 0, burned = 0, color = 0;
    unsigned long long entry = 0;
};

// An absent list gives an empty vector, and an entry that does not fit the pattern is passed over,
// so callers check the size before they use the elements.
std::vector<Listed> listedPreviews(const std::string& status) {
    std::vector<Listed> out;
    const size_t at = status.find("\"previews\":[");
    if (at == std::string::npos) return out;
    // Cutting at the first "]" keeps the rest of the status out of the search; this works as long
    // as the entries hold no arrays.
    const std::string list = status.substr(at, status.find(']', at) - at);
    static const std::regex item(
        "\\{\"i\":(\\d+),\"entry\":(\\d+),\"row\":(-?\\d+),\"w\":\\d+,\"h\":\\d+,\"color\":(\\d),\"burned\":(\\d)\\}");
    // The groups follow the JSON order i, entry, row, color, burned, but Listed has entry last,
    // hence 1, 3, 5, 4, 2.
    for (std::sregex_iterator m(list.begin(), list.end(), item), end; m != end; ++m)
        out.push_back(
            {std::stoi((*m)[1]), std::stoi((*m)[3]), std::stoi((*m)[5]), std::stoi((*m)[4]), std::stoull((*m)[2])});
    return out;
}

Reply previewReply(int i, bool token = true) {
    const std::string target =
        "/api/preview?" + (token ? "t=" + service().token + "&" : std::string()) + "i=" + std::to_string(i);
    return exchange(test::get(target));
}

// Status 200 only means that the job has begun. waitForJob returns on any state but "running", an
// error included, so callers have to check "state" in the returned JSON.
std::string runJob(const std::string& archive, const std::string& query) {
    Reply started = exchange(test::post("/api/start?" + query + "&t=" + service().token, readFile(archive)));
    EXPECT_EQ(started.status, 200) << started.raw;
    return test::waitForJob();
}

std::filesystem::path checker() { return std::filesystem::path(TALVO_TESTS_DIR) / "server" / "preview_check.py"; }

// Debian's python3, which has Debian's pydicom and numpy, before any other on the PATH.
std::string python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Runs the checker on pairs "entry:png[:uid]"; its output, with rc set to its exit status (-1 when it is absent).
std::string check(const std::string& package, const std::vector<std::string>& pairs, int& rc) {
    const std::string script = checker().string();
    std::string command = python() + " '" + script + "' '" + package + "'";
    for (const std::string& p : pairs) command += " '" + p + "'";
    // Joins standard error to the output, so a Python traceback shows up in the message of the
    // failed test.
    command += " 2>&1";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        rc = -1;
        return out;
    }
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    // pclose returns a wait status, not the exit code, hence the macros below. A checker ended by
    // a signal has no exit code and counts as -1, which fails the test.
    const int status = pclose(pipe);
    rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// The command returns 0 only if both modules import. When this is false, the tests that compare
// pixels are skipped, not failed.
bool haveChecker() {
    return std::system((python() + " -c 'import pydicom, numpy' >/dev/null 2>&1").c_str()) == 0 &&
           std::filesystem::exists(checker());
}

// Saves each listed preview and the package; the pairs for the checker.
std::vector<std::string> savePreviews(const test::TempDir& dir, const std::vector<Listed>& listed,
                                      const std::vector<std::string>& uids = {}) {
    std::vector<std::string> pairs;
    for (const Listed& p : listed) {
        Reply r = previewReply(p.i);
        EXPECT_EQ(r.status, 200) << p.i;
        EXPECT_EQ(test::header(r, "Content-Type"), "image/png");
        EXPECT_EQ(test::header(r, "Cache-Control"), "no-store");
        const std::string png = dir.file("preview" + std::to_string(p.i) + ".png");
        test::writeBytes(png, Bytes(r.body.begin(), r.body.end()));
        std::string pair = std::to_string(p.entry) + ":" + png;
        // A share preview's row of -1 becomes the largest size_t, which is not below uids.size(),
        // so no UID is added. In a repair job row 1 picks uids[1], giving "entry:png:uid".
        if (size_t(p.row) < uids.size()) pair += ":" + uids[size_t(p.row)];
        pairs.push_back(pair);
    }
    return pairs;
}

std::string savePackage(const test::TempDir& dir) {
    Reply r = exchange(test::get(test::withToken("/api/result")));
    EXPECT_EQ(r.status, 200);
    const std::string path = dir.file("package.zip");
    test::writeBytes(path, Bytes(r.body.begin(), r.body.end()));
    return path;
}

TEST(Previews, ShareContactSheetEqualsThePackageSlices) {
    ASSERT_NE(service().port, 0);
    if (!haveChecker()) GTEST_SKIP() << "python3 with pydicom and numpy is needed to check the previews";
    test::TempDir dir;
    std::vector<Slice> slices;
    for (int i = 0; i < 40; ++i) {
        Slice s;
        s.index = i;
        s.window = i % 3 != 0;  // every third slice without a window: shown from its minimum to its maximum
        // At stride 2 the source slices 0 to 19 become entries 1 to 10. The change falls on an
        // even index, so no pair of neighbours such as 18 and 19 mixes YES and NO.
        s.burned = i < 20 ? "YES" : "NO";
        slices.push_back(s);
    }
    std::string s = runJob(archiveOf(dir, slices, "share.zip"), "mode=share&factor=2&stride=2");
    ASSERT_EQ(member(s, "state"), "done") << s;
    const int written = std::stoi(member(s, "written"));
    ASSERT_EQ(written, 20);
    const std::vector<Listed> listed = listedPreviews(s);
    // Twenty slices are written but twelve are offered: a sample that still has to reach both
    // entry 1 and entry 20.
    ASSERT_EQ(listed.size(), 12u) << s;
    EXPECT_EQ(listed.front().entry, 1u);
    EXPECT_EQ(listed.back().entry, 20u);
    int marked = 0;
    for (size_t k = 0; k < listed.size(); ++k) {
        EXPECT_EQ(listed[k].i, int(k));
        EXPECT_EQ(listed[k].row, -1);
        EXPECT_EQ(listed[k].color, 0);
        if (k) {
            EXPECT_GT(listed[k].entry, listed[k - 1].entry) << "in slice order";
        }
        // The first half of the series says it carries burned-in text.
        EXPECT_EQ(listed[k].burned, listed[k].entry <= 10 ? 1 : 0) << listed[k].entry;
        marked += listed[k].burned;
    }
    EXPECT_GT(marked, 0);
    const std::string package = savePackage(dir);
    int rc = 0;
    const std::string out = check(package, savePreviews(dir, listed), rc);
    EXPECT_EQ(rc, 0) << out;
}

TEST(Previews, RepairRowsShowTheMiddleImageOfEachSeries) {
    ASSERT_NE(service().port, 0);
    if (!haveChecker()) GTEST_SKIP() << "python3 with pydicom and numpy is needed to check the previews";
    test::TempDir dir;
    std::vector<Slice> slices;
    // The larger series comes second in the archive and in reverse order; the table lists it first.
    for (int i = 0; i < 4; ++i) {
        Slice s;
        s.series = "1.2.826.0.1.3680043.2.9.2";
        s.index = i;
        s.jpeg = true;
        s.window = false;
        slices.push_back(s);
    }
    for (int i = 8; i >= 0; --i) {
        Slice s;
        s.index = i;
        // Nine slices have their middle at index 9 / 2 = 4, so a single YES shows whether that
        // slice was picked: any other would report 0.
        s.burned = i == 4 ? "YES" : nullptr;
        slices.push_back(s);
    }
    std::string s = runJob(archiveOf(dir, slices, "repair.zip"), "mode=repair");
    ASSERT_EQ(member(s, "state"), "done") << s;
    const std::vector<Listed> listed = listedPreviews(s);
    ASSERT_EQ(listed.size(), 2u) << s;
    EXPECT_EQ(listed[0].row, 0);
    EXPECT_EQ(listed[1].row, 1);
    EXPECT_EQ(listed[0].burned, 1) << "the middle slice of the first series says YES";
    EXPECT_EQ(listed[1].burned, 0);
    // Middle in slice order: the fifth of nine, the third of four.
    const std::vector<std::string> middle = {"1.2.826.0.1.3680043.2.9.1.5", "1.2.826.0.1.3680043.2.9.2.3"};
    const std::string package = savePackage(dir);
    int rc = 0;
    const std::string out = check(package, savePreviews(dir, listed, middle), rc);
    EXPECT_EQ(rc, 0) << out;
}

TEST(Previews, TokenChecked) {
    ASSERT_NE(service().port, 0);
    test::TempDir dir;
    std::vector<Slice> slices;
    // One series of three slices gives one preview, so 0 is the only valid index below.
    for (int i = 0; i < 3; ++i) slices.push_back({"1.2.826.0.1.3680043.2.9.1", i});
    ASSERT_EQ(member(runJob(archiveOf(dir, slices, "a.zip"), "mode=repair"), "state"), "done");
    EXPECT_EQ(previewReply(0).status, 200);
    EXPECT_EQ(previewReply(0, false).status, 403);
    Reply wrong = exchange(test::get("/api/preview?t=" + std::string(kTokenLength, 'a') + "&i=0"));
    EXPECT_EQ(wrong.status, 403);
    // These carry the valid token, so the refusal concerns the index alone: 1 is one past the end,
    // "0x0" would pass as 0 if parsing stopped at the x, and twenty nines exceed 64 bits.
    for (const char* bad : {"1", "-1", "x", "", "0x0", "99999999999999999999"})
        EXPECT_EQ(exchange(test::get("/api/preview?t=" + service().token + "&i=" + std::string(bad))).status, 404)
            << bad;
}

TEST(Previews, GoneOnceTheNextJobStarts) {
    ASSERT_NE(service().port, 0);
    test::TempDir dir;
    std::vector<Slice> slices;
    for (int i = 0; i < 3; ++i) slices.push_back({"1.2.826.0.1.3680043.2.9.1", i});
    const std::string archive = archiveOf(dir, slices, "b.zip");
    std::string s = runJob(archive, "mode=repair");
    ASSERT_EQ(member(s, "state"), "done");
    ASSERT_EQ(listedPreviews(s).size(), 1u);
    // Proves that the image was there, so the 404 below means it was removed.
    ASSERT_EQ(previewReply(0).status, 200);

    // A next job that fails: the earlier images are not offered with it, nor after it.
    const std::string broken = dir.file("broken.zip");
    // The bytes open with the ZIP signature but hold no archive: the start is accepted and the job
    // fails afterwards.
    test::writeBytes(broken, test::bytesOf("PK\x03\x04 this is no archive"));
    // Sent directly, not through runJob, which would wait for the job to end; the preview has to
    // be asked for before that wait.
    Reply started = exchange(test::post("/api/start?mode=repair&t=" + service().token, readFile(broken)));
    ASSERT_EQ(started.status, 200);
    EXPECT_EQ(previewReply(0).status, 404) << "gone as soon as the next job has started";
    s = test::waitForJob();
    EXPECT_EQ(member(s, "state"), "error") << s;
    EXPECT_NE(s.find("\"previews\":[]"), std::string::npos) << s;
    EXPECT_EQ(previewReply(0).status, 404);
}

}  // namespace
}  // namespace talvo
