// Exit clean-up on POSIX: atexit, and a thread that waits for SIGINT, SIGTERM and SIGHUP. Running the clean-up on
// an ordinary thread keeps it free of the limits of a signal handler.
#include "platform/exit_hook.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <unistd.h>

namespace talvo::platform {
namespace {

std::atomic<void (*)()> registered{nullptr};

sigset_t endingSignals() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

void* waitForSignal(void*) {
    sigset_t set = endingSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {}
    if (auto cleanup = registered.load()) cleanup();
    // End the way the signal would have ended the process, so the parent sees it; other threads keep running
    // until then, which is why exit() and its destructors are not used here.
    std::signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void runAtExit() {
    if (auto cleanup = registered.load()) cleanup();
}

}  // namespace

bool registerExitCleanup(void (*cleanup)()) noexcept {
    void (*expected)() = nullptr;
    if (!cleanup || !registered.compare_exchange_strong(expected, cleanup)) return expected == cleanup;
    std::atexit(runAtExit);
    sigset_t set = endingSignals();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, waitForSignal, nullptr) != 0) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return false;
    }
    pthread_detach(thread);
    return true;
}

}  // namespace talvo::platform
