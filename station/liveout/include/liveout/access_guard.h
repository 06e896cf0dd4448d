// Who may watch, judged by address: the lock-out of an address that keeps giving wrong
// passwords, the once-a-period log line for a refused address, and whether an address is
// this machine's own.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "liveout/live_limits.h"

namespace vantry::liveout {

// A client counts as being on this machine when the address it connects from is one that an
// interface of this machine carries (127.0.0.1 and ::1 on the loopback, and the machine's
// own LAN addresses, which a local client uses when it dials them). Other loopback addresses
// (127.0.0.2 ...) are not carried by any interface and so do not count: they are what a
// container or a tunnel on this machine may present for a client elsewhere.
bool isOwnAddress(std::string_view address);

// "::ffff:192.0.2.1" -> "192.0.2.1"; other texts as they are.
std::string plainAddress(std::string_view address);

class AccessGuard {
public:
    using Clock = std::chrono::steady_clock;

    explicit AccessGuard(const LiveLimits& limits);

    bool lockedOut(const std::string& address, Clock::time_point now = Clock::now());
    // Counts one wrong password; true when it is the one that locks the address out.
    bool countFailure(const std::string& address, Clock::time_point now = Clock::now());
    // True at most once per refusal period for an address and a kind of refusal.
    bool shouldLog(const std::string& address, std::string_view kind, Clock::time_point now = Clock::now());

private:
    struct AddressRecord {
        std::deque<Clock::time_point> failures;
        Clock::time_point lockedUntil {};
    };
    void forgetOld(Clock::time_point now);

    LiveLimits limits_;
    std::mutex mutex_;
    std::map<std::string, AddressRecord> addresses_;
    std::map<std::string, Clock::time_point> lastLogged_;
    Clock::time_point lastSweep_ {};
};

} // namespace vantry::liveout
