// Secure random bytes from the system's preferred generator (BCryptGenRandom).
#include "platform/random.h"

// windows.h first: the other Windows headers need its types.
#include <windows.h>

#include <bcrypt.h>

namespace talvo::platform {

bool secureRandomBytes(uint8_t* out, size_t size) noexcept {
    while (size > 0) {
        const ULONG n = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
        out += n;
        size -= n;
    }
    return true;
}

}  // namespace talvo::platform
