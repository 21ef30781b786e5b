// The memory budget's accounting: what fits, what is taken and given back, and holds that give back on their own.
#include "job/memory_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "job/job.h"

namespace talvo {
namespace {

TEST(MemoryBudget, TakesWhatFitsAndRefusesTheRest) {
    MemoryBudget b(100);
    EXPECT_TRUE(b.fits(100));
    EXPECT_FALSE(b.fits(101));
    EXPECT_TRUE(b.tryTake(60));
    EXPECT_FALSE(b.tryTake(41));  // refused whole: nothing of it is taken
    EXPECT_EQ(b.used(), 60u);
    EXPECT_TRUE(b.tryTake(40));
    EXPECT_FALSE(b.fits(1));
    EXPECT_TRUE(b.fits(0));
    b.give(100);
    EXPECT_EQ(b.used(), 0u);
}

// What goes alone is taken past the limit; nothing then fits, not even nothing, until it is given back.
TEST(MemoryBudget, ATakePastTheLimitBlocksEveryOther) {
    MemoryBudget b(100);
    b.take(150);
    EXPECT_EQ(b.used(), 150u);
    EXPECT_FALSE(b.fits(0));
    EXPECT_FALSE(b.tryTake(0));
    b.give(150);
    EXPECT_TRUE(b.tryTake(100));
}

TEST(MemoryBudget, CountsNeverWrap) {
    MemoryBudget b(100);
    EXPECT_FALSE(b.tryTake(UINT64_MAX));
    b.take(UINT64_MAX);
    b.take(5);
    EXPECT_EQ(b.used(), UINT64_MAX);
    b.give(UINT64_MAX);
    b.give(5);  // more than is held gives back to zero, not round
    EXPECT_EQ(b.used(), 0u);
    EXPECT_EQ(addBytes(UINT64_MAX - 1, 5), UINT64_MAX);
    EXPECT_EQ(addBytes(3, 4), 7u);
}

TEST(MemoryBudget, HoldsGiveBackWhenTheyEnd) {
    MemoryBudget b(100);
    {
        BudgetHold hold;
        EXPECT_TRUE(hold.tryTake(&b, 30));
        EXPECT_TRUE(hold.tryTake(&b, 30));
        EXPECT_FALSE(hold.tryTake(&b, 50));
        EXPECT_EQ(hold.bytes(), 60u);
        BudgetHold moved = std::move(hold);
        EXPECT_EQ(hold.bytes(), 0u);
        EXPECT_EQ(b.used(), 60u);
    }
    EXPECT_EQ(b.used(), 0u);
    // Without a budget a hold takes nothing and never refuses: work outside a walk is not counted.
    BudgetHold none;
    EXPECT_TRUE(none.tryTake(nullptr, UINT64_MAX));
    EXPECT_EQ(none.bytes(), 0u);
}

// Threads taking and giving at once never leave the count above the limit or off when they are done.
TEST(MemoryBudget, ManyThreadsStayWithinTheLimit) {
    MemoryBudget b(1000);
    std::vector<std::thread> threads;
    std::atomic<bool> over{false};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                if (!b.tryTake(300)) continue;
                if (b.used() > 1000) over = true;
                b.give(300);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(over);
    EXPECT_EQ(b.used(), 0u);
}

TEST(MemoryBudget, TheConfiguredLimitIsLoweredAndRestored) {
    EXPECT_EQ(memoryBudgetLimit(), kMemoryBudgetBytes);
    setMemoryBudgetLimit(4096);
    EXPECT_EQ(MemoryBudget().limit(), 4096u);
    JobContext context;
    EXPECT_EQ(budgetLimit(context), 4096u);
    setMemoryBudgetLimit(0);
    EXPECT_EQ(memoryBudgetLimit(), kMemoryBudgetBytes);
}

TEST(MemoryBudget, AnImageOverTheBudgetFailsWithItsFigures) {
    JobContext context;
    MemoryBudget b(3u << 20);
    context.budget = &b;
    char err[192] = {};
    EXPECT_EQ(failOverBudget(context, 3u << 20, err, sizeof err), 0);
    EXPECT_STREQ(err, "");
    EXPECT_EQ(failOverBudget(context, (3u << 20) + 1, err, sizeof err), -1);
    EXPECT_STREQ(err, "图像需要约 4 MiB 内存（解码后的像素与解码器缓冲），超过内存预算 3 MiB");
}

}  // namespace
}  // namespace talvo
