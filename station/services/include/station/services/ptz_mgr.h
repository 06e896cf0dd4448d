// The PTZ manager: one PTZ slot per camera (its port, its protocol, what it can do, what it is
// doing), user actions turned into serial commands, and the one serial worker thread that writes
// them, sending the stop code of the previous command before the next one.
#pragma once

#include "common/camera_word.h"
#include "station/services/ptz_command.h"
#include "station/services/ptz_protocol.h"
#include "station/services/ptz_serial_port.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace vantry::station::services {

// The operations a camera's PTZ takes (from the panel, the menus, the on-screen control and
// remote viewers).
enum class PtzOperation : int {
    Open = 1,
    Close = 2,
    Query = 3,
    Capability = 4,
    TiltUp = 5,
    TiltDown = 6,
    PanLeft = 7,
    PanRight = 8,
    ZoomIn = 9,
    ZoomOut = 10,
    AutoFocus = 11,
    FocusNear = 12,
    FocusFar = 13,
    GoToPreset = 14,
    SetPreset = 15,
    Custom = 16,
    Stop = 17,
};

// The station's camera count, under the name the station's core still uses for it.
inline constexpr int kPtzCameraCount = common::kStationCameraCount;

class CZtPTZMgr {
public:
    struct Config {
        std::string dataFolder;   // ptzprotocol.ini lives here
        std::string settingsPath; // vantry.ini: the ComPorts section names the serial devices
        std::function<void(const std::string&)> textLog;
        // How often a full queue is reported while commands keep being dropped.
        std::chrono::milliseconds queueFullLogInterval { std::chrono::minutes(1) };
    };

    struct Slot {
        bool enabled = false;
        int comPort = 0;
        int currentAction = 0;
        int currentArgument = 0;
        uint32_t capabilityMask = 0;
        PtzProtocol protocol;
    };

    explicit CZtPTZMgr(Config config);
    // Stops the worker as Stop does.
    ~CZtPTZMgr();
    CZtPTZMgr(const CZtPTZMgr&) = delete;
    CZtPTZMgr& operator=(const CZtPTZMgr&) = delete;

    // Starts the serial worker (once).
    void start();
    // Ends the worker within kStopBudget: queued commands are dropped (a camera that never got
    // its command is not moving), and only the stop code of a movement still running goes out.
    // A line nobody reads must not hold the station's close for minutes.
    void stop();
    static constexpr std::chrono::milliseconds kStopBudget { 2000 };

    PtzProtocolFile& protocols() { return protocols_; }
    const PtzProtocolFile& protocols() const { return protocols_; }

    // A camera's PTZ settings: the slot takes the flag, the port and the protocol with that id
    // (none when the id is missing), and its capability mask is recomputed.
    void loadSlot(int camera, bool enabled, int comPort, int32_t protocolId);
    Slot slot(int camera) const;
    uint32_t capabilityMask(int camera) const;

    // Performs an operation for a camera (0-3). Returns 1 when handled, 0 when not (camera out
    // of range, slot not enabled, unknown operation or argument). Capability puts the mask into
    // *result.
    int operate(int camera, int operation, int argument = 0, uint32_t* result = nullptr);

    // Waits until every queued request has been written (or dropped). For tests and shutdown.
    bool waitIdle(std::chrono::milliseconds timeout);

    // Requests queued and not yet taken by the worker.
    std::size_t pendingRequests() const;

    // Queue bound: a flood of remote commands must not grow memory without end.
    static constexpr std::size_t kMaxQueuedRequests = 256;

private:
    void queue(int camera, const PtzSerialRequest& request);
    bool build(int camera, const Slot& slot, std::string_view action, std::string_view stop);
    // Logs a refused or shortened code once until the slots are loaded again: a camera steered
    // by hand would otherwise repeat the same line with every press.
    void logCodeOnce(const std::string& key, const std::string& text);
    void workerLoop();
    void send(const PtzSerialRequest& request, const uint8_t* bytes);
    void log(const std::string& text);

    Config config_;
    PtzProtocolFile protocols_;

    mutable std::mutex slotsMutex_;
    std::array<Slot, common::kStationCameraCount> slots_ {};

    mutable std::mutex queueMutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<PtzSerialRequest> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point stopDeadline_ {};
    // Commands dropped for a full queue since the last report, and when that was.
    std::size_t droppedSinceReport_ = 0;
    std::optional<std::chrono::steady_clock::time_point> lastFullReport_;
    std::thread worker_;
    PtzSendCutoff sendCutoff_ { kPtzNoCutoff };

    std::mutex reportedMutex_;
    std::set<std::string> reportedCodes_;

    // Worker-only state.
    std::optional<PtzSerialRequest> previous_;
    std::map<int, std::string> portFailures_; // last reason logged per port, until a send succeeds
};

} // namespace vantry::station::services
