/*
 * Calls a callback when the real-time clock is set. A CLOCK_REALTIME timerfd is armed about ten
 * years ahead with cancel-on-set; after a clock change it becomes readable and its read fails with
 * ECANCELED. The notifier's handler re-arms first, then calls back. If the descriptor cannot be
 * created or armed, no notifier exists and nothing is ever reported.
 */
#include "hub/clock_watch.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <sys/timerfd.h>
#include <unistd.h>

namespace vantry::station::detail {

ClockWatch::ClockWatch(std::function<void()> onClockSet)
    : onClockSet_(std::move(onClockSet))
{
    fd_.reset(::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!fd_)
        return;
    if (!arm()) {
        fd_.reset();
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(fd_.get(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] {
        uint64_t expirations = 0;
        const ssize_t got = ::read(fd_.get(), &expirations, sizeof expirations);
        const bool clockSet = got < 0 && errno == ECANCELED;
        // Cancelled (or, in some distant year, expired): watch again either way.
        arm();
        if (clockSet && onClockSet_)
            onClockSet_();
    });
}

ClockWatch::~ClockWatch()
{
    // The notifier goes before the descriptor it watches.
    notifier_.reset();
}

bool ClockWatch::arm()
{
    itimerspec spec {};
    // The time is absolute, so any clock step cancels the timer; leap days are ignored because
    // only the distance matters.
    spec.it_value.tv_sec = static_cast<time_t>(::time(nullptr)) + 10L * 365 * 24 * 3600;
    return ::timerfd_settime(fd_.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) == 0;
}

} // namespace vantry::station::detail
