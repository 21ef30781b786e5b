// The verify command: proves a repair package lossless by decoding every image's source again and comparing the
// package's pixel data with it byte for byte.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace talvo {

struct VerifyReport {
    int images = 0;      // images in the package
    int checked = 0;     // images compared with their source
    int differ = 0;      // of those, images whose pixel data is not the source's
    int unmatched = 0;   // images no source was found for
    bool share = false;  // a share package: reduced by design, not comparable
    std::vector<std::string> lines;  // one per image that differs or has no source, in package order
};

// Reads the input as a repair job does (archive or folder, one nested level) on every processor (workers 0) or
// the given number. 0 with the report filled (also when images differ), or -1 with the message in err when the
// package or the input cannot be read or the package is not one this program wrote. A share package returns 0 at
// once with `share` set.
int verifyPackage(const char* input_path, const char* package_path, VerifyReport& report, char* err, size_t cap,
                  int workers = 0);

// The command: prints the lines and the summary. Exit status 0 when every image agrees with its source, 1 when
// any differs, has no source or cannot be read, or the package is not ours; 2 for a share package.
int runVerifyCommand(const char* input_path, const char* package_path, FILE* out);

}  // namespace talvo
