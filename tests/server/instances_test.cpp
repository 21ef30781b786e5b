// The program itself started as a service: the banner, two instances sharing a temporary folder, a port in
// use, and the clean-up when the process is interrupted, terminated or its terminal closes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server_fixture.h"
#include "support/temp_dir.h"

extern char** environ;

namespace talvo {
namespace {

using test::exchange;
using test::member;
using test::Reply;

struct Program {
    pid_t pid = -1;
    int out = -1;  // its standard output
    int err = -1;  // its standard error
    int port = 0;
    std::string token;
    std::string printed;
    std::string errors;  // its standard error, read once it has ended
};

// Starts the program with TMPDIR set to dir. PATH is emptied so that no desktop browser opens during tests.
Program launch(const std::string& dir, const std::vector<std::string>& args) {
    Program p;
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return p;
    const std::string program = std::string(TALVO_BINARY_DIR) + "/talvo";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "TMPDIR=", 7) && std::strncmp(*e, "PATH=", 5) && std::strncmp(*e, "TEMP=", 5))
            env.push_back(*e);
    env.push_back("TMPDIR=" + dir);
    env.push_back("PATH=" + dir + "/no-programs-here");
    std::vector<char*> envp, argv{const_cast<char*>(program.c_str())};
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    p.pid = fork();
    if (p.pid == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    p.out = outPipe[0];
    p.err = errPipe[0];
    return p;
}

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
            if (n <= 0) return false;
            p.printed.append(buf, static_cast<size_t>(n));
        }
    }
    return false;
}

// Signals the program and returns its wait status.
int stop(Program& p, int sig) {
    kill(p.pid, sig);
    int status = 0;
    waitpid(p.pid, &status, 0);
    p.errors = readAll(p.err);
    close(p.out);
    close(p.err);
    p.pid = -1;
    return status;
}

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

std::string tempName(pid_t pid, const char* what) { return "talvo-" + std::to_string(pid) + "-" + what; }

// A job of the program that leaves its package behind (any upload: a job on bytes that are no archive fails,
// and the package stays on disk in every case).
void runJobOn(const Program& p) {
    Reply r = exchange(test::post("/api/start?t=" + p.token, "not an archive", p.port), p.port);
    ASSERT_EQ(r.status, 200) << r.raw;
    std::string s = test::waitForJob(p.port, p.token);
    EXPECT_NE(member(s, "state"), "running");
}

// An upload cut short leaves the upload file behind.
void interruptedUpload(const Program& p) {
    test::Socket fd = test::connectTo(p.port);
    ASSERT_NE(fd, platform::kInvalidSocket);
    test::sendString(fd, "POST /api/start?t=" + p.token + " HTTP/1.1\r\n" + test::hostLine(p.port) +
                             "Content-Length: 1000\r\n\r\npartial");
    platform::shutdownSending(fd);
    Reply r = test::readReply(fd);
    platform::closeSocket(fd);
    EXPECT_EQ(r.body, "upload interrupted");
}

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
    EXPECT_EQ(p.printed, "\n本地网页版已启动：http://127.0.0.1:" + std::to_string(p.port) + "/?t=" + p.token +
                             "\n（关掉这个窗口即停止服务）\n");
    EXPECT_EQ(p.token.size(), 24u);

    EXPECT_EQ(exchange(test::get("/", p.port), p.port).status, 200);
    EXPECT_EQ(test::status(p.port, p.token),
              "{\"state\":\"idle\",\"done\":0,\"total\":0,\"message\":\"\",\"mode\":\"repair\",\"input_mb\":0.00,"
              "\"output_mb\":0.00,\"written\":0,\"series_slices\":0,\"factor\":0,\"stride\":0,\"skipped_color\":0,"
              "\"failed\":0,\"dicom\":0,\"expanded_frames\":0,\"format\":\"\",\"elapsed\":0,\"notes\":\"\","
              "\"series_total\":0,\"series_table\":[]}");
    Reply result = exchange(test::get("/api/result?t=" + p.token, p.port), p.port);
    EXPECT_EQ(result.status, 404);
    EXPECT_EQ(result.body, "no result");
    // Another instance's token opens nothing here.
    EXPECT_EQ(exchange(test::get(test::withToken("/api/status"), p.port), p.port).status, 403);
    stop(p, SIGTERM);
}

TEST(Program, ServeWithoutAUsablePortLetsTheSystemChoose) {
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
    setenv("TALVO_DEBUG", "1", 1);
    Program p = launch(dir.path().string(), {"--serve"});
    unsetenv("TALVO_DEBUG");
    ASSERT_TRUE(readBanner(p)) << p.printed;
    exchange(test::get("/api/status?x=1&t=" + p.token, p.port), p.port);
    exchange(test::get("/api/status?t=wrong", p.port), p.port);
    stop(p, SIGTERM);
    const std::string& log = p.errors;
    EXPECT_EQ(log, "[server] listening on " + std::to_string(p.port) +
                       "\n[server] GET /api/status\n[server] GET /api/status\n[server] GET /api/status\n");
    EXPECT_EQ(log.find(p.token), std::string::npos);
}

TEST(Program, SecondInstanceRemovesOnlyLeftoversOfEndedRuns) {
    test::TempDir dir;
    const std::string d = dir.path().string();
    Program ended = launch(d, {});
    Program running = launch(d, {});
    ASSERT_TRUE(readBanner(ended) && readBanner(running));
    runJobOn(ended);
    runJobOn(running);
    interruptedUpload(running);
    runJobOn(running);
    const pid_t endedPid = ended.pid, runningPid = running.pid;
    stop(ended, SIGKILL);  // no clean-up: its package stays behind
    // A leftover of an older run, and files that are not ours to touch.
    const pid_t older = endedProcessId();
    std::ofstream(dir.file(tempName(older, "input.zip"))) << "old";
    std::ofstream(dir.file("talvo-notes.txt")) << "not a temporary file of the service";
    std::filesystem::create_directory(dir.file(tempName(older, "folder")));
    ASSERT_EQ(talvoFiles(d), sorted({tempName(older, "folder"), tempName(older, "input.zip"),
                                                       "talvo-notes.txt", tempName(endedPid, "output.zip"),
                                                       tempName(runningPid, "output.zip")}));

    Program second = launch(d, {});
    ASSERT_TRUE(readBanner(second));
    EXPECT_EQ(talvoFiles(d), sorted({tempName(older, "folder"), "talvo-notes.txt",
                                                       tempName(runningPid, "output.zip")}));
    // The running instance still serves its result.
    EXPECT_EQ(exchange(test::get("/api/result?t=" + running.token, running.port), running.port).status, 200);
    stop(second, SIGTERM);
    stop(running, SIGTERM);
    EXPECT_EQ(talvoFiles(d), sorted({tempName(older, "folder"), "talvo-notes.txt"}));
}

TEST(Program, PortInUseEndsWithStatusMinusOne) {
    const test::Socket holder = platform::openTcpSocket();
    ASSERT_NE(holder, platform::kInvalidSocket);
    ASSERT_TRUE(platform::bindLoopback(holder, 0));
    ASSERT_TRUE(platform::listenOn(holder, 1));
    const int port = platform::boundPort(holder);
    ASSERT_GT(port, 0);
    test::TempDir dir;
    Program p = launch(dir.path().string(), {"--serve", std::to_string(port)});
    const std::string out = readAll(p.out), err = readAll(p.err);
    int status = 0;
    waitpid(p.pid, &status, 0);
    close(p.out);
    close(p.err);
    platform::closeSocket(holder);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_EQ(err, "启动失败：端口被占用或无法绑定\n");
    EXPECT_EQ(out, "");
}

TEST(Program, EndingSignalsRemoveTheTemporaryFiles) {
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int sig : signals) {
        SCOPED_TRACE(strsignal(sig));
        test::TempDir dir;
        const std::string d = dir.path().string();
        Program p = launch(d, {});
        ASSERT_TRUE(readBanner(p));
        runJobOn(p);
        if (sig == SIGTERM) interruptedUpload(p);  // the upload file instead of the package
        EXPECT_EQ(talvoFiles(d).size(), 1u);
        const int status = stop(p, sig);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_TRUE(talvoFiles(d).empty());
    }
}

}  // namespace
}  // namespace talvo
