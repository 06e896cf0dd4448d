// What the recorder's parts share: the per-camera state, the lights and texts they show, and
// the small steps they all take. Private to the recording room.
#pragma once

#include "station/core/recording/recorder.h"

#include "common/avi_writer.h"
#include "common/camera_word.h"
#include "common/endpoint_names.h"
#include "common/log_texts.h"
#include "common/record_files.h"
#include "common/record_segment.h"
#include "common/station_messages.h"
#include "platform/endpoint.h"
#include "platform/system_info.h"
#include "station/core/capture/camera_channel.h"
#include "station/core/hub/hub_messages.h"
#include "station/core/motion/motion_tracker.h"
#include "station/core/recording/record_branch.h"
#include "station/core/hub/hub_access.h"
#include "station/core/recording/recycle_planner.h"

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vantry::station::recorder_detail {

namespace logtext = common::logtext;
using common::LogEntryType;

inline constexpr IndicatorKind kLightRecordingKind = IndicatorKind::Recording;
inline constexpr IndicatorKind kLightDetectionKind = IndicatorKind::Detection;
inline constexpr IndicatorState kLightOff = IndicatorState::Off;
inline constexpr IndicatorState kLightRecording = light::kRecording;
inline constexpr IndicatorState kLightStorageShort = light::kStorageShort;
inline constexpr IndicatorState kLightArmed = light::kRecordingArmed;
inline constexpr IndicatorState kDetectionOn = light::kDetectionOn;
inline constexpr IndicatorState kDetectionMotion = light::kDetectionMotion;
inline constexpr int kDefaultManualTriggerSeconds = 5;
inline constexpr int64_t kMegabyte = 1048576;

inline constexpr const char* kTextStorageShort =
    "The free storage space for camera %d is not enough!  Please remove some unused data from the storage.";
inline constexpr const char* kTextCannotRecordEvent = "Cannot record event video!";
inline constexpr const char* kTextCannotChangeFile = "Error : Cannot change record file!";

inline std::tm localTime(int64_t t)
{
    const std::time_t value = static_cast<std::time_t>(t);
    std::tm out {};
    localtime_r(&value, &out);
    return out;
}

inline std::string formatTime(int64_t t)
{
    char text[32];
    const std::tm tm = localTime(t);
    std::strftime(text, sizeof text, "%Y/%m/%d-%H:%M:%S", &tm);
    return text;
}

inline uint32_t cameraWord(int cameraIndex, uint16_t value = 0)
{
    return common::makeCameraWord(cameraIndex, value);
}

// "CH01 - ": how the text log names a camera.
inline std::string cameraPrefix(int cameraIndex)
{
    char text[32];
    std::snprintf(text, sizeof text, "CH%02d - ", cameraIndex + 1);
    return text;
}

// An open record player reloads a camera's index whenever it changed here (a record added, a
// record or day the player deleted): its tree never waits for Update, and a save of ours that
// crossed the player's own delete is followed at once by one that holds it.
inline void tellPlayerIndexSaved()
{
    const platform::WindowHandle player = platform::findWindow(common::endpoint::kPlayerClass);
    if (player != platform::kNoWindow)
        platform::postMessage(player, common::msg::kIndexSaved, 0, 0);
}

// A new record: the index is saved for an open player (without one it waits for its usual
// saves).
inline void announceNewRecord(common::RecordIndex& index)
{
    if (platform::findWindow(common::endpoint::kPlayerClass) != platform::kNoWindow && index.save() == 1)
        tellPlayerIndexSaved();
}

} // namespace vantry::station::recorder_detail

namespace vantry::station {

struct Recorder::Camera {
    Camera(int cameraIndex, const Clock& clock)
        : branch(cameraIndex, clock)
    {
    }
    RecordBranch branch;
    common::RecordIndex index;
    bool indexOpen = false;
    bool capturing = false;
    bool eventMode = false;
    int activeType = -1; // 0 or 1 while the capture graph records
    bool scheduleArmed = false;
    bool eventRecorded = false;
    int64_t fileStart = 0;
    std::string filePath;
    // Motion as the hub reported it: the periods of the current file, an open one, and
    // whether an event is raised.
    std::vector<MotionPeriod> periods;
    bool inMotion = false;
    int64_t motionStart = 0;
    int64_t periodStart = 0;
    // A manual trigger's span is kept like a motion period, so that the player's timeline and
    // Forward/Backward find it; it starts again with each new file while the trigger runs.
    bool manualActive = false;
    int64_t manualPeriodStart = 0;
    bool eventRaised = false;
    // Segment files that could not be finished nor repaired yet (a full disk): repaired again
    // by the recycling timer once there is room.
    std::vector<std::string> keptForRepair;
    // Stopped for lack of room with the recording switched on: records again once there is.
    bool waitingForRoom = false;
    RecordingType resumeType = RecordingType::RoundTheClock;
    bool shortLogged = false; // the lack of room was told; told again after room came back
    std::string shortReason;
    // Switched on while the record folder cannot be written: a state of the camera, not the
    // user's choice, so the flag stays and the start is tried again every minute.
    bool waitingForFolder = false;
    bool folderLogged = false;
    RecordingHold hold = RecordingHold::None;
    IndicatorState light = recorder_detail::kLightOff;
    QTimer fileTimer;     // timer 3
    QTimer scheduleTimer; // timer 8
};

} // namespace vantry::station
