#pragma once

#include "common/station_settings.h"
#include "station/core/unattended/health_alarms.h"

#include <cstdint>
#include <string>

namespace vantry::station {

enum class EventKind { Motion, Manual };

// The notification services (program, alarm, mail, FTP, PTZ, web server, address watch) as
// the hub calls on them. The hub decides when: a camera's notifications only while its event
// notification is on. Every call comes on the hub's thread; long work belongs on the
// listener's own threads.
class StationEventListener {
public:
    virtual ~StationEventListener() = default;

    // An event began on a camera, whatever its notification settings (before the calls below).
    virtual void eventBegan(int /*cameraIndex*/, EventKind /*kind*/) {}
    // An event began on a camera whose event notification is on. The program runs first
    // (eventProgram), then the hub raises the window, then eventNotification sounds the alarm,
    // queues the mail and wakes the FTP upload, as `camera` says.
    virtual void eventProgram(int /*cameraIndex*/, const common::ChannelSettings& /*camera*/) {}
    virtual void eventNotification(int /*cameraIndex*/, EventKind /*kind*/, const common::ChannelSettings& /*camera*/) {}
    // An event ended: stop the alarm.
    virtual void eventEnded(int /*cameraIndex*/) {}
    // The camera's saved state was applied (with or without a video device), or its
    // notification flag changed: start or stop its FTP upload, hand it its PTZ settings.
    virtual void cameraStateApplied(int /*cameraIndex*/, bool /*hasVideoDevice*/, const common::ChannelSettings& /*camera*/) {}
    // A health alarm changed (camera -1: the station itself): mail it to whoever receives
    // health mail.
    virtual void healthAlarm(int /*cameraIndex*/, const std::string& /*text*/) {}
    // Seconds the oldest mail has waited to be sent; 0 when none waits.
    virtual int64_t oldestWaitingMailSeconds() const { return 0; }
    // The station closes: stop address watch, mail, FTP, web server and alarm.
    virtual void stationClosing() {}
    // The address watch reports an address change by mail with this text.
    virtual void addressReport(const std::string& /*text*/) {}
    // The outgoing mail server settings (section EmailServer) may have changed: mails that
    // wait for a server or a login try again at once.
    virtual void mailServerChanged() {}

    // What a message broker hears of, for every camera whatever its notification says.
    // An event began (`time`: its first second) and the file that records it, if any.
    virtual void eventBegan(int /*cameraIndex*/, EventKind /*kind*/, uint32_t /*time*/, const std::string& /*recordFile*/) {}
    // The event is about to end (`time`: its last second), with the file that holds its end.
    virtual void eventFinished(int /*cameraIndex*/, uint32_t /*time*/, const std::string& /*recordFile*/) {}
    // The recorder opened a record file, or finished one under its lasting name (empty:
    // deleted). An event's files are named rightly only once they are finished.
    virtual void recordFileOpened(int /*cameraIndex*/, const std::string& /*path*/) {}
    virtual void recordFileFinished(int /*cameraIndex*/, const std::string& /*workingPath*/, const std::string& /*finalPath*/) {}
    // A camera's recording or detection switch differs from what was last told (the first
    // call for each camera tells both as they stand), whichever source switched it.
    virtual void cameraSwitchesChanged(int /*cameraIndex*/, bool /*recording*/, bool /*detection*/) {}
    // Every change of a health condition (camera -1: the station), unthrottled.
    virtual void healthChanged(HealthCondition /*condition*/, int /*cameraIndex*/, bool /*active*/, const std::string& /*text*/)
    {
    }
    // The router's public address or the computer's own one changed (empty: unknown).
    virtual void addressesChanged(const std::string& /*external*/, const std::string& /*local*/) {}
    // Settings that are not a camera's changed (a dialog stored them, the site name changed).
    virtual void settingsChanged() {}
    // The off-site settings (section Offsite) were saved: the copies follow them now.
    virtual void offsiteSettingsChanged() {}
};

} // namespace vantry::station
