// Discarding pages through madvise.
#include "platform/pages.h"

#include <sys/mman.h>
#include <unistd.h>

namespace talvo::platform {

const uint8_t* discardPages(const uint8_t* data, size_t size) noexcept {
    static const long page = sysconf(_SC_PAGESIZE);
    if (!data || page <= 0 || size < size_t(page)) return data;
    const uintptr_t mask = uintptr_t(page) - 1;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + mask) & ~mask;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~mask;
    if (end <= start) return data;
    // Only pages wholly inside the range: the allocator's own bytes around the buffer stay as they are.
    if (madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) != 0) return data;
    return data + (end - reinterpret_cast<uintptr_t>(data));
}

void preferLargePages(uint8_t* data, size_t size) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kLarge = uintptr_t{2} << 20;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kLarge - 1);
    if (!data || end <= start) return;
    madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);  // advice: a refusal changes nothing
#else
    (void)data;
    (void)size;
#endif
}

}  // namespace talvo::platform
