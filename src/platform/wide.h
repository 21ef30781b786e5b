// UTF-8 and the UTF-16 of the Windows API. Only the Windows half of the platform layer uses this.
#pragma once

#include <string>

namespace talvo::platform {

// Converts a UTF-8 string; false when it is not valid UTF-8 (or memory runs out).
bool toWide(const char* utf8, std::wstring& out) noexcept;
// Converts UTF-16 to UTF-8; false when it holds an unpaired surrogate (or memory runs out).
bool toUtf8(const wchar_t* wide, size_t length, std::string& out) noexcept;

}  // namespace talvo::platform
