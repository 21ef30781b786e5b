// What marks a package and its files as this program's: the names of its entries and the implementation
// version names its files carry. The check of a whole package is own_package.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace talvo {

// ImplementationVersionName of every repaired file.
inline constexpr char kRepairVersionName[] = "TALVO-FIX";
// ImplementationVersionName of every file of a share package.
inline constexpr char kShareVersionName[] = "TALVO-SHARE";
// ImplementationVersionName of a frame file the splitter hands on to the repair, which replaces it; kept as
// files of earlier versions carry it.
inline constexpr char kSplitVersionName[] = "TALVO_FIX";

// The package's n-th entry (from 1): "case/000001.dcm" and on. The name's length, or 0 when cap is too small.
inline size_t caseEntryName(uint64_t number, char* out, size_t cap) noexcept {
    const int n = std::snprintf(out, cap, "case/%06llu.dcm", static_cast<unsigned long long>(number));
    return n > 0 && static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : 0;
}

}  // namespace talvo
