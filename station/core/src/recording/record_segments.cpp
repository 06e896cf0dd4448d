// The recorder's segment writing: capture started and stopped, files opened, changed,
// finished and repaired.
#include "station/core/recording/recorder.h"

#include "recording/recorder_parts.h"

namespace vantry::station {

using namespace recorder_detail;

// ---------------------------------------------------------------------------------------
// Segments

void Recorder::followStorageFolder(int cameraIndex)
{
    Camera& c = *cameras_[cameraIndex];
    const std::string folder = storageFolder(cameraIndex);
    common::RecordIndex probe;
    probe.setStorageFolder(folder);
    if (c.indexOpen && probe.storageFolder() == c.index.storageFolder())
        return;
    // The storage path was changed while the station runs: the old folder's index keeps what
    // was recorded there, and the new folder's index (with leftovers there repaired) takes
    // every record from now on.
    if (c.indexOpen && c.index.save() != 1)
        hub_.diagnostic(cameraPrefix(cameraIndex) + "cannot save the record index of " + c.index.storageFolder());
    common::PrepareRecordFolder(folder);
    const bool wasOpen = c.indexOpen;
    c.indexOpen = c.index.open(folder) == 1;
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
            const std::string text = "Recording waits: the record folder " + storageFolder(cameraIndex) + " cannot be written ("
                + c.branch.lastError() + "); tried again every minute.";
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

} // namespace vantry::station
