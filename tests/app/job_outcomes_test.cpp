// What a job tells its user, from the command line: it never reports success over nothing, names every file it
// leaves out, never reads its own output, opens a folder's archives when nothing else is there, shows values
// from files clean, and leaves nothing behind when interrupted.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/cli.h"
#include "repair/repair_fixtures.h"
#include "support/archive_builder.h"
#include "support/capture.h"
#include "support/codec_encoders.h"
#include "support/dcmtk_runner.h"
#include "support/temp_dir.h"
#include "support/zip_reader.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

struct CliRun {
    int status;
    std::string out;
};
// Runs the command line in this process with the default producers, so the jobs below do real
// archive and image work. The argument pointers are borrowed from args, which outlives the call.
CliRun run(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>("talvo")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    test::Capture out;
    const int status = runCommandLine(static_cast<int>(argv.size()), argv.data(), out.file());
    return {status, out.text()};
}

// Builds an uncompressed 16-bit image. The number i goes into both the SOP instance UID and the
// sample seed, so slices with different numbers are different images, while the same number gives
// the same file again.
Bytes slice(int i, const std::string& ts = test::kExplicitTs, const std::string& photometric = "MONOCHROME2") {
    test::ImageFields f;
    f.ts = ts;
    f.photometric = photometric;
    f.samplesPerPixel = photometric == "RGB" ? 3 : 1;
    f.sopInstance = "1.2.826.0.1.88." + std::to_string(i);
    // The first factor is widened so that the product is computed in size_t. RGB has three samples
    // per pixel and so needs three times as many values.
    const size_t samples = size_t{f.rows} * f.columns * f.samplesPerPixel;
    return test::nativeImage(f, test::toNative(test::makeSamples(int(samples), 1, 16, uint32_t(i)), 16));
}

// An encapsulated image under a transfer syntax UID of the caller's choosing: an unknown one is skipped with a
// line that shows the UID.
Bytes forgedSyntax(const std::string& uid) {
    test::ImageFields f;
    f.ts = uid;
    test::DicomBuilder b = test::imageStart(f);
    // The frame is 40 counting bytes, not real compressed data, which is enough for a file that is
    // to be skipped because of its syntax.
    b.encapsulatedPixelData({}, {test::counting(40)});
    return b.bytes();
}

// Maps file names to contents for the top level of the folder. Files in subfolders are not
// covered, so comparing two snapshots says nothing about them.
std::map<std::string, Bytes> snapshot(const fs::path& dir) {
    std::map<std::string, Bytes> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) files[e.path().filename().string()] = test::readWholeFile(e.path());
    return files;
}

// Looks through subfolders as well, because the output may lie inside an input folder. The
// folder's own name is not tested, just the entries below it.
bool hasOwnTempFile(const fs::path& dir) {
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename().string().rfind("talvo-", 0) == 0) return true;
    return false;
}

// The detail lines of a report printed by the command line.
std::vector<std::string> detailLines(const std::string& out) {
    std::vector<std::string> lines;
    const std::string header = "\n明细：\n";
    const size_t start = out.find(header);
    // A report without details has no header, which gives an empty list.
    if (start == std::string::npos) return lines;
    const size_t begin = start + header.size();
    // The details end at the first blank line. Keeping one newline of that pair closes the last
    // detail: from "a\nb\n\n完成" the block is "a\nb\n", which the loop splits into "a" and "b".
    const size_t end = out.find("\n\n", begin);
    const std::string block = out.substr(begin, end == std::string::npos ? std::string::npos : end + 1 - begin);
    for (size_t at = 0, nl; (nl = block.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(block.substr(at, nl - at));
    return lines;
}

// One job and what must be seen after it. The loop takes the output path from the third argument,
// so make must return mode, input and output in that order, with options behind them.
struct Outcome {
    const char* name;
    // Makes the input in the folder; returns the arguments after the program's name.
    std::function<std::vector<std::string>(const test::TempDir&)> make;
    int status;
    // Used for failing rows. A successful row leaves it empty, and the loop builds "完成：" with the
    // output path instead.
    std::string last;                   // the closing line, after the report
    std::vector<std::string> counters;  // texts the report block holds
    // On a successful row an empty list means that no detail may be printed; on a failing row it
    // means that the details are not checked.
    std::vector<std::string> lines;     // detail lines, each exactly once
    bool earlierPackageKept;            // an earlier package was at the output path and must be unchanged
};

TEST(JobOutcomes, EachMadeInputTellsWhatHappened) {
    // Reports a failed write with EXPECT because ASSERT returns without a value and cannot be used
    // in a function that returns the path.
    const auto archive = [](const test::TempDir& dir, const std::string& name,
                            const std::vector<test::ArchiveItem>& items) {
        const std::string path = dir.file(name);
        EXPECT_TRUE(test::writeArchive(path, "zip", "none", items));
        return path;
    };
    // Runs a real repair first, so a good package already lies at out.zip when the row's own job
    // starts. A job that writes no image must not replace it.
    const auto earlier = [&](const test::TempDir& dir) {
        const std::string out = dir.file("out.zip");
        EXPECT_EQ(run({"repair", archive(dir, "earlier.zip", {{"IMG1", slice(1)}, {"IMG2", slice(2)}}), out}).status,
                  0);
        return out;
    };
    const Outcome outcomes[] = {
        {"no DICOM file, over an earlier package",
         [&](const test::TempDir& dir) {
             const std::string out = earlier(dir);
             return std::vector<std::string>{
                 "repair", archive(dir, "notdicom.zip", {{"a.bin", {1, 2, 3}}, {"readme.txt", {4}}}), out};
         },
         1,
         "失败：没有写出任何图像",
         {"其中 DICOM 0 个", "写入 0 个文件"},
         {"外层没有 DICOM，已尝试展开内嵌压缩包"},
         true},
        {"only files that are skipped, over an earlier package",
         [&](const test::TempDir& dir) {
             const std::string out = earlier(dir);
             return std::vector<std::string>{
                 "repair",
                 archive(dir, "skipped.zip",
                         {{"rgb.dcm", slice(3, test::kExplicitTs, "RGB")}, {"odd.dcm", forgedSyntax("1.2.3.4")}}),
                 out};
         },
         1,
         "失败：没有写出任何图像",
         {"其中 DICOM 2 个", "跳过彩色：1", "跳过不支持语法：1"},
         {"rgb.dcm：彩色图像已跳过（需要时加 --keep-color）", "odd.dcm：不支持的传输语法：1.2.3.4"},
         true},
        {"a share job whose every slice fails",
         [&](const test::TempDir& dir) {
             // This transfer syntax is JPEG 2000 lossless, and the counting bytes are no such
             // stream. The slices therefore count as failures, 失败：3, and not as skipped for their
             // syntax.
             std::vector<test::ArchiveItem> items;
             for (int i = 0; i < 3; ++i) {
                 test::ImageFields f;
                 f.ts = "1.2.840.10008.1.2.4.90";
                 f.sopInstance = "1.2.826.0.1.89." + std::to_string(i);
                 test::DicomBuilder b = test::imageStart(f);
                 b.encapsulatedPixelData({}, {test::counting(40)});
                 items.push_back({"ZHANGSAN_" + std::to_string(i) + ".dcm", b.bytes()});
             }
             return std::vector<std::string>{"share", archive(dir, "j2k.zip", items), dir.file("share.zip"), "--factor",
                                             "1"};
         },
         1,
         "失败：没有写出任何图像",
         {"失败：3"},
         {},
         false},
        {"files left out are named, once each",
         [&](const test::TempDir& dir) {
             // One good image is enough for success. The five DICOM files are that image, one
             // colour file and three unknown syntaxes, and the four left out must appear by their
             // path in the archive.
             return std::vector<std::string>{"repair",
                                             archive(dir, "mixed.zip",
                                                     {{"IMG1", slice(1)},
                                                      {"colour/rgb.dcm", slice(3, test::kExplicitTs, "RGB")},
                                                      {"odd1.dcm", forgedSyntax("1.2.3.5")},
                                                      {"odd2.dcm", forgedSyntax("1.2.3.6")},
                                                      {"odd.dcm", forgedSyntax("1.2.3.4")}}),
                                             dir.file("out.zip")};
         },
         0,
         "",
         {"其中 DICOM 5 个", "写入 1 个文件"},
         {"colour/rgb.dcm：彩色图像已跳过（需要时加 --keep-color）", "odd1.dcm：不支持的传输语法：1.2.3.5",
          "odd2.dcm：不支持的传输语法：1.2.3.6", "odd.dcm：不支持的传输语法：1.2.3.4"},
         false},
        {"values from files are shown clean",
         [&](const test::TempDir& dir) {
             // The UIDs hold a line feed and terminal escape sequences. Shown raw, the first would
             // start a made-up report line and the second could move the cursor and erase output.
             // Each control character must become one "?", so "1.2\n伪造" shows as "1.2?伪造".
             return std::vector<std::string>{"repair",
                                             archive(dir, "forged.zip",
                                                     {{"IMG1", slice(1)},
                                                      {"nl.dcm", forgedSyntax("1.2\n伪造：行")},
                                                      {"esc.dcm", forgedSyntax("1.2\x1b[3A\x1b[J")}}),
                                             dir.file("out.zip")};
         },
         0,
         "",
         {"写入 1 个文件"},
         {"nl.dcm：不支持的传输语法：1.2?伪造：行", "esc.dcm：不支持的传输语法：1.2?[3A?[J"},
         false},
        {"a folder holding only the export's zip",
         [&](const test::TempDir& dir) {
             // The folder must exist before the archive is written into it. The package goes
             // beside it, not inside, so the export is the one file the job finds there.
             fs::create_directories(dir.path() / "cd");
             archive(dir, "cd/export.zip", {{"DICOM/IMG1", slice(1)}, {"DICOM/IMG2", slice(2)}});
             return std::vector<std::string>{"repair", dir.file("cd"), dir.file("out.zip")};
         },
         0,
         "",
         {"其中 DICOM 2 个", "写入 2 个文件"},
         {"外层没有 DICOM，已尝试展开内嵌压缩包"},
         false},
        {"the output inside the input folder, run twice",
         [&](const test::TempDir& dir) {
             fs::create_directories(dir.path() / "in");
             test::writeBytes(dir.file("in/IMG1"), slice(1));
             test::writeBytes(dir.file("in/IMG2"), slice(2));
             const std::string out = dir.file("in/out.zip");
             // The first run leaves out.zip among the inputs. The second must still count 2
             // entries; 3 would mean that it took its own earlier package as input.
             EXPECT_EQ(run({"repair", dir.file("in"), out}).status, 0);
             return std::vector<std::string>{"repair", dir.file("in"), out};
         },
         0,
         "",
         {"2 个条目，其中 DICOM 2 个", "写入 2 个文件"},
         {},
         false},
    };
    for (const Outcome& o : outcomes) {
        SCOPED_TRACE(o.name);
        test::TempDir dir;
        const std::vector<std::string> args = o.make(dir);
        const std::string& out = args[2];
        // Taken after make and before the run, so it holds the inputs and, where there is one, the
        // earlier package.
        const std::map<std::string, Bytes> before = snapshot(dir.path());
        const CliRun r = run(args);
        EXPECT_EQ(r.status, o.status) << r.out;
        const std::string last = o.status == 0 ? "完成：" + out : o.last;
        // The newlines on both sides make this match a whole line, not a part of a longer one.
        EXPECT_NE(r.out.find("\n" + last + "\n"), std::string::npos) << r.out;
        for (const std::string& c : o.counters) EXPECT_NE(r.out.find(c), std::string::npos) << c << "\n" << r.out;
        const std::vector<std::string> lines = detailLines(r.out);
        // Counting exactly one catches a file that is named twice as well as one that is not named
        // at all.
        for (const std::string& l : o.lines)
            EXPECT_EQ(std::count(lines.begin(), lines.end(), l), 1) << l << "\n" << r.out;
        if (o.lines.empty() && o.status == 0) {
            EXPECT_TRUE(lines.empty()) << r.out;
        }
        // Checked for all rows, so an escape character must not reach the output by any route
        // tried here.
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
        if (o.earlierPackageKept) {
            // Compares the whole top level, which also shows that the failed job added no file and
            // left its inputs as they were.
            EXPECT_TRUE(snapshot(dir.path()) == before) << "the earlier package changed";
        } else if (o.status != 0) {
            // With no earlier package, a failed job must not leave an output file behind, not even
            // an empty one.
            EXPECT_FALSE(fs::exists(test::pathOf(out)));
        } else {
            // The closing line alone does not prove a package, so it is opened again and must hold
            // at least one entry.
            std::vector<test::ZipEntry> entries;
            EXPECT_TRUE(test::readZip(out, entries));
            EXPECT_FALSE(entries.empty());
        }
        EXPECT_FALSE(hasOwnTempFile(dir.path()));
    }
}

TEST(JobOutcomes, AShareReportNamesSlicesNeverFiles) {
    test::TempDir dir;
    std::vector<test::ArchiveItem> items;
    // The name sits in the folder part of each entry, so printing any entry's path would reveal
    // it. The input archive is called in.zip because the report prints that path itself.
    for (int i = 0; i < 6; ++i) items.push_back({"ZHANGSAN_LI_1980/IM" + std::to_string(i) + ".dcm", slice(i)});
    // One slice whose pixels are cut short, one colour file and one unreadable entry, all under the name.
    Bytes cut = slice(7);
    // Dropping the last 20 bytes leaves this file with fewer pixel bytes than its header calls
    // for.
    cut.resize(cut.size() - 20);
    items.push_back({"ZHANGSAN_LI_1980/cut.dcm", cut});
    items.push_back({"ZHANGSAN_LI_1980/rgb.dcm", slice(8, test::kExplicitTs, "RGB")});
    const std::string in = dir.file("in.zip");
    ASSERT_TRUE(test::writeArchive(in, "zip", "none", items));
    const CliRun r = run({"share", in, dir.file("share.zip"), "--factor", "1"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("ZHANGSAN"), std::string::npos) << r.out;
    // The skip must still be reported, so the name cannot be missing merely because the report has
    // no details.
    EXPECT_NE(r.out.find("彩色图像已跳过"), std::string::npos) << r.out;
}

TEST(JobOutcomes, AFullLogSaysHowManyLinesItLeftOut) {
    test::TempDir dir;
    std::vector<test::ArchiveItem> items{{"IMG0", slice(0)}};
    // Must be more than the log can hold. Should the log grow enough to fit 80 lines, there would
    // be no closing count and the last check would fail; raise this number then.
    const int bad = 80;
    for (int i = 0; i < bad; ++i)
        items.push_back({"a-rather-long-folder-name/odd-" + std::to_string(i) + ".dcm", forgedSyntax("1.2.3.4")});
    const std::string in = dir.file("in.zip");
    ASSERT_TRUE(test::writeArchive(in, "zip", "none", items));
    const CliRun r = run({"repair", in, dir.file("out.zip")});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> lines = detailLines(r.out);
    // Asks for at least one listed file besides the closing line; it also keeps the call to back()
    // below from meeting an empty list.
    ASSERT_GE(lines.size(), 2u);
    int listed = 0;
    // Leaves out the last line, which is the count. The good slice writes no detail, so line i
    // belongs to odd-i, and the lines kept must be the first ones, in archive order and without
    // gaps.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i], "a-rather-long-folder-name/odd-" + std::to_string(i) + ".dcm：不支持的传输语法：1.2.3.4");
        listed += 1;
    }
    // Listed and unlisted lines must add up to 80: with 30 printed, the closing line has to say
    // 50.
    EXPECT_EQ(lines.back(), "……另有 " + std::to_string(bad - listed) + " 条明细未列出");
}

#ifndef _WIN32
// Ctrl-C, SIGTERM or SIGHUP during a job: the program's half-written package is removed. The input is a FIFO
// that nobody writes, so the job waits in its first read with the package file already made.
TEST(JobOutcomes, AnInterruptedCommandLineLeavesNothing) {
    const std::string program = std::string(TALVO_BINARY_DIR) + "/talvo";
    // The signal has to hit a separate process, so this test needs the built program and is
    // skipped without it.
    if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "the talvo program is not built";
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        test::TempDir dir;
        const std::string fifo = dir.file("export.zip");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const pid_t pid = fork();
        // The child goes straight to the program. If exec fails it must leave through _exit:
        // returning would run the rest of the tests in a second process, and exit would flush
        // buffers copied from the parent.
        if (pid == 0) {
            std::freopen("/dev/null", "w", stdout);
            execl(program.c_str(), program.c_str(), "repair", fifo.c_str(), dir.file("out.zip").c_str(), nullptr);
            _exit(127);
        }
        // The package file is open once the child holds a file of the folder other than the input: on Linux it
        // has no name, and reads "<folder>/#<inode> (deleted)" among the child's descriptors.
        const auto writing = [&] {
            // With the error codes, a system without /proc or a descriptor closed between listing
            // and reading does not throw. An unreadable /proc folder gives an empty loop, and the
            // search for a named temporary file below decides.
            std::error_code ec;
            for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
                std::error_code linkError;
                const fs::path target = fs::read_symlink(e.path(), linkError);
                if (!linkError && target.parent_path() == dir.path() && target != fs::path(fifo)) return true;
            }
            return hasOwnTempFile(dir.path());
        };
        bool started = false;
        // Polls up to 500 times with 10 ms between, about five seconds, and stops as soon as the
        // file is seen.
        for (int i = 0; i < 500 && !started; ++i) {
            started = writing();
            if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Not an ASSERT, because leaving here would abandon the child blocked on the FIFO; it
        // still has to be signalled and waited for.
        EXPECT_TRUE(started) << "the job never made its package file";
        // The file appears a moment before the job records it for the clean-up; by now it waits in its read.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The program has to die of the signal itself. Cleaning up and then calling exit would
        // make WIFSIGNALED false, and a calling shell could not tell that the job was interrupted.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
        EXPECT_FALSE(hasOwnTempFile(dir.path()));
        EXPECT_FALSE(fs::exists(dir.path() / "out.zip"));
    }
}
#endif

}  // namespace
}  // namespace talvo
