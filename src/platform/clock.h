// Calendar time and the process id, the two inputs of the identifier generator's seed.
#pragma once

#include <cstdint>

namespace talvo::platform {

// Whole seconds since 1970-01-01 UTC.
int64_t currentTime() noexcept;

// The id of this process.
int32_t processId() noexcept;

}  // namespace talvo::platform
