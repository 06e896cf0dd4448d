// Live video for browsers over WebRTC, as WHEP signalling wants it: the web server hands in a
// viewer's SDP offer for a camera and gets the answer (with this computer's ICE candidates,
// and a STUN server's when one is set) and a session id for the Location that a DELETE ends.
// H.264 goes out as it comes from the feed (constrained baseline when the station encodes it),
// packetization mode 1. At most 16 sessions; one that hears nothing from its viewer for 30 s,
// or whose connection fails, is ended. The web server keeps authentication; this knows none.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "liveout/live_limits.h"

namespace vantry::liveout {

class LiveFeed;

struct WhepAnswer {
    // 201 created; 400 no usable offer; 404 no such camera, or one the admission refuses; 406
    // the offer has no H.264 of the stream's profile the viewer can receive in packetization
    // mode 1; 503 switched off, too many sessions or the camera has no picture yet; 500
    // WebRTC cannot run here (a missing element).
    int status = 500;
    std::string sdp;       // the answer (201)
    std::string sessionId; // 32 hex digits (201)
    std::string reason;    // one line for the viewer and the log (not 201)
};

class WhepSessions {
public:
    explicit WhepSessions(LiveLimits limits = {});
    // Ends every session.
    ~WhepSessions();
    WhepSessions(const WhepSessions&) = delete;
    WhepSessions& operator=(const WhepSessions&) = delete;

    // The feed viewers reach as `name` ("cam1"); null removes it and ends its sessions.
    void setFeed(const std::string& name, std::shared_ptr<LiveFeed> feed);
    // "host:port", "stun:host:port" or "stun://host:port"; empty: host candidates only.
    // Applies to sessions opened afterwards. A server text that is no host name is refused
    // (false, logged) and leaves the setting as it was.
    bool setStunServer(const std::string& server);
    void setLogFunction(LogFunction log);
    // Off: every offer is refused (503) and the open sessions end, each logged.
    void setEnabled(bool enabled);
    // Whether a feed may be watched now (a camera the web page does not show may not): empty
    // admits, a text refuses (404) with that reason. Called on the requests' threads.
    using Admission = std::function<std::string(const std::string& feedName)>;
    void setAdmission(Admission admission);

    // Answers an offer; blocks the calling thread (a web server connection's) until the
    // answer holds its candidates, at most LiveLimits::gatheringMilliseconds more.
    WhepAnswer open(const std::string& feedName, const std::string& offer, const std::string& peerAddress);
    // Ends a session (the viewer's DELETE). False when there is no such session.
    bool close(const std::string& sessionId);
    int sessionCount() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The STUN server in the form webrtcbin takes ("stun://host:port", port 3478 when none is
// given); empty for an empty text; nothing for a text that is no host[:port] (exposed for tests).
std::optional<std::string> normalisedStunServer(const std::string& server);

} // namespace vantry::liveout
