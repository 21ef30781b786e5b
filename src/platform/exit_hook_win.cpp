// Exit clean-up on Windows: atexit, and a console control handler for Ctrl-C, Ctrl-Break, closing the
// console window, logging off and shutting down. The system runs the handler on a thread of its own.
#include "platform/exit_hook.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>

namespace talvo::platform {
namespace {

std::atomic<void (*)()> registered{nullptr};
std::atomic<bool> ran{false};

void runOnce() {
    if (ran.exchange(true)) return;
    if (auto cleanup = registered.load()) cleanup();
}

BOOL WINAPI onConsoleEvent(DWORD) {
    runOnce();
    return FALSE;  // the default handler ends the process as it would have
}

void runAtExit() { runOnce(); }

}  // namespace

bool registerExitCleanup(void (*cleanup)()) noexcept {
    void (*expected)() = nullptr;
    if (!cleanup || !registered.compare_exchange_strong(expected, cleanup)) return expected == cleanup;
    std::atexit(runAtExit);
    return SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

}  // namespace talvo::platform
