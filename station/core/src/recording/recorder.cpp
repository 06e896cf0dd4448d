// The recorder: start-up and close, recording modes, events, the manual trigger and its state.
#include "station/core/recording/recorder.h"

#include "recording/recorder_parts.h"

namespace vantry::station {

using namespace recorder_detail;

Recorder::Recorder(HubAccess& hub, RecorderOptions options)
    : hub_(hub)
    , options_(std::move(options))
    , context_(std::make_unique<QObject>())
{
    if (!options_.clock)
        options_.clock = &SystemClock::instance();
    if (!options_.freeBytes)
        options_.freeBytes = [](const std::string& folder) { return platform::freeDiskBytes(folder); };
    for (int camera = 0; camera < common::kStationCameraCount; ++camera) {
        cameras_[camera] = std::make_unique<Camera>(camera, *options_.clock);
        Camera& c = *cameras_[camera];
        // A compressor the camera cannot use is replaced by the defaults; the user learns why
        // from the log, since the recording itself goes on.
        c.branch.setNoticeHandler([this, camera](const std::string& text) {
            logOperation(camera, text);
            hub_.diagnostic(cameraPrefix(camera) + text);
        });
        c.fileTimer.setSingleShot(false);
        QObject::connect(&c.fileTimer, &QTimer::timeout, context_.get(), [this, camera] { changeFile(camera); });
        c.scheduleTimer.setSingleShot(true);
        QObject::connect(&c.scheduleTimer, &QTimer::timeout, context_.get(), [this, camera] { scheduleCheck(camera); });
    }
    manualTimer_ = std::make_unique<QTimer>();
    manualTimer_->setSingleShot(true);
    QObject::connect(manualTimer_.get(), &QTimer::timeout, context_.get(), [this] { endManualTrigger(); });
    recycleTimer_ = std::make_unique<QTimer>();
    recycleTimer_->setInterval(options_.recycleIntervalSecondsOverride > 0 ? options_.recycleIntervalSecondsOverride * 1000
                                                                           : kRecycleIntervalMs);
    QObject::connect(recycleTimer_.get(), &QTimer::timeout, context_.get(), [this] { recycleTick(); });
}

Recorder::~Recorder()
{
    close();
}

int Recorder::open()
{
    int opened = 0;
    for (int camera = 0; camera < common::kStationCameraCount; ++camera) {
        Camera& c = *cameras_[camera];
        const std::string folder = storageFolder(camera);
        if (!common::PrepareRecordFolder(folder))
            hub_.diagnostic("CH0" + std::to_string(camera + 1) + " - cannot prepare the record folder " + folder);
        common::RepairOptions repair;
        repair.cameraIndex = static_cast<uint32_t>(camera);
        repair.siteName = hub_.settings().siteName;
        repair.cameraName = hub_.settings().channels[camera].cameraName;
        c.index.setRepairOptions(repair);
        c.index.setLogSink([this, camera](std::string_view line) { hub_.diagnostic(cameraPrefix(camera) + std::string(line)); });
        c.indexOpen = c.index.open(folder) == 1;
        if (c.indexOpen)
            ++opened;
        else
            hub_.diagnostic("CH0" + std::to_string(camera + 1) + " - cannot open the record index of " + folder);
    }
    open_ = true;
    recycleTimer_->start();
    return opened;
}

void Recorder::close()
{
    if (!open_)
        return;
    closing_ = true;
    recycleTimer_->stop();
    manualTimer_->stop();
    for (int camera = 0; camera < common::kStationCameraCount; ++camera) {
        Camera& c = *cameras_[camera];
        c.scheduleTimer.stop();
        if (c.capturing)
            stopCapture(camera);
        // A capture graph waiting to be started again must not call into the branch later.
        if (CameraChannel* ch = hub_.channel(camera)) {
            ch->GraphStop();
            ch->setRecordingBranch(nullptr);
        }
        if (c.indexOpen)
            c.index.save();
    }
    open_ = false;
    closing_ = false;
}

void Recorder::logOperation(int cameraIndex, std::string_view text)
{
    hub_.addLogEntry(LogEntryType::Operation, cameraIndex, text);
}

void Recorder::setLight(int cameraIndex, IndicatorState state)
{
    cameras_[cameraIndex]->light = state;
    hub_.showIndicator(cameraIndex, kLightRecordingKind, state);
}

void Recorder::switchDetection(int cameraIndex, bool on)
{
    hub_.switchDetection(cameraIndex, on);
}

int Recorder::fileLengthMs(int cameraIndex) const
{
    if (options_.fileLengthSecondsOverride > 0)
        return options_.fileLengthSecondsOverride * 1000;
    const int minutes = std::clamp(hub_.settings().channels[cameraIndex].fileLengthMinutes, 1, 24 * 60);
    return minutes * 60000;
}

void Recorder::armFileTimer(int cameraIndex)
{
    Camera& c = *cameras_[cameraIndex];
    c.fileTimer.start(fileLengthMs(cameraIndex));
}

// ---------------------------------------------------------------------------------------
// Recording modes

bool Recorder::setRecording(int cameraIndex, RecordingType type, RecordingSwitch action, RecordingLog log)
{
    const int recordingType = static_cast<int>(type);
    const bool on = action == RecordingSwitch::Start;
    const bool quiet = log == RecordingLog::Quiet;
    if (cameraIndex < 0 || cameraIndex >= common::kStationCameraCount)
        return false;
    Camera& c = *cameras_[cameraIndex];
    // Whatever the user or the schedule asks now replaces a wait for room or for the folder.
    const bool wasWaiting = c.waitingForRoom || c.waitingForFolder;
    c.waitingForRoom = false;
    c.waitingForFolder = false;
    c.hold = RecordingHold::None;
    if (!on && wasWaiting && !c.capturing)
        setLight(cameraIndex, kLightOff);
    CameraChannel* ch = hub_.channel(cameraIndex);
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
            if (c.capturing && c.activeType == recordingType)
                return true;
            if (!quiet)
                logOperation(cameraIndex, event ? logtext::kStartEventRecording : logtext::kStartRoundTheClock);
            // The capture graph replaces the preview graph: detection pauses around it.
            if (hub_.isDetectionActive(cameraIndex))
                switchDetection(cameraIndex, false);
            stopCapture(cameraIndex);
            bool started = startCapture(cameraIndex, event);
            if (started)
                c.activeType = recordingType;
            if (!started && c.waitingForFolder) {
                c.resumeType = type;
                started = true; // switched on; it records once the folder can be written
            }
            if (event) {
                hub_.setStoredDetection(cameraIndex, true);
            } else if (settings.motionDetectionEnabled != 0) {
                switchDetection(cameraIndex, true);
            }
            return started;
        }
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
            if (c.scheduleArmed) {
                scheduleCheck(cameraIndex);
                return true;
            }
            logOperation(cameraIndex, recordingType == 2 ? logtext::kStartScheduled : logtext::kStartScheduledEvent);
            c.scheduleArmed = true;
            setLight(cameraIndex, kLightArmed);
            scheduleCheck(cameraIndex);
            return true;
        }
        if (recordingType == 3)
            switchDetection(cameraIndex, false);
        stopCapture(cameraIndex);
        logOperation(cameraIndex, recordingType == 2 ? logtext::kStopScheduled : logtext::kStopScheduledEvent);
        c.scheduleArmed = false;
        c.scheduleTimer.stop();
        if (c.capturing)
            hub_.command(cmd::kScheduledStop, cameraWord(cameraIndex));
        setLight(cameraIndex, kLightOff);
        return true;
    }
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------------------
// Events

void Recorder::motionChanged(int cameraIndex, bool inMotion, uint32_t time)
{
    if (cameraIndex < 0 || cameraIndex >= common::kStationCameraCount)
        return;
    Camera& c = *cameras_[cameraIndex];
    if (inMotion) {
        if (!c.inMotion) {
            c.inMotion = true;
            c.motionStart = time;
            c.periodStart = time;
        }
        return;
    }
    // A motion that ended before this file began (reported after the file changed) belongs
    // to the file before, which already kept it up to its end.
    if (c.inMotion && time >= c.periodStart)
        c.periods.push_back(
            { 0, static_cast<uint32_t>(c.periodStart), static_cast<uint32_t>(std::max<int64_t>(time, c.periodStart + 1)) });
    c.inMotion = false;
}

void Recorder::eventBegin(int cameraIndex, uint32_t)
{
    if (cameraIndex < 0 || cameraIndex >= common::kStationCameraCount)
        return;
    Camera& c = *cameras_[cameraIndex];
    c.eventRaised = true;
    if (!c.capturing)
        return;
    if (c.eventMode && !c.branch.isGateOpen()) {
        // The waiting file holds nothing and may be days old: the event gets a file of its own,
        // dated and filed under the day it happens.
        const int64_t now = options_.clock->nowSeconds();
        c.branch.takeFile();
        if (!c.filePath.empty())
            ::unlink(c.filePath.c_str());
        c.filePath.clear();
        if (!openSegment(cameraIndex, now)) {
            hub_.showMessageText(kMsgCannotRecordEvent, kTextCannotRecordEvent);
            return;
        }
        c.eventRecorded = true;
        c.branch.markEvent();
        c.branch.setGate(true);
        armFileTimer(cameraIndex);
        setLight(cameraIndex, kLightRecording);
        return;
    }
    c.eventRecorded = true;
    c.branch.markEvent();
}

void Recorder::eventEnd(int cameraIndex, uint32_t)
{
    if (cameraIndex < 0 || cameraIndex >= common::kStationCameraCount)
        return;
    Camera& c = *cameras_[cameraIndex];
    c.eventRaised = false;
    if (!c.capturing || !c.eventMode || !c.branch.isGateOpen())
        return;
    const int64_t now = options_.clock->nowSeconds();
    finishSegment(cameraIndex, now);
    const bool stillInMotion = c.inMotion;
    c.branch.setGate(stillInMotion);
    c.eventRecorded = stillInMotion;
    if (!openSegment(cameraIndex, now) && stillInMotion)
        hub_.showMessageText(kMsgCannotRecordEvent, kTextCannotRecordEvent);
    if (stillInMotion) {
        c.branch.markEvent();
        armFileTimer(cameraIndex);
        setLight(cameraIndex, kLightRecording);
    } else {
        c.fileTimer.stop();
        setLight(cameraIndex, kLightArmed);
    }
}

// ---------------------------------------------------------------------------------------
// Manual trigger

int Recorder::manualTrigger()
{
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
        if (settings.manualTriggerEnabled == 0)
            continue;
        Camera& c = *cameras_[camera];
        // A trigger pressed again while it runs lengthens the one span.
        if (!c.manualActive) {
            c.manualActive = true;
            c.manualPeriodStart = now;
        }
        hub_.post(common::msg::kEventBegins, now, static_cast<int32_t>(cameraWord(camera, 1)));
        hub_.showIndicator(camera, kLightDetectionKind, kDetectionMotion);
        ++triggered;
    }
    if (triggered > 0)
        manualTimer_->start(std::min(lengthSeconds, 86400) * 1000);
    return triggered;
}

void Recorder::endManualTrigger()
{
    manualTimer_->stop();
    const uint32_t now = static_cast<uint32_t>(options_.clock->nowSeconds());
    for (int camera = 0; camera < common::kStationCameraCount; ++camera) {
        Camera& c = *cameras_[camera];
        // Into the file before the event's end finishes it.
        if (c.manualActive) {
            c.periods.push_back({ 0, static_cast<uint32_t>(c.manualPeriodStart),
                                  static_cast<uint32_t>(std::max<int64_t>(now, c.manualPeriodStart + 1)) });
            c.manualActive = false;
        }
        const common::ChannelSettings& settings = hub_.settings().channels[camera];
        if (settings.manualTriggerEnabled == 0)
            continue;
        hub_.post(common::msg::kEventEnds, now, static_cast<int32_t>(cameraWord(camera)));
        hub_.showIndicator(camera, kLightDetectionKind, settings.motionDetectionEnabled != 0 ? kDetectionOn : kLightOff);
    }
}

// ---------------------------------------------------------------------------------------
// State

bool Recorder::isRecording(int cameraIndex) const
{
    return cameras_[cameraIndex]->capturing;
}
bool Recorder::isWaitingForRoom(int cameraIndex) const
{
    return cameras_[cameraIndex]->waitingForRoom;
}
bool Recorder::isWaitingForFolder(int cameraIndex) const
{
    return cameras_[cameraIndex]->waitingForFolder;
}
std::string Recorder::storageShortReason(int cameraIndex) const
{
    return cameras_[cameraIndex]->shortLogged ? cameras_[cameraIndex]->shortReason : std::string();
}
bool Recorder::isEventMode(int cameraIndex) const
{
    return cameras_[cameraIndex]->eventMode;
}
bool Recorder::isScheduleArmed(int cameraIndex) const
{
    return cameras_[cameraIndex]->scheduleArmed;
}
bool Recorder::isGateOpen(int cameraIndex) const
{
    return cameras_[cameraIndex]->branch.isGateOpen();
}
int Recorder::recordingLight(int cameraIndex) const
{
    return static_cast<int>(cameras_[cameraIndex]->light);
}
std::string Recorder::currentFile(int cameraIndex) const
{
    return cameras_[cameraIndex]->filePath;
}
common::RecordIndex& Recorder::index(int cameraIndex)
{
    return cameras_[cameraIndex]->index;
}

int Recorder::fileTimerMs(int cameraIndex) const
{
    const QTimer& t = cameras_[cameraIndex]->fileTimer;
    return t.isActive() ? t.interval() : 0;
}

int Recorder::scheduleTimerMs(int cameraIndex) const
{
    const QTimer& t = cameras_[cameraIndex]->scheduleTimer;
    return t.isActive() ? t.interval() : 0;
}

int Recorder::manualTimerMs() const
{
    return manualTimer_->isActive() ? manualTimer_->interval() : 0;
}

} // namespace vantry::station
