// The running process and its neighbours: process id, liveness of another process, calendar time, and the
// desktop's "open" action.
#pragma once

#include <cstdint>

namespace talvo::platform {

int processId() noexcept;

// True when a process with this id exists (also one of another user); false for ids below 1.
bool processRunning(int pid) noexcept;

// The value of an environment variable in UTF-8; null when it is not set. The text stays valid until the
// process ends.
const char* environmentValue(const char* name) noexcept;

// Seconds since the epoch.
int64_t unixTime() noexcept;

// Milliseconds of a clock that only moves forward, for measuring spans.
int64_t steadyMilliseconds() noexcept;

// True when standard error is a terminal (not a file or a pipe).
bool errorIsTerminal() noexcept;

// Asks the desktop to open an address or a file (a page opens in the default browser); the outcome is not
// reported (a machine without a desktop simply opens nothing). Every user can read a process's command line,
// so the text must hold no secret.
void openWithDesktop(const char* address) noexcept;

}  // namespace talvo::platform
