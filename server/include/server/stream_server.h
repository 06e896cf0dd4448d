#pragma once

#include "common/camera_word.h"
#include "common/station_messages.h"
#include "platform/main_thread_relay.h"
#include "platform/messages.h"
#include "platform/unique_fd.h"
#include "server/camera_reader.h"
#include "common/stream_protocol.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class QObject;
class QTimer;

namespace vantry::common {
class TextLog;
}

namespace vantry::server {

// How the server reaches the station. The program uses the platform's endpoints; tests put a
// station of their own in its place.
class StationPort {
public:
    virtual ~StationPort() = default;
    virtual platform::WindowHandle findStation() = 0;
    virtual bool post(platform::WindowHandle station, uint32_t msg, uint32_t wParam, int32_t lParam) = 0;
    // The copy-data report of a newly connected viewer ("address:port").
    virtual bool reportConnection(platform::WindowHandle station, std::string_view viewer) = 0;
    // The outcome of a listen attempt: 0 and what listens, or the errno and why it failed.
    virtual bool reportListening(platform::WindowHandle station, uint32_t error, std::string_view text) = 0;
};
std::unique_ptr<StationPort> makeEndpointStationPort();

// The station's and the server's message numbers are the ones every program shares.
namespace msg = common::msg;

// One row of the connection list.
struct ConnectionRow {
    uint64_t id = 0;
    std::string address;
    uint16_t port = 0;
    std::time_t connectedAt = 0;
    std::time_t statsStart = 0;
    std::time_t lastFrame = 0;
    uint64_t frames = 0;
    uint64_t bytes = 0;
    int camera = -1;
};

struct ServerLimits {
    static constexpr int kSlots = 64;
    // A connection that is not streaming (not yet, or no more since it stopped its stream)
    // holds a slot for nothing once this much time has passed since it came or stopped.
    std::chrono::seconds notStreamingLimit { 20 };
    // Connections one address may hold, whatever they do: streaming, waiting for events or
    // only logging in.
    int connectionsPerAddress = 4;
    // Wrong passwords from one address within the window close its new connections at once
    // for the block time.
    int wrongPasswordsPerAddress = 5;
    std::chrono::seconds guessWindow { 60 };
    std::chrono::seconds guessBlock { 60 };
    // Bytes waiting for one viewer before it counts as not reading and is dropped.
    size_t outboxLimitBytes = 8u << 20;
    // A viewer whose socket takes nothing for this long is dropped (ten retries of 300 ms,
    // three times over, as a send that keeps failing would take).
    std::chrono::milliseconds stallLimit { 9000 };
    // A viewer whose side has acknowledged none of the bytes waiting for it for this long is
    // dropped, whatever its mode: an event-only viewer gets only small idle ticks, which
    // never fill the socket far enough for the stall limit above.
    std::chrono::seconds unreadLimit { 30 };
};

// Pending event notice of a connection, and what the viewer was last told.
struct EventNotice {
    bool toldOn = false;
    uint32_t pendingCode = 0; // 0, MSG_EVENT_ON or MSG_EVENT_OFF
    uint32_t pendingTime = 0;
    void eventChanged(bool on, uint32_t now);
    void streamStarted(bool cameraInEvent, uint32_t now);
    // The pump sent the pending notice.
    void sent();
};

// The stream server without its window: the station link, listening, the viewer
// connections, their requests and their frame pumps. Lives on a QCoreApplication's thread;
// pumps run on their own threads and come back through queued calls.
class StreamServer {
public:
    StreamServer(StationPort& station, platform::WindowHandle self, common::TextLog* log = nullptr, ServerLimits limits = {});
    ~StreamServer();
    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;

    // Looks for the station and binds, or keeps looking once a second; later binds again
    // when the station is replaced.
    void start();
    // The closing steps: stop looking, stop listening, drop every viewer, close the readers.
    void close();

    // A message from the station (posted or sent); the result answers a sent one.
    int32_t stationMessage(uint32_t msg, uint32_t wParam, int32_t lParam);

    bool isBound() const { return bound_; }
    bool isEnabled() const { return enabled_; }
    bool isListening() const { return listenSocket_.valid(); }
    uint16_t listeningPort() const;
    int connectionCount() const;
    std::vector<ConnectionRow> connectionRows() const;
    CameraReader* reader(int cameraIndex);
    // Called on the main thread whenever a connection comes, goes or changes camera.
    void setListChanged(std::function<void()> changed) { listChanged_ = std::move(changed); }

    struct Connection;

private:
    void bind();
    void watchStation();
    // Once a second: connections that do not stream, or whose viewer takes nothing, go.
    void dropIdleConnections();
    void startListening();
    void stopListening();
    void acceptPending();
    void onReadable(uint64_t id);
    void onWritable(uint64_t id);
    void execute(Connection& c, const stream::Request& request);
    // Explicit: CMD_SELECT_CAMERA (answered); Implied: camera 0 for CMD_ASK_PASSWORD (only
    // "unavailable" is told); Silent: camera 0 for CMD_PASSWORD (nothing is told).
    enum class Selection { Explicit, Implied, Silent };
    void selectCamera(Connection& c, int camera, Selection selection);
    bool allowed(const Connection& c, uint32_t code) const;
    bool reply(Connection& c, uint32_t code, std::span<const uint8_t> payload = {});
    void queueToCamera(int camera, uint32_t code, std::span<const uint8_t> payload);
    void startStream(Connection& c);
    void stopPump(Connection& c);
    void removeConnection(uint64_t id, const char* why = nullptr);
    void dropAll();
    void dropCamera(int camera);
    void eventChange(int camera, bool on);
    void pumpLoop(Connection* c);
    void postToStation(uint32_t msg, uint32_t wParam, int32_t lParam);
    void wantCamera(int camera);
    void releaseCameraIfUnused(int camera);
    void releaseAllCameras();
    // Per address: whether its new connections are refused now; a wrong password counted.
    bool isBlocked(const std::string& address, std::chrono::steady_clock::time_point now);
    void wrongPassword(const std::string& address);
    void forgetOldGuesses(std::chrono::steady_clock::time_point now);
    // A slot for a newcomer from `address`: a free one, or one taken from another address's
    // connection that does not stream. -1: none.
    int slotFor(const std::string& address);
    int connectionsOf(const std::string& address) const;
    void reportListening(uint32_t error, const std::string& text);
    Connection* find(uint64_t id);
    void log(const std::string& text);
    void notifyListChanged();

    StationPort& station_;
    const platform::WindowHandle self_;
    common::TextLog* log_;
    const ServerLimits limits_;

    std::unique_ptr<QObject> context_;
    // How the pumps (and the main thread, for later) hand a connection's end to the main thread.
    platform::MainThreadRelay relay_;
    std::unique_ptr<QTimer> watchTimer_;
    std::function<void()> listChanged_;

    platform::WindowHandle stationWindow_ = platform::kNoWindow;
    bool bound_ = false;
    bool enabled_ = false;
    std::array<std::unique_ptr<CameraReader>, common::kStationCameraCount> readers_ {};
    std::string siteName_;
    uint32_t passwordCheck_ = 0;
    std::string password_;
    std::atomic<uint32_t> serverWord_ { 0 };
    uint32_t connectionLimit_ = 16;
    uint32_t port_ = stream::kDefaultPort;
    // The one IPv4 address to listen on; empty: every address.
    std::string bindAddress_;
    std::array<uint32_t, common::kStationCameraCount> cameraStatus_ {};
    // Whether the server has asked the station for a camera and not released it since. The
    // server's own count decides, not the station's answers: those trail behind, and a
    // viewer that came while a release was on its way would otherwise never get pictures.
    std::array<bool, common::kStationCameraCount> wanted_ {};

    struct AddressRecord {
        std::vector<std::chrono::steady_clock::time_point> wrong;
        std::chrono::steady_clock::time_point blockedUntil {};
        std::chrono::steady_clock::time_point refusalLogged {};
    };
    std::map<std::string, AddressRecord> addresses_;
    std::chrono::steady_clock::time_point fullRefusalLogged_ {};
    std::array<std::string, common::kStationCameraCount> cameraNames_ {};

    // Guards each camera's event flag and the event notices of that camera's connections.
    std::array<std::mutex, common::kStationCameraCount> cameraLocks_;
    std::array<bool, common::kStationCameraCount> cameraEvent_ {};

    platform::UniqueFd listenSocket_;
    struct ListenNotifier;
    std::unique_ptr<ListenNotifier> listenNotifier_;

    std::array<std::unique_ptr<Connection>, ServerLimits::kSlots>
        slots_; // no initialiser: clang would need Connection complete here
    uint64_t nextId_ = 1;
    bool closed_ = false;
};

} // namespace vantry::server
