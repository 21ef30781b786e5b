/*
 * Runs an external Python script once per process to fill a temporary folder with archives, and
 * hands every caller the same result. Missing prerequisites or a failed run end up as text in
 * reason, which callers must check before they use dir.
 */
#include "support/generated_cbct.h"

#include "support/dcmtk_runner.h"

namespace talvo::test {

namespace fs = std::filesystem;

const GeneratedCbct& generatedCbct() {
    // A function-local static is initialised once, even with concurrent callers, so a failure is
    // remembered too and not retried. The folder lives until the static is destroyed at exit.
    static const GeneratedCbct made = [] {
        GeneratedCbct g;
        const fs::path generator = corpusDir().parent_path() / "bench" / "make_cbct.py";
        if (!fs::exists(generator)) {
            g.reason = utf8(generator) + " absent";
            return g;
        }
        // The generator needs Debian's python3-pydicom and python3-numpy: the system's python, which another
        // python first on PATH may hide.
        std::string out, python;
        for (const char* candidate : {"python3", "/usr/bin/python3"})
            if (python.empty() && runCapture(std::string(candidate) + " -c 'import pydicom, numpy'", out) == 0)
                python = candidate;
        if (python.empty() || !toolAvailable("dcmcjpeg")) {
            g.reason = "the generator needs python3 with python3-pydicom and python3-numpy, and dcmtk";
            return g;
        }
        g.dir = std::make_unique<TempDir>();
        if (runCapture(python + " " + shellQuote(utf8(generator)) + " " + shellQuote(utf8(g.dir->path())) +
                           " --n 14 --size 64 --jobs 2",
                       out) != 0)
            g.reason = "the generator failed";
        return g;
    }();
    return made;
}

}  // namespace talvo::test
