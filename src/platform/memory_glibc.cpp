// Allocator tuning for glibc; other C libraries keep their defaults.
#include "platform/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace talvo::platform {

void tuneAllocator() noexcept {
#if defined(__GLIBC__)
    // Buffers below 64 MiB come from the heap, and up to 256 MiB of freed heap stays mapped for the next
    // file: touching fresh pages costs more than decoding a CT slice.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
#endif
}

}  // namespace talvo::platform
