// A job never destroys a file: the slips people make on the command line, replacing our own packages, and a
// disk that fills up.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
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

// An export of `files` grayscale slices with noisy pixels, so that their package does not shrink much.
bool writeExport(const std::string& path, int files, uint16_t side = 32) {
    std::vector<test::ArchiveItem> items;
    for (int i = 0; i < files; ++i) {
        test::ImageFields f;
        f.rows = f.columns = side;
        f.sopInstance = "1.2.826.0.1.77." + std::to_string(i + 1);
        const Bytes pixels = test::toNative(test::makeSamples(side, side, 16, 100 + i), 16);
        items.push_back({"DICOM/IMG" + std::to_string(i + 1), test::nativeImage(f, pixels)});
    }
    return test::writeArchive(path, "zip", "none", items);
}

// Every name in the folder with its bytes (a link by its target), to show that nothing changed.
std::map<std::string, Bytes> snapshot(const fs::path& dir) {
    std::map<std::string, Bytes> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        files[name] =
            e.is_symlink() ? test::bytesOf(fs::read_symlink(e.path()).string()) : test::readWholeFile(e.path());
    }
    return files;
}

struct CliRun {
    int status;
    std::string out;
};
CliRun run(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>("talvo")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    test::Capture out;
    const int status = runCommandLine(static_cast<int>(argv.size()), argv.data(), out.file());
    return {status, out.text()};
}

TEST(OutputSafety, SlipsOnTheCommandLineLeaveEveryFileAsItWas) {
    test::TempDir dir;
    const std::string exp = dir.file("export.zip"), a = dir.file("a.zip"), b = dir.file("b.zip");
    const std::string out = dir.file("out.zip"), link = dir.file("link.zip");
    ASSERT_TRUE(writeExport(exp, 2));
    fs::copy_file(exp, a);
    fs::copy_file(exp, b);
    std::error_code linkError;
    fs::create_symlink("export.zip", link, linkError);
#ifdef _WIN32
    // Windows grants links only with a privilege; without one the slips through a link are left out.
    const bool links = !linkError;
#else
    ASSERT_FALSE(linkError) << linkError.message();
    const bool links = true;
#endif
    const std::string respelled = (dir.path() / "." / "export.zip").string();
    const std::map<std::string, Bytes> before = snapshot(dir.path());

    const std::string overwrites = "输出文件不能覆盖输入：", foreign = "输出文件已存在，且不是本程序生成的包：";
    struct Slip {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    };
    const Slip slips[] = {
        {"the export as its own output", {"repair", exp, exp}, overwrites + exp},
        {"without a mode", {exp, exp}, overwrites + exp},
        {"a share job", {"share", exp, exp}, overwrites + exp},
        {"another spelling of the input", {"repair", respelled, exp}, overwrites + exp},
        {"the input through a link", {"repair", link, exp}, overwrites + exp},
        {"the output through a link", {"repair", exp, link}, overwrites + link},
        {"a missing input", {"repair", dir.file("missing.zip"), exp}, foreign + exp},
        {"an option where the input goes", {"repair", "--keep-color", exp, out}, foreign + exp},
        {"a double dash", {"repair", "--", exp, out}, foreign + exp},
        {"help where the input goes", {"repair", "-h", exp, out}, foreign + exp},
        {"a shell glob", {"repair", a, b, out}, foreign + b},
    };
    for (const Slip& s : slips) {
        SCOPED_TRACE(s.name);
        if (!links && std::string(s.name).find("link") != std::string::npos) continue;
        const CliRun r = run(s.args);
        EXPECT_EQ(r.status, 1);
        const bool share = s.args[0] == "share";
        const std::string& input = s.args[s.args.size() == 2 ? 0 : 1];
        EXPECT_EQ(r.out, "处理中：" + input + "\n\n==== 结果 ====\n输入：0.0 MB，0 个条目，其中 DICOM 0 个\n" +
                             "输出：0.0 MB，写入 0 个文件\n" +
                             (share ? "序列：0 个，原始 0 层；降采样 0×，每 0 层取 1 层\n" : "") + "\n失败：" +
                             s.message + "\n");
        EXPECT_TRUE(snapshot(dir.path()) == before) << "a file was changed, added or removed";
    }
}

TEST(OutputSafety, OnlyOurOwnPackageIsReplacedAndOnlyByASuccessfulJob) {
    test::TempDir dir;
    const std::string two = dir.file("two.zip"), one = dir.file("one.zip"), out = dir.file("out.zip");
    ASSERT_TRUE(writeExport(two, 2));
    ASSERT_TRUE(writeExport(one, 1));
    std::vector<test::ZipEntry> entries;

    // A new package gets the permissions of any file the user creates.
    CliRun r = run({"repair", two, out});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(test::readZip(out, entries));
    EXPECT_EQ(entries.size(), 2u);
#ifndef _WIN32
    const mode_t mask = umask(022);
    umask(mask);
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
#endif

    // A successful job replaces our package.
    r = run({"repair", one, out});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\n完成：" + out + "\n"), std::string::npos);
    ASSERT_TRUE(test::readZip(out, entries));
    EXPECT_EQ(entries.size(), 1u);

    // A failed one leaves it as it was.
    std::map<std::string, Bytes> before = snapshot(dir.path());
    r = run({"repair", dir.file("missing.zip"), out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\n失败：打不开压缩包："), std::string::npos) << r.out;
    EXPECT_TRUE(snapshot(dir.path()) == before);

    // Where nothing was, a failed job leaves its finalised package; that empty package is ours to replace.
    const std::string fresh = dir.file("fresh.zip");
    EXPECT_EQ(run({"repair", dir.file("missing.zip"), fresh}).status, 1);
    ASSERT_TRUE(test::readZip(fresh, entries));
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(run({"repair", two, fresh}).status, 0);
    ASSERT_TRUE(test::readZip(fresh, entries));
    EXPECT_EQ(entries.size(), 2u);

    // No file of the job's own is left beside the packages.
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().rfind("talvo-", 0), std::string::npos) << e.path();
}

#ifndef _WIN32
// Runs the built program with a file-size limit, as `ulimit -f` does; stdout is a pipe, which the limit
// does not touch. Returns the raw wait status.
int runWithFileLimit(const std::vector<std::string>& args, rlim_t limit, std::string& out) {
    const std::string program = std::string(TALVO_BINARY_DIR) + "/talvo";
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit rl{limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

#endif

TEST(OutputSafety, AFullDiskLeavesNoBrokenPackage) {
#ifdef _WIN32
    GTEST_SKIP() << "file-size limits (ulimit -f) are a POSIX feature";
#else
    if (access((std::string(TALVO_BINARY_DIR) + "/talvo").c_str(), X_OK) != 0)
        GTEST_SKIP() << "the talvo program is not built";
    test::TempDir dir;
    const std::string big = dir.file("big.zip"), small = dir.file("small.zip"), out = dir.file("out.zip");
    ASSERT_TRUE(writeExport(big, 6, 128));  // about 200 KiB of noisy pixels
    ASSERT_TRUE(writeExport(small, 1));
    ASSERT_EQ(run({"repair", small, out}).status, 0);
    const rlim_t limit = 64 * 1024;

    const std::string fresh = dir.file("fresh.zip");
    for (const std::string& target : {fresh, out}) {
        SCOPED_TRACE(target);
        const std::map<std::string, Bytes> before = snapshot(dir.path());
        std::string text;
        const int status = runWithFileLimit({"repair", big, target}, limit, text);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 1) << text;
        EXPECT_NE(text.find("\n失败：输出 ZIP 收尾失败\n"), std::string::npos) << text;
        // Neither a corrupt package nor the unfinished file: the folder is as it was.
        EXPECT_TRUE(snapshot(dir.path()) == before);
    }
#endif
}

}  // namespace
}  // namespace talvo
