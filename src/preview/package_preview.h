// The previews of a finished package for the page: the share job's contact sheet, one image per series of the
// repair job's table. Read back from the package itself, so they show exactly what it holds.
#pragma once

#include <cstdint>
#include <vector>

#include "job/job.h"
#include "preview/preview_image.h"

namespace talvo {

inline constexpr int kContactSheetSlices = 12;

struct PackagePreview {
    PreviewImage image;
    uint64_t entry = 0;  // the package entry it shows, from 1
    int row = -1;        // the series table row it stands for (repair); -1 on the contact sheet
};

// `count` entry numbers spread evenly over 1..entries, first and last included, ascending; all of them when
// there are no more than count.
std::vector<uint64_t> contactSheetEntries(uint64_t entries, int count);

// Share: the contact sheet, in slice order. Repair: the middle image of every series the report's table lists,
// in the table's order. An image that cannot be read or shown is left out; an unreadable package gives none.
std::vector<PackagePreview> makePackagePreviews(const char* packagePath, JobMode mode,
                                                const JobReport& report) noexcept;

}  // namespace talvo
