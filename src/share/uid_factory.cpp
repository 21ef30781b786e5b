// Identifier generation: a 64-bit linear congruential generator (PCG's multiplier and increment) whose
// upper 31 bits are the draws.
#include "share/uid_factory.h"

#include <cstring>

#include "base/uid_root.h"
#include "platform/process.h"

namespace talvo {

UidFactory& uidFactory() noexcept {
    static UidFactory factory;
    return factory;
}

uint32_t nextDraw(UidFactory& factory) noexcept {
    if (factory.state == 0) {
        const int64_t t = factory.clock ? factory.clock() : platform::unixTime();
        const int32_t p = factory.processId ? factory.processId() : static_cast<int32_t>(platform::processId());
        // The pid is sign-extended before the shift.
        const uint64_t pid = static_cast<uint64_t>(static_cast<int64_t>(p));
        factory.state = static_cast<uint64_t>(t) ^ (pid << 32) ^ 0x9E3779B97F4A7C15ull;
    }
    factory.state = factory.state * 0x5851F42D4C957F2Dull + 0x14057B7EF767814Full;
    return static_cast<uint32_t>(factory.state >> 33);
}

void newUid(UidFactory& factory, char* out, size_t cap) noexcept {
    if (!out || cap == 0) return;
    size_t n = 0;
    for (const char* p = kUidRoot; *p && n + 1 < cap; ++p) out[n++] = *p;
    if (n + 1 < cap) out[n++] = '.';
    if (n + 1 < cap) out[n++] = static_cast<char>('1' + nextDraw(factory) % 9);
    for (int i = 0; i < 11 && n + 1 < cap; ++i) out[n++] = static_cast<char>('0' + nextDraw(factory) % 10);
    out[n] = '\0';
}

void newPatientId(UidFactory& factory, char* out, size_t cap) noexcept {
    if (!out || cap == 0) return;
    size_t n = 0;
    if (n + 1 < cap) out[n++] = 'P';
    for (int i = 0; i < 8 && n + 1 < cap; ++i) out[n++] = static_cast<char>('0' + nextDraw(factory) % 10);
    out[n] = '\0';
}

}  // namespace talvo
