// The recorder's weekly schedule: the hourly check and the scheduled start and stop.
#include "station/core/recording/recorder.h"

#include "recording/recorder_parts.h"

namespace vantry::station {

using namespace recorder_detail;

// ---------------------------------------------------------------------------------------
// Schedule

void Recorder::scheduledStart(int cameraIndex)
{
    const auto type = recordingTypeFrom(hub_.settings().channels[cameraIndex].recordingType);
    if (type && isScheduledType(*type))
        setRecording(cameraIndex, *type == RecordingType::Scheduled ? RecordingType::RoundTheClock : RecordingType::Event,
                     RecordingSwitch::Start, RecordingLog::Quiet);
}

void Recorder::scheduledStop(int cameraIndex)
{
    const auto type = recordingTypeFrom(hub_.settings().channels[cameraIndex].recordingType);
    if (type && isScheduledType(*type))
        setRecording(cameraIndex, *type == RecordingType::Scheduled ? RecordingType::RoundTheClock : RecordingType::Event,
                     RecordingSwitch::Stop, RecordingLog::Quiet);
}

void Recorder::scheduleCheck(int cameraIndex)
{
    Camera& c = *cameras_[cameraIndex];
    if (!c.scheduleArmed)
        return;
    const std::tm now = localTime(options_.clock->nowSeconds());
    // Again at the next full hour.
    const int untilNextHourMs = 3600000 - now.tm_sec * 1000 - now.tm_min * 60000;
    c.scheduleTimer.start(std::max(untilNextHourMs, 1000));
    const bool scheduled = hub_.settings().channels[cameraIndex].isHourScheduled(now.tm_wday, now.tm_hour);
    if (scheduled && !c.capturing)
        hub_.command(cmd::kScheduledStart, cameraWord(cameraIndex));
    else if (!scheduled && c.capturing)
        hub_.command(cmd::kScheduledStop, cameraWord(cameraIndex));
}

void Recorder::timeChanged()
{
    for (int camera = 0; camera < common::kStationCameraCount; ++camera)
        scheduleCheck(camera);
}

} // namespace vantry::station
