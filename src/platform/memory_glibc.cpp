// Allocator tuning for glibc; other C libraries keep their defaults.
#include "platform/memory.h"

#include <cstdlib>  // defines __GLIBC__ where it applies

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
    // The worker threads' heaps ignore the trim threshold and give back their free top at every large free
    // (a file's buffers, freed once it is committed); a pad of 16 MiB keeps a file's worth of pages there.
    mallopt(M_TOP_PAD, 16 * 1024 * 1024);
#endif
}

}  // namespace talvo::platform
