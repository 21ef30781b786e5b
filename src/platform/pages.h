// Giving the pages of a buffer back to the system while the buffer is still allocated.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo::platform {

// The whole pages inside [data, data + size) stop counting towards the process's memory; what they held is
// gone (they read back as zeros). For a large buffer whose owner is done with a part of it and frees it
// later without reading that part again. Returns where the discarded pages end (data when none were), so
// that the next range can start there. Does nothing where the host cannot do it.
const uint8_t* discardPages(const uint8_t* data, size_t size) noexcept;

// Asks the host to back the whole large pages inside [data, data + size) with large pages when they are first
// touched: a buffer of many megabytes is then faulted in a few steps instead of thousands. Does nothing where the
// host cannot do it.
void preferLargePages(uint8_t* data, size_t size) noexcept;

}  // namespace talvo::platform
