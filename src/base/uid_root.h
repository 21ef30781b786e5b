// The deployment's registered DICOM UID root, set when the build is configured.
#pragma once

#include <cstddef>

#ifndef TALVO_UID_ROOT
#error "TALVO_UID_ROOT must be defined by the build"
#endif

namespace talvo {

inline constexpr char kUidRoot[] = TALVO_UID_ROOT;
// UIDs are built with room for the longest root allowed, never for today's value.
inline constexpr size_t kUidRootMaxLength = 27;
static_assert(sizeof(kUidRoot) - 1 <= kUidRootMaxLength, "UID root too long");

}  // namespace talvo
