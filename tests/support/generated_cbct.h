// The shared benchmark generator's CBCT archives, small, for tests that check every variant it makes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace talvo::test {

// Made on first use and kept for the tests of this process; `reason` says why not when they cannot be made.
struct GeneratedCbct {
    std::unique_ptr<TempDir> dir;
    std::string reason;
};

// 14 slices of 64 x 64 in every variant: <dir>/<variant>.zip.
const GeneratedCbct& generatedCbct();

inline constexpr const char* kCbctVariants[] = {"series_native", "series_jpegll",   "series_jpegls",
                                                "series_rle",    "enhanced_native", "enhanced_jpegll"};

}  // namespace talvo::test
