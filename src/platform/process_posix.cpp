// Process calls on POSIX; the desktop's "open" is xdg-open, started directly (no shell sees the address).
#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace talvo::platform {

int processId() noexcept { return static_cast<int>(getpid()); }

bool processRunning(int pid) noexcept {
    if (pid < 1) return false;  // 0 and -1 would address groups of processes
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

const char* environmentValue(const char* name) noexcept { return name ? std::getenv(name) : nullptr; }

int64_t unixTime() noexcept { return static_cast<int64_t>(std::time(nullptr)); }

int64_t steadyMilliseconds() noexcept {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool errorIsTerminal() noexcept { return isatty(STDERR_FILENO) == 1; }

void openWithDesktop(const char* address) noexcept {
    if (!address) return;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    // Its complaints on a machine without a desktop would only clutter the banner.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char program[] = "xdg-open";
    char* argv[] = {program, const_cast<char*>(address), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return;
    // Reap it in the background so no zombie stays behind.
    try {
        std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    } catch (...) {}
}

}  // namespace talvo::platform
