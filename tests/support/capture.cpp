// Memory streams where the C library has them; a temporary file on Windows.
#include "support/capture.h"

#include <cstdlib>

namespace talvo::test {

Capture::Capture() {
#ifdef _WIN32
    file_ = std::tmpfile();
#else
    file_ = open_memstream(&buffer_, &length_);
#endif
}

Capture::~Capture() {
    if (file_) std::fclose(file_);
    std::free(buffer_);
}

std::string Capture::text() {
    if (!file_) return {};
    std::fflush(file_);
#ifdef _WIN32
    std::string out;
    std::rewind(file_);
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) out.append(chunk, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
#else
    return std::string(buffer_, length_);
#endif
}

}  // namespace talvo::test
