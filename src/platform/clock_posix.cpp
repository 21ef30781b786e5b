// Calendar time and process id on POSIX systems.
#include "platform/clock.h"

#include <ctime>
#include <unistd.h>

namespace talvo::platform {

int64_t currentTime() noexcept { return static_cast<int64_t>(std::time(nullptr)); }

int32_t processId() noexcept { return static_cast<int32_t>(getpid()); }

}  // namespace talvo::platform
