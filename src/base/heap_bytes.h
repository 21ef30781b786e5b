// A heap buffer from malloc, released with free(): what archive reads, file reads and writers hand over, so
// one owner can pass it to the next (and grow it with realloc).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace talvo {

struct FreeBytes {
    void operator()(uint8_t* p) const noexcept { std::free(p); }
};
using BytePtr = std::unique_ptr<uint8_t[], FreeBytes>;

}  // namespace talvo
