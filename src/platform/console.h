// The console of the host platform: the program's arguments and its text output, both in UTF-8.
#pragma once

namespace talvo::platform {

// Replaces argc/argv by the arguments in UTF-8 (on Windows, read again from the wide command line,
// since argv comes in the ANSI code page). The strings live until the process ends. False when the
// arguments cannot be had; argc/argv are then left as they were.
bool utf8Arguments(int& argc, char**& argv) noexcept;

// Makes UTF-8 written to stdout and stderr show correctly on a console window, and keeps the bytes
// (and "\n") exactly as written when the output goes to a file or a pipe. Call once, first thing.
void setUpConsoleOutput() noexcept;

}  // namespace talvo::platform
