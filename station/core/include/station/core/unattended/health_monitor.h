// Watches what an unattended station needs to stay useful and reports what changes through
// HealthAlarms: a camera that should record and gives no picture for 30 s (device gone,
// graph failed) and its return, recording held for storage (also when recycling could not
// free room), helper programs that ended unasked, mail or an off-site copy that has waited for
// an hour, and the tamper watch of each camera (covered or blinded, turned away, out of focus,
// and normal again).
#pragma once

#include "station/core/unattended/health_alarms.h"
#include "station/core/motion/tamper_watch.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class QTimer;

namespace vantry::station {

class HubAccess;
class Recorder;

class HealthMonitor {
public:
    static constexpr int64_t kPictureTimeoutSeconds = 30;
    static constexpr int64_t kMailStuckSeconds = 3600;
    static constexpr int kCheckIntervalMs = 1000;

    struct Hooks {
        // Queues a health mail about the camera (-1: the station) with the entry's text.
        std::function<void(int camera, const std::string& text)> mail;
        // Every change of a condition, unthrottled (camera -1: the station).
        std::function<void(HealthCondition condition, int camera, bool active, const std::string& text)> change;
        // Seconds the oldest mail has waited to be sent; 0 when none waits.
        std::function<int64_t()> oldestWaitingMailSeconds;
        // Seconds the oldest off-site copy has waited to be uploaded, and why the last try
        // failed (empty: no failure).
        std::function<int64_t()> oldestWaitingUploadSeconds;
        std::function<std::string()> uploadProblem;
        // Seconds on a clock that the user's setting of the time does not move; empty: the
        // steady clock.
        std::function<int64_t()> steadySeconds;
    };

    HealthMonitor(HubAccess& hub, const Recorder& recorder, Hooks hooks);
    ~HealthMonitor();
    HealthMonitor(const HealthMonitor&) = delete;
    HealthMonitor& operator=(const HealthMonitor&) = delete;

    // Checks once a second from now on.
    void start();
    void stop();
    // One pass over every condition (what the timer runs).
    void check();
    // A helper program (the stream server, the port mapper, ...) ended without being asked.
    void helperEnded(std::string_view program);

    const HealthAlarms& alarms() const { return alarms_; }

private:
    struct Camera {
        bool expected = false; // should record, so pictures must come
        uint64_t frames = 0;
        int64_t lastPictureAt = 0;
        TamperAlarm tamper = TamperAlarm::None; // what the log last said
    };

    void checkCamera(int camera, int64_t now);
    void checkTamper(int camera, int64_t now);
    int64_t now() const;

    HubAccess& hub_;
    const Recorder& recorder_;
    Hooks hooks_;
    HealthAlarms alarms_;
    std::array<Camera, 4> cameras_ {};
    std::unique_ptr<QTimer> timer_;
};

} // namespace vantry::station
