// Fresh identifiers for share packages: UIDs under the UID root and patient ids, from one small
// pseudo-random generator seeded lazily from the clock and the process id.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo {

// The generator. State 0 means "not seeded yet"; the seed sources are swappable for tests.
struct UidFactory {
    uint64_t state = 0;
    int64_t (*clock)() noexcept = nullptr;      // seconds; null = the platform clock
    int32_t (*processId)() noexcept = nullptr;  // null = the platform's process id
};

// The process-wide generator that share jobs use; only the job's thread touches it.
UidFactory& uidFactory() noexcept;

// A 31-bit draw; advances the state (seeding it first when it is 0).
uint32_t nextDraw(UidFactory& factory) noexcept;
// UID root, ".", then up to 12 digits (the first 1-9), as many as fit; always terminated.
void newUid(UidFactory& factory, char* out, size_t cap) noexcept;
// "P" and up to 8 digits, as many as fit; always terminated.
void newPatientId(UidFactory& factory, char* out, size_t cap) noexcept;

inline uint32_t nextDraw() noexcept { return nextDraw(uidFactory()); }
inline void newUid(char* out, size_t cap) noexcept { newUid(uidFactory(), out, cap); }
inline void newPatientId(char* out, size_t cap) noexcept { newPatientId(uidFactory(), out, cap); }

}  // namespace talvo
