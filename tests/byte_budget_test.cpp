// The budget of bytes in flight: what it admits, that takers together stay within it,
// and that a request larger than the whole budget goes through alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "common/byte_budget.h"

using unroll::budgetAdmits;
using unroll::ByteBudget;

namespace {

TEST(ByteBudget, AdmitsWhatFitsAndAnythingAlone) {
    struct Case {
        std::uint64_t inFlight, bytes, budget;
        bool admitted;
    };
    // The largest 64-bit value. With 1 byte in flight, adding it would wrap round to 0 and look as
    // if it fitted, so that row fails for a check built on a plain sum.
    constexpr std::uint64_t kHuge = ~std::uint64_t{0};
    const Case cases[] = {
        {0, 10, 100, true},      {90, 10, 100, true},   {91, 10, 100, false},
        {0, 500, 100, true},     {1, 500, 100, false},  {50, 0, 100, true},
        {150, 1, 100, false},    {1, kHuge, 100, false}, {0, kHuge, kHuge, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(budgetAdmits(c.inFlight, c.bytes, c.budget), c.admitted)
            << c.inFlight << " in flight, " << c.bytes << " asked, budget " << c.budget;
}

TEST(ByteBudget, TakersTogetherStayWithinIt) {
    constexpr std::uint64_t kBudget = 100;
    ByteBudget budget(kBudget);
    std::atomic<std::uint64_t> held{0}, most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Sizes run from 20 to 60 in steps of 10; t = 1, i = 0 gives 7 % 5 = 2, so 40.
                // None exceeds the budget of 100, so the exception for oversized requests cannot
                // blur the bound.
                const std::uint64_t bytes = 20 + static_cast<std::uint64_t>((t * 7 + i) % 5) * 10;
                const ByteBudget::Share share = budget.take(bytes);
                // Raised after take() returns and lowered before the share goes out of scope, so
                // held does not count bytes the budget has already got back.
                const std::uint64_t now = held += bytes;
                std::uint64_t seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {}
                std::this_thread::yield();
                held -= bytes;
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_LE(most.load(), kBudget);
    EXPECT_LE(budget.peak(), kBudget);
    EXPECT_GE(budget.peak(), 60u);  // the largest request was taken
}

TEST(ByteBudget, ALargerRequestGoesAloneAndTheNextWaitsForIt) {
    ByteBudget budget(100);
    std::atomic<bool> smallTaken{false};
    // Declared outside the block because it must be joined after the large share is gone; a join
    // inside would wait for a thread that is itself waiting.
    std::thread small;
    {
        const ByteBudget::Share large = budget.take(250);
        small = std::thread([&] {
            const ByteBudget::Share share = budget.take(1);
            smallTaken = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(smallTaken.load());
    }
    small.join();
    EXPECT_TRUE(smallTaken.load());
    // A peak of 251 would mean that the small request was let in beside the large one.
    EXPECT_EQ(budget.peak(), 250u);
}

}  // namespace
