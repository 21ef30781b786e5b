// One decodeFrame call with its result, pixels and message gathered for assertions.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codec/pixel_decoder.h"

namespace talvo::test {

struct Decoded {
    int rc = -1;
    std::vector<uint8_t> pixels;
    std::string message;
};

inline Decoded decodeCall(const char* uid, const std::vector<uint8_t>& stream, uint32_t rows, uint32_t columns,
                          int bitsAllocated) {
    Decoded d;
    char err[192];
    std::memset(err, 'x', sizeof err);
    d.rc = decodeFrame(uid, stream.data(), stream.size(), rows, columns, bitsAllocated, d.pixels, err, sizeof err);
    if (d.rc != 0) d.message = err;
    return d;
}

}  // namespace talvo::test
