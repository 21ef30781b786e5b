// Secure random bytes from the kernel (getrandom).
#include "platform/random.h"

#include <cerrno>
#include <sys/random.h>

namespace talvo::platform {

// Repeats getrandom until out is full, since one call may deliver fewer bytes than asked; a
// failure can leave out partly filled.
bool secureRandomBytes(uint8_t* out, size_t size) noexcept {
    size_t got = 0;
    while (got < size) {
        ssize_t n = getrandom(out + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace talvo::platform
