/*
 * Keeps outgoing messages in a bounded first-in first-out queue and tracks their total size as
 * leaf plus payload bytes. push and restore add messages and then let trim drop the oldest until
 * the count and byte limits both hold. pop hands out the oldest message still within the age
 * limit.
 */
#include "station/mqtt/mqtt_outbox.h"

namespace vantry::station::mqtt {

namespace {

std::size_t sizeOf(const OutgoingMessage& message)
{
    return message.leaf.size() + message.payload.size();
}

} // namespace

Outbox::Outbox(OutboxLimits limits)
    : limits_(limits)
{
}

std::size_t Outbox::push(OutgoingMessage message)
{
    // A message that could never fit is not queued and is reported as one dropped message.
    if (sizeOf(message) > limits_.maxBytes)
        return 1;
    bytes_ += sizeOf(message);
    messages_.push_back(std::move(message));
    return trim();
}

std::size_t Outbox::restore(std::vector<OutgoingMessage> messages)
{
    // Walking the batch backwards while pushing to the front puts it ahead of newer messages in
    // its original order.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        bytes_ += sizeOf(*it);
        messages_.push_front(std::move(*it));
    }
    return trim();
}

std::optional<OutgoingMessage> Outbox::pop(Clock::time_point now, std::size_t* expired)
{
    while (!messages_.empty()) {
        OutgoingMessage message = std::move(messages_.front());
        messages_.pop_front();
        bytes_ -= sizeOf(message);
        // A message exactly maxAge old is still delivered.
        if (now - message.queuedAt <= limits_.maxAge)
            return message;
        if (expired)
            ++*expired;
    }
    return std::nullopt;
}

void Outbox::clear()
{
    messages_.clear();
    bytes_ = 0;
}

std::size_t Outbox::trim()
{
    std::size_t dropped = 0;
    // The front holds the oldest message, so that is what goes first.
    while (!messages_.empty() && (messages_.size() > limits_.maxMessages || bytes_ > limits_.maxBytes)) {
        bytes_ -= sizeOf(messages_.front());
        messages_.pop_front();
        ++dropped;
    }
    return dropped;
}

} // namespace vantry::station::mqtt
