// Temporary folders for tests.
#include "support/temp_dir.h"

#include <atomic>
#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace talvo::test {

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    // The process id separates parallel test processes; the counter separates folders within one
    // process.
    path_ = std::filesystem::temp_directory_path() /
            ("talvo-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the process.
    std::filesystem::remove_all(path_, ec);
}

}  // namespace talvo::test
