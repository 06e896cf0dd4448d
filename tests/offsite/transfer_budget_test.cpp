// The bandwidth and processor budgets of the off-site copies, shared by two threads.
#include "station/offsite/transfer_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vantry::station::offsite {
namespace {

using Clock = std::chrono::steady_clock;

TEST(TransferBudget, TwoThreadsTogetherKeepToTheRate)
{
    constexpr int kKBps = 2000;
    TransferBudget budget(kKBps, 0);
    std::atomic<uint64_t> granted { 0 };
    const auto until = Clock::now() + std::chrono::seconds(3);
    const auto take = [&] {
        while (Clock::now() < until)
            granted += budget.grantBytes(256 * 1024);
    };
    const auto started = Clock::now();
    std::thread a(take), b(take);
    a.join();
    b.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double rate = kKBps * 1024.0;
    // Never more than the rate allows over the time plus the quarter second it may run ahead
    // (for which the rate itself is taken lower, so that no 10 s ever carry more than 10 s of
    // it), and not much less either: the budget paces, it does not starve.
    EXPECT_LE(static_cast<double>(granted), rate * 10 / 10.25 * (seconds + 0.25));
    EXPECT_GE(static_cast<double>(granted), rate * 3 * 0.85);
}

TEST(TransferBudget, ProcessorShareHoldsWhileBusy)
{
    TransferBudget budget(0, 0.25);
    const int64_t cpuBefore = threadCpuNanoseconds();
    const auto started = Clock::now();
    volatile uint64_t sink = 0;
    budget.chargeCpu();
    while (Clock::now() - started < std::chrono::seconds(2)) {
        for (int i = 0; i < 20000; ++i)
            sink = sink + static_cast<uint64_t>(i) * 2654435761u;
        budget.chargeCpu();
    }
    const double cpu = static_cast<double>(threadCpuNanoseconds() - cpuBefore) / 1e9;
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    // A quarter of the time, plus the quarter of a quarter second it may spend ahead and what
    // one piece of work between two charges adds.
    EXPECT_LE(cpu, 0.25 * wall + 0.0625 + 0.03) << cpu << " s of " << wall << " s";
    EXPECT_GE(cpu, 0.15 * wall) << cpu << " s of " << wall << " s";
}

TEST(TransferBudget, StopEndsEveryWait)
{
    TransferBudget budget(1, 0);
    std::atomic<bool> done { false };
    std::thread waiting([&] {
        while (budget.grantBytes(64 * 1024) > 0) {}
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done);
    budget.stop();
    waiting.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(budget.grantBytes(10), 0u);
}

} // namespace
} // namespace vantry::station::offsite
