// Character type of the calling thread, for libraries that convert text through the C library's locale.
#pragma once

namespace talvo::platform {

// While alive, the calling thread converts multibyte text as UTF-8 (the other locale categories and other
// threads are untouched), whatever locale the process was started with. libarchive then hands out entry
// names as UTF-8 instead of failing on every character outside the user's locale. Does nothing where no
// UTF-8 locale exists.
class Utf8TextScope {
public:
    Utf8TextScope() noexcept;
    ~Utf8TextScope();
    Utf8TextScope(const Utf8TextScope&) = delete;
    Utf8TextScope& operator=(const Utf8TextScope&) = delete;

private:
    void* previous_ = nullptr;  // the thread's locale before, restored at the end
};

}  // namespace talvo::platform
