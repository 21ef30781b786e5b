// What the repair and the share decide alike from a source file's header.
#include "frames/source_file.h"

namespace talvo {

bool skipMediaDirectory(JobReport& report, const ImageHeader& header, const char* name) noexcept {
    if (!isMediaDirectory(header)) return false;
    addLine(report, name, Outcome::mediaDirectorySkipped);
    return true;
}

}  // namespace talvo
