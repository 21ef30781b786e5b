// Identifier generation: 16 random bytes become a UUID and its 128-bit value is written in decimal by long
// division in 32-bit limbs (the 39-digit ones only); patient id digits come from random bytes below 250, so
// each digit is uniform.
#include "share/uid_factory.h"

#include <cstring>

#include "platform/random.h"

namespace talvo {
namespace {

constexpr char kUuidRoot[] = "2.25.";
constexpr int kPatientIdDigits = 20;
// 2^128 has 39 decimal digits; 64 secure draws all shorter than that happen with a chance of about 1e-33.
constexpr size_t kUuidDigits = 39;
constexpr int kUuidAttempts = 64;

bool draw(const UidFactory& factory, uint8_t* out, size_t size) noexcept {
    return factory.randomBytes ? factory.randomBytes(out, size) : platform::secureRandomBytes(out, size);
}

// Divides the big-endian limbs by 10 in place; returns the remainder.
uint32_t divideBy10(uint32_t limbs[4]) noexcept {
    uint64_t rest = 0;
    for (int i = 0; i < 4; ++i) {
        const uint64_t cur = rest << 32 | limbs[i];
        limbs[i] = static_cast<uint32_t>(cur / 10);
        rest = cur % 10;
    }
    return static_cast<uint32_t>(rest);
}

}  // namespace

UidFactory& uidFactory() noexcept {
    static UidFactory factory;
    return factory;
}

int newUid(UidFactory& factory, char* out, size_t cap) noexcept {
    if (!out || cap == 0) return -1;
    out[0] = '\0';
    if (cap < kShareUidCapacity) return -1;
    // Only UUIDs of 39 decimal digits (about 70 % of them) are taken, so every UID has the same even length and
    // no padding, and files of one slice size are of one byte size. A source that never gives one has failed.
    for (int attempt = 0; attempt < kUuidAttempts; ++attempt) {
        uint8_t bytes[16];
        if (!draw(factory, bytes, sizeof bytes)) return -1;
        bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
        bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
        uint32_t limbs[4];
        for (int i = 0; i < 4; ++i)
            limbs[i] = uint32_t{bytes[4 * i]} << 24 | uint32_t{bytes[4 * i + 1]} << 16 |
                       uint32_t{bytes[4 * i + 2]} << 8 | bytes[4 * i + 3];
        char digits[kUuidDigits];
        size_t n = 0;
        while ((limbs[0] | limbs[1] | limbs[2] | limbs[3]) != 0 && n < sizeof digits)
            digits[n++] = static_cast<char>('0' + divideBy10(limbs));
        if (n < kUuidDigits) continue;
        size_t len = sizeof kUuidRoot - 1;
        std::memcpy(out, kUuidRoot, len);
        while (n > 0) out[len++] = digits[--n];
        out[len] = '\0';
        return 0;
    }
    return -1;
}

int newPatientId(UidFactory& factory, char* out, size_t cap) noexcept {
    if (!out || cap == 0) return -1;
    out[0] = '\0';
    if (cap < kSharePatientIdCapacity) return -1;
    char text[kSharePatientIdCapacity];
    size_t len = 0;
    text[len++] = 'P';
    uint8_t bytes[32];
    while (len < 1 + kPatientIdDigits) {
        if (!draw(factory, bytes, sizeof bytes)) return -1;
        for (size_t i = 0; i < sizeof bytes && len < 1 + kPatientIdDigits; ++i)
            if (bytes[i] < 250) text[len++] = static_cast<char>('0' + bytes[i] % 10);
    }
    text[len] = '\0';
    std::memcpy(out, text, len + 1);
    return 0;
}

}  // namespace talvo
