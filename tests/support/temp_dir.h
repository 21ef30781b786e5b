// A fresh temporary folder per test, removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string>

namespace talvo::test {

// A path as UTF-8, the form the program's calls take (path::string() is the ANSI code page on Windows).
inline std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}
// A path from UTF-8 text.
inline std::filesystem::path pathOf(const std::string& utf8) { return std::u8string(utf8.begin(), utf8.end()); }

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // The UTF-8 path of a name in the folder.
    std::string file(const std::string& name) const { return utf8(path_ / pathOf(name)); }

private:
    std::filesystem::path path_;
};

}  // namespace talvo::test
