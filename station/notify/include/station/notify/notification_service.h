// What the station does when an event begins on a camera whose event notification is on:
// start the user's program, sound the alarm, queue the event report mail and start the FTP
// upload; the event end stops the alarm. The hub raises the window itself. Owns the mail
// sender, the alarm player and one FTP uploader per camera.
#pragma once

#include "station/core/hub/station_event_listener.h"

#include <array>
#include <chrono>
#include <memory>
#include <string>

namespace vantry::station {
class StationHub;
namespace services {
class AlarmPlayer;
class CZtMail;
class FtpUploader;
struct FtpSettings;
} // namespace services
} // namespace vantry::station

namespace vantry::station::notify {

class EventMailPictures;

class NotificationService final : public StationEventListener {
public:
    struct Options {
        // A launch description of the alarm's sound output; empty: the automatic one.
        std::string audioSink;
        // Wait before every new try of a mail that could not be sent; zero: the mail
        // sender's own schedule (tests shorten it).
        std::chrono::milliseconds mailRetryDelay { 0 };
        // Where the pictures of each event's mail are counted for the event's report to the
        // MQTT broker; none: not counted.
        std::shared_ptr<EventMailPictures> mailPictures;
    };

    NotificationService(StationHub& hub, Options options);
    ~NotificationService() override;

    void eventProgram(int cameraIndex, const common::ChannelSettings& camera) override;
    void eventNotification(int cameraIndex, EventKind kind, const common::ChannelSettings& camera) override;
    void eventEnded(int cameraIndex) override;
    void cameraStateApplied(int cameraIndex, bool hasVideoDevice, const common::ChannelSettings& camera) override;
    void healthAlarm(int cameraIndex, const std::string& text) override;
    int64_t oldestWaitingMailSeconds() const override;
    void stationClosing() override;
    void addressReport(const std::string& text) override;
    void mailServerChanged() override;

private:
    void runProgram(int cameraIndex, const std::string& program);
    void refreshMailServer();
    void startFtp(int cameraIndex);

    StationHub& hub_;
    std::unique_ptr<services::AlarmPlayer> alarm_;
    std::unique_ptr<services::CZtMail> mail_;
    std::shared_ptr<EventMailPictures> mailPictures_;
    std::array<std::unique_ptr<services::FtpUploader>, 4> uploaders_;
    std::array<std::string, 4> uploaderKeys_; // the settings each uploader was made with
    std::string mailServerKey_;               // the server settings the sender has
    bool closed_ = false;
};

} // namespace vantry::station::notify
