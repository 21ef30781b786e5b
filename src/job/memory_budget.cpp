// The job's memory budget: one counter under a lock, and the limit tests may lower.
#include "job/memory_budget.h"

#include <atomic>

namespace talvo {

namespace {
std::atomic<uint64_t> configuredLimit{kMemoryBudgetBytes};
}  // namespace

uint64_t memoryBudgetLimit() noexcept { return configuredLimit.load(); }

// Budgets already constructed keep the limit they copied.
void setMemoryBudgetLimit(uint64_t bytes) noexcept { configuredLimit.store(bytes ? bytes : kMemoryBudgetBytes); }

uint64_t MemoryBudget::used() const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return used_;
}

bool MemoryBudget::fits(uint64_t n) const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    // take() can push used_ past limit_, and limit_ - used_ would then wrap to a huge number; with
    // limit 100 and used 130 even n = 0 is refused.
    return used_ <= limit_ && n <= limit_ - used_;
}

// Check and addition share one lock, so two threads cannot both claim the same room, as fits()
// followed by take() would allow.
bool MemoryBudget::tryTake(uint64_t n) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (used_ > limit_ || n > limit_ - used_) return false;
    used_ += n;
    return true;
}

void MemoryBudget::take(uint64_t n) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    used_ = n > UINT64_MAX - used_ ? UINT64_MAX : used_ + n;
}

void MemoryBudget::give(uint64_t n) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    used_ = n > used_ ? 0 : used_ - n;
}

BudgetHold& BudgetHold::operator=(BudgetHold&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = other.budget_;
        bytes_ = other.bytes_;
        // The bytes now belong to this hold; left in other, they would be given back twice.
        other.bytes_ = 0;
    }
    return *this;
}

bool BudgetHold::tryTake(MemoryBudget* budget, uint64_t n) noexcept {
    if (!budget) return true;
    // release() returns everything to one budget, so a second one is refused, even after a
    // release, which keeps budget_.
    if (budget_ && budget_ != budget) return false;
    if (!budget->tryTake(n)) return false;
    budget_ = budget;
    bytes_ += n;
    return true;
}

void BudgetHold::release() noexcept {
    if (budget_ && bytes_) budget_->give(bytes_);
    bytes_ = 0;
}

}  // namespace talvo
