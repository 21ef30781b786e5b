// Fuzz target for recognising our own packages: the ZIP end records and central directory of any file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "package/own_package.h"

namespace {

volatile bool sink;

// The check reads a file by its path: one file per process, rewritten for every input.
const std::string& scratchPath() {
    static const std::string path = [] {
        const char* dir = getenv("TMPDIR");
        return std::string(dir && *dir ? dir : "/tmp") + "/talvo-fuzz-package-" + std::to_string(getpid()) + ".zip";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = scratchPath();
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    const bool written = fwrite(data, 1, size, f) == size;
    if (fclose(f) != 0 || !written) return 0;
    sink = talvo::isOwnPackage(path.c_str());
    return 0;
}
