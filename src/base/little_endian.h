// Little-endian loads and stores on bytes already checked to be there: DICOM and ZIP are both little endian.
#pragma once

#include <cstdint>

namespace talvo {

inline uint16_t loadU16(const uint8_t* p) noexcept { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t loadU32(const uint8_t* p) noexcept {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t loadU64(const uint8_t* p) noexcept { return loadU32(p) | uint64_t{loadU32(p + 4)} << 32; }
inline void storeU16(uint8_t* p, uint16_t v) noexcept {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

}  // namespace talvo
