// POSIX consoles take UTF-8 as it is, and argv is already in the locale's (UTF-8) encoding.
#include "platform/console.h"

namespace talvo::platform {

bool utf8Arguments(int&, char**&) noexcept { return true; }

void setUpConsoleOutput() noexcept {}

}  // namespace talvo::platform
