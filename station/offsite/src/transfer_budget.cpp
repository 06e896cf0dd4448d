/*
 * Paces off-site transfers against two budgets shared by every thread that uses one instance: a
 * byte rate with a quarter-second burst allowance, and a share of CPU time. pace first charges the
 * calling thread's CPU use and sleeps until its credit is back to zero. It then grants a piece of
 * the wanted bytes, sleeping until that piece fits the burst. Both waits sleep on one mutex and
 * condition variable, so stop ends them at once; after stop, grants are 0 until restart.
 */
#include "station/offsite/transfer_budget.h"

#include <time.h>

#include <algorithm>

namespace vantry::station::offsite {

namespace {

// Ahead of the rate by at most this much: over any 10 s no more than 10.25 s of the rate's
// bytes could go, so the rate itself is taken that much lower.
constexpr double kBurstSeconds = 0.25;
constexpr double kWindowSeconds = 10.0;
constexpr double kCpuCreditSeconds = 0.25;

} // namespace

// CPU time of the calling thread alone, in nanoseconds, so each thread is charged only for its own
// work.
int64_t threadCpuNanoseconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

TransferBudget::TransferBudget(int maxKBps, double cpuShare)
    : maxKBps_(std::max(0, maxKBps))
    , cpuShare_(cpuShare)
    , sentUntil_(Clock::now())
    , cpuCreditNs_(cpuShare > 0 ? kCpuCreditSeconds * 1e9 * cpuShare : 0)
    , cpuRefilledAt_(Clock::now())
{
}

void TransferBudget::setMaxKBps(int maxKBps)
{
    std::lock_guard lock(mutex_);
    maxKBps_ = std::max(0, maxKBps);
    sentUntil_ = Clock::now();
    wake_.notify_all();
}

int TransferBudget::maxKBps() const
{
    std::lock_guard lock(mutex_);
    return maxKBps_;
}

void TransferBudget::stop()
{
    std::lock_guard lock(mutex_);
    stopped_ = true;
    wake_.notify_all();
}

void TransferBudget::restart()
{
    std::lock_guard lock(mutex_);
    stopped_ = false;
}

// The predicate keeps it waiting through notifies until stop or the end of the duration; returns
// false only when stopped.
bool TransferBudget::sleepUnlessStopped(std::unique_lock<std::mutex>& lock, Clock::duration duration)
{
    return !wake_.wait_for(lock, duration, [this] { return stopped_; });
}

std::size_t TransferBudget::grantBytes(std::size_t wanted)
{
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopped_)
            return 0;
        if (maxKBps_ <= 0 || wanted == 0)
            return std::max<std::size_t>(wanted, 1);
        // Example at 100 KB/s: 102400 × 10 / 10.25 ≈ 99902 bytes a second, so even with a full
        // burst on top, any 10 s stays within 1,024,000 bytes.
        const double bytesPerSecond = maxKBps_ * 1024.0 * kWindowSeconds / (kWindowSeconds + kBurstSeconds);
        // Pieces of at most a twentieth of a second keep the pace even.
        const auto piece = static_cast<std::size_t>(std::max(1024.0, bytesPerSecond / 20));
        // At 100 KB/s a piece is 4995 bytes, so a call wanting 65536 gets 4995 and the caller asks
        // again for the rest.
        const std::size_t granted = std::min(wanted, piece);
        const Clock::time_point now = Clock::now();
        const auto burst = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kBurstSeconds));
        // Admitted only when, with this piece, the sending is at most the burst ahead of the rate.
        const Clock::time_point after = std::max(sentUntil_, now)
            + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(static_cast<double>(granted) / bytesPerSecond));
        // sentUntil_ is when everything granted so far would have gone at the rate; when it lies
        // in the past, pacing starts from now, so idle time is never saved up beyond the burst.
        if (after - now <= burst) {
            sentUntil_ = after;
            return granted;
        }
        const int limitBefore = maxKBps_;
        sleepUnlessStopped(lock, (after - burst) - now);
        if (maxKBps_ != limitBefore)
            continue;
    }
}

void TransferBudget::chargeCpu()
{
    thread_local int64_t lastCpu = -1;
    const int64_t cpu = threadCpuNanoseconds();
    const int64_t used = lastCpu < 0 ? 0 : cpu - lastCpu;
    lastCpu = cpu;
    std::unique_lock lock(mutex_);
    if (cpuShare_ <= 0)
        return;
    const auto refill = [this] {
        const Clock::time_point now = Clock::now();
        const double wallNs = std::chrono::duration<double, std::nano>(now - cpuRefilledAt_).count();
        cpuRefilledAt_ = now;
        // Credit grows at cpuShare of wall time, capped at a quarter second's share, e.g. 125 ms
        // at share 0.5.
        cpuCreditNs_ = std::min(kCpuCreditSeconds * 1e9 * cpuShare_, cpuCreditNs_ + wallNs * cpuShare_);
    };
    refill();
    cpuCreditNs_ -= static_cast<double>(used);
    while (cpuCreditNs_ < 0 && !stopped_) {
        // Example at share 0.5: 200 ms used against 125 ms credit leaves −75 ms, a 150 ms wait;
        // waits are cut to 1 s, each followed by a refill.
        const double waitNs = -cpuCreditNs_ / cpuShare_;
        sleepUnlessStopped(lock, std::chrono::nanoseconds(static_cast<int64_t>(std::min(waitNs, 1e9))));
        refill();
    }
}

std::size_t TransferBudget::pace(std::size_t wanted)
{
    chargeCpu();
    return grantBytes(wanted);
}

} // namespace vantry::station::offsite
