// A data element's tag as one number, group in the high half: how every area names and orders tags.
#pragma once

#include <cstdint>

namespace talvo {

inline constexpr uint32_t elementTag(uint16_t group, uint16_t element) noexcept {
    return uint32_t{group} << 16 | element;
}

}  // namespace talvo
