// The bytes a job holds at once: entries read and waiting, nested archives held open, decoded frames and the
// decoders' own buffers, all in one budget that does not grow with the number of processors.
#pragma once

#include <cstdint>
#include <mutex>

namespace talvo {

// 1 GiB, the size of the largest entry read: one such entry may always be handled alone.
inline constexpr uint64_t kMemoryBudgetBytes = 1073741824;

// A sum of byte counts that stops at UINT64_MAX instead of wrapping: estimates from header fields may be huge.
inline uint64_t addBytes(uint64_t a, uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The limit every walk's budget starts with: kMemoryBudgetBytes unless a test lowered it.
uint64_t memoryBudgetLimit() noexcept;
// Lets a test show the budget at work on small fixtures; 0 restores kMemoryBudgetBytes. Not for the front ends.
void setMemoryBudgetLimit(uint64_t bytes) noexcept;

// What a job holds, against its limit. Taking and giving are safe from any thread; nothing here waits: the one
// who may wait is the walking thread, which frees room by committing the files in flight.
class MemoryBudget {
public:
    explicit MemoryBudget(uint64_t limit = memoryBudgetLimit()) noexcept : limit_(limit) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    uint64_t limit() const noexcept { return limit_; }
    uint64_t used() const noexcept;
    // Whether n more bytes fit beside what is held.
    bool fits(uint64_t n) const noexcept;
    // Takes n bytes when they fit; false leaves the budget as it was.
    bool tryTake(uint64_t n) noexcept;
    // Takes n bytes whatever is held: for what was admitted alone (nothing else held) or already checked.
    void take(uint64_t n) noexcept;
    void give(uint64_t n) noexcept;

private:
    mutable std::mutex mutex_;
    const uint64_t limit_;
    uint64_t used_ = 0;
};

// Bytes taken for a scope and given back when it ends; an empty hold (null budget) does nothing.
class BudgetHold {
public:
    BudgetHold() noexcept = default;
    BudgetHold(MemoryBudget* budget, uint64_t bytes) noexcept : budget_(budget), bytes_(budget ? bytes : 0) {}
    ~BudgetHold() { release(); }
    BudgetHold(const BudgetHold&) = delete;
    BudgetHold& operator=(const BudgetHold&) = delete;
    BudgetHold(BudgetHold&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.bytes_ = 0; }
    BudgetHold& operator=(BudgetHold&& other) noexcept;

    // Takes n bytes into this hold when they fit; false takes nothing.
    bool tryTake(MemoryBudget* budget, uint64_t n) noexcept;
    void release() noexcept;
    uint64_t bytes() const noexcept { return bytes_; }

private:
    MemoryBudget* budget_ = nullptr;
    uint64_t bytes_ = 0;
};

}  // namespace talvo
