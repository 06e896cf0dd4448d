// The RTSP server for standard players (VLC, ffmpeg, phone apps, home-automation dashboards):
// rtsp://HOST:PORT/cam1 ... each a feed the station hands in. Who may watch: with a password
// set, Digest authentication with any user name and one of the passwords (5 wrong ones a
// minute lock an address out for a minute); without one, only this computer. At most 16
// sessions; a session or connection that sends nothing for 30 s is ended. It runs on a
// thread of its own and never blocks its caller for long.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "liveout/live_limits.h"

namespace vantry::liveout {

class LiveFeed;

struct RtspStatistics {
    int connections = 0;
    int sessions = 0;
    uint64_t refused = 0; // connections and requests refused (passwords, limits, address)
};

class RtspServer {
public:
    explicit RtspServer(LiveLimits limits = {});
    ~RtspServer();
    RtspServer(const RtspServer&) = delete;
    RtspServer& operator=(const RtspServer&) = delete;

    // Listens on `port` (0: a free one) of `bindAddress` (empty: every IPv4 address). 1 when
    // listening; 0 with the reason in lastError() (a port in use, no permission).
    int start(int port, const std::string& bindAddress = {});
    // Lets every viewer go and stops listening.
    void stop();
    bool running() const;
    int boundPort() const;
    std::string lastError() const;

    // The passwords any of which lets a client in; empty ones are left out. With none, only
    // clients on this computer are served. Applies to the next request of every client.
    void setPasswords(std::vector<std::string> passwords);
    // The feed at rtsp://HOST:PORT/<path> ("cam1", "cam1sub"); null removes the mount. The
    // viewers of a feed that is replaced or removed are let go.
    void setFeed(const std::string& path, std::shared_ptr<LiveFeed> feed);
    void setLogFunction(LogFunction log);

    RtspStatistics statistics() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace vantry::liveout
