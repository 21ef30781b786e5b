// Recognises a package this program wrote, so that a job may replace it but no other file.
#pragma once

namespace talvo {

// True when the file at the UTF-8 path is a ZIP whose entries are exactly case/000001.dcm, case/000002.dcm,
// ... in order, with no archive or entry comments, and nothing after its end records: the packages this
// program writes, the empty one included. Anything else, unreadable or not a file, is false.
bool isOwnPackage(const char* path) noexcept;

}  // namespace talvo
