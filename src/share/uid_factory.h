// Fresh identifiers for share packages: UIDs of the "2.25." form (a random UUID as one decimal number) and
// patient ids, drawn from the platform's secure random source so that no clock, process id or earlier draw can
// make two packages meet.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo {

// "2.25.", 39 digits and the terminator.
inline constexpr size_t kShareUidCapacity = 45;
// "P", 20 digits and the terminator.
inline constexpr size_t kSharePatientIdCapacity = 22;

// Where the random bytes come from; swappable for tests.
struct UidFactory {
    bool (*randomBytes)(uint8_t* out, size_t size) noexcept = nullptr;  // null = the platform's secure source
};

// The process-wide factory that share jobs use.
UidFactory& uidFactory() noexcept;

// "2.25." and the decimal value of a version 4 UUID (122 random bits) that has 39 digits: 44 characters in all.
// 0, or -1 with "" in out when the random source fails or out holds fewer than kShareUidCapacity bytes.
int newUid(UidFactory& factory, char* out, size_t cap) noexcept;
// "P" and 20 random digits. 0, or -1 with "" in out when the source fails or out holds fewer than
// kSharePatientIdCapacity bytes.
int newPatientId(UidFactory& factory, char* out, size_t cap) noexcept;

inline int newUid(char* out, size_t cap) noexcept { return newUid(uidFactory(), out, cap); }
inline int newPatientId(char* out, size_t cap) noexcept { return newPatientId(uidFactory(), out, cap); }

}  // namespace talvo
