// Command line: dispatch, paths by position, options, the report block and exit statuses.
#include "app/cli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/temp_dir.h"

namespace talvo {
namespace {

// One row of the parser table. Rows are filled by position, so a new or moved field means changing
// each row with it. Serve and help rows still carry values for the job fields, but the loop below
// does not compare those.
struct ParseCase {
    const char* name;
    std::vector<const char*> args;  // after the program's path
    CliAction action;
    const char* input;
    const char* output;
    JobMode mode;
    double size;
    int keepColor;
    int deidentify;
    int factor;
    int stride;
    int port;
};

// Puts a program name in front of the words, since argv[0] is not an argument. The pointer array
// ends with this call, while the words themselves are string literals, so paths in the result that
// point at those words can still be read by the caller.
CommandLine parse(const std::vector<const char*>& args) {
    std::vector<char*> argv{const_cast<char*>("talvo")};
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    return parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLine, ParsesDispatchPathsAndOptions) {
    using enum CliAction;
    const JobMode R = JobMode::repair, S = JobMode::share;
    // A row that sets no option expects size 30, colour off, de-identification on, and 0 for
    // factor, stride and port. Options are read from the words taken as paths too: with "repair
    // --keep-color in.zip out.zip" the input is "--keep-color", the output "in.zip", and keepColor
    // is still 1. A value is consumed even when it looks like an option: "--stride --no-deid"
    // gives stride 0 and leaves deidentify at 1.
    const ParseCase cases[] = {
        {"no arguments serve", {}, serve, nullptr, nullptr, R, 30, 0, 1, 0, 0, 0},
        {"serve alone", {"--serve"}, serve, nullptr, nullptr, R, 30, 0, 1, 0, 0, 0},
        {"serve with port", {"--serve", "8090", "x"}, serve, nullptr, nullptr, R, 30, 0, 1, 0, 0, 8090},
        {"serve with a word", {"--serve", "abc"}, serve, nullptr, nullptr, R, 30, 0, 1, 0, 0, 0},
        {"help", {"-h"}, help, nullptr, nullptr, R, 30, 0, 1, 0, 0, 0},
        {"long help", {"--help", "a", "b"}, help, nullptr, nullptr, R, 30, 0, 1, 0, 0, 0},
        {"help elsewhere is a path", {"in.zip", "--help"}, job, "in.zip", "--help", R, 30, 0, 1, 0, 0, 0},
        {"mode with one path", {"repair", "in.zip"}, job, nullptr, nullptr, R, 30, 0, 1, 0, 0, 0},
        {"single path", {"in.zip"}, job, "in.zip", nullptr, R, 30, 0, 1, 0, 0, 0},
        {"two paths", {"in.zip", "out.zip"}, job, "in.zip", "out.zip", R, 30, 0, 1, 0, 0, 0},
        {"repair", {"repair", "in.zip", "out.zip"}, job, "in.zip", "out.zip", R, 30, 0, 1, 0, 0, 0},
        {"chinese repair", {"修复", "in.zip", "out.zip"}, job, "in.zip", "out.zip", R, 30, 0, 1, 0, 0, 0},
        {"chinese share", {"分享", "in.zip", "out.zip"}, job, "in.zip", "out.zip", S, 30, 0, 1, 0, 0, 0},
        {"option word taken as a path too",
         {"repair", "--keep-color", "in.zip", "out.zip"},
         job,
         "--keep-color",
         "in.zip",
         R,
         30,
         1,
         1,
         0,
         0,
         0},
        {"valueless trailing size",
         {"share", "in.zip", "out.zip", "--size"},
         job,
         "in.zip",
         "out.zip",
         S,
         30,
         0,
         1,
         0,
         0,
         0},
        {"size 500", {"share", "in.zip", "out.zip", "--size", "500"}, job, "in.zip", "out.zip", S, 500, 0, 1, 0, 0, 0},
        {"size 0.5", {"share", "in.zip", "out.zip", "--size", "0.5"}, job, "in.zip", "out.zip", S, 0.5, 0, 1, 0, 0, 0},
        {"size not a number", {"share", "i", "o", "--size", "abc"}, job, "i", "o", S, 0, 0, 1, 0, 0, 0},
        {"later option wins",
         {"share", "i", "o", "--factor", "3", "--factor", "4"},
         job,
         "i",
         "o",
         S,
         30,
         0,
         1,
         4,
         0,
         0},
        {"value is not an option", {"share", "i", "o", "--stride", "--no-deid"}, job, "i", "o", S, 30, 0, 1, 0, 0, 0},
        {"flags and unknown words",
         {"i", "o", "--no-deid", "--bogus", "--keep-color", "--stride", "2"},
         job,
         "i",
         "o",
         R,
         30,
         1,
         0,
         0,
         2,
         0},
        {"case matters", {"Repair", "o"}, job, "Repair", "o", R, 30, 0, 1, 0, 0, 0},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        CommandLine cl = parse(c.args);
        EXPECT_EQ(cl.action, c.action);
        EXPECT_EQ(cl.port, c.port);
        // Serve and help rows end here; what the parser leaves in paths and options for them is
        // not pinned down.
        if (c.action != CliAction::job) continue;
        // Null is turned into a text on both sides, so an absent path agrees with an absent path.
        // The row "mode with one path" relies on it: a mode word followed by a single path yields
        // neither input nor output.
        EXPECT_STREQ(cl.input ? cl.input : "(null)", c.input ? c.input : "(null)");
        EXPECT_STREQ(cl.output ? cl.output : "(null)", c.output ? c.output : "(null)");
        EXPECT_EQ(cl.options.mode, c.mode);
        EXPECT_DOUBLE_EQ(cl.options.size, c.size);
        EXPECT_EQ(cl.options.keepColor, c.keepColor);
        EXPECT_EQ(cl.options.deidentify, c.deidentify);
        EXPECT_EQ(cl.options.factor, c.factor);
        EXPECT_EQ(cl.options.stride, c.stride);
    }
}

// Runs the command line with output captured.
struct CliRun {
    int status;
    std::string out;
};
// Takes the producers from the caller, so a test can swap the function that does the work and
// still go through the real parsing, report and exit status.
CliRun run(const std::vector<const char*>& args, const JobProducers& producers) {
    std::vector<char*> argv{const_cast<char*>("talvo")};
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    test::Capture out;
    int status = runCommandLine(static_cast<int>(argv.size()), argv.data(), out.file(), producers);
    return {status, out.text()};
}

// Stands in for the repair of an archive: sets the counters by hand, adds one detail line and
// stores a one-byte image through addCase, which is where the report's "写入 1 个文件" comes from.
// Returning addCase's result lets a failed write fail the job.
int fillReport(JobContext& c, const char*, char* err, size_t cap) {
    c.report.entries = 5;
    c.report.dicom = 4;
    c.report.skippedColor = 1;
    c.report.splitFiles = 1;
    c.report.expandedFrames = 3;
    c.report.skippedSyntax = 2;
    appendDetail(c.report, "%s：%s", "a.dcm", "缺少 Rows/Columns");
    const uint8_t image[] = {1};
    return addCase(c, image, sizeof image, err, cap);
}
// Fails with an empty message, so the command line has to supply its own text, "未知错误".
int failWithoutText(JobContext&, const char*, char* err, size_t) {
    err[0] = '\0';
    return -1;
}

TEST(CommandLine, PrintsReportBlockAndExitStatus) {
    test::TempDir dir;
    const std::string out = dir.file("out.zip");
    JobProducers p = defaultProducers();
    p.repairArchive = fillReport;
    CliRun r = run({"repair", "in.zip", out.c_str()}, p);
    EXPECT_EQ(r.status, 0);
    // The whole output is compared, so the order of the lines, the blank lines and the closing
    // path are all fixed here. A new report line for repair jobs must be added to this text as
    // well.
    EXPECT_EQ(r.out, "处理中：in.zip\n"
                     "\n==== 结果 ====\n"
                     "输入：0.0 MB，5 个条目，其中 DICOM 4 个\n"
                     "输出：0.0 MB，写入 1 个文件\n"
                     "跳过彩色：1\n"
                     "多帧拆分：1 个文件 → 3 层\n"
                     "跳过不支持语法：2\n"
                     "\n明细：\na.dcm：缺少 Rows/Columns\n"
                     "\n完成：" +
                         out + "\n");

    p.repairArchive = failWithoutText;
    // No mode word this time: two bare paths run as a repair and reach the same producer.
    r = run({"in.zip", out.c_str()}, p);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\n失败：未知错误\n"), std::string::npos);
    EXPECT_EQ(r.out.find("序列："), std::string::npos);  // repair jobs have no series line

    // A job that wrote no image fails, with the report that says why.
    p.repairArchive = [](JobContext& c, const char*, char*, size_t) {
        // Returns 0 without adding an image, so the failure expected below has to come from the
        // count of written images and not from the producer's result.
        c.report.dicom = 1;
        c.report.skippedColor = 1;
        appendDetail(c.report, "%s：%s", "a.dcm", "彩色图像已跳过（需要时加 --keep-color）");
        return 0;
    };
    r = run({"repair", "in.zip", out.c_str()}, p);
    EXPECT_EQ(r.status, 1);
    // The details come before the closing line, so the reason for the skip is read ahead of the
    // failure.
    EXPECT_NE(r.out.find("\n明细：\na.dcm：彩色图像已跳过（需要时加 --keep-color）\n\n失败：没有写出任何图像\n"),
              std::string::npos)
        << r.out;
}

TEST(CommandLine, ShareReportHasSeriesLineAndFolderIsRefused) {
    test::TempDir dir;
    const std::string out = dir.file("out.zip");
    const std::string folder = test::utf8(dir.path());
    // The input is the temporary folder itself. The refusal is still preceded by the report, whose
    // series line then shows zeros throughout.
    CliRun r = run({"share", folder.c_str(), out.c_str()}, defaultProducers());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("序列：0 个，原始 0 层；降采样 0×，每 0 层取 1 层\n"), std::string::npos);
    EXPECT_NE(r.out.find("\n失败：分享模式请使用 ZIP / RAR 压缩包\n"), std::string::npos);
}

TEST(CommandLine, MisuseAndHelpPrintUsage) {
    CliRun r = run({"repair", "in.zip"}, defaultProducers());
    EXPECT_EQ(r.status, 2);
    // Searching backwards from position 0 can match only at the start, so nothing may be printed
    // ahead of the usage text.
    EXPECT_EQ(r.out.rfind("用法：\n  talvo                      启动本地网页版（推荐，双击即用）\n", 0), 0u);
    EXPECT_NE(r.out.find("  --stride N      强制每 N 层取 1 层（默认自动算）\n"), std::string::npos);
    // The parser accepts a lone path as a job without an output; it is the run that turns this
    // into status 2. Help that was asked for prints usage too, but counts as success.
    EXPECT_EQ(run({"in.zip"}, defaultProducers()).status, 2);
    EXPECT_EQ(run({"--help"}, defaultProducers()).status, 0);
}

}  // namespace
}  // namespace talvo

#include "app/progress_line.h"

namespace talvo {
namespace {

TEST(ProgressLine, ShowsFilesMegabytesAndSeconds) {
    // Sizes are given in units of 1024 bytes and shown in MB: 3482 / 1024 = 3.40 gives 3.4, and
    // 82022 / 1024 = 80.10 gives 80.1. Time is cut to whole seconds, so 5900 ms shows 5, and it is
    // not split into minutes: 61000 ms shows 61.
    struct Case {
        int files;
        int32_t done, total;
        int64_t ms;
        const char* text;
    } cases[] = {
        {12, 3482, 82022, 5900, "已处理 12 个文件，已读 3.4 / 80.1 MB，用时 5 秒"},
        {0, 0, 0, 0, "已处理 0 个文件，用时 0 秒"},  // a folder: no archive size to show
        {450, 82022, 82022, 61000, "已处理 450 个文件，已读 80.1 / 80.1 MB，用时 61 秒"},
    };
    for (const Case& c : cases) {
        char text[160];
        formatProgressLine(text, sizeof text, c.files, c.done, c.total, c.ms);
        EXPECT_STREQ(text, c.text);
    }
    // Eight bytes cannot hold even the first three characters, which take nine in UTF-8, so the
    // text has to be cut. A length below 8 shows that the terminator is inside the buffer.
    char small[8];
    formatProgressLine(small, sizeof small, 1, 1, 1, 1);  // cut, but ended
    EXPECT_LT(std::strlen(small), sizeof small);
}

}  // namespace
}  // namespace talvo
