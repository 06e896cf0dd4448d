/*
 * Keeps, per client address, the recent wrong passwords and the time a lock-out ends. It also
 * limits how often a refusal of one address is logged, and tells whether an address belongs to one
 * of this computer's interfaces. The three AccessGuard methods take one mutex and share the two
 * tables. countFailure and shouldLog also sweep stale entries through forgetOld, so the tables
 * shrink without a timer of their own. Every method is given `now` by its caller, so tests can
 * move time freely.
 */
#include "liveout/access_guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace vantry::liveout {

std::string plainAddress(std::string_view address)
{
    constexpr std::string_view kMapped = "::ffff:";
    if (address.size() > kMapped.size() && address.substr(0, kMapped.size()) == kMapped
        && address.find('.') != std::string_view::npos)
        return std::string(address.substr(kMapped.size()));
    return std::string(address);
}

// The text is parsed as IPv4 first, then as IPv6, and compared with the interface addresses of the
// same family from getifaddrs. The scan stops at the first match. A text that is neither family,
// or a failing getifaddrs, counts as not own.
bool isOwnAddress(std::string_view address)
{
    const std::string plain = plainAddress(address);
    in_addr v4 {};
    in6_addr v6 {};
    const bool isV4 = ::inet_pton(AF_INET, plain.c_str(), &v4) == 1;
    const bool isV6 = !isV4 && ::inet_pton(AF_INET6, plain.c_str(), &v6) == 1;
    if (!isV4 && !isV6)
        return false;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    bool own = false;
    for (const ifaddrs* entry = list; entry != nullptr && !own; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr)
            continue;
        if (isV4 && entry->ifa_addr->sa_family == AF_INET) {
            const auto* carried = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            own = carried->sin_addr.s_addr == v4.s_addr;
        } else if (isV6 && entry->ifa_addr->sa_family == AF_INET6) {
            const auto* carried = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            own = std::memcmp(&carried->sin6_addr, &v6, sizeof v6) == 0;
        }
    }
    ::freeifaddrs(list);
    return own;
}

AccessGuard::AccessGuard(const LiveLimits& limits)
    : limits_(limits)
{
}

// Called with the mutex held. It sweeps at most once per failure window; the other calls return at
// once. It drops failures older than the window, records with no failures and an expired lock, and
// log stamps at least refusalLogSeconds old.
void AccessGuard::forgetOld(Clock::time_point now)
{
    // Records of addresses that went quiet are dropped now and then, so that a scan of many
    // addresses cannot grow the tables without end.
    if (now - lastSweep_ < std::chrono::seconds(limits_.failureWindowSeconds))
        return;
    lastSweep_ = now;
    const auto window = std::chrono::seconds(limits_.failureWindowSeconds);
    for (auto it = addresses_.begin(); it != addresses_.end();) {
        auto& record = it->second;
        while (!record.failures.empty() && now - record.failures.front() > window)
            record.failures.pop_front();
        if (record.failures.empty() && now >= record.lockedUntil)
            it = addresses_.erase(it);
        else
            ++it;
    }
    const auto period = std::chrono::seconds(limits_.refusalLogSeconds);
    for (auto it = lastLogged_.begin(); it != lastLogged_.end();) {
        if (now - it->second >= period)
            it = lastLogged_.erase(it);
        else
            ++it;
    }
}

// An address is locked only while now is before lockedUntil; an address never seen is not locked.
// This check does not sweep.
bool AccessGuard::lockedOut(const std::string& address, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    const auto it = addresses_.find(address);
    return it != addresses_.end() && now < it->second.lockedUntil;
}

// With 5 failures in 60 s, wrong passwords at 0, 10, 20, 30 and 40 s return true on the fifth and
// lock the address until 100 s. A failure exactly a window old is still counted, since only older
// ones are dropped.
bool AccessGuard::countFailure(const std::string& address, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    forgetOld(now);
    AddressRecord& record = addresses_[address];
    record.failures.push_back(now);
    const auto window = std::chrono::seconds(limits_.failureWindowSeconds);
    while (!record.failures.empty() && now - record.failures.front() > window)
        record.failures.pop_front();
    if (static_cast<int>(record.failures.size()) < limits_.failuresBeforeLockOut)
        return false;
    // Clearing the list means a locked-out address needs a full new set of failures after the lock
    // ends.
    record.failures.clear();
    record.lockedUntil = now + std::chrono::seconds(limits_.lockOutSeconds);
    return true;
}

// The key joins kind and address, so different kinds of refusal from one address are limited
// separately. A first line, or one at least refusalLogSeconds after the last, returns true and
// stamps the time.
bool AccessGuard::shouldLog(const std::string& address, std::string_view kind, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    forgetOld(now);
    std::string key(kind);
    key += ' ';
    key += address;
    const auto it = lastLogged_.find(key);
    if (it != lastLogged_.end() && now - it->second < std::chrono::seconds(limits_.refusalLogSeconds))
        return false;
    lastLogged_[key] = now;
    return true;
}

} // namespace vantry::liveout
