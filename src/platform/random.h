// The host platform's cryptographically secure random source.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo::platform {

// Fills out with secure random bytes; false when the source fails.
bool secureRandomBytes(uint8_t* out, size_t size) noexcept;

}  // namespace talvo::platform
