// The weekly schedule: the hourly check and the scheduled start and stop.
#include "station/core/recording/recording_schedule.h"

#include "station/core/hub/hub_access.h"

#include <algorithm>
#include <ctime>

namespace vantry::station {

// Runs each station camera's weekly recording schedule with one single-shot timer and an armed
// flag per camera. A timeout calls check, which does nothing for a disarmed camera. Otherwise it
// restarts the timer for the next full hour and asks the owner to start or stop scheduled
// recording, using the channel's hour table for the local weekday and hour. arm only sets the
// flag, so check or checkAll must follow before anything runs; disarm also stops a pending timer.
RecordingSchedule::RecordingSchedule(HubAccess& hub, Owner& owner, const Clock& clock)
    : hub_(hub)
    , owner_(owner)
    , clock_(clock)
{
    for (int camera = 0; camera < common::kStationCameraCount; ++camera) {
        QTimer& timer = cameras_[camera].timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &timer, [this, camera] { check(camera); });
    }
}

void RecordingSchedule::arm(int cameraIndex)
{
    cameras_[cameraIndex].armed = true;
}

void RecordingSchedule::disarm(int cameraIndex)
{
    cameras_[cameraIndex].armed = false;
    cameras_[cameraIndex].timer.stop();
}

bool RecordingSchedule::isArmed(int cameraIndex) const
{
    return cameras_[cameraIndex].armed;
}

void RecordingSchedule::check(int cameraIndex)
{
    Camera& c = cameras_[cameraIndex];
    if (!c.armed)
        return;
    const std::time_t seconds = static_cast<std::time_t>(clock_.nowSeconds());
    std::tm now {};
    localtime_r(&seconds, &now);
    // Again at the next full hour.
    const int untilNextHourMs = 3600000 - now.tm_sec * 1000 - now.tm_min * 60000;
    // E.g. at 13:59:59 the wait is 3600000 - 59000 - 3540000 = 1000 ms; a leap second (tm_sec 60)
    // in minute 59 would give 0, which the 1000 ms floor replaces.
    c.timer.start(std::max(untilNextHourMs, 1000));
    if (hub_.settings().channels[cameraIndex].isHourScheduled(now.tm_wday, now.tm_hour))
        owner_.startScheduledRecording(cameraIndex);
    else
        owner_.stopScheduledRecording(cameraIndex);
}

void RecordingSchedule::checkAll()
{
    for (int camera = 0; camera < common::kStationCameraCount; ++camera)
        check(camera);
}

void RecordingSchedule::stopTimers()
{
    for (Camera& c : cameras_)
        c.timer.stop();
}

int RecordingSchedule::timerMs(int cameraIndex) const
{
    const QTimer& t = cameras_[cameraIndex].timer;
    // interval() is the wait last set, not the time left; 0 means no check is pending.
    return t.isActive() ? t.interval() : 0;
}

} // namespace vantry::station
