#pragma once

#include "common/camera_word.h"
#include "station/core/hub/clock.h"

#include <QTimer>

#include <array>

namespace vantry::station {

class HubAccess;

// The weekly schedule of the scheduled recording types: while a camera's schedule is armed it
// is checked at every full hour (timer 8 of each camera) and whenever the clock changes, and
// the camera's recording is started inside a scheduled hour and stopped outside one.
class RecordingSchedule {
public:
    // What the schedule asks of the recorder it belongs to. Both calls leave a camera that
    // already records (or does not) as it is.
    class Owner {
    public:
        virtual void startScheduledRecording(int cameraIndex) = 0;
        virtual void stopScheduledRecording(int cameraIndex) = 0;

    protected:
        ~Owner() = default;
    };

    RecordingSchedule(HubAccess& hub, Owner& owner, const Clock& clock);
    RecordingSchedule(const RecordingSchedule&) = delete;
    RecordingSchedule& operator=(const RecordingSchedule&) = delete;

    // Armed: the schedule decides when the camera records. Disarming stops its timer too.
    void arm(int cameraIndex);
    void disarm(int cameraIndex);
    bool isArmed(int cameraIndex) const;
    // Starts or stops the camera by the hour it is now and sets the timer for the next full
    // hour; nothing while disarmed.
    void check(int cameraIndex);
    // The clock was set: every armed camera is checked at once.
    void checkAll();
    // Stops every timer (the station closes); the armed states stay.
    void stopTimers();
    // The timer's interval in ms, 0 when it does not run.
    int timerMs(int cameraIndex) const;

private:
    struct Camera {
        bool armed = false;
        QTimer timer; // timer 8
    };

    HubAccess& hub_;
    Owner& owner_;
    const Clock& clock_;
    std::array<Camera, common::kStationCameraCount> cameras_;
};

} // namespace vantry::station
