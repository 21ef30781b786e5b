// Clean-up that runs when the process ends: at normal exit, and when it is interrupted (Ctrl-C), terminated,
// or its terminal is closed.
#pragma once

namespace talvo::platform {

// Registers cleanup once per process. Call it before starting other threads: they inherit the blocked
// signals, which one dedicated thread waits for, runs cleanup and ends the process with that signal.
// False when it could not be registered.
bool registerExitCleanup(void (*cleanup)()) noexcept;

}  // namespace talvo::platform
