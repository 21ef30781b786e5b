// Fuzz target for the package reader: the ZIP end records and central directory of any file, then every entry
// of what opens, whole and streamed, with every output byte read.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "package/own_package.h"
#include "package/package_reader.h"

namespace {

volatile uint8_t sink;

// The reader opens a file by its path: one file per process, rewritten for every input.
const std::string& scratchPath() {
    static const std::string path = [] {
        const char* dir = getenv("TMPDIR");
        return std::string(dir && *dir ? dir : "/tmp") + "/talvo-fuzz-package-" + std::to_string(getpid()) + ".zip";
    }();
    return path;
}

uint8_t sum(const uint8_t* p, size_t n) {
    uint8_t s = 0;
    for (size_t i = 0; i < n; ++i) s = uint8_t(s + p[i]);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = scratchPath();
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    const bool written = fwrite(data, 1, size, f) == size;
    if (fclose(f) != 0 || !written) return 0;
    uint8_t s = talvo::isOwnPackage(path.c_str()) ? 1 : 0;
    talvo::PackageReader reader;
    if (reader.open(path.c_str()) != talvo::PackageOpen::ok) {
        sink = s;
        return 0;
    }
    // A small input holds few real entries; the cap keeps one run short whatever the directory claims.
    const size_t entries = reader.count() < 16 ? reader.count() : 16;
    std::vector<uint8_t> out;
    for (size_t i = 0; i < entries; ++i) {
        if (reader.readEntry(i, out, 1u << 20)) s = uint8_t(s + sum(out.data(), out.size()));
        talvo::EntryStream in(reader, i);
        uint8_t chunk[4096];
        size_t n = 0, total = 0;
        while (total < (4u << 20) && (n = in.read(chunk, sizeof chunk)) > 0) {
            s = uint8_t(s + sum(chunk, n));
            total += n;
        }
        if (total < (4u << 20) && in.finish()) s = uint8_t(s + 1);
    }
    sink = s;
    return 0;
}
