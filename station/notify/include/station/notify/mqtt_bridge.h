// The station's side of its MQTT link: tells the broker what the hub reports (events with their
// record files and first picture, the cameras' recording and detection switches, health alarms,
// address changes) and carries the broker's commands out through the hub, as the remote
// commands are, with an Operation log entry for each. The link's own thread does all network
// work; nothing here waits for the broker on the hub's thread, except the station's stop, which
// gives the last messages and "offline" a few seconds at most.
#pragma once

#include "station/core/hub/station_event_listener.h"
#include "station/mqtt/mqtt_link.h"
#include "station/notify/event_mail_pictures.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class QObject;
class QTimer;

namespace vantry::station {
class StationHub;
}

namespace vantry::station::notify {

class MqttBridge final : public StationEventListener, private mqtt::MqttCommandSink {
public:
    struct Options {
        // The longest pause between two connection attempts (tests shorten it).
        std::chrono::milliseconds maxRetry { 60000 };
        // The notification service's count of each event's mail pictures; none: every event
        // reports 0 pictures mailed.
        std::shared_ptr<EventMailPictures> mailPictures;
        // How long an ended event's report waits for its mail's pictures to be taken; then
        // it tells those attached so far.
        std::chrono::milliseconds mailWait { 15000 };
    };

    // Starts the link with section MQTT of the hub's settings (nothing connects while it is
    // switched off). Made on the hub's thread once the settings are read.
    MqttBridge(StationHub& hub, Options options);
    ~MqttBridge() override;
    MqttBridge(const MqttBridge&) = delete;
    MqttBridge& operator=(const MqttBridge&) = delete;

    void eventBegan(int cameraIndex, EventKind kind, uint32_t time, const std::string& recordFile) override;
    void eventFinished(int cameraIndex, uint32_t time, const std::string& recordFile) override;
    void recordFileOpened(int cameraIndex, const std::string& path) override;
    void recordFileFinished(int cameraIndex, const std::string& workingPath, const std::string& finalPath) override;
    void cameraSwitchesChanged(int cameraIndex, bool recording, bool detection) override;
    void cameraStateApplied(int cameraIndex, bool hasVideoDevice, const common::ChannelSettings& camera) override;
    void healthChanged(HealthCondition condition, int cameraIndex, bool active, const std::string& text) override;
    void addressesChanged(const std::string& external, const std::string& local) override;
    void settingsChanged() override;
    void stationClosing() override;

    mqtt::MqttLinkStatus status() const { return link_->status(); }

private:
    struct EventFile {
        std::string path;
        bool finished = false; // the path is the name the file keeps
    };
    // An event from its beginning until it is told: after its end it waits for its record
    // files to be finished, so that it names them as they stay on disk, and for a while for
    // its mail's pictures to be taken.
    struct OpenEvent {
        bool open = false;
        mqtt::EventKind kind = mqtt::EventKind::Motion;
        uint32_t start = 0;
        uint32_t end = 0;
        std::vector<EventFile> files;
        std::shared_ptr<const EventMailPictures::Mail> mail; // none: the event has no mail
        std::chrono::steady_clock::time_point endedAt {};
    };
    static void addFile(OpenEvent& event, const std::string& path);
    void endEvent(int cameraIndex, uint32_t time);
    bool waitsForMail(const OpenEvent& event) const;
    // Tells the camera's ended events whose files are all finished and whose mail is made
    // (or waited for long enough), oldest first; at the station's stop all of them, as they are.
    void tellEnded(int cameraIndex, bool closing = false);
    void mailCheck();

    // On the link's thread: handed over to the hub's thread.
    void mqttCommand(const mqtt::MqttCommand& command) override;
    // On the hub's thread.
    void runCommand(const mqtt::MqttCommand& command);
    void taken(int cameraIndex, const std::string& what);
    void refused(int cameraIndex, const std::string& what, const std::string& why);
    std::vector<mqtt::MqttCamera> cameras() const;
    void snapshotLoop();

    StationHub& hub_;
    Options options_;
    std::unique_ptr<QObject> context_; // lives on the hub's thread; posts die with it
    // Looks again while an ended event waits for its mail's pictures.
    std::unique_ptr<QTimer> mailTimer_;
    std::unique_ptr<mqtt::MqttLink> link_;
    mqtt::MqttSettings applied_;
    std::vector<mqtt::MqttCamera> cameras_;
    std::array<OpenEvent, 4> events_ {};
    std::array<std::deque<OpenEvent>, 4> ended_ {};
    bool closed_ = false;

    // The event's first picture is taken off the hub's thread: a camera may need a moment to
    // give its newest frame.
    std::mutex snapshotMutex_;
    std::condition_variable snapshotWake_;
    std::deque<int> snapshotCameras_;
    bool snapshotStop_ = false;
    std::thread snapshotThread_;
};

} // namespace vantry::station::notify
