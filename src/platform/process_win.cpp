// Process calls on Windows; the page opens through the shell's "open" verb.
#include "platform/process.h"

// windows.h first: the other Windows headers need its types.
#include <windows.h>

#include <shellapi.h>

#include <ctime>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>

#include "platform/wide.h"

namespace talvo::platform {

int processId() noexcept { return static_cast<int>(GetCurrentProcessId()); }

bool processRunning(int pid) noexcept {
    if (pid < 1) return false;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) return GetLastError() == ERROR_ACCESS_DENIED;  // it exists, another user's
    DWORD code = 0;
    const bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    return running;
}

const char* environmentValue(const char* name) noexcept {
    // getenv gives the ANSI code page; a user folder with a Chinese name needs the wide value.
    static std::mutex lock;
    static std::map<std::string, std::string> values;  // kept for good: callers hold the pointers
    std::wstring wname;
    if (!name || !toWide(name, wname)) return nullptr;
    const wchar_t* wide = _wgetenv(wname.c_str());
    std::string value;
    if (!wide || !toUtf8(wide, std::wcslen(wide), value)) return nullptr;
    try {
        std::lock_guard<std::mutex> guard(lock);
        std::string& kept = values[std::string(name) + '=' + value];
        kept = std::move(value);
        return kept.c_str();
    } catch (...) {
        return nullptr;
    }
}

int64_t unixTime() noexcept { return static_cast<int64_t>(std::time(nullptr)); }

int64_t steadyMilliseconds() noexcept { return static_cast<int64_t>(GetTickCount64()); }

// The progress line redraws itself with terminal escapes, which a console shows only in virtual-terminal
// mode; until that mode is switched on for it, the Windows console gets the report alone.
bool errorIsTerminal() noexcept { return false; }

void openWithDesktop(const char* address) noexcept {
    std::wstring wide;
    if (!address || !toWide(address, wide)) return;
    // A file's path may be joined with "/": the shell wants the folder separator of Windows.
    if (wide.find(L"://") == std::wstring::npos)
        for (wchar_t& c : wide)
            if (c == L'/') c = L'\\';
    ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace talvo::platform
