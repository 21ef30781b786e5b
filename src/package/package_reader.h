// Reads a finished package back, entry by entry: the page's previews are made from the very bytes it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace talvo {

// An entry larger than this is not read back.
inline constexpr uint64_t kReadBackLimit = uint64_t{1} << 30;

class PackageReader {
public:
    // False when the file at the UTF-8 path is no ZIP that minizip opens.
    bool open(const char* path) noexcept;
    // Entries in the central directory; 0 when not open.
    uint64_t count() const noexcept { return count_; }
    // The entry of that name, whole and checked against its CRC. False when absent, too large or unreadable.
    bool readEntry(const char* name, std::vector<uint8_t>& out) noexcept;
    // Calls seen(owner, number, head) for every entry in order, numbered from 1, with at most its first `head`
    // bytes, until it returns false. False when the walk broke off unasked.
    bool scanHeads(size_t head, bool (*seen)(void* owner, uint64_t number, std::span<const uint8_t> bytes),
                   void* owner) noexcept;

private:
    struct Close {
        void operator()(void* z) const noexcept;
    };
    std::unique_ptr<void, Close> zip_;
    uint64_t count_ = 0;
};

}  // namespace talvo
