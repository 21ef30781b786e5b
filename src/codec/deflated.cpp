// Deflated data sets: the end of the clear meta group, and one deflate stream inflated with zlib.
#include "codec/deflated.h"

#include <zlib.h>

#include <climits>
#include <memory>
#include <new>

#include "dicom/element_reader.h"

namespace talvo {

namespace {

constexpr size_t kMinOutput = 262144;

struct InflateEnd {
    void operator()(z_stream* stream) const noexcept { inflateEnd(stream); }
};

// zlib counts in 32-bit units: input beyond that is fed in slices.
uInt sliceOf(size_t n) noexcept { return n > UINT_MAX ? UINT_MAX : uInt(n); }

bool inflateInto(const uint8_t* input, size_t length, int windowBits, std::vector<uint8_t>& out, size_t limit) {
    z_stream zs{};
    if (inflateInit2(&zs, windowBits) != Z_OK) return false;
    std::unique_ptr<z_stream, InflateEnd> guard(&zs);

    // Four times the input covers most data sets without a reallocation.
    const uint64_t wanted = length > (UINT64_MAX - 4096) / 4 ? UINT64_MAX : uint64_t{length} * 4 + 4096;
    size_t capacity = wanted < kMinOutput ? kMinOutput : wanted > limit ? limit : size_t(wanted);
    if (capacity > limit) capacity = limit;
    out.resize(capacity);

    size_t inputLeft = length;
    zs.next_in = const_cast<Bytef*>(input);
    zs.avail_in = sliceOf(inputLeft);
    inputLeft -= zs.avail_in;
    zs.next_out = out.data();
    zs.avail_out = uInt(capacity);

    for (;;) {
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const size_t produced = capacity - zs.avail_out;
        if (rc == Z_STREAM_END) {
            out.resize(produced);
            return true;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
        if (zs.avail_out == 0) {
            if (capacity >= limit) return false;
            capacity = capacity > limit / 2 ? limit : capacity * 2;
            out.resize(capacity);
            zs.next_out = out.data() + produced;
            zs.avail_out = uInt(capacity - produced);
            continue;
        }
        if (zs.avail_in == 0 && inputLeft > 0) {
            zs.avail_in = sliceOf(inputLeft);
            inputLeft -= zs.avail_in;
            continue;
        }
        // Room left and no more input: the input ended before the stream did.
        if (rc == Z_BUF_ERROR) return false;
    }
}

}  // namespace

bool inflateStream(const uint8_t* input, size_t length, int windowBits, std::vector<uint8_t>& out,
                   size_t limit) noexcept {
    out.clear();
    if (!input || length == 0 || limit == 0 || limit > UINT_MAX) return false;
    bool ok = false;
    try {
        ok = inflateInto(input, length, windowBits, out, limit);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (!ok) out = std::vector<uint8_t>();
    return ok;
}

}  // namespace talvo
