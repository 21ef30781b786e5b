// Windows keeps a buffer's pages until the buffer is freed: discarding is a no-op there, and large pages need a
// privilege a user does not have.
#include "platform/pages.h"

namespace talvo::platform {

const uint8_t* discardPages(const uint8_t* data, size_t) noexcept { return data; }

void preferLargePages(uint8_t*, size_t) noexcept {}

}  // namespace talvo::platform
