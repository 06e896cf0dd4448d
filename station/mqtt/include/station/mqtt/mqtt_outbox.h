// The messages that wait for the broker: everything the station tells while the connection is
// down, and what was handed to the broker but not yet acknowledged when the connection broke.
// Bounded by count, bytes and age: after a long outage the newest 10 minutes matter, and a
// station that cannot reach its broker for a day must not grow without end.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace vantry::station::mqtt {

struct OutboxLimits {
    std::size_t maxMessages = 1000;
    std::size_t maxBytes = 64u * 1024u * 1024u; // snapshots are the big ones
    std::chrono::seconds maxAge { 600 };
};

struct OutgoingMessage {
    std::string leaf;    // the topic below the station's root ("cam1/event"), so that a
                         // message outlives a change of the root
    std::string payload; // bytes
    bool retain = false;
    std::chrono::steady_clock::time_point queuedAt {};
};

class Outbox {
public:
    using Clock = std::chrono::steady_clock;

    explicit Outbox(OutboxLimits limits = {});

    // Appends the message; the oldest go when the limits are passed. Returns how many went
    // (the message itself counts when it alone is larger than the byte limit).
    std::size_t push(OutgoingMessage message);
    // Puts messages that were handed out but never acknowledged back in front, in their order.
    std::size_t restore(std::vector<OutgoingMessage> messages);
    // The oldest message that is not older than the age limit; older ones are dropped and
    // counted in *expired.
    std::optional<OutgoingMessage> pop(Clock::time_point now, std::size_t* expired = nullptr);
    void clear();

    std::size_t size() const { return messages_.size(); }
    std::size_t bytes() const { return bytes_; }
    bool empty() const { return messages_.empty(); }

private:
    std::size_t trim();

    OutboxLimits limits_;
    std::deque<OutgoingMessage> messages_;
    std::size_t bytes_ = 0;
};

} // namespace vantry::station::mqtt
