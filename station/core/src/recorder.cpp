#include "station/core/recorder.h"

#include "common/avi_writer.h"
#include "common/camera_word.h"
#include "common/endpoint_names.h"
#include "common/log_texts.h"
#include "common/record_files.h"
#include "common/record_segment.h"
#include "common/station_messages.h"
#include "platform/endpoint.h"
#include "platform/system_info.h"
#include "station/core/camera_channel.h"
#include "station/core/hub_messages.h"
#include "station/core/motion_tracker.h"
#include "station/core/record_branch.h"
#include "station/core/hub_access.h"
#include "station/core/recycle_planner.h"

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vantry::station {

namespace {

namespace logtext = common::logtext;
using common::LogEntryType;

constexpr IndicatorKind kLightRecordingKind = IndicatorKind::Recording;
constexpr IndicatorKind kLightDetectionKind = IndicatorKind::Detection;
constexpr IndicatorState kLightOff = IndicatorState::Off;
constexpr IndicatorState kLightRecording = light::kRecording;
constexpr IndicatorState kLightStorageShort = light::kStorageShort;
constexpr IndicatorState kLightArmed = light::kRecordingArmed;
constexpr IndicatorState kDetectionOn = light::kDetectionOn;
constexpr IndicatorState kDetectionMotion = light::kDetectionMotion;
constexpr int kDefaultManualTriggerSeconds = 5;
constexpr int64_t kMegabyte = 1048576;

constexpr const char* kTextStorageShort =
    "The free storage space for camera %d is not enough!  Please remove some unused data from the storage.";
constexpr const char* kTextCannotRecordEvent = "Cannot record event video!";
constexpr const char* kTextCannotChangeFile = "Error : Cannot change record file!";

std::tm localTime(int64_t t)
{
    const std::time_t value = static_cast<std::time_t>(t);
    std::tm out {};
    localtime_r(&value, &out);
    return out;
}

std::string formatTime(int64_t t)
{
    char text[32];
    const std::tm tm = localTime(t);
    std::strftime(text, sizeof text, "%Y/%m/%d-%H:%M:%S", &tm);
    return text;
}

uint32_t cameraWord(int cameraIndex, uint16_t value = 0)
{
    return common::makeCameraWord(cameraIndex, value);
}

// "CH01 - ": how the text log names a camera.
std::string cameraPrefix(int cameraIndex)
{
    char text[32];
    std::snprintf(text, sizeof text, "CH%02d - ", cameraIndex + 1);
    return text;
}

// An open record player reloads a camera's index whenever it changed here (a record added, a
// record or day the player deleted): its tree never waits for Update, and a save of ours that
// crossed the player's own delete is followed at once by one that holds it.
void tellPlayerIndexSaved()
{
    const platform::WindowHandle player = platform::findWindow(common::endpoint::kPlayerClass);
    if (player != platform::kNoWindow)
        platform::postMessage(player, common::msg::kIndexSaved, 0, 0);
}

// A new record: the index is saved for an open player (without one it waits for its usual
// saves).
void announceNewRecord(common::RecordIndex& index)
{
    if (platform::findWindow(common::endpoint::kPlayerClass) != platform::kNoWindow && index.Save() == 1)
        tellPlayerIndexSaved();
}

} // namespace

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
    IndicatorState light = kLightOff;
    QTimer fileTimer;     // timer 3
    QTimer scheduleTimer; // timer 8
};

Recorder::Recorder(HubAccess& hub, RecorderOptions options)
    : hub_(hub)
    , options_(std::move(options))
    , context_(std::make_unique<QObject>())
{
    if (!options_.clock)
        options_.clock = &SystemClock::instance();
    if (!options_.freeBytes)
        options_.freeBytes = [](const std::string& folder) { return platform::freeDiskBytes(folder); };
    for (int camera = 0; camera < kCameraCount; ++camera) {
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

std::string Recorder::storageFolder(int cameraIndex) const
{
    const std::string& configured = hub_.settings().channels[cameraIndex].storagePath;
    if (!configured.empty())
        return configured;
    return common::DefaultStorageFolder(hub_.folders().dataFolder, cameraIndex);
}

int Recorder::open()
{
    int opened = 0;
    for (int camera = 0; camera < kCameraCount; ++camera) {
        Camera& c = *cameras_[camera];
        const std::string folder = storageFolder(camera);
        if (!common::PrepareRecordFolder(folder))
            hub_.diagnostic("CH0" + std::to_string(camera + 1) + " - cannot prepare the record folder " + folder);
        common::RepairOptions repair;
        repair.cameraIndex = static_cast<uint32_t>(camera);
        repair.siteName = hub_.settings().siteName;
        repair.cameraName = hub_.settings().channels[camera].cameraName;
        c.index.SetRepairOptions(repair);
        c.index.SetLogSink([this, camera](std::string_view line) { hub_.diagnostic(cameraPrefix(camera) + std::string(line)); });
        c.indexOpen = c.index.Open(folder) == 1;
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
    for (int camera = 0; camera < kCameraCount; ++camera) {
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
            c.index.Save();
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
// Segments

void Recorder::followStorageFolder(int cameraIndex)
{
    Camera& c = *cameras_[cameraIndex];
    const std::string folder = storageFolder(cameraIndex);
    common::RecordIndex probe;
    probe.SetStorageFolder(folder);
    if (c.indexOpen && probe.StorageFolder() == c.index.StorageFolder())
        return;
    // The storage path was changed while the station runs: the old folder's index keeps what
    // was recorded there, and the new folder's index (with leftovers there repaired) takes
    // every record from now on.
    if (c.indexOpen && c.index.Save() != 1)
        hub_.diagnostic(cameraPrefix(cameraIndex) + "cannot save the record index of " + c.index.StorageFolder());
    common::PrepareRecordFolder(folder);
    const bool wasOpen = c.indexOpen;
    c.indexOpen = c.index.Open(folder) == 1;
    if (!c.indexOpen)
        hub_.diagnostic(cameraPrefix(cameraIndex) + "cannot open the record index of " + folder);
    else if (wasOpen)
        hub_.diagnostic(cameraPrefix(cameraIndex) + "records go to " + folder + " from now on");
}

bool Recorder::openSegment(int cameraIndex, int64_t now)
{
    Camera& c = *cameras_[cameraIndex];
    followStorageFolder(cameraIndex);
    const std::string path = common::NewSegmentPath(storageFolder(cameraIndex), static_cast<int32_t>(now));
    if (c.branch.openFile(path) != 0) {
        hub_.diagnostic("CH0" + std::to_string(cameraIndex + 1) + " - " + kTextCannotChangeFile + " " + path + ": "
                        + c.branch.lastError());
        c.filePath.clear();
        return false;
    }
    c.filePath = path;
    c.fileStart = now;
    // A new file keeps its own periods; a motion still going on continues from its start.
    c.periods.clear();
    if (c.inMotion)
        c.periodStart = now;
    if (c.manualActive)
        c.manualPeriodStart = now;
    return true;
}

void Recorder::finishSegment(int cameraIndex, int64_t now)
{
    Camera& c = *cameras_[cameraIndex];
    std::unique_ptr<common::AviWriter> writer = c.branch.takeFile();
    if (c.filePath.empty())
        return;
    const common::ChannelSettings& settings = hub_.settings().channels[cameraIndex];
    common::SegmentEnd segment;
    segment.path = c.filePath;
    segment.start = static_cast<int32_t>(c.fileStart);
    segment.now = static_cast<int32_t>(now);
    segment.eventMode = c.eventMode;
    segment.eventRecorded = c.eventRecorded;
    segment.cameraIndex = static_cast<uint32_t>(cameraIndex);
    segment.siteName = hub_.settings().siteName;
    segment.cameraName = settings.cameraName;
    for (const MotionPeriod& p : c.periods)
        segment.periods.push_back({ p.kind, static_cast<int32_t>(p.start), static_cast<int32_t>(p.end) });
    // A motion or a manual trigger still going on belongs to this file up to now, and goes
    // on in the next.
    if (c.inMotion) {
        const int64_t start = std::max<int64_t>(c.motionStart, c.fileStart);
        segment.periods.push_back({ 0, static_cast<int32_t>(start), static_cast<int32_t>(std::max(now, start + 1)) });
    }
    if (c.manualActive) {
        const int64_t start = std::max<int64_t>(c.manualPeriodStart, c.fileStart);
        segment.periods.push_back({ 0, static_cast<int32_t>(start), static_cast<int32_t>(std::max(now, start + 1)) });
    }
    // Motion reported twice within a second, or a trigger during motion, gives periods that
    // overlap; a record holds each stretch of activity once.
    common::MergePeriods(segment.periods);
    const common::SegmentOutcome outcome = common::FinishRecordSegment(segment, writer.get(), c.index);
    for (const std::string& line : outcome.logLines)
        hub_.diagnostic(line);
    if (outcome.result == common::SegmentResult::Kept)
        c.keptForRepair.push_back(outcome.path);
    c.filePath.clear();
    if (outcome.result == common::SegmentResult::Indexed)
        announceNewRecord(c.index);
}

void Recorder::repairKeptSegments(int cameraIndex)
{
    Camera& c = *cameras_[cameraIndex];
    std::vector<std::string> still;
    for (const std::string& path : c.keptForRepair) {
        common::RepairOptions options;
        options.cameraIndex = static_cast<uint32_t>(cameraIndex);
        options.siteName = hub_.settings().siteName;
        options.cameraName = hub_.settings().channels[cameraIndex].cameraName;
        const common::SegmentOutcome outcome = common::RepairSegmentFile(path, options, c.index);
        for (const std::string& line : outcome.logLines)
            hub_.diagnostic(cameraPrefix(cameraIndex) + line);
        if (outcome.result == common::SegmentResult::Kept)
            still.push_back(path);
        else if (outcome.result == common::SegmentResult::Indexed)
            announceNewRecord(c.index);
    }
    c.keptForRepair = std::move(still);
}

void Recorder::changeFile(int cameraIndex)
{
    Camera& c = *cameras_[cameraIndex];
    if (!c.capturing)
        return;
    const int64_t now = options_.clock->nowSeconds();
    finishSegment(cameraIndex, now);
    if (!openSegment(cameraIndex, now))
        hub_.onGraphFailure(cameraIndex, "ChangeRecordFile()", GraphFailure { 1018, kTextCannotChangeFile });
    // A file that begins while the gates are open holds event video from its first frame on.
    if (c.eventMode)
        c.eventRecorded = c.branch.isGateOpen();
    else
        c.eventRecorded = c.eventRaised;
    if (c.eventRecorded)
        c.branch.markEvent();
}

// ---------------------------------------------------------------------------------------
// Capture

bool Recorder::storageCheck(int cameraIndex)
{
    if (minRecycle(cameraIndex))
        return true;
    hub_.addLogEntry(LogEntryType::Event, cameraIndex, logtext::kStorageShort);
    char text[256];
    std::snprintf(text, sizeof text, kTextStorageShort, cameraIndex + 1);
    hub_.showMessageText(kMsgStorageShort, text);
    return false;
}

bool Recorder::startCapture(int cameraIndex, bool eventMode)
{
    Camera& c = *cameras_[cameraIndex];
    CameraChannel* ch = hub_.channel(cameraIndex);
    if (!ch || !ch->hasVideoDevice()) {
        c.hold = RecordingHold::NoDevice;
        return false;
    }
    if (!storageCheck(cameraIndex)) {
        c.hold = RecordingHold::StorageShort;
        return false;
    }
    c.branch.setFallbackFrameRate(ch->frameRateInUse());
    // The camera's compression quality (nVQuality, 1..100) as the user set it.
    const common::CaptureSettings& capture = hub_.captureSettings(cameraIndex);
    c.branch.setQuality(capture.videoQuality);
    c.branch.setCompressors(capture.videoCodec, capture.audioCodec);
    ch->setRecordingBranch(&c.branch);
    c.eventMode = eventMode;
    c.eventRecorded = false;
    c.branch.setGate(!eventMode);
    const int64_t now = options_.clock->nowSeconds();
    if (!openSegment(cameraIndex, now)) {
        c.hold = RecordingHold::FolderNotWritable;
        c.waitingForFolder = true;
        if (!c.folderLogged) {
            const std::string text = "Recording waits: the record folder " + storageFolder(cameraIndex)
                + " cannot be written (" + c.branch.lastError() + "); tried again every minute.";
            logOperation(cameraIndex, text);
            hub_.diagnostic(cameraPrefix(cameraIndex) + text);
            c.folderLogged = true;
        }
        setLight(cameraIndex, kLightStorageShort);
        return false;
    }
    if (!ch->GraphStart(GraphMode::Capture) && !ch->isCaptureBuilt()) {
        c.hold = RecordingHold::CannotStart;
        // The recording side cannot be built: nothing was recorded into the new file, and the
        // camera goes back to its preview.
        c.branch.takeFile();
        ::unlink(c.filePath.c_str());
        c.filePath.clear();
        ch->GraphStart(GraphMode::Preview);
        return false;
    }
    // A built graph that failed to run is started again by the channel after a pause: the
    // recording stands (an unattended box must not lose its recording flag to a glitch).
    if (!ch->isCaptureRunning())
        hub_.diagnostic("CH0" + std::to_string(cameraIndex + 1)
                        + " - the capture graph did not run; it is started again shortly");
    c.capturing = true;
    c.hold = RecordingHold::None;
    if (c.folderLogged) {
        const std::string text = "Recording started: the record folder " + storageFolder(cameraIndex) + " can be written again.";
        logOperation(cameraIndex, text);
        hub_.diagnostic(cameraPrefix(cameraIndex) + text);
        c.folderLogged = false;
    }
    setLight(cameraIndex, eventMode ? kLightArmed : kLightRecording);
    if (!eventMode)
        armFileTimer(cameraIndex);
    return true;
}

void Recorder::stopCapture(int cameraIndex)
{
    Camera& c = *cameras_[cameraIndex];
    if (!c.capturing)
        return;
    const int type = hub_.settings().channels[cameraIndex].recordingType;
    setLight(cameraIndex, isScheduledType(type) && c.scheduleArmed ? kLightArmed : kLightOff);
    c.fileTimer.stop();
    // The file is taken from the streaming threads before the graph changes, so that nothing
    // is written into it while it is finished.
    const int64_t now = options_.clock->nowSeconds();
    finishSegment(cameraIndex, now);
    c.capturing = false;
    c.activeType = -1;
    c.eventMode = false;
    c.eventRecorded = false;
    c.branch.setGate(true);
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
    if (ch->hasVideoDevice())
        ch->GraphStart(GraphMode::Preview);
}

// ---------------------------------------------------------------------------------------
// Recording modes

bool Recorder::setRecording(int cameraIndex, RecordingType type, RecordingSwitch action, RecordingLog log)
{
    const int recordingType = static_cast<int>(type);
    const bool on = action == RecordingSwitch::Start;
    const bool quiet = log == RecordingLog::Quiet;
    if (cameraIndex < 0 || cameraIndex >= kCameraCount)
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
    for (int camera = 0; camera < kCameraCount; ++camera)
        scheduleCheck(camera);
}

// ---------------------------------------------------------------------------------------
// Events

void Recorder::motionChanged(int cameraIndex, bool inMotion, uint32_t time)
{
    if (cameraIndex < 0 || cameraIndex >= kCameraCount)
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
        c.periods.push_back({ 0, static_cast<uint32_t>(c.periodStart), static_cast<uint32_t>(std::max<int64_t>(time, c.periodStart + 1)) });
    c.inMotion = false;
}

void Recorder::eventBegin(int cameraIndex, uint32_t)
{
    if (cameraIndex < 0 || cameraIndex >= kCameraCount)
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
    if (cameraIndex < 0 || cameraIndex >= kCameraCount)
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
    for (int camera = 0; camera < kCameraCount; ++camera) {
        CameraChannel* ch = hub_.channel(camera);
        if (!ch || !ch->hasVideoDevice())
            continue;
        const common::ChannelSettings& settings = hub_.settings().channels[camera];
        // The highest-numbered camera with a device decides the length, enabled or not.
        lengthSeconds = settings.manualTriggerLengthSeconds > 0 ? settings.manualTriggerLengthSeconds
                                                                : kDefaultManualTriggerSeconds;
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
    for (int camera = 0; camera < kCameraCount; ++camera) {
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
// Recycling

int64_t Recorder::freeMegabytes(int cameraIndex) const
{
    const int64_t bytes = options_.freeBytes(storageFolder(cameraIndex));
    return bytes > 0 ? bytes / kMegabyte : 0;
}

std::vector<int> Recorder::camerasSharingDrive(int cameraIndex) const
{
    // Cameras whose folders lie on one file system compete for its room; the device number
    // tells them apart (a folder that cannot be examined shares with nobody).
    std::vector<int> sharing { cameraIndex };
    struct stat own {};
    if (::stat(storageFolder(cameraIndex).c_str(), &own) != 0)
        return sharing;
    for (int other = 0; other < kCameraCount; ++other) {
        struct stat st {};
        if (other != cameraIndex && cameras_[other]->indexOpen && ::stat(storageFolder(other).c_str(), &st) == 0
            && st.st_dev == own.st_dev)
            sharing.push_back(other);
    }
    std::sort(sharing.begin(), sharing.end());
    return sharing;
}

bool Recorder::recycle(int cameraIndex, bool byFreeSpace)
{
    Camera& c = *cameras_[cameraIndex];
    // Until start-up has completed the cameras take up their saved states; the recycling
    // timer looks at the drives once everything stands.
    if (!open_ || !c.indexOpen || !startupCompleted_)
        return true;
    const common::ChannelSettings& settings = hub_.settings().channels[cameraIndex];
    const int64_t minFree = settings.minFreeSpaceMB;
    const int64_t maxSize = settings.maxStorageMB;
    const auto recordMB = [this](int camera) { return static_cast<int64_t>(cameras_[camera]->index.TotalBytes() / kMegabyte); };
    const auto enough = [&](int64_t measure) { return byFreeSpace ? measure > minFree : measure < maxSize; };
    const auto measure = [&] { return byFreeSpace ? freeMegabytes(cameraIndex) : recordMB(cameraIndex); };

    int64_t value = measure();
    if (enough(value)) {
        c.shortLogged = false;
        return true;
    }
    // Free space is shared by every camera on the drive; a camera's maximum is its own affair.
    const std::vector<int> sharing = byFreeSpace ? camerasSharingDrive(cameraIndex) : std::vector<int> { cameraIndex };
    struct Before {
        int32_t earliest = 0;
        int32_t latest = 0;
        int64_t sizeMB = 0;
        size_t records = 0;
    };
    std::array<Before, kCameraCount> before {};
    for (int camera : sharing) {
        const common::RecordIndex& index = cameras_[camera]->index;
        before[camera] = { index.EarliestStart(), index.LatestEnd(), recordMB(camera), index.RecordCount() };
    }
    const auto began = std::chrono::steady_clock::now();
    for (int step = 0; step < kMaxRecycleSteps && !enough(value); ++step) {
        uint64_t needed = 0;
        if (byFreeSpace) {
            const int64_t freeBytes = std::max<int64_t>(options_.freeBytes(storageFolder(cameraIndex)), 0);
            needed = static_cast<uint64_t>(std::max<int64_t>((minFree + 1) * kMegabyte - freeBytes, 1));
        } else {
            const uint64_t limit = static_cast<uint64_t>(std::max<int64_t>(maxSize, 0)) * kMegabyte;
            needed = c.index.TotalBytes() >= limit ? c.index.TotalBytes() - limit + 1 : 1;
        }
        std::vector<RecycleCamera> candidates;
        for (int camera : sharing) {
            RecycleCamera candidate;
            candidate.cameraIndex = camera;
            candidate.recycleAllowed = hub_.settings().channels[camera].recycleEnabled != 0;
            for (const common::IndexRecord& record : cameras_[camera]->index.Records())
                candidate.records.push_back({ record.start, record.size });
            candidates.push_back(std::move(candidate));
        }
        const RecyclePlan plan = PlanRecycling(candidates, needed);
        if (!plan.makesRoom || plan.victims.empty())
            break;
        for (const RecycleVictim& victim : plan.victims)
            cameras_[victim.cameraIndex]->index.RemoveRecord(victim.start, true);
        value = measure();
    }
    const bool ok = enough(value);
    hub_.post(common::msg::kPlayerSaveIndex, 0, 0);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    for (int camera : sharing) {
        const common::RecordIndex& index = cameras_[camera]->index;
        if (camera != cameraIndex && index.RecordCount() == before[camera].records)
            continue;
        const Before& b = before[camera];
        char line[512];
        std::snprintf(line, sizeof line,
                      "CH%02d - %s (%s - %s, %d MB) from (%s - %s, %d MB) in %d seconds with %dMB records left",
                      camera + 1, byFreeSpace ? "Min-Recycle" : "Max-Recycle", formatTime(b.earliest).c_str(),
                      formatTime(index.EarliestStart()).c_str(), static_cast<int>(b.sizeMB - recordMB(camera)),
                      formatTime(b.earliest).c_str(), formatTime(b.latest).c_str(), static_cast<int>(b.sizeMB),
                      static_cast<int>(seconds.count()), static_cast<int>(recordMB(camera)));
        hub_.diagnostic(line);
    }
    if (ok) {
        c.shortLogged = false;
        return true;
    }
    // No room: the newest records stay, the camera stops, and the user can read why.
    char reason[256];
    if (byFreeSpace)
        std::snprintf(reason, sizeof reason, "%lld MB free on the storage drive, the minimum is %lld MB",
                      static_cast<long long>(value), static_cast<long long>(minFree));
    else
        std::snprintf(reason, sizeof reason, "the records take %lld MB, the maximum is %lld MB",
                      static_cast<long long>(value), static_cast<long long>(maxSize));
    c.shortReason = reason;
    const bool wasCapturing = c.capturing;
    if (wasCapturing) {
        c.resumeType = c.activeType == 1 ? RecordingType::Event : RecordingType::RoundTheClock;
        c.waitingForRoom = true;
        stopCapture(cameraIndex);
    }
    // A camera that is not switched on loses nothing to the lack of room: no line for it.
    const bool switchedOn = hub_.settings().channels[cameraIndex].recordingEnabled != 0;
    if (wasCapturing || (!c.shortLogged && switchedOn)) {
        const std::string text = std::string(wasCapturing ? "Recording stopped for lack of storage: " : "Not enough storage to record: ")
            + reason + ".";
        logOperation(cameraIndex, text);
        hub_.diagnostic(cameraPrefix(cameraIndex) + text);
        c.shortLogged = true;
    }
    setLight(cameraIndex, kLightStorageShort);
    return false;
}

void Recorder::resumeWhenRoom(int cameraIndex)
{
    Camera& c = *cameras_[cameraIndex];
    if (!c.waitingForRoom || c.capturing)
        return;
    const bool maxLimited = hub_.settings().channels[cameraIndex].maxStorageEnabled != 0;
    if (!minRecycle(cameraIndex) || (maxLimited && !maxRecycle(cameraIndex)))
        return;
    c.waitingForRoom = false;
    CameraChannel* ch = hub_.channel(cameraIndex);
    if (!ch || !ch->hasVideoDevice())
        return;
    char text[256];
    std::snprintf(text, sizeof text, "Recording resumed: %lld MB free on the storage drive, the minimum is %d MB.",
                  static_cast<long long>(freeMegabytes(cameraIndex)), hub_.settings().channels[cameraIndex].minFreeSpaceMB);
    logOperation(cameraIndex, text);
    hub_.diagnostic(cameraPrefix(cameraIndex) + text);
    setRecording(cameraIndex, c.resumeType, RecordingSwitch::Start, RecordingLog::Quiet);
}

void Recorder::retryFolder(int cameraIndex)
{
    Camera& c = *cameras_[cameraIndex];
    if (!c.waitingForFolder || c.capturing)
        return;
    // A folder that was missing (an unmounted drive) is made again level by level; an index
    // that could not be opened then is opened now, before a record goes into it.
    common::PrepareRecordFolder(storageFolder(cameraIndex));
    followStorageFolder(cameraIndex);
    setRecording(cameraIndex, c.resumeType, RecordingSwitch::Start, RecordingLog::Quiet);
}

void Recorder::deviceLost(int cameraIndex)
{
    if (cameraIndex < 0 || cameraIndex >= kCameraCount || !cameras_[cameraIndex]->capturing)
        return;
    // Without pictures the file timer would only open and delete empty files; the segment
    // ends with the last picture it got.
    stopCapture(cameraIndex);
    const std::string text = "Recording stopped: the camera is gone; it records again when the camera returns.";
    logOperation(cameraIndex, text);
    hub_.diagnostic(cameraPrefix(cameraIndex) + text);
}

RecordingHold Recorder::recordingHold(int cameraIndex) const
{
    if (cameraIndex < 0 || cameraIndex >= kCameraCount)
        return RecordingHold::None;
    const Camera& c = *cameras_[cameraIndex];
    if (c.waitingForRoom)
        return RecordingHold::StorageShort;
    return c.hold;
}

void Recorder::setStartupCompleted()
{
    startupCompleted_ = true;
}

bool Recorder::minRecycle(int cameraIndex)
{
    return recycle(cameraIndex, true);
}

bool Recorder::maxRecycle(int cameraIndex)
{
    return recycle(cameraIndex, false);
}

void Recorder::recycleTick()
{
    for (int camera = 0; camera < kCameraCount; ++camera) {
        // Every camera's old records are kept in bounds, with or without a device: a drive
        // shared with a camera that is unplugged still fills.
        if (cameras_[camera]->waitingForRoom) {
            resumeWhenRoom(camera);
        } else {
            if (cameras_[camera]->waitingForFolder)
                retryFolder(camera);
            minRecycle(camera);
            if (hub_.settings().channels[camera].maxStorageEnabled != 0)
                maxRecycle(camera);
        }
        // What a full disk kept from being finished is mended once there is room again.
        if (!cameras_[camera]->keptForRepair.empty() && freeMegabytes(camera) > 0)
            repairKeptSegments(camera);
        // A file that nears the AVI size limit is closed before it gets there; a file whose
        // writes failed is closed with what it holds, and recording goes on in a new one.
        Camera& c = *cameras_[camera];
        if (c.capturing && (c.branch.fileFull() || c.branch.writeFailed())) {
            if (c.branch.writeFailed())
                hub_.diagnostic("CH0" + std::to_string(camera + 1) + " - cannot write the record file: "
                                + c.branch.lastError());
            changeFile(camera);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Record indexes

bool Recorder::saveIndexes()
{
    bool written = false;
    for (auto& c : cameras_)
        if (c->indexOpen && c->index.Save() == 1)
            written = true;
    return written;
}

void Recorder::reloadIndexes()
{
    for (auto& c : cameras_)
        if (c->indexOpen)
            c->index.Reload();
}

void Recorder::removeRecord(int cameraIndex, uint32_t recordStartTime)
{
    Camera& c = *cameras_[cameraIndex];
    if (!c.indexOpen)
        return;
    c.index.RemoveRecord(static_cast<int32_t>(recordStartTime), false);
    if (c.index.Save() == 1)
        tellPlayerIndexSaved();
}

void Recorder::removeDay(int cameraIndex, uint32_t timeInDay)
{
    Camera& c = *cameras_[cameraIndex];
    if (!c.indexOpen)
        return;
    c.index.RemoveDay(static_cast<int32_t>(timeInDay), false);
    if (c.index.Save() == 1)
        tellPlayerIndexSaved();
}

void Recorder::removeAll(int cameraIndex)
{
    Camera& c = *cameras_[cameraIndex];
    if (!c.indexOpen)
        return;
    c.index.RemoveAll(true);
    if (c.index.Save() == 1)
        tellPlayerIndexSaved();
}

// ---------------------------------------------------------------------------------------
// State

bool Recorder::isRecording(int cameraIndex) const { return cameras_[cameraIndex]->capturing; }
bool Recorder::isWaitingForRoom(int cameraIndex) const { return cameras_[cameraIndex]->waitingForRoom; }
bool Recorder::isWaitingForFolder(int cameraIndex) const { return cameras_[cameraIndex]->waitingForFolder; }
std::string Recorder::storageShortReason(int cameraIndex) const
{
    return cameras_[cameraIndex]->shortLogged ? cameras_[cameraIndex]->shortReason : std::string();
}
bool Recorder::isEventMode(int cameraIndex) const { return cameras_[cameraIndex]->eventMode; }
bool Recorder::isScheduleArmed(int cameraIndex) const { return cameras_[cameraIndex]->scheduleArmed; }
bool Recorder::isGateOpen(int cameraIndex) const { return cameras_[cameraIndex]->branch.isGateOpen(); }
int Recorder::recordingLight(int cameraIndex) const { return static_cast<int>(cameras_[cameraIndex]->light); }
std::string Recorder::currentFile(int cameraIndex) const { return cameras_[cameraIndex]->filePath; }
common::RecordIndex& Recorder::index(int cameraIndex) { return cameras_[cameraIndex]->index; }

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
