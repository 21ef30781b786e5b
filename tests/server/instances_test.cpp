// The program itself started as a service: the banner, two instances sharing a temporary folder, a port in
// use, and the clean-up when the process is interrupted, terminated or its terminal closes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "repair/repair_fixtures.h"
#include "server_fixture.h"
#include "support/archive_builder.h"
#include "support/codec_encoders.h"
#include "support/dcmtk_runner.h"
#include "support/temp_dir.h"

// Starts the built program as a child process and judges it from outside, by its output, HTTP
// replies, files and wait status. launch gives it a temporary folder and two pipes, readBanner
// takes the port and token from the printed address, requests use both, and stop signals the
// child, reaps it and closes the pipes. A Program value carries this state from step to step, so
// the banner has to be read before the first request. Folder checks find an instance by the
// process number in its marker file. Tests that need root skip themselves without it.
extern char** environ;

namespace talvo {
namespace {

using test::exchange;
using test::member;
using test::Reply;

// Plain data without a destructor: the child and the two pipe ends stay until stop, or a waitpid
// with two closes, releases them.
struct Program {
    // -1 as long as nothing was started, which includes a failure to create the pipes, and again
    // after stop.
    pid_t pid = -1;
    int out = -1;  // its standard output
    int err = -1;  // its standard error
    int port = 0;
    std::string token;
    // Grows with each read, since the banner can arrive in several pieces.
    std::string printed;
    std::string errors;  // its standard error, read once it has ended
};

// Starts the program with TMPDIR set to dir. PATH is emptied so that no desktop browser opens during tests,
// unless path names a folder of stand-ins. In the child, before the program starts, prepare runs; when it
// fails the child ends with status 77.
Program launch(const std::string& dir, const std::vector<std::string>& args, const std::string& path = "",
               const std::function<bool()>& prepare = nullptr) {
    Program p;
    int outPipe[2], errPipe[2];
    // With O_CLOEXEC the pipe's own descriptors close at execve. The copies that dup2 makes on
    // standard output and error don't carry the flag, so the program keeps just those.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return p;
    const std::string program = std::string(TALVO_BINARY_DIR) + "/talvo";
    std::vector<std::string> env;
    // The variables replaced here are left out of the copy; otherwise the list would hold two
    // entries of one name, and which one counts would depend on how the program looks it up.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "TMPDIR=", 7) && std::strncmp(*e, "PATH=", 5) && std::strncmp(*e, "TEMP=", 5))
            env.push_back(*e);
    env.push_back("TMPDIR=" + dir);
    // launch doesn't create no-programs-here, so a lookup through PATH finds nothing there.
    env.push_back("PATH=" + (path.empty() ? dir + "/no-programs-here" : path));
    std::vector<char*> envp, argv{const_cast<char*>(program.c_str())};
    // The pointers lead into the strings of env, so they are taken after its last push_back:
    // growth could move the strings and leave earlier pointers dangling.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    p.pid = fork();
    if (p.pid == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        // This runs after the fork, so what prepare changes, such as the mounts, touches this one
        // program and not the test process.
        if (prepare && !prepare()) _exit(77);
        execve(program.c_str(), argv.data(), envp.data());
        // Reached when execve fails. _exit ends the copied test process without running its exit
        // handlers or flushing output buffered before the fork.
        _exit(127);
    }
    // The parent has to drop its write ends, or readAll would never come to the end of the output.
    close(outPipe[1]);
    close(errPipe[1]);
    p.out = outPipe[0];
    p.err = errPipe[0];
    return p;
}

// Reads until every write end is closed, so it blocks while the program still holds its output
// open.
std::string readAll(int fd) {
    std::string s;
    char buf[1024];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

// Reads the banner up to the address's end of line; false when it does not come within 20 s.
bool readBanner(Program& p) {
    const std::string mark = "/?t=";
    for (int waited = 0; waited < 200; ++waited) {
        size_t at = p.printed.find(mark);
        // The end of line is awaited too, or a banner that comes in two pieces could give a cut
        // token.
        if (at != std::string::npos && p.printed.find('\n', at) != std::string::npos) {
            size_t colon = p.printed.rfind(':', at);
            p.port = std::atoi(p.printed.c_str() + colon + 1);
            p.token = p.printed.substr(at + mark.size(), p.printed.find('\n', at) - at - mark.size());
            return true;
        }
        pollfd fd{p.out, POLLIN, 0};
        if (poll(&fd, 1, 100) > 0) {
            char buf[1024];
            ssize_t n = read(p.out, buf, sizeof buf);
            // End of output means that the program gave up before its banner. The child isn't
            // reaped here; that is left to the caller.
            if (n <= 0) return false;
            p.printed.append(buf, static_cast<size_t>(n));
        }
    }
    return false;
}

// Signals the program and returns its wait status.
int stop(Program& p, int sig) {
    // Also works on a child that has already ended but wasn't waited for: the signal has no
    // effect, and waitpid returns the status it ended with.
    kill(p.pid, sig);
    int status = 0;
    waitpid(p.pid, &status, 0);
    // What the program wrote stays in the pipe after its end, so it can be read after the wait.
    p.errors = readAll(p.err);
    close(p.out);
    close(p.err);
    p.pid = -1;
    return status;
}

// Lists files, folders and links directly in dir whose names start with "talvo-". They are sorted
// because a directory is read in no fixed order.
std::vector<std::string> talvoFiles(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("talvo-", 0) == 0) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// Gives an empty string when the file can't be opened, so callers can poll for a file that isn't
// there yet. It reads to the end rather than by size, which the files under /proc need.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The name of the folder in dir whose marker names this process; empty when there is none.
std::string instanceFolderOf(const std::string& dir, pid_t pid) {
    // The whole marker is compared: for process 4321 it must be exactly "talvo service 4321" and
    // one line feed, so 432 doesn't match. Links to folders are passed over.
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_directory() && !e.is_symlink() &&
            readFile(e.path().string() + "/talvo-instance") == "talvo service " + std::to_string(pid) + "\n")
            return e.path().filename().string();
    return {};
}

// A job of the program (any upload: a job on bytes that are no archive fails).
void runJobOn(const Program& p) {
    // ASSERT_EQ returns from the function it stands in, so this helper has to be void, and a
    // failure here doesn't by itself end the calling test.
    Reply r = exchange(test::post("/api/start?t=" + p.token, "not an archive", p.port), p.port);
    ASSERT_EQ(r.status, 200) << r.raw;
    std::string s = test::waitForJob(p.port, p.token);
    EXPECT_NE(member(s, "state"), "running");
}

// The child is reaped before its number is returned, so the number names no process until the
// system hands it out again.
pid_t endedProcessId() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

TEST(Program, BannerAddressDrivesTheServiceAndStatusStartsIdle) {
    test::TempDir dir;
    Program p = launch(dir.path().string(), {});
    ASSERT_TRUE(readBanner(p)) << p.printed;
    // The full text is compared, so an extra line printed before the address would fail here.
    EXPECT_EQ(p.printed, "\n本地网页版已启动：http://127.0.0.1:" + std::to_string(p.port) + "/?t=" + p.token +
                             "\n（关掉这个窗口即停止服务）\n");
    EXPECT_EQ(p.token.size(), 24u);

    EXPECT_EQ(exchange(test::get("/", p.port), p.port).status, 200);
    // The reply is compared as text, which also fixes the order of the fields and the form of the
    // numbers, such as 0.00 for the sizes.
    EXPECT_EQ(test::status(p.port, p.token),
              "{\"state\":\"idle\",\"done\":0,\"total\":0,\"message\":\"\",\"mode\":\"repair\",\"input_mb\":0.00,"
              "\"output_mb\":0.00,\"written\":0,\"series_slices\":0,\"factor\":0,\"stride\":0,\"skipped_color\":0,"
              "\"failed\":0,\"dicom\":0,\"expanded_frames\":0,\"format\":\"\",\"elapsed\":0,\"notes\":\"\","
              "\"lines\":[],\"message_code\":null,"
              "\"series_total\":0,\"series_table\":[],\"previews\":[]}");
    Reply result = exchange(test::get("/api/result?t=" + p.token, p.port), p.port);
    EXPECT_EQ(result.status, 404);
    EXPECT_EQ(result.body, "no result");
    // Another instance's token opens nothing here.
    EXPECT_EQ(exchange(test::get(test::withToken("/api/status"), p.port), p.port).status, 403);
    stop(p, SIGTERM);
}

TEST(Program, ServeWithoutAUsablePortLetsTheSystemChoose) {
    // A missing port, one that is no number, and 0 must all lead to a port picked by the system,
    // which the banner then tells.
    const std::vector<std::string> cases[] = {{"--serve"}, {"--serve", "abc"}, {"--serve", "0"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        test::TempDir dir;
        Program p = launch(dir.path().string(), args);
        ASSERT_TRUE(readBanner(p)) << p.printed;
        EXPECT_GT(p.port, 0);
        EXPECT_EQ(exchange(test::get("/favicon.ico", p.port), p.port).status, 204);
        stop(p, SIGTERM);
    }
}

TEST(Program, DebugLinesNeverHoldTheToken) {
    test::TempDir dir;
    // launch copies the environment of the test process, so the variable is set just around the
    // call; left in place, it would reach the programs of later tests.
    setenv("TALVO_DEBUG", "1", 1);
    Program p = launch(dir.path().string(), {"--serve"});
    unsetenv("TALVO_DEBUG");
    ASSERT_TRUE(readBanner(p)) << p.printed;
    exchange(test::get("/api/status?x=1&t=" + p.token, p.port), p.port);
    exchange(test::get("/api/status?t=wrong", p.port), p.port);
    stop(p, SIGTERM);
    // Filled by stop, so the log can't be looked at before the program has ended.
    const std::string& log = p.errors;
    // Each request once, the refused one too.
    EXPECT_EQ(log, "[server] listening on " + std::to_string(p.port) +
                       "\n[server] GET /api/status\n[server] GET /api/status\n");
    EXPECT_EQ(log.find(p.token), std::string::npos);
}

TEST(Program, StartRemovesOnlyFoldersOfEndedInstancesRecognisedByTheirMarker) {
    test::TempDir dir;
    const std::string d = dir.path().string();
    Program ended = launch(d, {});
    Program running = launch(d, {});
    ASSERT_TRUE(readBanner(ended) && readBanner(running));
    runJobOn(ended);
    // Looked up while both run, because stop resets pid to -1 and the folder could no longer be
    // found by it.
    const std::string endedFolder = instanceFolderOf(d, ended.pid), runningFolder = instanceFolderOf(d, running.pid);
    ASSERT_FALSE(endedFolder.empty());
    ASSERT_FALSE(runningFolder.empty());
    EXPECT_EQ(std::filesystem::status(d + "/" + endedFolder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    stop(ended, SIGKILL);  // no clean-up: its folder stays behind
    ASSERT_TRUE(std::filesystem::exists(d + "/" + endedFolder));

    // The user's own things that only look like ours.
    const pid_t gone = endedProcessId();
    std::ofstream(dir.file("talvo-2025-budget.xlsx")) << "budget";
    std::filesystem::create_directory(dir.file("talvo-2025"));
    std::ofstream(dir.file("talvo-2025/plan.txt")) << "plan";
    std::filesystem::create_directory(dir.file("talvo-almost"));  // a marker with one byte more
    std::ofstream(dir.file("talvo-almost/talvo-instance")) << "talvo service " << gone << "\n\n";
    test::TempDir outside;  // an ended instance's folder reached only through a link
    std::ofstream(outside.file("talvo-instance")) << "talvo service " << gone << "\n";
    std::filesystem::create_directory_symlink(outside.path(), dir.file("talvo-link"));
    const std::vector<std::string> kept = {"talvo-2025", "talvo-2025-budget.xlsx", "talvo-almost", "talvo-link"};
    std::vector<std::string> all = kept;
    all.push_back(endedFolder);
    all.push_back(runningFolder);
    // Makes sure that the ended instance's folder is still there before the next start; otherwise
    // its absence afterwards would prove nothing.
    ASSERT_EQ(talvoFiles(d), sorted(all));

    // This start is the step under test: it has to remove the ended instance's folder and leave
    // the running one and the four lookalikes.
    Program second = launch(d, {});
    ASSERT_TRUE(readBanner(second));
    const std::string secondFolder = instanceFolderOf(d, second.pid);
    all = kept;
    all.push_back(runningFolder);
    all.push_back(secondFolder);
    EXPECT_EQ(talvoFiles(d), sorted(all));
    EXPECT_EQ(readFile(dir.file("talvo-2025-budget.xlsx")), "budget");
    EXPECT_EQ(readFile(dir.file("talvo-2025/plan.txt")), "plan");
    // The clean-up must not have followed talvo-link and emptied the folder behind it.
    EXPECT_TRUE(std::filesystem::exists(outside.file("talvo-instance")));
    // The running instance goes on as before.
    EXPECT_EQ(member(test::status(running.port, running.token), "state"), "idle");
    stop(second, SIGTERM);
    stop(running, SIGTERM);
    EXPECT_EQ(talvoFiles(d), sorted(kept));
}

TEST(Program, TokenIsOnNoCommandLineAndTheRedirectFileIsPrivate) {
    test::TempDir dir;
    const std::string d = dir.path().string();
    // A stand-in for the desktop's opener that keeps running, as a browser does.
    std::filesystem::create_directory(dir.file("bin"));
    const std::string opener = dir.file("bin/xdg-open");
    std::ofstream(opener) << "#!/bin/sh\necho $$ > '" << d << "/opener.pid'\nprintf '%s' \"$1\" > '" << d
                          << "/opened'\n/bin/sleep 60\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    Program p = launch(d, {}, dir.file("bin"));
    ASSERT_TRUE(readBanner(p)) << p.printed;
    std::string opened;
    // Waits up to 600 times 50 ms, 30 s in all, until both files have content.
    for (int i = 0; i < 600 && (opened.empty() || readFile(dir.file("opener.pid")).empty()); ++i) {
        usleep(50000);
        opened = readFile(dir.file("opened"));
    }
    ASSERT_FALSE(opened.empty()) << "the opener was not started";
    const pid_t openerPid = std::atoi(readFile(dir.file("opener.pid")).c_str());

    size_t processes = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        // Under /proc the names made up of digits alone are the processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The arguments are separated by NUL bytes, which the string keeps, so the search covers
        // all of them. A process that has ended in the meantime reads as empty.
        const std::string cmdline = readFile(e.path().string() + "/cmdline");
        ++processes;
        EXPECT_EQ(cmdline.find(p.token), std::string::npos) << "process " << name << ": " << cmdline;
    }
    // The test, the program and the opener make at least three; fewer would mean that the scan saw
    // too little to prove anything.
    EXPECT_GT(processes, 2u);
    const std::string openerLine = readFile("/proc/" + std::to_string(openerPid) + "/cmdline");
    // The opener's arguments hold the file's path, so its command line was really there to be
    // searched.
    EXPECT_NE(openerLine.find(opened), std::string::npos) << "the opener is still running with the file";

    // The opener got the redirect file in the instance's folder, the user's alone, forwarding to the address.
    const std::string folder = d + "/" + instanceFolderOf(d, p.pid);
    EXPECT_EQ(opened, folder + "/open.html");
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::status(opened).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string address = "http://127.0.0.1:" + std::to_string(p.port) + "/?t=" + p.token;
    // The page forwards in two ways, by script here and by a refresh tag in the next check, and
    // both must hold the full address.
    EXPECT_NE(readFile(opened).find("window.location.replace(\"" + address + "\")"), std::string::npos);
    EXPECT_NE(readFile(opened).find("content=\"0;url=" + address + "\""), std::string::npos);
    stop(p, SIGINT);
    // The opener isn't a child of the test, so it is signalled but not waited for; it would
    // otherwise sleep on for up to a minute.
    kill(openerPid, SIGTERM);
    EXPECT_FALSE(std::filesystem::exists(folder)) << "the folder and the redirect file go with the service";
}

// Runs fn as the unprivileged user "nobody" in a child process; its exit status (0 when fn returned true).
int asNobody(const std::function<bool()>& fn) {
    pid_t pid = fork();
    if (pid == 0) {
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. Status 3 tells a failed switch from a false result, which is 1.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        // fn reports through its return value because a gtest failure recorded in the child would
        // not reach the parent's results.
        _exit(fn() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Program, AnotherUsersPlantedLinkAndForgedPackageChangeNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user (nobody)";
    test::TempDir dir;
    const std::string d = dir.path().string();
    // A shared temporary folder, as /tmp is.
    ASSERT_EQ(chmod(d.c_str(), 01777), 0);
    Program p = launch(d, {});
    ASSERT_TRUE(readBanner(p));
    const std::string folder = d + "/" + instanceFolderOf(d, p.pid);
    const pid_t gone = endedProcessId();
    std::ofstream(dir.file("victim.txt")) << "victim";
    // 0 demands both halves: the planting in the shared folder succeeded, and every attempt on the
    // instance's folder failed. Any other outcome returns false at that step.
    const int planted = asNobody([&] {
        // The names of the old fixed files, a link and a forged package.
        const std::string pid = std::to_string(p.pid);
        // The link leads to a file of the service's user, so a program that wrote to this name
        // would overwrite victim.txt.
        if (symlink((d + "/victim.txt").c_str(), (d + "/talvo-" + pid + "-input.zip").c_str()) != 0) return false;
        std::ofstream(d + "/talvo-" + pid + "-output.zip") << "PK forged";
        // A folder dressed as an ended instance of ours.
        if (mkdir((d + "/talvo-forged").c_str(), 0755) != 0) return false;
        std::ofstream(d + "/talvo-forged/talvo-instance") << "talvo service " << gone << "\n";
        // Nothing can be put into the instance's folder, or read from it.
        if (symlink("/etc/hostname", (folder + "/output.zip").c_str()) == 0) return false;
        if (std::ifstream(folder + "/open.html").good() || std::ifstream(folder + "/talvo-instance").good())
            return false;
        return true;
    });
    ASSERT_EQ(planted, 0);

    Reply started = exchange(test::post("/api/start?t=" + p.token, "not an archive", p.port), p.port);
    EXPECT_EQ(started.status, 200) << started.raw;
    // The upload is no archive, so the job ends in an error and has no package; the 404 below
    // shows that the forged one isn't handed out in its place.
    EXPECT_EQ(member(test::waitForJob(p.port, p.token), "state"), "error");
    Reply result = exchange(test::get("/api/result?t=" + p.token, p.port), p.port);
    EXPECT_EQ(result.status, 404);
    EXPECT_EQ(result.body, "no result");

    Program second = launch(d, {});
    ASSERT_TRUE(readBanner(second));
    // The marker is well formed and names an ended process, which would get a folder of the same
    // user removed. The owner is what must keep this one.
    EXPECT_TRUE(std::filesystem::exists(dir.file("talvo-forged/talvo-instance"))) << "another user's folder";
    EXPECT_EQ(readFile(dir.file("victim.txt")), "victim");
    stop(second, SIGTERM);
    stop(p, SIGTERM);
    EXPECT_TRUE(std::filesystem::exists(dir.file("talvo-forged")));
}

// In a mount namespace of its own, the program's temporary folder is a tmpfs of 256 KiB.
bool smallTmpfsAt(const std::string& dir) {
    // Marking all mounts private comes before mounting the tmpfs, or on a system with shared
    // mounts it could spread back to the namespace of the test.
    return unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k,mode=0700") == 0;
}

TEST(Program, UploadToAFullDiskIsAnErrorAndLeavesNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
    test::TempDir dir;
    const std::string d = dir.path().string();
    Program p = launch(d, {}, "", [&] { return smallTmpfsAt(d); });
    if (!readBanner(p)) {
        int status = 0;
        waitpid(p.pid, &status, 0);
        close(p.out);
        close(p.err);
        // 77 is the status launch gives a child whose prepare failed, so a system that forbids the
        // mount skips the test, while other early ends fail it.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "a tmpfs cannot be mounted here";
        FAIL() << "the program did not start: " << status;
    }
    // 1 << 20 is 1048576 bytes, four times the 262144 bytes that the tmpfs holds, so the upload
    // can't fit.
    Reply full = exchange(test::post("/api/start?t=" + p.token, std::string(1 << 20, 'x'), p.port), p.port);
    EXPECT_EQ(full.status, 507) << full.raw;
    EXPECT_EQ(full.body, "{\"ok\":false,\"error\":\"not enough disk space for the upload\"}");
    EXPECT_EQ(member(test::status(p.port, p.token), "state"), "idle") << "no job was started";
    // The program's own view of its folder: the partial upload is gone.
    const std::string root = "/proc/" + std::to_string(p.pid) + "/root" + d;
    const std::string folder = instanceFolderOf(root, p.pid);
    ASSERT_FALSE(folder.empty());
    EXPECT_FALSE(std::filesystem::exists(root + "/" + folder + "/input.zip"));
    // There is room again for an upload that fits.
    EXPECT_EQ(exchange(test::post("/api/start?t=" + p.token, std::string(50000, 'y'), p.port), p.port).status, 200);
    test::waitForJob(p.port, p.token);
    stop(p, SIGINT);
}

TEST(Program, Port80AcceptsTheHostWithoutAPort) {
    if (geteuid() != 0) GTEST_SKIP() << "binding port 80 needs root";
    test::TempDir dir;
    Program p = launch(dir.path().string(), {"--serve", "80"});
    if (!readBanner(p)) {
        // The program may have ended by itself already; stop then still collects its status and
        // the error text for the skip message.
        stop(p, SIGTERM);
        GTEST_SKIP() << "port 80 is taken: " << p.errors;
    }
    EXPECT_EQ(p.port, 80);
    // The request is written out by hand because the Host line, with and without a port, is what
    // varies here.
    auto request = [&](const std::string& target, const std::string& host) {
        return exchange("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 80).status;
    };
    EXPECT_EQ(request("/", "127.0.0.1"), 200);
    EXPECT_EQ(request("/api/status?t=" + p.token, "127.0.0.1"), 200);
    EXPECT_EQ(request("/api/status?t=" + p.token, "127.0.0.1:80"), 200);
    EXPECT_EQ(request("/", "127.0.0.1:8080"), 403);
    EXPECT_EQ(request("/", "localhost"), 403);
    stop(p, SIGTERM);
}

TEST(Program, PortInUseEndsWithStatusMinusOne) {
    const test::Socket holder = platform::openTcpSocket();
    ASSERT_NE(holder, platform::kInvalidSocket);
    // Port 0 lets the system choose a free port, which boundPort then reads back. The holder stays
    // open until the program has ended, so the port is taken all that time.
    ASSERT_TRUE(platform::bindLoopback(holder, 0));
    ASSERT_TRUE(platform::listenOn(holder, 1));
    const int port = platform::boundPort(holder);
    ASSERT_GT(port, 0);
    test::TempDir dir;
    Program p = launch(dir.path().string(), {"--serve", std::to_string(port)});
    // No signal is sent: the program has to end by itself, and the reads last until it does.
    const std::string out = readAll(p.out), err = readAll(p.err);
    int status = 0;
    waitpid(p.pid, &status, 0);
    close(p.out);
    close(p.err);
    platform::closeSocket(holder);
    ASSERT_TRUE(WIFEXITED(status));
    // A wait status keeps the low 8 bits of the exit value, so -1 arrives as 255.
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_EQ(err, "启动失败：端口被占用或无法绑定\n");
    EXPECT_EQ(out, "");
    EXPECT_TRUE(talvoFiles(dir.path().string()).empty()) << "the instance's folder goes at exit";
}

TEST(Program, EndingSignalsRemoveTheInstanceFolder) {
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int sig : signals) {
        SCOPED_TRACE(strsignal(sig));
        test::TempDir dir;
        const std::string d = dir.path().string();
        Program p = launch(d, {});
        ASSERT_TRUE(readBanner(p));
        runJobOn(p);
        EXPECT_EQ(talvoFiles(d).size(), 1u);
        const int status = stop(p, sig);
        // The program must die of the signal itself after its clean-up rather than exit normally,
        // so that whoever started it can see the cause.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_TRUE(talvoFiles(d).empty());
    }
}

// An export of `files` noisy 16-bit slices of side x side, written as a ZIP at path; with `extra`, that file too.
bool writeSlices(const std::string& path, int files, uint16_t side, const test::ArchiveItem* extra = nullptr) {
    std::vector<test::ArchiveItem> items;
    for (int i = 0; i < files; ++i) {
        test::ImageFields f;
        f.rows = f.columns = side;
        // Each slice gets its own identifier, ending in 1, 2 and so on, and 7 + i below varies the
        // samples too.
        f.sopInstance = "1.2.826.0.1.78." + std::to_string(i + 1);
        items.push_back({"DICOM/IMG" + std::to_string(i + 1),
                         test::nativeImage(f, test::toNative(test::makeSamples(side, side, 16, 7 + uint32_t(i)), 16))});
    }
    if (extra) items.push_back(*extra);
    return test::writeArchive(path, "zip", "none", items);
}

const char kAbortFixture[] = TALVO_SHARED_DIR "/fixtures/hostile/htj2k_mel_abort.dcm";

TEST(Program, AnHtj2kStreamThatStoppedTheDecoderFailsAloneOnTheCommandLineAndInTheService) {
    if (!std::filesystem::exists(kAbortFixture)) GTEST_SKIP() << "hostile fixtures absent: " << kAbortFixture;
    test::TempDir dir;
    const std::string d = dir.path().string();
    const test::ArchiveItem hostile{"DICOM/HTJ2K", test::readWholeFile(kAbortFixture)};
    const std::string input = d + "/export.zip";
    // Two good slices and the hostile file: this is where the 2 written and 1 failed expected
    // below come from.
    ASSERT_TRUE(writeSlices(input, 2, 16, &hostile));

    // The command line: the other slices are packaged, the file gets its line, no staging file stays.
    Program cli = launch(d, {"repair", input, d + "/out.zip"});
    int status = 0;
    // The output is read after the end and waits in the pipe until then, which works as long as it
    // fits the pipe's buffer.
    waitpid(cli.pid, &status, 0);
    const std::string printed = readAll(cli.out);
    close(cli.out);
    close(cli.err);
    // A decoder that aborts must not take the whole program with it; ending by a signal would show
    // here.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_NE(printed.find("HTJ2K：jpeg2000: decode failed"), std::string::npos) << printed;
    EXPECT_NE(printed.find("写入 2 个文件"), std::string::npos) << printed;
    // The complete folder is compared, so a leftover staging file under any name would be noticed.
    EXPECT_EQ(sorted({"export.zip", "out.zip"}), [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(d)) names.push_back(e.path().filename().string());
        return sorted(names);
    }());

    // The service: the job ends with the same line, and the service answers afterwards.
    Program p = launch(d, {});
    ASSERT_TRUE(readBanner(p));
    const std::vector<uint8_t> zip = test::readWholeFile(input);
    Reply r = exchange(test::post("/api/start?t=" + p.token, std::string(zip.begin(), zip.end()), p.port), p.port);
    ASSERT_EQ(r.status, 200) << r.raw;
    const std::string s = test::waitForJob(p.port, p.token);
    EXPECT_EQ(member(s, "state"), "done") << s;
    EXPECT_EQ(member(s, "written"), "2") << s;
    EXPECT_EQ(member(s, "failed"), "1") << s;
    EXPECT_NE(s.find("jpeg2000: decode failed"), std::string::npos) << s;
    // The decoder's long text rides along as an argument and the line keeps its code, so the page translates it.
    EXPECT_NE(s.find("\"code\":\"codec_decode_failed\""), std::string::npos) << s;
    // Signal 0 sends nothing and just checks that the process exists; the status request after it
    // shows that it still answers.
    EXPECT_EQ(kill(p.pid, 0), 0) << "the service is still running";
    EXPECT_EQ(member(test::status(p.port, p.token), "state"), "done");
    EXPECT_EQ(exchange(test::get("/api/result?t=" + p.token, p.port), p.port).status, 200);
    stop(p, SIGTERM);
}

// The links of the process's open files that lead into folder (an unnamed file reads "folder/#123 (deleted)").
std::vector<std::string> openFilesIn(pid_t pid, const std::string& folder) {
    std::vector<std::string> found;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    // If the process has ended, ec takes the error and the loop sees no entries, so the result is
    // empty instead of an exception.
    for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
        std::error_code linkError;
        const std::string target = std::filesystem::read_symlink(e.path(), linkError).string();
        // A file closed between listing and reading gives a link error and is skipped. The added
        // slash keeps a folder like "/tmp/ab" from counting as "/tmp/a".
        if (!linkError && target.rfind(folder + "/", 0) == 0) found.push_back(target);
    }
    return found;
}

TEST(Program, AJobKilledWhileWritingLeavesNoStagingFile) {
    const int signals[] = {SIGKILL, SIGABRT};
    for (int sig : signals) {
        SCOPED_TRACE(strsignal(sig));
        test::TempDir dir;
        const std::string d = dir.path().string();
        const std::string input = d + "/export.zip", output = d + "/out.zip";
        // 150 slices of 256 x 256 samples at 2 bytes are 19660800 bytes, enough work for the loop
        // below to catch the job while it writes.
        ASSERT_TRUE(writeSlices(input, 150, 256));
        Program p = launch(d, {"repair", input, output});
        // Waits until the package is being written: an open file in the folder other than the input.
        bool writing = false;
        // Up to 20000 rounds with 500 microseconds of sleep, so at least 10 s pass before it gives
        // up.
        for (int i = 0; i < 20000 && !writing; ++i) {
            for (const std::string& f : openFilesIn(p.pid, d))
                if (f != input) writing = true;
            if (!writing) usleep(500);
        }
        // Stopped before the assertions, so the child is reaped even when one of them ends the
        // test.
        const int status = stop(p, sig);
        ASSERT_TRUE(writing) << "the job never opened its package";
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "the job ended before the signal: " << status;
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(d)) names.push_back(e.path().filename().string());
        // After SIGKILL none of the program's code runs, so the staging file has to vanish without
        // its help, as an unnamed file does when its last descriptor closes. Neither it nor a
        // partial out.zip may remain.
        EXPECT_EQ(names, std::vector<std::string>{"export.zip"});
    }
}

}  // namespace
}  // namespace talvo
