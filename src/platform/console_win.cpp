// Windows console: arguments from the wide command line; output to a console window goes through
// WriteConsoleW, since UTF-8 bytes written to it show as mojibake in most code pages.
#include "platform/console.h"

// windows.h first: the other Windows headers need its types.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/wide.h"

namespace talvo::platform {

bool utf8Arguments(int& argc, char**& argv) noexcept {
    static std::vector<std::string> strings;
    static std::vector<char*> pointers;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return false;
    bool ok = true;
    try {
        strings.assign(static_cast<size_t>(count), std::string());
        for (int i = 0; i < count && ok; ++i) ok = toUtf8(wide[i], std::wcslen(wide[i]), strings[i]);
        if (ok) {
            pointers.clear();
            for (std::string& s : strings) pointers.push_back(s.data());
            pointers.push_back(nullptr);
        }
    } catch (...) {
        ok = false;
    }
    LocalFree(wide);
    if (!ok) return false;
    argc = count;
    argv = pointers.data();
    return true;
}

namespace {

// One console-bound stream (stdout or stderr): the C library writes into a pipe, and a thread turns
// what arrives into UTF-16 for the console.
struct ConsoleRelay {
    int fd = -1;
    FILE* stream = nullptr;
    HANDLE console = INVALID_HANDLE_VALUE;
    HANDLE read = INVALID_HANDLE_VALUE;
    HANDLE thread = nullptr;
};
ConsoleRelay relays[2];

// Length of the longest prefix of data[0, n) that does not end inside a UTF-8 sequence.
size_t completePrefix(const char* data, size_t n) noexcept {
    size_t back = 0;
    while (back < n && back < 4 && (static_cast<unsigned char>(data[n - 1 - back]) & 0xC0) == 0x80) ++back;
    if (back == n) return n;
    const unsigned char lead = static_cast<unsigned char>(data[n - 1 - back]);
    const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return need > back + 1 ? n - back - 1 : n;
}

DWORD WINAPI relay(void* param) {
    ConsoleRelay& r = *static_cast<ConsoleRelay*>(param);
    char buffer[4096 + 4];
    size_t kept = 0;
    std::wstring wide;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(r.read, buffer + kept, 4096, &got, nullptr) || got == 0) break;
        const size_t n = kept + got;
        const size_t whole = completePrefix(buffer, n);
        if (whole) {
            // Malformed bytes become U+FFFD rather than stopping the output.
            const int w = MultiByteToWideChar(CP_UTF8, 0, buffer, static_cast<int>(whole), nullptr, 0);
            try {
                wide.resize(static_cast<size_t>(w > 0 ? w : 0));
            } catch (...) {
                wide.clear();
            }
            if (!wide.empty()) {
                MultiByteToWideChar(CP_UTF8, 0, buffer, static_cast<int>(whole), wide.data(), w);
                DWORD done = 0;
                WriteConsoleW(r.console, wide.data(), static_cast<DWORD>(wide.size()), &done, nullptr);
            }
        }
        kept = n - whole;
        for (size_t i = 0; i < kept; ++i) buffer[i] = buffer[whole + i];
    }
    CloseHandle(r.read);
    return 0;
}

// At exit: the last buffered text goes out and the relays get to write it before the process ends.
void drainRelays() {
    for (ConsoleRelay& r : relays) {
        if (!r.thread) continue;
        std::fflush(r.stream);
        _close(r.fd);  // the pipe's last write end: the relay reads to its end and stops
        WaitForSingleObject(r.thread, 2000);
    }
}

void relayToConsole(ConsoleRelay& r, int fd, FILE* stream, DWORD which) {
    r.fd = fd;
    r.stream = stream;
    r.console = GetStdHandle(which);
    DWORD mode = 0;
    if (r.console == INVALID_HANDLE_VALUE || !r.console || !GetConsoleMode(r.console, &mode)) {
        // A file or a pipe gets the bytes exactly as written, without "\r" added.
        _setmode(fd, _O_BINARY);
        return;
    }
    HANDLE write = INVALID_HANDLE_VALUE;
    if (!CreatePipe(&r.read, &write, nullptr, 0)) return;
    const int wfd = _open_osfhandle(reinterpret_cast<intptr_t>(write), _O_WRONLY | _O_BINARY);
    if (wfd < 0) {
        CloseHandle(write);
        CloseHandle(r.read);
        return;
    }
    // The console handle stays valid for the relay: the C library's descriptor moves to the pipe.
    HANDLE console = INVALID_HANDLE_VALUE;
    DuplicateHandle(GetCurrentProcess(), r.console, GetCurrentProcess(), &console, 0, FALSE, DUPLICATE_SAME_ACCESS);
    if (console != INVALID_HANDLE_VALUE) r.console = console;
    r.thread = CreateThread(nullptr, 0, relay, &r, 0, nullptr);
    if (!r.thread) {
        _close(wfd);
        CloseHandle(r.read);
        return;
    }
    const bool moved = _dup2(wfd, fd) == 0;
    _close(wfd);
    if (!moved) {
        // The relay sees the pipe's end and stops; output goes to the console as it is.
        WaitForSingleObject(r.thread, INFINITE);
        CloseHandle(r.thread);
        r.thread = nullptr;
        return;
    }
    // Each printf reaches the console when it is made, as on a terminal.
    std::setvbuf(stream, nullptr, _IONBF, 0);
}

}  // namespace

void setUpConsoleOutput() noexcept {
    relayToConsole(relays[0], 1, stdout, STD_OUTPUT_HANDLE);
    relayToConsole(relays[1], 2, stderr, STD_ERROR_HANDLE);
    std::atexit(drainRelays);
}

}  // namespace talvo::platform
