// The verify command: proves a repair package lossless and complete by deciding and decoding every image's source
// again as the repair does, comparing the package's pixel data with it byte for byte and the attributes that
// decide how it is shown value for value, and finding an entry for every image the repair would write.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace talvo {

struct VerifyReport {
    int images = 0;     // images in the package
    int checked = 0;    // images compared with their source
    int differ = 0;     // of those, images whose pixel data is not the source's
    int unmatched = 0;  // images no source was found for
    int missing = 0;    // source images the repair would write that the package lacks
    // Source images the repair leaves out by its rules: colour without --keep-color, syntaxes it cannot read,
    // multi-frame files it cannot split.
    int leftOutColour = 0;
    int leftOutSyntax = 0;
    int leftOutMultiFrame = 0;
    int notRepairable = 0;  // source images the repair fails on (cannot decode or read), without an entry
    bool share = false;     // a share package: reduced by design, not comparable
    // One per image that differs or has no source, in package order, then one per missing image, by source.
    std::vector<std::string> lines;
};

// Reads the input as a repair job does (archive or folder, one nested level) on every processor (workers 0) or
// the given number, deciding each file as the repair with keepColour (--keep-color) would. 0 with the report
// filled (also when images differ or are missing), or -1 with the message in err when the package or the input
// cannot be read or the package is not one this program wrote. A share package returns 0 at once with `share`
// set.
int verifyPackage(const char* input_path, const char* package_path, VerifyReport& report, char* err, size_t cap,
                  int workers = 0, bool keepColour = false);

// The command: prints the lines and the summary. Exit status 0 when every image agrees with its source and
// every image the repair would write is there, 1 when any differs, has no source, cannot be read or is
// missing, or the package is not ours; 2 for a share package.
int runVerifyCommand(const char* input_path, const char* package_path, FILE* out, bool keepColour = false);

}  // namespace talvo
