// The job API: start, status and result, the job slot, the upload checks, the query's bounds and the status
// JSON, with a stand-in job that the test holds and releases.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "base/fail.h"
#include "platform/files.h"
#include "server_fixture.h"
#include "support/dcmtk_runner.h"
#include "support/temp_dir.h"

namespace talvo {
namespace {

using test::exchange;
using test::member;
using test::Reply;
using test::service;

// A job that records its options and ends only when the test says so, with the outcome the test chose.
struct HeldJob {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    bool running = false;
    JobOptions options;
    std::string input;
    std::string failure;   // empty: success
    bool longest = false;  // the report holds the longest notes and series table there can be
};
HeldJob held;

int heldRunner(const char* input, const char*, const JobOptions& options, JobReport& report, char* err, size_t cap) {
    std::unique_lock<std::mutex> lock(held.m);
    held.options = options;
    held.input = input;
    held.running = true;
    held.cv.notify_all();
    held.cv.wait_for(lock, std::chrono::seconds(60), [] { return held.release; });
    held.running = false;
    report.written = 7;
    if (held.longest) {
        std::memset(report.notes, '"', kNotesCapacity - 1);  // every byte doubles when escaped
        report.notes[kNotesCapacity - 1] = '\0';
        for (SeriesRow& row : report.seriesTable) {
            std::memset(row.modality, 'W', sizeof row.modality - 1);
            row.images = row.rows = row.columns = row.distances = row.gaps = row.gapMissing = row.gapAfter =
                row.uneven = row.duplicates = row.mixedOrientation = row.mixedSize = row.mixedPixelSpacing =
                    row.noPosition = INT32_MIN;
            row.hasPixelSpacing = 1;
            row.pixelSpacing[0] = row.pixelSpacing[1] = row.spacingMedian = row.spacingMin = row.spacingMax =
                row.gapAt = -1.23456e-300;
        }
        report.seriesTotal = 8;
    }
    if (!held.failure.empty()) return fail(err, cap, -1, "%s", held.failure.c_str());
    return 0;
}

// Installs the held job for one test and lets any job go when the test ends.
class JobApi : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(service().port, 0);
        {
            std::lock_guard<std::mutex> lock(held.m);
            held.release = false;
            held.failure.clear();
            held.longest = false;
        }
        setJobRunner(heldRunner);
    }
    void TearDown() override {
        releaseJob();
        test::waitForJob();
        setJobRunner(nullptr);
    }
    static void releaseJob(const std::string& failure = "") {
        std::lock_guard<std::mutex> lock(held.m);
        held.failure = failure;
        held.release = true;
        held.cv.notify_all();
    }
    static void waitUntilRunning() {
        std::unique_lock<std::mutex> lock(held.m);
        held.cv.wait_for(lock, std::chrono::seconds(20), [] { return held.running; });
    }
    static Reply start(const std::string& query, const std::string& body = "archive bytes") {
        return exchange(test::post("/api/start?" + query + "&t=" + service().token, body));
    }
};

TEST_F(JobApi, SecondUploadWhileRunningIsRefusedWithItsBodyUnread) {
    Reply first = start("mode=repair");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "{\"ok\":true}");
    EXPECT_EQ(test::header(first, "Content-Type"), "application/json");
    waitUntilRunning();

    // A large upload: only its head and a first piece are sent before the answer is read.
    test::Socket fd = test::connectTo(service().port);
    ASSERT_NE(fd, platform::kInvalidSocket);
    std::string head = "POST " + test::withToken("/api/start") + " HTTP/1.1\r\n" + test::hostLine() +
                       "Content-Length: 50000000\r\n\r\n";
    ASSERT_TRUE(test::sendString(fd, head + std::string(100000, 'z')));
    Reply busy = test::readReply(fd);
    platform::closeSocket(fd);
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.body, "busy");

    // The result is not offered while the package is being written.
    Reply result = exchange(test::get(test::withToken("/api/result")));
    EXPECT_EQ(result.status, 409);
    EXPECT_EQ(result.body, "busy");

    std::string running = test::status();
    EXPECT_EQ(member(running, "state"), "running");
    EXPECT_EQ(member(running, "written"), "0");  // the report is cleared while the job runs
    releaseJob();
    std::string done = test::waitForJob();
    EXPECT_EQ(member(done, "state"), "done");
    EXPECT_EQ(member(done, "written"), "7");
    EXPECT_FALSE(std::filesystem::exists(held.input)) << "the worker deletes the upload";
}

TEST_F(JobApi, FailedJobMessageIsValidJson) {
    ASSERT_EQ(start("").status, 200);
    waitUntilRunning();
    releaseJob("无法打开：C:\\导出\\\"病例\".zip\n第二行\t\x01");
    std::string s = test::waitForJob();
    EXPECT_EQ(member(s, "state"), "error");
    EXPECT_EQ(member(s, "message"), "无法打开：C:\\\\导出\\\\\\\"病例\\\".zip\\n第二行\\u0009\\u0001");
    std::string out;
    if (test::toolAvailable("python3")) {
        test::TempDir dir;
        std::ofstream(dir.file("s.json")) << s;
        int rc = test::runCapture("python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[\"message\"])' " +
                                      test::shellQuote(dir.file("s.json")),
                                  out);
        EXPECT_EQ(rc, 0) << s;
        EXPECT_EQ(out, "无法打开：C:\\导出\\\"病例\".zip\n第二行\t\x01\n");
    }
}

TEST_F(JobApi, EmptyFailureMessageReadsAsProcessingFailed) {
    ASSERT_EQ(start("").status, 200);
    waitUntilRunning();
    releaseJob("");
    test::waitForJob();
    // A failure with an empty message: the runner is told to fail with an empty text.
    setJobRunner([](const char*, const char*, const JobOptions&, JobReport&, char* err, size_t) {
        err[0] = '\0';
        return -1;
    });
    ASSERT_EQ(start("").status, 200);
    std::string s = test::waitForJob();
    EXPECT_EQ(member(s, "state"), "error");
    EXPECT_EQ(member(s, "message"), "处理失败");
}

TEST_F(JobApi, FailedJobMessageCarriesItsCode) {
    ASSERT_EQ(start("").status, 200);
    waitUntilRunning();
    releaseJob("uncoded");
    std::string s = test::waitForJob();
    EXPECT_EQ(member(s, "message"), "uncoded");
    EXPECT_EQ(member(s, "message_code"), "null");
    setJobRunner([](const char*, const char*, const JobOptions&, JobReport&, char* err, size_t cap) {
        return fail(err, cap, -1, Outcome::overwritesInput, "C:\\导出\\\"x\".zip");
    });
    ASSERT_EQ(start("").status, 200);
    s = test::waitForJob();
    EXPECT_EQ(member(s, "state"), "error");
    EXPECT_EQ(member(s, "message"), "输出文件不能覆盖输入：C:\\\\导出\\\\\\\"x\\\".zip");
    EXPECT_NE(s.find(R"("message_code":{"code":"overwrites_input","args":["C:\\导出\\\"x\".zip"]})"), std::string::npos)
        << s;
}

// Each line of notes has its entry in lines, in order: its code, or null.
TEST(LinesJson, OneEntryPerLineAndTheLeftOutCount) {
    JobReport r;
    addLine(r, "a.dcm", Outcome::elementOutOfBounds);
    appendDetail(r, "%s", "uncoded");
    char out[kLinesJsonCapacity];
    formatLinesJson(r, out, sizeof out);
    EXPECT_STREQ(out, R"({"name":"a.dcm","code":"element_out_of_bounds","args":[]},null)");

    JobReport full;
    const std::string name(90, 'n');
    for (int i = 0; i < 40; ++i) addLine(full, name.c_str(), Outcome::notDicom);
    ASSERT_GT(full.omitted, 0);
    formatLinesJson(full, out, sizeof out);
    const std::string lines = out;
    size_t listed = 0;
    for (const char* p = full.notes; *p; ++p) listed += *p == '\n';
    size_t entries = 0;
    for (size_t at = 0; (at = lines.find("{\"", at)) != std::string::npos; ++at) ++entries;
    EXPECT_EQ(entries, listed);
    EXPECT_EQ(lines.substr(lines.rfind(",{") + 1),
              "{\"code\":\"lines_omitted\",\"args\":[\"" + std::to_string(full.omitted) + "\"]}");
}

TEST_F(JobApi, UploadChecks) {
    const std::string target = test::withToken("/api/start");
    auto withLength = [&](const std::string& lengthLine, const std::string& body) {
        return "POST " + target + " HTTP/1.1\r\n" + test::hostLine() + lengthLine + "\r\n" + body;
    };
    struct Case {
        const char* name;
        std::string request;
        int status;
        const char* body;
    } cases[] = {
        {"no length", withLength("", "abc"), 411, "missing content-length"},
        {"length 0", withLength("Content-Length: 0\r\n", ""), 400, "empty body"},
        {"length abc", withLength("Content-Length: abc\r\n", "abc"), 400, "empty body"},
        {"negative length", withLength("Content-Length: -5\r\n", "abc"), 400, "empty body"},
        {"name in any case", withLength("content-LENGTH:3\r\n", "abc"), 200, "{\"ok\":true}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = exchange(c.request);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
}

TEST_F(JobApi, InterruptedUploadLeavesTheStateAsItWas) {
    ASSERT_EQ(start("", "first").status, 200);
    waitUntilRunning();
    releaseJob();
    std::string before = test::waitForJob();
    ASSERT_EQ(member(before, "state"), "done");

    test::Socket fd = test::connectTo(service().port);
    ASSERT_NE(fd, platform::kInvalidSocket);
    std::string head = "POST " + test::withToken("/api/start") + " HTTP/1.1\r\n" + test::hostLine() +
                       "Content-Length: 1000000\r\n\r\n";
    ASSERT_TRUE(test::sendString(fd, head + std::string(300000, 'u')));
    platform::shutdownSending(fd);  // the browser went away mid-upload
    Reply r = test::readReply(fd);
    platform::closeSocket(fd);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "upload interrupted");
    std::string after = test::status();
    EXPECT_EQ(member(after, "state"), "done");
    EXPECT_EQ(member(after, "written"), "7");
    EXPECT_FALSE(std::filesystem::exists(jobSlot().input_path)) << "the partial upload is removed";
    // The previous result went when the upload began.
    EXPECT_EQ(exchange(test::get(test::withToken("/api/result"))).status, 404);
}

// A body that trickles in is cut off once a window of time brings less than its share, and the upload place is
// free again at once.
TEST_F(JobApi, DrippingUploadIsCutOffAndFreesThePlace) {
    setUploadPace(300, 64);
    test::Socket fd = test::connectTo(service().port);
    ASSERT_NE(fd, platform::kInvalidSocket);
    const std::string head =
        "POST " + test::withToken("/api/start") + " HTTP/1.1\r\n" + test::hostLine() + "Content-Length: 1000\r\n\r\n";
    ASSERT_TRUE(test::sendString(fd, head + "d"));
    // One byte every 100 ms, for at most 5 s; the answer ends the dripping.
    Reply r;
    for (int i = 0; i < 50 && !r.answered; ++i) {
        platform::PollItem item{fd, true, false, false, false};
        if (platform::pollSockets(&item, 1, 100) > 0)
            r = test::readReply(fd, 5000);
        else if (!test::sendString(fd, "d"))
            break;
    }
    platform::closeSocket(fd);
    setUploadPace(kUploadWindowMs, kUploadWindowBytes);
    EXPECT_EQ(r.status, 408) << r.raw;
    EXPECT_EQ(r.body, "upload too slow");
    EXPECT_FALSE(std::filesystem::exists(jobSlot().input_path)) << "the partial upload is removed";
    {
        std::lock_guard<std::mutex> lock(held.m);
        EXPECT_FALSE(held.running) << "no job was started";
    }
    EXPECT_EQ(start("", "next").status, 200);
}

#ifndef _WIN32
// A write that fails part-way (here the file-size limit, as a full disk would) is an error the page can show:
// no job starts, and nothing of the upload stays.
TEST_F(JobApi, UploadThatCannotBeWrittenIsRefusedAndRemoved) {
    ASSERT_EQ(start("", "first").status, 200);
    waitUntilRunning();
    releaseJob();
    const std::string before = test::waitForJob();
    {
        std::lock_guard<std::mutex> lock(held.m);
        held.running = false;
        held.release = false;
    }
    platform::failWritesPastFileSizeLimit();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 100000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Reply r = start("", std::string(2000000, 'x'));
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(r.status, 507);
    EXPECT_EQ(test::header(r, "Content-Type"), "application/json");
    EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"not enough disk space for the upload\"}");
    EXPECT_FALSE(std::filesystem::exists(jobSlot().input_path));
    {
        std::lock_guard<std::mutex> lock(held.m);
        EXPECT_FALSE(held.running) << "no job was started";
    }
    const std::string after = test::status();
    EXPECT_EQ(member(after, "state"), member(before, "state"));
    EXPECT_EQ(member(after, "written"), member(before, "written"));
    // The service takes the next upload as usual.
    ASSERT_EQ(start("", "again").status, 200);
}
#endif

// The package is offered only after a job that ended done, and only the very file that job wrote.
TEST_F(JobApi, ResultOnlyAfterAFinishedJobAndOnlyItsOwnFile) {
    // A job that writes its package and then fails, or succeeds, as the test says.
    setJobRunner([](const char*, const char* output, const JobOptions&, JobReport&, char* err, size_t cap) {
        std::ofstream(output, std::ios::binary) << "PK partial";
        std::unique_lock<std::mutex> lock(held.m);
        held.running = true;
        held.cv.notify_all();
        held.cv.wait_for(lock, std::chrono::seconds(60), [] { return held.release; });
        held.running = false;
        if (!held.failure.empty()) return fail(err, cap, -1, "%s", held.failure.c_str());
        return 0;
    });
    const std::string output = jobSlot().output_path;
    auto result = [] { return exchange(test::get(test::withToken("/api/result"))); };

    ASSERT_EQ(start("").status, 200);
    waitUntilRunning();
    Reply during = result();
    EXPECT_EQ(during.status, 409);
    EXPECT_EQ(during.body, "busy");
    releaseJob("输出 ZIP 收尾失败");
    EXPECT_EQ(member(test::waitForJob(), "state"), "error");
    Reply failed = result();
    EXPECT_EQ(failed.status, 404);
    EXPECT_EQ(failed.body, "no result");
    EXPECT_FALSE(std::filesystem::exists(output)) << "a failed job's package is removed";

    {
        std::lock_guard<std::mutex> lock(held.m);
        held.release = false;
        held.failure.clear();
    }
    ASSERT_EQ(start("").status, 200);
    waitUntilRunning();
    releaseJob();
    EXPECT_EQ(member(test::waitForJob(), "state"), "done");
    EXPECT_EQ(result().body, "PK partial");

    // Another file put in its place is not the package this instance wrote.
    std::ofstream(output + ".forged", std::ios::binary) << "PK forged";
    std::filesystem::rename(output + ".forged", output);
    Reply forged = result();
    EXPECT_EQ(forged.status, 404);
    EXPECT_EQ(forged.body, "no result");
}

TEST_F(JobApi, QueryParametersAreHeldToTheirBounds) {
    struct Case {
        const char* query;
        JobMode mode;
        double size;
        int factor;
        int stride;
    } cases[] = {
        {"", JobMode::repair, 30, 0, 1},
        {"mode=share&size=500", JobMode::share, 200, 0, 1},
        {"mode=share&size=0", JobMode::share, 1, 0, 1},
        {"mode=share&size=12.5", JobMode::share, 12.5, 0, 1},
        {"mode=share&size=abc", JobMode::share, 1, 0, 1},
        {"mode=share&factor=20", JobMode::share, 30, 16, 1},
        {"mode=share&factor=-3", JobMode::share, 30, 0, 1},
        {"mode=share&factor=3&stride=0", JobMode::share, 30, 3, 1},
        {"mode=share&stride=99", JobMode::share, 30, 0, 32},
        {"mode=share&factor=99999999999999999999", JobMode::share, 30, 16, 1},
        {"mode=repair&name=a.zip", JobMode::repair, 30, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        {
            std::lock_guard<std::mutex> lock(held.m);
            held.release = false;
        }
        ASSERT_EQ(start(c.query).status, 200);
        waitUntilRunning();
        {
            std::lock_guard<std::mutex> lock(held.m);
            EXPECT_EQ(held.options.mode, c.mode);
            EXPECT_DOUBLE_EQ(held.options.size, c.size);
            EXPECT_EQ(held.options.factor, c.factor);
            EXPECT_EQ(held.options.stride, c.stride);
            EXPECT_EQ(held.options.deidentify, 1);
            EXPECT_EQ(held.options.keepColor, 0);
        }
        EXPECT_EQ(member(test::status(), "mode"), c.mode == JobMode::share ? "share" : "repair");
        releaseJob();
        test::waitForJob();
    }
}

TEST_F(JobApi, ResultIsGoneOnceANewUploadStarts) {
    // A job that leaves a package behind.
    setJobRunner([](const char*, const char* output, const JobOptions&, JobReport&, char*, size_t) {
        std::ofstream(output, std::ios::binary) << "PK package";
        return 0;
    });
    ASSERT_EQ(start("").status, 200);
    test::waitForJob();
    Reply result = exchange(test::get(test::withToken("/api/result")));
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, "PK package");
    EXPECT_EQ(test::header(result, "Content-Type"), "application/zip");
    EXPECT_EQ(test::header(result, "Content-Disposition"), "attachment; filename=\"talvo-result.zip\"");
    EXPECT_EQ(test::header(result, "Content-Length"), "10");

    test::Socket fd = test::connectTo(service().port);
    ASSERT_NE(fd, platform::kInvalidSocket);
    test::sendString(fd, "POST " + test::withToken("/api/start") + " HTTP/1.1\r\n" + test::hostLine() +
                             "Content-Length: 100\r\n\r\nshort");
    platform::shutdownSending(fd);
    Reply refused = test::readReply(fd);
    platform::closeSocket(fd);
    EXPECT_EQ(refused.status, 400);
    Reply gone = exchange(test::get(test::withToken("/api/result")));
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, "no result");
}

// The longest report there can be still gives a whole JSON body, the series table included.
TEST_F(JobApi, LongestReportFitsTheStatusBody) {
    {
        std::lock_guard<std::mutex> lock(held.m);
        held.longest = true;
    }
    ASSERT_EQ(start("").status, 200);
    waitUntilRunning();
    releaseJob();
    test::waitForJob();
    const std::string body = test::status();
    EXPECT_EQ(member(body, "state"), "done");
    EXPECT_EQ(member(body, "series_total"), "8");
    ASSERT_GE(body.size(), 2u);
    EXPECT_EQ(body.substr(body.size() - 2), "]}");
    EXPECT_EQ(std::count(body.begin(), body.end(), '{'), 9);  // the body and eight rows
}

TEST(JsonEscape, EscapesAndCutsBetweenCharacters) {
    struct Case {
        const char* name;
        std::string source;
        size_t capacity;
        std::string expected;
    } cases[] = {
        {"plain", "abc", 64, "abc"},
        {"quote and backslash", "a\"b\\c", 64, "a\\\"b\\\\c"},
        {"line feed kept, carriage return dropped", "a\r\nb", 64, "a\\nb"},
        {"control bytes", std::string("\t\x1f", 2), 64, "\\u0009\\u001f"},
        {"UTF-8 copied", "病例：", 64, "病例："},
        {"cut at capacity - 8", "abcdefghijkl", 12, "abcd"},
        // 10 - 8 = 2 bytes of room: the three bytes of 病 do not fit, so the cut falls before it.
        {"no cut inside a character", "a病", 10, "a"},
        {"whole character when it fits", "a病", 12, "a病"},
        {"escape may pass the mark", "abc\"", 12, "abc\\\""},
        {"stray continuation byte is one unit", "\x80z", 64, "\x80z"},
        {"truncated sequence at the end", "a\xe7\x97", 64, "a\xe7\x97"},
        {"tiny capacity", "abc", 8, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> out(c.capacity, '#');
        size_t n = jsonEscape(c.source.c_str(), out.data(), out.size());
        EXPECT_EQ(std::string(out.data()), c.expected);
        EXPECT_EQ(n, c.expected.size());
    }
}

TEST(JsonEscape, LongNotesOfChineseLinesStayWholeCharacters) {
    // Quotes double when escaped, so these notes overflow the 2200 bytes and are cut.
    const std::string line = "\"\"\"\"\"\"\"\"\"\"病例图像：不支持的传输语法\n";
    std::string notes;
    while (notes.size() + line.size() <= 2047) notes += line;
    for (size_t i = 0; notes.size() < 2047; ++i) notes += "病"[i % 3];  // ends inside a character, as the log may
    char out[2200];
    size_t n = jsonEscape(notes.c_str(), out, sizeof out);
    EXPECT_LE(n, sizeof out - 1);
    EXPECT_GT(n, sizeof out - 16);
    // Every character written whole: the output ends on a complete UTF-8 sequence.
    size_t i = 0;
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        ASSERT_LE(len, n - i) << "cut inside a character at " << i;
        i += len;
    }
}

}  // namespace
}  // namespace talvo
