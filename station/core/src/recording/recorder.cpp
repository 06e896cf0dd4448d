// The recorder: start-up and close, recording modes, capture, events, the manual trigger and
// its state.
#include "station/core/recording/recorder.h"

#include "recording/recorder_parts.h"

#include "common/log_texts.h"
#include "common/station_messages.h"
#include "platform/system_info.h"
#include "station/core/capture/camera_channel.h"
#include "station/core/hub/hub_access.h"

#include <algorithm>

namespace vantry::station {

using namespace recorder_detail;
namespace logtext = common::logtext;
using common::LogEntryType;

namespace {
// Length used when a camera's manualTriggerLengthSeconds is zero or negative. For example, a
// setting of 0 gives 5 s, and the manual timer then runs for 5000 ms.
constexpr int kDefaultManualTriggerSeconds = 5;
constexpr const char* kTextCannotRecordEvent = "Cannot record event video!";
} // namespace

// Fills in only what the caller left empty: the system clock and a free-space query on the
// platform disk. Supplied values are kept. Afterwards options_.clock can be dereferenced and
// options_.freeBytes called without further checks.
RecorderOptions Recorder::withDefaults(RecorderOptions options)
{
    if (!options.clock)
        options.clock = &SystemClock::instance();
    if (!options.freeBytes)
        options.freeBytes = [](const std::string& folder) { return platform::freeDiskBytes(folder); };
    return options;
}

// The initializer list reads options_ for storage_, segments_ and schedule_, so options_ must be
// declared ahead of them in the class. The recycle override is given in seconds and passed on in
// milliseconds. For example, 30 becomes 30000. Zero or a negative value keeps kRecycleIntervalMs.
Recorder::Recorder(HubAccess& hub, RecorderOptions options)
    : hub_(hub)
    , options_(withDefaults(std::move(options)))
    , storage_(hub_, *this, options_.freeBytes,
               options_.recycleIntervalSecondsOverride > 0 ? options_.recycleIntervalSecondsOverride * 1000 : kRecycleIntervalMs)
    , segments_(hub_, *this, storage_, *options_.clock, options_.fileLengthSecondsOverride)
    , schedule_(hub_, *this, *options_.clock)
{
    storage_.setSpareRelease(options_.releaseSpare);
    // One start of the trigger ends exactly once. The connection uses the timer as its context
    // object, so it goes away with the timer.
    manualTimer_.setSingleShot(true);
    QObject::connect(&manualTimer_, &QTimer::timeout, &manualTimer_, [this] { endManualTrigger(); });
}

Recorder::~Recorder()
{
    // close() returns at once when storage is not open, so a destructor running after an explicit
    // close does nothing more.
    close();
}

int Recorder::open()
{
    // Passes on storage's result unchanged. Recording can only be closed again once storage
    // reports it is open.
    return storage_.open();
}

void Recorder::close()
{
    // Returning here when storage is not open makes a repeated close a no-op.
    if (!storage_.isOpen())
        return;
    // While closing_ is set, stopCapture stops the graph instead of going back to preview.
    closing_ = true;
    // Recycling and every timer stop before any capture ends, so no tick or timeout runs against a
    // recorder that is half shut.
    storage_.stopRecycling();
    manualTimer_.stop();
    schedule_.stopTimers();
    for (int camera = 0; camera < common::kStationCameraCount; ++camera) {
        if (cameras_[camera].capturing)
            stopCapture(camera);
        // A capture graph waiting to be started again must not call into the branch later.
        if (CameraChannel* ch = hub_.channel(camera)) {
            ch->GraphStop();
            ch->setRecordingBranch(nullptr);
        }
        // Each camera's index is saved, whether it was recording or not, before storage itself
        // closes below.
        storage_.saveIndex(camera);
    }
    storage_.close();
    // Cleared so a later open() and close() run the normal stop path again.
    closing_ = false;
}

void Recorder::logOperation(int cameraIndex, std::string_view text)
{
    hub_.addLogEntry(LogEntryType::Operation, cameraIndex, text);
}

void Recorder::setLight(int cameraIndex, IndicatorState state)
{
    // Kept per camera so recordingLight() reports the same state the hub was told to show.
    cameras_[cameraIndex].light = state;
    hub_.showIndicator(cameraIndex, IndicatorKind::Recording, state);
}

void Recorder::switchDetection(int cameraIndex, bool on)
{
    hub_.switchDetection(cameraIndex, on);
}

// ---------------------------------------------------------------------------------------
// Recording modes

bool Recorder::setRecording(int cameraIndex, RecordingType type, RecordingSwitch action, RecordingLog log)
{
    // Cases 0 and 1 below are the direct modes, with 1 being event recording. Cases 2 and 3 are
    // the schedule-driven modes. Any other value falls to the default and returns false.
    const int recordingType = static_cast<int>(type);
    const bool on = action == RecordingSwitch::Start;
    const bool quiet = log == RecordingLog::Quiet;
    // An out-of-range camera returns false before any wait or hold is touched.
    if (cameraIndex < 0 || cameraIndex >= common::kStationCameraCount)
        return false;
    Camera& c = cameras_[cameraIndex];
    // Whatever the user or the schedule asks now replaces a wait for room or for the folder.
    const bool wasWaiting = storage_.endWaits(cameraIndex);
    c.hold = RecordingHold::None;
    // A stop that only cancelled a wait turns off the light shown for that wait, since no
    // stopCapture runs to do it.
    if (!on && wasWaiting && !c.capturing)
        setLight(cameraIndex, IndicatorState::Off);
    CameraChannel* ch = hub_.channel(cameraIndex);
    // By this point the waits have ended and the hold is cleared, even though the call fails for a
    // missing channel or device.
    if (!ch || !ch->hasVideoDevice())
        return false;
    const common::ChannelSettings& settings = hub_.settings().channels[cameraIndex];
    // A camera unplugged and plugged in again comes back with a preview graph: what was
    // recorded is finished, and the start below records again.
    if (on && c.capturing && !ch->isCaptureRunning())
        stopCapture(cameraIndex);

    switch (recordingType) {
    case 0:
    case 1: {
        const bool event = recordingType == 1;
        if (on) {
            // A start of the mode already running succeeds without restarting capture or writing
            // to the log.
            if (c.capturing && c.activeType == recordingType)
                return true;
            if (!quiet)
                logOperation(cameraIndex, event ? logtext::kStartEventRecording : logtext::kStartRoundTheClock);
            // The capture graph replaces the preview graph: detection pauses around it.
            if (hub_.isDetectionActive(cameraIndex))
                switchDetection(cameraIndex, false);
            // Ends a capture of the other direct mode first. For example, switching from
            // round-the-clock to event finishes the current file. When nothing is capturing, the
            // call does nothing.
            stopCapture(cameraIndex);
            bool started = startCapture(cameraIndex, event);
            if (started)
                c.activeType = recordingType;
            // startCapture has failed, but storage is waiting for the folder. The requested type
            // is stored so storage can start it later, and the call reports success.
            if (!started && storage_.isWaitingForFolder(cameraIndex)) {
                storage_.setResumeType(cameraIndex, type);
                started = true; // switched on; it records once the folder can be written
            }
            // Runs whether or not the start succeeded. Event mode sets the stored detection flag.
            // Round-the-clock mode turns detection back on only when the camera's settings enable
            // motion detection.
            if (event) {
                hub_.setStoredDetection(cameraIndex, true);
            } else if (settings.motionDetectionEnabled != 0) {
                switchDetection(cameraIndex, true);
            }
            return started;
        }
        // Stopping a mode that is not the one running succeeds and changes nothing.
        if (!c.capturing || c.activeType != recordingType)
            return true;
        if (event)
            hub_.setStoredDetection(cameraIndex, false);
        stopCapture(cameraIndex);
        if (!quiet)
            logOperation(cameraIndex, event ? logtext::kStopEventRecording : logtext::kStopRoundTheClock);
        return true;
    }
    case 2:
    case 3: {
        if (on) {
            // An already armed schedule is only re-checked. Nothing is logged and it is not armed
            // twice.
            if (schedule_.isArmed(cameraIndex)) {
                schedule_.check(cameraIndex);
                return true;
            }
            // Unlike cases 0 and 1, these starts are logged even when the call is quiet.
            logOperation(cameraIndex, recordingType == 2 ? logtext::kStartScheduled : logtext::kStartScheduledEvent);
            schedule_.arm(cameraIndex);
            // The armed light is set before the check, which may start recording at once and
            // change the light again.
            setLight(cameraIndex, light::kRecordingArmed);
            schedule_.check(cameraIndex);
            return true;
        }
        // Only the scheduled-event mode turns detection off when it stops.
        if (recordingType == 3)
            switchDetection(cameraIndex, false);
        stopCapture(cameraIndex);
        logOperation(cameraIndex, recordingType == 2 ? logtext::kStopScheduled : logtext::kStopScheduledEvent);
        schedule_.disarm(cameraIndex);
        stopScheduledRecording(cameraIndex);
        setLight(cameraIndex, IndicatorState::Off);
        return true;
    }
    default:
        return false;
    }
}

void Recorder::scheduledStart(int cameraIndex)
{
    // Maps a scheduled setting onto the direct mode it drives: Scheduled becomes RoundTheClock,
    // and the other scheduled type becomes Event. An unknown or non-scheduled setting does
    // nothing.
    const auto type = recordingTypeFrom(hub_.settings().channels[cameraIndex].recordingType);
    if (type && isScheduledType(*type))
        setRecording(cameraIndex, *type == RecordingType::Scheduled ? RecordingType::RoundTheClock : RecordingType::Event,
                     RecordingSwitch::Start, RecordingLog::Quiet);
}

void Recorder::scheduledStop(int cameraIndex)
{
    // Same mapping as scheduledStart, with a stop. Quiet, because arming and disarming are logged
    // in setRecording's cases 2 and 3.
    const auto type = recordingTypeFrom(hub_.settings().channels[cameraIndex].recordingType);
    if (type && isScheduledType(*type))
        setRecording(cameraIndex, *type == RecordingType::Scheduled ? RecordingType::RoundTheClock : RecordingType::Event,
                     RecordingSwitch::Stop, RecordingLog::Quiet);
}

void Recorder::startScheduledRecording(int cameraIndex)
{
    // Does nothing when the camera already captures, so a repeated schedule start leaves the
    // running file alone.
    if (!cameras_[cameraIndex].capturing)
        runScheduledCommand(cameraIndex, true);
}

void Recorder::stopScheduledRecording(int cameraIndex)
{
    // Only a camera that is capturing is stopped.
    if (cameras_[cameraIndex].capturing)
        runScheduledCommand(cameraIndex, false);
}

void Recorder::runScheduledCommand(int cameraIndex, bool start)
{
    // The schedule's start and stop are the station's commands 32794 and 32795: nothing once
    // the hub has closed, and what they change of the stored settings (the detection flag of
    // event recording) is written at once, to outlive a crash or a power cut.
    if (hub_.isClosed())
        return;
    // The settings' fingerprint before and after the command decides whether anything changed, so
    // the settings are saved only when needed.
    const std::string before = hub_.settings().fingerprint();
    if (start)
        scheduledStart(cameraIndex);
    else
        scheduledStop(cameraIndex);
    // The hub is checked for being closed again before saving, as well as before the command.
    if (!hub_.isClosed() && hub_.settings().fingerprint() != before)
        hub_.saveSettings();
}

void Recorder::timeChanged()
{
    // A clock change re-checks every camera's schedule against the new time.
    schedule_.checkAll();
}

void Recorder::scheduleCheck(int cameraIndex)
{
    schedule_.check(cameraIndex);
}

// ---------------------------------------------------------------------------------------
// Capture

bool Recorder::startCapture(int cameraIndex, bool eventMode)
{
    // Each failure below records its cause in c.hold, which recordingHold() reports.
    Camera& c = cameras_[cameraIndex];
    CameraChannel* ch = hub_.channel(cameraIndex);
    if (!ch || !ch->hasVideoDevice()) {
        c.hold = RecordingHold::NoDevice;
        return false;
    }
    // Room is checked before the branch or the channel is touched, so a failure here leaves both
    // as they were.
    if (!storage_.hasRoomToStart(cameraIndex)) {
        c.hold = RecordingHold::StorageShort;
        return false;
    }
    RecordBranch& branch = segments_.branch(cameraIndex);
    // The channel's current frame rate is the branch's fallback rate.
    branch.setFallbackFrameRate(ch->frameRateInUse());
    // The camera's compression quality (nVQuality, 1..100) as the user set it.
    const common::CaptureSettings& capture = hub_.captureSettings(cameraIndex);
    branch.setQuality(capture.videoQuality);
    branch.setCompressors(capture.videoCodec, capture.audioCodec);
    // The branch is attached to the channel before the segment opens and before the capture graph
    // starts.
    ch->setRecordingBranch(&branch);
    c.eventMode = eventMode;
    segments_.setEventRecorded(cameraIndex, false);
    // In event mode the gate starts closed, so pictures reach no file until eventBegin opens it.
    // Continuous recording writes from the start.
    branch.setGate(!eventMode);
    const int64_t now = options_.clock->nowSeconds();
    // The new segment is opened at the clock's current second. If it cannot be opened, storage
    // waits for the folder, using the branch's last error as the reason.
    if (!segments_.openSegment(cameraIndex, now)) {
        c.hold = RecordingHold::FolderNotWritable;
        storage_.waitForFolder(cameraIndex, branch.lastError());
        setLight(cameraIndex, light::kStorageShort);
        return false;
    }
    // CannotStart applies only when the start fails and no capture graph was built. A graph that
    // was built but does not run continues below.
    if (!ch->GraphStart(GraphMode::Capture) && !ch->isCaptureBuilt()) {
        c.hold = RecordingHold::CannotStart;
        // The recording side cannot be built: nothing was recorded into the new file, and the
        // camera goes back to its preview.
        segments_.discardSegment(cameraIndex);
        ch->GraphStart(GraphMode::Preview);
        return false;
    }
    // A built graph that failed to run is started again by the channel after a pause: the
    // recording stands (an unattended box must not lose its recording flag to a glitch).
    if (!ch->isCaptureRunning())
        hub_.diagnostic("CH0" + std::to_string(cameraIndex + 1)
                        + " - the capture graph did not run; it is started again shortly");
    // capturing becomes true only after every check has passed. Storage is then told the folder is
    // writable.
    c.capturing = true;
    c.hold = RecordingHold::None;
    storage_.folderWritable(cameraIndex);
    setLight(cameraIndex, eventMode ? light::kRecordingArmed : light::kRecording);
    // Only continuous recording arms the file timer here. Event mode arms it when an event opens
    // the gate.
    if (!eventMode)
        segments_.armFileTimer(cameraIndex);
    return true;
}

void Recorder::stopCapture(int cameraIndex)
{
    Camera& c = cameras_[cameraIndex];
    // Returns at once when nothing is capturing, so callers may call it before any start.
    if (!c.capturing)
        return;
    const int type = hub_.settings().channels[cameraIndex].recordingType;
    // The light goes back to armed when a scheduled type is configured and its schedule is armed.
    // Otherwise it turns off.
    setLight(cameraIndex, isScheduledType(type) && schedule_.isArmed(cameraIndex) ? light::kRecordingArmed : IndicatorState::Off);
    // The file timer stops first, so it cannot change files while the segment is being finished.
    segments_.stopFileTimer(cameraIndex);
    // The file is taken from the streaming threads before the graph changes, so that nothing
    // is written into it while it is finished.
    const int64_t now = options_.clock->nowSeconds();
    segments_.finishSegment(cameraIndex, now);
    c.capturing = false;
    // -1 matches no recording type, so the next start of either direct mode passes the
    // already-running test in setRecording.
    c.activeType = -1;
    c.eventMode = false;
    segments_.setEventRecorded(cameraIndex, false);
    // At rest the gate stands open again, and the event-recorded flag is cleared.
    segments_.branch(cameraIndex).setGate(true);
    CameraChannel* ch = hub_.channel(cameraIndex);
    if (!ch)
        return;
    if (closing_) {
        // Nothing to preview any more, and the branch must never be called again: the graph
        // stops here and forgets the branch.
        ch->GraphStop();
        ch->setRecordingBranch(nullptr);
        return;
    }
    // Without a video device there is no preview to go back to.
    if (ch->hasVideoDevice())
        ch->GraphStart(GraphMode::Preview);
}

void Recorder::changeFile(int cameraIndex)
{
    // Unlike startNewFile, this checks neither the camera range nor whether the camera is
    // capturing.
    segments_.changeFile(cameraIndex);
}

void Recorder::startNewFile(int cameraIndex)
{
    // Ignored for an out-of-range camera or one that is not capturing.
    if (cameraIndex < 0 || cameraIndex >= common::kStationCameraCount || !cameras_[cameraIndex].capturing)
        return;
    segments_.changeFile(cameraIndex);
}

void Recorder::cameraStoppedSending(int cameraIndex)
{
    if (cameraIndex < 0 || cameraIndex >= common::kStationCameraCount || !cameras_[cameraIndex].capturing)
        return;
    // Nothing continues the last pictures: the next file waits for the camera's next key frame.
    segments_.branch(cameraIndex).forgetKeptPictures();
    segments_.changeFile(cameraIndex);
}

void Recorder::deviceLost(int cameraIndex)
{
    if (cameraIndex < 0 || cameraIndex >= common::kStationCameraCount || !cameras_[cameraIndex].capturing)
        return;
    // Without pictures the file timer would only open and delete empty files; the segment
    // ends with the last picture it got.
    stopCapture(cameraIndex);
    const std::string text = "Recording stopped: the camera is gone; it records again when the camera returns.";
    // The same text goes to the operation log and, prefixed with the camera, to the diagnostic
    // output.
    logOperation(cameraIndex, text);
    hub_.diagnostic(cameraPrefix(cameraIndex) + text);
}

RecordingHold Recorder::recordingHold(int cameraIndex) const
{
    // Out-of-range cameras report no hold. A wait for room overrides whatever hold was stored.
    if (cameraIndex < 0 || cameraIndex >= common::kStationCameraCount)
        return RecordingHold::None;
    if (storage_.isWaitingForRoom(cameraIndex))
        return RecordingHold::StorageShort;
    return cameras_[cameraIndex].hold;
}

// ---------------------------------------------------------------------------------------
// What storage asks

RecordingType Recorder::stopRecordingForRoom(int cameraIndex)
{
    // activeType 1 gives Event. Every other value, including -1, gives RoundTheClock. Storage
    // keeps this type to hand back to resumeRecording later.
    const RecordingType type = cameras_[cameraIndex].activeType == 1 ? RecordingType::Event : RecordingType::RoundTheClock;
    stopCapture(cameraIndex);
    return type;
}

void Recorder::showStorageShort(int cameraIndex)
{
    setLight(cameraIndex, light::kStorageShort);
}

void Recorder::resumeRecording(int cameraIndex, RecordingType type)
{
    // Goes through setRecording, so the storage waits end and the hold clears as with any user
    // start, without writing to the log.
    setRecording(cameraIndex, type, RecordingSwitch::Start, RecordingLog::Quiet);
}

void Recorder::roomChecked(int cameraIndex)
{
    segments_.roomChecked(cameraIndex);
}

// ---------------------------------------------------------------------------------------
// Events

void Recorder::motionChanged(int cameraIndex, bool inMotion, uint32_t time)
{
    if (cameraIndex < 0 || cameraIndex >= common::kStationCameraCount)
        return;
    // Out-of-range cameras are ignored; the motion state is kept by segments_.
    segments_.motionChanged(cameraIndex, inMotion, time);
}

void Recorder::eventBegin(int cameraIndex, uint32_t)
{
    if (cameraIndex < 0 || cameraIndex >= common::kStationCameraCount)
        return;
    Camera& c = cameras_[cameraIndex];
    // The flag is set even when the camera is not capturing, so isEventRaised reflects the event
    // on its own.
    c.eventRaised = true;
    if (!c.capturing)
        return;
    RecordBranch& branch = segments_.branch(cameraIndex);
    // This is the first event in event mode, so the gate is still closed and the waiting file is
    // empty.
    if (c.eventMode && !branch.isGateOpen()) {
        // The waiting file holds nothing and may be days old: the event gets a file of its own,
        // dated and filed under the day it happens.
        const int64_t now = options_.clock->nowSeconds();
        segments_.discardSegment(cameraIndex);
        // If the new file cannot be opened, a message is shown. The gate stays closed and the
        // light is unchanged.
        if (!segments_.openSegment(cameraIndex, now)) {
            hub_.showMessageText(kMsgCannotRecordEvent, kTextCannotRecordEvent);
            return;
        }
        // The event is marked, then the gate opens, then the timer is armed. This lets the file
        // timer split long events.
        segments_.markEvent(cameraIndex);
        branch.setGate(true);
        segments_.armFileTimer(cameraIndex);
        setLight(cameraIndex, light::kRecording);
        return;
    }
    // The gate is already open, either in round-the-clock mode or during a running event, so only
    // the event is marked in the current file.
    segments_.markEvent(cameraIndex);
}

void Recorder::eventEnd(int cameraIndex, uint32_t)
{
    if (cameraIndex < 0 || cameraIndex >= common::kStationCameraCount)
        return;
    Camera& c = cameras_[cameraIndex];
    c.eventRaised = false;
    RecordBranch& branch = segments_.branch(cameraIndex);
    // Acts only on event recording whose gate is open. In every other case the flag is just
    // cleared.
    if (!c.capturing || !c.eventMode || !branch.isGateOpen())
        return;
    const int64_t now = options_.clock->nowSeconds();
    // The event's file finishes, and the next one opens at the same second.
    segments_.finishSegment(cameraIndex, now);
    const bool stillInMotion = segments_.inMotion(cameraIndex);
    // If motion still goes on, the new file continues the recording with the gate open. Otherwise
    // the gate closes and the new file waits empty, the file eventBegin later discards.
    branch.setGate(stillInMotion);
    segments_.setEventRecorded(cameraIndex, stillInMotion);
    // A failure is reported only while still in motion. An empty waiting file that fails to open
    // stays silent.
    if (!segments_.openSegment(cameraIndex, now) && stillInMotion)
        hub_.showMessageText(kMsgCannotRecordEvent, kTextCannotRecordEvent);
    if (stillInMotion) {
        segments_.markEvent(cameraIndex);
        segments_.armFileTimer(cameraIndex);
        setLight(cameraIndex, light::kRecording);
    } else {
        segments_.stopFileTimer(cameraIndex);
        setLight(cameraIndex, light::kRecordingArmed);
    }
}

bool Recorder::isEventRaised(int cameraIndex) const
{
    // No range check: the caller must pass a camera within kStationCameraCount.
    return cameras_[cameraIndex].eventRaised;
}

// ---------------------------------------------------------------------------------------
// Manual trigger

int Recorder::manualTrigger()
{
    // The clock's seconds are truncated to 32 bits, matching the times posted with the event
    // messages.
    const uint32_t now = static_cast<uint32_t>(options_.clock->nowSeconds());
    int triggered = 0;
    int lengthSeconds = 0;
    for (int camera = 0; camera < common::kStationCameraCount; ++camera) {
        CameraChannel* ch = hub_.channel(camera);
        if (!ch || !ch->hasVideoDevice())
            continue;
        const common::ChannelSettings& settings = hub_.settings().channels[camera];
        // The highest-numbered camera with a device decides the length, enabled or not.
        lengthSeconds =
            settings.manualTriggerLengthSeconds > 0 ? settings.manualTriggerLengthSeconds : kDefaultManualTriggerSeconds;
        if (triggerCamera(camera, now))
            ++triggered;
    }
    // The timer runs only if some camera triggered, capped at 86400 s, one day.
    if (triggered > 0)
        manualTimer_.start(std::min(lengthSeconds, 86400) * 1000);
    return triggered;
}

int Recorder::manualTriggerCamera(int cameraIndex)
{
    // Returns 0 for a camera outside the station's range or one that cannot be triggered, and 1
    // otherwise.
    if (!common::isStationCamera(cameraIndex))
        return 0;
    const uint32_t now = static_cast<uint32_t>(options_.clock->nowSeconds());
    if (!triggerCamera(cameraIndex, now))
        return 0;
    const common::ChannelSettings& settings = hub_.settings().channels[cameraIndex];
    const int lengthSeconds =
        settings.manualTriggerLengthSeconds > 0 ? settings.manualTriggerLengthSeconds : kDefaultManualTriggerSeconds;
    // A trigger already running on other cameras is not cut short.
    const int remaining = manualTimer_.isActive() ? manualTimer_.remainingTime() : 0;
    manualTimer_.start(std::max(remaining, std::min(lengthSeconds, 86400) * 1000));
    return 1;
}

bool Recorder::triggerCamera(int camera, uint32_t now)
{
    CameraChannel* ch = hub_.channel(camera);
    // A camera counts only with a video device and manual triggering enabled in its settings.
    if (!ch || !ch->hasVideoDevice() || hub_.settings().channels[camera].manualTriggerEnabled == 0)
        return false;
    // A trigger pressed again while it runs lengthens the one span.
    segments_.beginManualSpan(camera, now);
    // Posted as an event beginning for this camera, at the trigger's time.
    hub_.post(common::msg::kEventBegins, now, static_cast<int32_t>(common::makeCameraWord(camera, 1)));
    hub_.showIndicator(camera, IndicatorKind::Detection, light::kDetectionMotion);
    // Recorded so endManualTrigger ends only the events this trigger began.
    triggered_[static_cast<std::size_t>(camera)] = true;
    return true;
}

void Recorder::endManualTrigger()
{
    // Stopped here as well for the case where this is called directly rather than by the timeout.
    manualTimer_.stop();
    const uint32_t now = static_cast<uint32_t>(options_.clock->nowSeconds());
    for (int camera = 0; camera < common::kStationCameraCount; ++camera) {
        // Into the file before the event's end finishes it.
        segments_.endManualSpan(camera, now);
        const common::ChannelSettings& settings = hub_.settings().channels[camera];
        // Only the cameras the trigger started: another camera's own event goes on.
        if (!triggered_[static_cast<std::size_t>(camera)])
            continue;
        triggered_[static_cast<std::size_t>(camera)] = false;
        // The end goes out as a message, in the same way the beginning did.
        hub_.post(common::msg::kEventEnds, now, static_cast<int32_t>(common::makeCameraWord(camera)));
        // The detection indicator goes back to on when motion detection is enabled, and off
        // otherwise.
        hub_.showIndicator(camera, IndicatorKind::Detection,
                           settings.motionDetectionEnabled != 0 ? light::kDetectionOn : IndicatorState::Off);
    }
}

// ---------------------------------------------------------------------------------------
// Storage and the record indexes, as the hub and the tests reach them

bool Recorder::minRecycle(int cameraIndex)
{
    // These storage calls are forwarded unchanged, with the results passed straight through.
    return storage_.minRecycle(cameraIndex);
}
bool Recorder::maxRecycle(int cameraIndex)
{
    return storage_.maxRecycle(cameraIndex);
}
void Recorder::recycleTick()
{
    storage_.recycleTick();
}
void Recorder::setStartupCompleted()
{
    storage_.setStartupCompleted();
}
bool Recorder::saveIndexes()
{
    return storage_.saveIndexes();
}
void Recorder::reloadIndexes()
{
    storage_.reloadIndexes();
}
int32_t Recorder::playerIndexEvent(PlayerIndexEvent event, int cameraIndex, uint32_t time)
{
    return storage_.playerIndexEvent(event, cameraIndex, time);
}
void Recorder::removeRecord(int cameraIndex, uint32_t recordStartTime)
{
    storage_.removeRecord(cameraIndex, recordStartTime);
}
void Recorder::removeDay(int cameraIndex, uint32_t timeInDay)
{
    storage_.removeDay(cameraIndex, timeInDay);
}
void Recorder::removeAll(int cameraIndex)
{
    storage_.removeAll(cameraIndex);
}

// ---------------------------------------------------------------------------------------
// State

bool Recorder::isRecording(int cameraIndex) const
{
    // No range check, as with the other state queries: callers pass a camera within
    // kStationCameraCount.
    return cameras_[cameraIndex].capturing;
}
bool Recorder::isWaitingForRoom(int cameraIndex) const
{
    return storage_.isWaitingForRoom(cameraIndex);
}
bool Recorder::isWaitingForFolder(int cameraIndex) const
{
    return storage_.isWaitingForFolder(cameraIndex);
}
std::string Recorder::storageShortReason(int cameraIndex) const
{
    return storage_.storageShortReason(cameraIndex);
}
bool Recorder::isEventMode(int cameraIndex) const
{
    return cameras_[cameraIndex].eventMode;
}
bool Recorder::isScheduleArmed(int cameraIndex) const
{
    return schedule_.isArmed(cameraIndex);
}
bool Recorder::isGateOpen(int cameraIndex) const
{
    // Reports the gate of the camera's branch, which stays open whenever the camera is not in
    // event mode.
    return segments_.branch(cameraIndex).isGateOpen();
}
int Recorder::recordingLight(int cameraIndex) const
{
    // Returns the last state given to setLight, as an integer.
    return static_cast<int>(cameras_[cameraIndex].light);
}
std::string Recorder::currentFile(int cameraIndex) const
{
    return segments_.currentFile(cameraIndex);
}
common::RecordIndex& Recorder::index(int cameraIndex)
{
    return storage_.index(cameraIndex);
}
std::string Recorder::storageFolder(int cameraIndex) const
{
    return storage_.storageFolder(cameraIndex);
}
int64_t Recorder::freeMegabytes(int cameraIndex) const
{
    return storage_.freeMegabytes(cameraIndex);
}
int Recorder::fileTimerMs(int cameraIndex) const
{
    return segments_.fileTimerMs(cameraIndex);
}
int Recorder::scheduleTimerMs(int cameraIndex) const
{
    return schedule_.timerMs(cameraIndex);
}
int Recorder::manualTimerMs() const
{
    // Returns the interval set at the timer's last start, not the time remaining, and 0 when no
    // trigger is running.
    return manualTimer_.isActive() ? manualTimer_.interval() : 0;
}

} // namespace vantry::station
