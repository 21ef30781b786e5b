// Windows keeps a buffer's pages until the buffer is freed: discarding is a no-op there.
#include "platform/pages.h"

namespace talvo::platform {

const uint8_t* discardPages(const uint8_t* data, size_t) noexcept { return data; }

}  // namespace talvo::platform
