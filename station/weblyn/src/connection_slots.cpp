#include "weblyn/connection_slots.h"

namespace vantry::weblyn {

namespace {

// The connection that has waited longest among those `eligible` accepts, if any.
template <class Eligible> std::optional<size_t> longestWaiting(const std::vector<OpenConnection>& open, Eligible eligible)
{
    std::optional<size_t> best;
    for (size_t i = 0; i < open.size(); ++i) {
        const OpenConnection& c = open[i];
        if (!c.waiting || !eligible(c))
            continue;
        if (!best || c.waitingSince < open[*best].waitingSince)
            best = i;
    }
    return best;
}

} // namespace

SlotDecision decideAdmission(const std::vector<OpenConnection>& open, const std::string& address, bool trusted,
                             bool reserveApplies, bool mayMakeRoom, std::chrono::steady_clock::time_point now,
                             const SlotLimits& limits)
{
    int total = 0;
    int fromAddress = 0;
    int untrusted = 0;
    for (const OpenConnection& c : open) {
        ++total;
        fromAddress += c.address == address ? 1 : 0;
        untrusted += c.trusted ? 0 : 1;
    }
    const auto longEnough = [&](const OpenConnection& c) { return now - c.waitingSince >= limits.minimumWaitBeforeEviction; };

    // One address over its share: it gives up its own oldest waiting connection (a browser
    // opening another one while its kept-alive ones sit idle), or is refused.
    if (fromAddress >= limits.perAddress) {
        if (const auto own = longestWaiting(open, [&](const OpenConnection& c) { return c.address == address && longEnough(c); }))
            return { true, own, "" };
        return { false, std::nullopt, "too many connections from one address" };
    }

    const int trustedReserve = reserveApplies ? limits.reservedForTrusted : 0;
    const bool full = total >= limits.connections;
    const bool strangersFull = !trusted && untrusted >= limits.connections - trustedReserve;
    if (!full && !strangersFull)
        return { true, std::nullopt, "" };

    // Make room by closing the stranger that has waited longest. A trusted newcomer may close
    // any waiting stranger; a stranger that does not push only one that has waited a while or
    // that pushes itself.
    if (!trusted && !mayMakeRoom)
        return { false, std::nullopt, "every slot is busy and this address keeps pushing" };
    const auto victim =
        longestWaiting(open, [&](const OpenConnection& c) { return !c.trusted && (trusted || c.pushy || longEnough(c)); });
    if (victim)
        return { true, victim, "" };
    return { false, std::nullopt, trusted ? "every slot is busy" : "every slot open to strangers is busy" };
}

} // namespace vantry::weblyn
