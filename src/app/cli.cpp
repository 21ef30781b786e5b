// Command-line front end.
#include "app/cli.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/progress_line.h"
#include "base/text.h"
#include "platform/exit_hook.h"
#include "series/series_table.h"
#include "verify/verify.h"

namespace talvo {
namespace {

// Leading decimal number; 0 when the word does not start with one.
double parseNumber(const char* word) noexcept {
    double v = std::strtod(word, nullptr);
    // strtod also reads "inf" and "nan" and returns infinity on overflow; all of these become 0.
    // Trailing text is ignored, so "30MB" gives 30.
    return std::isfinite(v) ? v : 0.0;
}

// Leading decimal integer, held to the int range; 0 when the word does not start with one.
int parseInteger(const char* word) noexcept {
    errno = 0;
    long v = std::strtol(word, nullptr, 10);
    // Matters where long is wider than int: 3000000000 becomes 2147483647 instead of wrapping in
    // the cast.
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

}  // namespace

// The first word picks the action, and anything that is neither help nor serve is a job. Input and
// output point into argv, so they are valid only as long as argv is. Missing paths are not
// reported here: they stay null, and runCommandLine answers with the usage text. Unknown words
// after the first are ignored.
CommandLine parseCommandLine(int argc, char** argv) noexcept {
    CommandLine cl;
    if (argc < 2) {
        cl.action = CliAction::serve;
        return cl;
    }
    const char* first = argv[1];
    if (sameText(first, "-h") || sameText(first, "--help")) {
        cl.action = CliAction::help;
        return cl;
    }
    if (sameText(first, "--serve")) {
        cl.action = CliAction::serve;
        if (argc > 2) {
            int port = parseInteger(argv[2]);
            // A port outside 0 to 65535 falls back to 0, so 70000 lets the system choose, as does
            // a word that is not a number.
            cl.port = port >= 0 && port <= 65535 ? port : 0;
        }
        return cl;
    }
    if (sameText(first, "修复") || sameText(first, "repair") || sameText(first, "分享") || sameText(first, "share")) {
        cl.options.mode = sameText(first, "分享") || sameText(first, "share") ? JobMode::share : JobMode::repair;
        // Both paths are taken or neither: "repair in.zip" has argc 3 and leaves both null.
        if (argc >= 4) {
            cl.input = argv[2];
            cl.output = argv[3];
        }
    } else {
        // Without a mode word the first argument is already the input, and the mode keeps the
        // default of JobOptions.
        cl.input = argv[1];
        if (argc > 2) cl.output = argv[2];
    }
    // Options are looked for from argument 2 on, paths included; a value is never read as an option.
    for (int i = 2; i < argc; ++i) {
        const char* w = argv[i];
        // An option that needs a value but is the last word matches no branch, so its default
        // stays.
        const bool hasValue = i + 1 < argc;
        if (sameText(w, "--no-deid")) {
            cl.options.deidentify = 0;
        } else if (sameText(w, "--keep-color")) {
            cl.options.keepColor = 1;
        } else if (sameText(w, "--size") && hasValue) {
            // The increment consumes the value, so the loop goes on with the word after it.
            cl.options.size = parseNumber(argv[++i]);
        } else if (sameText(w, "--factor") && hasValue) {
            cl.options.factor = parseInteger(argv[++i]);
        } else if (sameText(w, "--stride") && hasValue) {
            cl.options.stride = parseInteger(argv[++i]);
        }
    }
    return cl;
}

// The verify command listed here is handled in runCommandLine, the others through
// parseCommandLine; a change to either must be matched in this text.
void printUsage(FILE* out, const char* program) noexcept {
    std::fprintf(out, "用法：\n");
    std::fprintf(out, "  %s                      启动本地网页版（推荐，双击即用）\n", program);
    std::fprintf(out, "  %s --serve 8090         指定端口启动网页版\n", program);
    std::fprintf(out, "  %s 修复 输入.zip 输出.zip\n", program);
    std::fprintf(out, "  %s 分享 输入.zip 输出.zip --size 30\n", program);
    std::fprintf(out,
                 "  %s 核对 输入.zip 输出.zip     逐像素核对修复包与原始数据（修复时加了 --keep-color 的，核对也加）\n",
                 program);
    std::fprintf(out, "\n参数：\n");
    std::fprintf(out, "  --size <MB>     分享模式的目标体积（默认 30，范围 1~200）\n");
    std::fprintf(out, "  --no-deid       分享模式不去隐私（默认去）\n");
    std::fprintf(out, "  --keep-color    保留彩色/多帧文件（默认跳过）\n");
    std::fprintf(out, "  --factor N      强制降采样 N 倍（默认自动算）\n");
    std::fprintf(out, "  --stride N      强制每 N 层取 1 层（默认自动算）\n");
}

// Also called after a failed job, so it must cope with a report that is only partly filled. Counts
// of zero are left out from the skipped colour files on, which keeps an uneventful repair to the
// input and output lines.
void printReport(FILE* out, const JobReport& r, JobMode mode) noexcept {
    std::fprintf(out, "\n==== 结果 ====\n");
    std::fprintf(out, "输入：%.1f MB，%d 个条目，其中 DICOM %d 个\n", r.inputMb, r.entries, r.dicom);
    std::fprintf(out, "输出：%.1f MB，写入 %d 个文件\n", r.outputMb, r.written);
    if (mode == JobMode::share)
        std::fprintf(out, "序列：%d 个，原始 %d 层；降采样 %d×，每 %d 层取 1 层\n", r.series, r.seriesSlices, r.factor,
                     r.stride);
    if (r.skippedColor) std::fprintf(out, "跳过彩色：%d\n", r.skippedColor);
    if (r.expandedFrames) std::fprintf(out, "多帧拆分：%d 个文件 → %d 层\n", r.splitFiles, r.expandedFrames);
    if (r.skippedMultiFrame) std::fprintf(out, "跳过多帧：%d\n", r.skippedMultiFrame);
    if (r.skippedSyntax) std::fprintf(out, "跳过不支持语法：%d\n", r.skippedSyntax);
    if (r.failed) std::fprintf(out, "失败：%d\n", r.failed);
    if (r.seriesTotal > 0) {
        char table[8192];
        formatSeriesTable(r, table, sizeof table);
        std::fprintf(out, "%s", table);
    }
    // The precision limits the read to the capacity of the notes.
    if (r.notes[0]) std::fprintf(out, "\n明细：\n%.*s", static_cast<int>(kNotesCapacity), r.notes);
}

// Verify is tested before parseCommandLine, which does not know the word and would take it for an
// input path. After that come help, serve and the check for missing paths, so the exit cleanup is
// registered only when a job will really run.
int runCommandLine(int argc, char** argv, FILE* out, const JobProducers& producers, ServiceLauncher serve) {
    // argv may be empty or start with null, and the usage text needs a name to print.
    const char* program = argc > 0 && argv[0] ? argv[0] : "talvo";
    if (argc > 1 && (sameText(argv[1], "核对") || sameText(argv[1], "verify"))) {
        // The input is decided as the repair decided it: with --keep-color when the repair had it.
        bool keepColour = false;
        for (int i = 4; i < argc; ++i) {
            // Verify is stricter than the job commands: any word after the two paths other than
            // --keep-color ends with the usage text and status 2.
            if (!sameText(argv[i], "--keep-color")) {
                printUsage(out, program);
                return 2;
            }
            keepColour = true;
        }
        if (argc < 4) {
            printUsage(out, program);
            return 2;
        }
        return runVerifyCommand(argv[2], argv[3], out, keepColour);
    }
    CommandLine cl = parseCommandLine(argc, argv);
    if (cl.action == CliAction::help) {
        printUsage(out, program);
        return 0;
    }
    if (cl.action == CliAction::serve) {
        // The launcher is null by default, so a caller that passes none gets this message and -1.
        if (!serve) {
            std::fprintf(out, "%s\n", "网页版不可用");
            return -1;
        }
        return serve(cl.port);  // returns only when the service could not start
    }
    if (!cl.input || !cl.output) {
        printUsage(out, program);
        return 2;
    }
    // Ctrl-C, SIGTERM or a closed terminal must not leave a half-written package beside the output.
    platform::registerExitCleanup(removeStagingFile);
    char err[512] = {};
    std::fprintf(out, "处理中：%s\n", cl.input);
    // Flushed so that this line is out before the progress line starts on standard error, even
    // when out is buffered.
    std::fflush(out);
    auto report = std::make_unique<JobReport>();
    ProgressLine* progress = startProgressLine();
    int rc = runJob(cl.input, cl.output, cl.options, *report, err, sizeof err, producers);
    // Must come before printReport: it waits for the drawing thread, so no redraw can land in the
    // middle of the report. A null progress is fine here.
    endProgressLine(progress);
    printReport(out, *report, cl.options.mode);
    if (rc != 0) {
        // err starts out empty, so a failure that wrote no message still gets a text.
        std::fprintf(out, "\n失败：%s\n", err[0] ? err : "未知错误");
        return 1;
    }
    std::fprintf(out, "\n完成：%s\n", cl.output);
    return 0;
}

}  // namespace talvo
