// One viewer's slot in the stream server: its socket, request state, options, event notice,
// outbox, encoding state and pump. Shared by the server's files; not part of its interface.
#pragma once

#include "platform/unique_fd.h"
#include "server/frame_encoder.h"
#include "server/outbox.h"
#include "server/stream_server.h"

#include <QSocketNotifier>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vantry::server {

inline uint32_t nowSeconds()
{
    return static_cast<uint32_t>(std::time(nullptr));
}

struct StreamServer::Connection {
    // Takes the socket over; it closes when the connection goes, after the notifiers that
    // watch it (members go in reverse order).
    Connection(platform::UniqueFd socket, size_t outboxLimit)
        : owned(std::move(socket))
        , fd(owned.get())
        , outbox(fd, outboxLimit)
    {
    }

    platform::UniqueFd owned;
    const int fd;
    uint64_t id = 0;
    std::string address;
    uint16_t port = 0;
    stream::RequestParser parser;
    int camera = -1;
    stream::StreamOptions options;
    bool optionsSet = false;
    // Since when the connection has not been streaming: when it came, or when it stopped its
    // stream. Whether it ever streamed only changes what the log says when it goes.
    std::chrono::steady_clock::time_point notStreamingSince {};
    bool everStreamed = false;
    // The viewer's side taking our bytes: the socket's acknowledged count when last looked
    // at, and when it last moved or nothing was waiting (main thread only).
    uint64_t ackedBytes = 0;
    std::chrono::steady_clock::time_point lastTaken {};
    bool passwordMatched = false;
    int wrongPasswords = 0;
    std::atomic<bool> eventOnly { false };
    EventNotice notice; // under the camera lock
    Outbox outbox;
    std::unique_ptr<QSocketNotifier> readNotifier;
    std::unique_ptr<QSocketNotifier> writeNotifier;

    FrameEncoder encoder;
    std::atomic<bool> streaming { false };
    std::atomic<bool> keyRequest { false };
    std::thread pump;
    std::mutex wakeMutex;
    std::condition_variable wake;

    std::time_t connectedAt = 0;
    std::chrono::steady_clock::time_point acceptedAt {};
    std::atomic<std::time_t> statsStart { 0 };
    std::atomic<std::time_t> lastFrame { 0 };
    std::atomic<uint64_t> frames { 0 };
    std::atomic<uint64_t> bytes { 0 };

    // Sleeps up to `duration`; false when streaming was cleared meanwhile.
    bool sleepFor(std::chrono::milliseconds duration)
    {
        std::unique_lock lock(wakeMutex);
        return !wake.wait_for(lock, duration, [this] { return !streaming.load(); });
    }
};

struct StreamServer::ListenNotifier {
    std::unique_ptr<QSocketNotifier> notifier;
};

} // namespace vantry::server
