// The cameras' live video for standard players: rtsp://HOST:nPort/cam1 ... cam4 ([RtspServer]
// fEnable, nPort), a network camera's substream at cam1sub ... cam4sub, and for browsers over
// WebRTC through the web server's WHEP requests. A network camera that sends H.264 is passed on as it sends it (its own
// coded pictures, never decoded or encoded again); any other camera's newest pictures are
// encoded once per camera, and only while someone watches. Who may watch follows the
// remote-viewing password (VideoServer/sPW) and the watch-only one (WebServer/sViewerPassword):
// with either set, a player must give one of them; with neither, only this computer watches.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/main_thread_relay.h"
#include "weblyn/web_server.h"

namespace vantry::liveout {
class LiveFeed;
class RtspServer;
class WhepSessions;
} // namespace vantry::liveout

namespace vantry::station {

class StationHub;

class LiveOut {
public:
    static constexpr int kCameras = 4;

    explicit LiveOut(StationHub& hub);
    ~LiveOut();
    LiveOut(const LiveOut&) = delete;
    LiveOut& operator=(const LiveOut&) = delete;

    // Starts, stops or re-configures the server from the settings (at start and after the
    // remote-viewing options changed). A port that cannot be had is logged with its reason.
    void apply();
    // Lets every player and browser go and stops feeding; nothing reaches the hub afterwards.
    void close();

    // What the web server calls for POST and DELETE under /whep/ (on its connections'
    // threads). It holds the WebRTC sessions, not this object: a call that comes late finds
    // them ended, never a dangling station.
    weblyn::WhepFunction whepFunction() const;
    // Which cameras browsers may watch (those the web page shows); asked on the web server's
    // threads for every offer.
    void setWebCameras(std::function<bool(int camera)> shown);

private:
    struct Camera;
    void startFeeding();
    void stopFeeding();
    void stopServer();
    void pictureLoop();
    void log(const std::string& line);

    StationHub& hub_;
    platform::MainThreadRelay relay_;
    std::unique_ptr<liveout::RtspServer> server_;
    std::shared_ptr<liveout::WhepSessions> whep_;
    bool feeding_ = false;
    std::array<std::unique_ptr<Camera>, kCameras> cameras_;
    // A network camera's substream, passed on as it comes at camNsub (only what has one).
    std::array<std::unique_ptr<Camera>, kCameras> substreams_;
    std::array<bool, kCameras> substreamServed_ {};
    void serveSubstreams();
    int port_ = -1;            // what the running server was started on
    bool failureTold_ = false; // one line per port that cannot be had, until it works

    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread pictures_;
};

} // namespace vantry::station
