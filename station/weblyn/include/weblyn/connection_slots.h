// Who gets one of the web server's connection slots. A stranger's connection that sends
// nothing (or drips an unfinished request) costs the stranger nothing and a slot to everyone
// else, so a newcomer may take the place of the oldest such connection; addresses that proved
// a password lately keep a share of the slots that strangers cannot fill. A pure function over
// the open connections, so that its rules are tested without sockets.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vantry::weblyn {

struct SlotLimits {
    int connections = 16;
    int perAddress = 4;
    // Slots that only addresses which authenticated lately may take (while a password is set).
    int reservedForTrusted = 4;
    // A waiting connection younger than this is left alone: a real client sends its request
    // at once, so the newest connection is never the one given up.
    std::chrono::milliseconds minimumWaitBeforeEviction { 500 };
};

struct OpenConnection {
    std::string address;
    bool trusted = false; // its address authenticated lately
    bool waiting = true;  // no request in progress: before its first request or between two
    std::chrono::steady_clock::time_point waitingSince {};
    // Its address pushes: a connection of it was closed for room lately, or it was refused
    // again and again. Such a connection may go for a newcomer however young it is.
    bool pushy = false;
};

struct SlotDecision {
    bool admit = false;
    std::optional<size_t> evict; // index of the connection to close first
    const char* reason = "";     // why a newcomer was refused, for the log
};

// The decision for a new connection from `address`. `reserveApplies` is false while no
// password is set: then nobody is trusted and every slot is open to all. `mayMakeRoom` is false
// for a stranger that pushes (see OpenConnection::pushy): a crowd that reconnects at once would
// otherwise close each other's connections in turn, and a real client's among them, before
// any of it sent a request.
SlotDecision decideAdmission(const std::vector<OpenConnection>& open, const std::string& address, bool trusted,
                             bool reserveApplies, bool mayMakeRoom, std::chrono::steady_clock::time_point now,
                             const SlotLimits& limits);

} // namespace vantry::weblyn
