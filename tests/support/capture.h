// A FILE* whose text the test reads back, for code that prints to a stream.
#pragma once

#include <cstdio>
#include <string>

namespace talvo::test {

class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    FILE* file() const { return file_; }
    // Everything written so far, bytes as written.
    std::string text();

private:
    FILE* file_ = nullptr;
    char* buffer_ = nullptr;
    size_t length_ = 0;
};

}  // namespace talvo::test
