// What the off-site copies may take from the station: bandwidth (nMaxKBps, held over any ten
// seconds) and processor time (a share of one core for hashing and sending together), shared by
// every upload thread. Recording and motion detection come first; copies wait their turn.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vantry::station::offsite {

class TransferBudget {
public:
    // maxKBps 0: no bandwidth limit. cpuShare of one core, 0 or less: no processor limit.
    explicit TransferBudget(int maxKBps = 0, double cpuShare = 0.25);

    void setMaxKBps(int maxKBps);
    int maxKBps() const;

    // Blocks until some of `wanted` bytes may go; returns how many (at least 1), or 0 once
    // stopped. Pacing is smooth: at most a quarter second's worth goes ahead of the rate.
    std::size_t grantBytes(std::size_t wanted);
    // Charges the calling thread's processor time since its previous call, and waits while the
    // threads together are over their share.
    void chargeCpu();
    // Both of the above, as the HTTP client's pace hook wants them.
    std::size_t pace(std::size_t wanted);

    // Wakes every waiting thread; grantBytes answers 0 from now on.
    void stop();
    void restart();

private:
    using Clock = std::chrono::steady_clock;
    bool sleepUnlessStopped(std::unique_lock<std::mutex>& lock, Clock::duration duration);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    int maxKBps_ = 0;
    double cpuShare_ = 0.25;
    // Bandwidth: the time at which everything granted so far has gone at the rate.
    Clock::time_point sentUntil_ {};
    // Processor: nanoseconds of processor time still to spend, refilled at cpuShare per
    // nanosecond of wall time, up to a quarter second.
    double cpuCreditNs_ = 0;
    Clock::time_point cpuRefilledAt_ {};
};

// The calling thread's processor time so far (user and system), in nanoseconds.
int64_t threadCpuNanoseconds();

} // namespace vantry::station::offsite
