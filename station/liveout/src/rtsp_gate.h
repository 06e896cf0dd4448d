// The RTSP server's door: every new connection and every request passes it. It shuts out
// addresses that are locked out or over the connection limit, serves only this computer
// while no password is set, and otherwise asks for Digest authentication with any user name
// and one of the passwords. Installed into the RTSP server as its GstRTSPAuth.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "liveout/access_guard.h"
#include "liveout/digest_auth.h"
#include "liveout/live_limits.h"

namespace vantry::liveout {

inline constexpr const char* kRtspRealm = "Vantry";
// The peer address kept on each RTSP session, for the line that says it ended, and the id of
// the connection that opened it, whose requests keep it alive.
inline constexpr const char* kRtspPeerKey = "vantry-peer";
inline constexpr const char* kRtspConnectionKey = "vantry-connection";

class RtspGate {
public:
    RtspGate(const LiveLimits& limits, LogFunction log);

    void setPasswords(std::vector<std::string> passwords);
    void log(const std::string& line) const;
    // One line per address, kind of refusal and refusal period.
    void logRefusal(const std::string& address, const std::string& kind, const std::string& line);

    // A new connection: false refuses it (closed without an answer).
    bool admitConnection(GstRTSPContext* context);
    // A request: false when an answer (401, 403) has been sent in its place.
    bool admitRequest(GstRTSPContext* context);

    // A new session gets the idle timeout and its peer's address; a SETUP that would open a
    // session beyond the limit is refused.
    void sessionOpened(GstRTSPClient* client, GstRTSPSession* session);
    GstRTSPStatusCode admitSetup(GstRTSPClient* client, GstRTSPContext* context);

    void connectionOpened(GstRTSPClient* client);
    void connectionClosed(GstRTSPClient* client);
    int connectionCount() const;
    uint64_t refusedCount() const { return refused_.load(); }
    // The connections without a session that sent nothing for the idle time.
    bool idleTooLong(GstRTSPClient* client, std::chrono::steady_clock::time_point now) const;
    std::string addressOf(GstRTSPClient* client) const;
    // When the connection with this id last sent a request; nothing once it has closed.
    std::optional<std::chrono::steady_clock::time_point> lastRequestOf(uint64_t connectionId) const;

    // A GstRTSPAuth that asks this gate.
    GstRTSPAuth* makeAuth(const std::shared_ptr<RtspGate>& self);

private:
    struct Connection {
        uint64_t id = 0;
        std::string address;
        std::chrono::steady_clock::time_point lastRequest;
        std::string nonce;    // the nonce this connection authenticated with
        bool watched = false; // a session was opened on it: its player's leaving is told
    };

    bool checkPassword(GstRTSPContext* context, const std::string& address);
    void answer(GstRTSPContext* context, GstRTSPStatusCode code, const std::string& challenge = {});
    int64_t nowSeconds() const;

    const LiveLimits limits_;
    const LogFunction log_;
    AccessGuard guard_;
    NonceIssuer nonces_;
    const std::chrono::steady_clock::time_point startedAt_;

    mutable std::mutex mutex_;
    std::vector<std::string> passwords_;
    std::map<GstRTSPClient*, Connection> connections_;
    uint64_t nextConnectionId_ = 1;
    std::atomic<uint64_t> refused_ { 0 };
};

} // namespace vantry::liveout
