// The recorder's segment writing: files opened, changed, finished and repaired.
#include "station/core/recording/record_segments.h"

#include "recording/recorder_parts.h"

#include "common/avi_writer.h"
#include "common/log_texts.h"
#include "common/record_files.h"
#include "common/record_segment.h"
#include "common/record_info.h"
#include "station/core/hub/hub_access.h"
#include "station/core/recording/record_copies.h"
#include "station/core/recording/record_storage.h"

#include <algorithm>
#include <unistd.h>

namespace vantry::station {

using namespace recorder_detail;

namespace {
constexpr const char* kTextCannotChangeFile = "Error : Cannot change record file!";
}

RecordSegments::RecordSegments(HubAccess& hub, Owner& owner, RecordStorage& storage, const Clock& clock,
                               int fileLengthSecondsOverride)
    : hub_(hub)
    , owner_(owner)
    , storage_(storage)
    , clock_(clock)
    , fileLengthSecondsOverride_(fileLengthSecondsOverride)
{
    for (int camera = 0; camera < common::kStationCameraCount; ++camera) {
        cameras_[camera] = std::make_unique<Camera>(camera, clock_);
        Camera& c = *cameras_[camera];
        // A compressor the camera cannot use is replaced by the defaults; the user learns why
        // from the log, since the recording itself goes on.
        c.branch.setNoticeHandler([this, camera](const std::string& text) {
            hub_.addLogEntry(common::LogEntryType::Operation, camera, text);
            hub_.diagnostic(cameraPrefix(camera) + text);
        });
        c.fileTimer.setSingleShot(false);
        QObject::connect(&c.fileTimer, &QTimer::timeout, &c.fileTimer, [this, camera] { changeFile(camera); });
    }
}

RecordSegments::~RecordSegments() = default;

int RecordSegments::fileLengthMs(int cameraIndex) const
{
    if (fileLengthSecondsOverride_ > 0)
        return fileLengthSecondsOverride_ * 1000;
    const int minutes = std::clamp(hub_.settings().channels[cameraIndex].fileLengthMinutes, 1, 24 * 60);
    return minutes * 60000;
}

void RecordSegments::armFileTimer(int cameraIndex)
{
    cameras_[cameraIndex]->fileTimer.start(fileLengthMs(cameraIndex));
}

void RecordSegments::stopFileTimer(int cameraIndex)
{
    cameras_[cameraIndex]->fileTimer.stop();
}

int RecordSegments::fileTimerMs(int cameraIndex) const
{
    const QTimer& t = cameras_[cameraIndex]->fileTimer;
    return t.isActive() ? t.interval() : 0;
}

void RecordSegments::setEventRecorded(int cameraIndex, bool recorded)
{
    cameras_[cameraIndex]->eventRecorded = recorded;
}

void RecordSegments::markEvent(int cameraIndex)
{
    Camera& c = *cameras_[cameraIndex];
    c.eventRecorded = true;
    c.branch.markEvent();
}

// ---------------------------------------------------------------------------------------
// Activity

void RecordSegments::motionChanged(int cameraIndex, bool inMotion, uint32_t time)
{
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

void RecordSegments::beginManualSpan(int cameraIndex, uint32_t now)
{
    Camera& c = *cameras_[cameraIndex];
    if (!c.manualActive) {
        c.manualActive = true;
        c.manualPeriodStart = now;
    }
}

void RecordSegments::endManualSpan(int cameraIndex, uint32_t now)
{
    Camera& c = *cameras_[cameraIndex];
    if (!c.manualActive)
        return;
    c.periods.push_back({ 0, static_cast<uint32_t>(c.manualPeriodStart),
                          static_cast<uint32_t>(std::max<int64_t>(now, c.manualPeriodStart + 1)) });
    c.manualActive = false;
}

// ---------------------------------------------------------------------------------------
// Segments

bool RecordSegments::openSegment(int cameraIndex, int64_t now)
{
    Camera& c = *cameras_[cameraIndex];
    storage_.followStorageFolder(cameraIndex);
    const std::string path = common::NewSegmentPath(storage_.storageFolder(cameraIndex), static_cast<int32_t>(now));
    if (c.branch.openFile(path) != 0) {
        hub_.diagnostic("CH0" + std::to_string(cameraIndex + 1) + " - " + kTextCannotChangeFile + " " + path + ": "
                        + c.branch.lastError());
        c.filePath.clear();
        return false;
    }
    c.filePath = path;
    c.fileStart = now;
    hub_.recordFileOpened(cameraIndex, path);
    // A new file keeps its own periods; a motion still going on continues from its start.
    c.periods.clear();
    if (c.inMotion)
        c.periodStart = now;
    if (c.manualActive)
        c.manualPeriodStart = now;
    return true;
}

void RecordSegments::finishSegment(int cameraIndex, int64_t now)
{
    Camera& c = *cameras_[cameraIndex];
    if (c.branch.holdsOnlyRepeatedPictures()) {
        discardSegment(cameraIndex);
        return;
    }
    std::unique_ptr<common::AviWriter> writer = c.branch.takeFile();
    if (c.filePath.empty())
        return;
    const common::ChannelSettings& settings = hub_.settings().channels[cameraIndex];
    common::SegmentEnd segment;
    segment.path = c.filePath;
    segment.start = static_cast<int32_t>(c.fileStart);
    segment.now = static_cast<int32_t>(now);
    segment.eventMode = owner_.isEventMode(cameraIndex);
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
    const common::SegmentOutcome outcome = common::FinishRecordSegment(segment, writer.get(), storage_.index(cameraIndex));
    for (const std::string& line : outcome.logLines)
        hub_.diagnostic(line);
    if (outcome.result == common::SegmentResult::Kept)
        c.keptForRepair.push_back(outcome.path);
    c.filePath.clear();
    if (outcome.result == common::SegmentResult::Indexed) {
        storage_.recordAdded(cameraIndex);
        tellCopies(cameraIndex, outcome.path, segment.start, outcome.end, outcome.kind, segment.periods);
    }
    hub_.recordFileFinished(cameraIndex, segment.path,
                            outcome.result == common::SegmentResult::Deleted ? std::string() : outcome.path);
}

void RecordSegments::tellCopies(int cameraIndex, const std::string& path, int32_t start, int32_t end, uint32_t kind,
                                std::vector<common::MotionPeriod> periods)
{
    if (!copies_)
        return;
    FinishedRecord record;
    record.cameraIndex = cameraIndex;
    record.path = path;
    record.start = start;
    record.end = end;
    record.event = kind == common::kRecordKindEvent;
    record.periods = std::move(periods);
    copies_->recordFinished(record);
}

void RecordSegments::discardSegment(int cameraIndex)
{
    Camera& c = *cameras_[cameraIndex];
    c.branch.takeFile();
    if (!c.filePath.empty()) {
        ::unlink(c.filePath.c_str());
        hub_.recordFileFinished(cameraIndex, c.filePath, std::string());
    }
    c.filePath.clear();
}

void RecordSegments::repairKeptSegments(int cameraIndex)
{
    Camera& c = *cameras_[cameraIndex];
    std::vector<std::string> still;
    for (const std::string& path : c.keptForRepair) {
        common::RepairOptions options;
        options.cameraIndex = static_cast<uint32_t>(cameraIndex);
        options.siteName = hub_.settings().siteName;
        options.cameraName = hub_.settings().channels[cameraIndex].cameraName;
        const common::SegmentOutcome outcome = common::RepairSegmentFile(path, options, storage_.index(cameraIndex));
        for (const std::string& line : outcome.logLines)
            hub_.diagnostic(cameraPrefix(cameraIndex) + line);
        if (outcome.result == common::SegmentResult::Kept)
            still.push_back(path);
        else if (outcome.result == common::SegmentResult::Indexed) {
            storage_.recordAdded(cameraIndex);
            // A repaired file carries its own span and periods.
            common::RecordInfo info;
            if (common::ReadRecordInfo(outcome.path, info) == 0)
                tellCopies(cameraIndex, outcome.path, info.start, info.end, outcome.kind, info.periods);
        }
    }
    c.keptForRepair = std::move(still);
}

void RecordSegments::changeFile(int cameraIndex)
{
    Camera& c = *cameras_[cameraIndex];
    if (!owner_.isRecording(cameraIndex))
        return;
    const int64_t now = clock_.nowSeconds();
    finishSegment(cameraIndex, now);
    if (!openSegment(cameraIndex, now))
        hub_.onGraphFailure(cameraIndex, "ChangeRecordFile()", GraphFailure { 1018, kTextCannotChangeFile });
    // A file that begins while the gates are open holds event video from its first frame on.
    if (owner_.isEventMode(cameraIndex))
        c.eventRecorded = c.branch.isGateOpen();
    else
        c.eventRecorded = owner_.isEventRaised(cameraIndex);
    if (c.eventRecorded)
        c.branch.markEvent();
}

void RecordSegments::roomChecked(int cameraIndex)
{
    Camera& c = *cameras_[cameraIndex];
    // What a full disk kept from being finished is mended once there is room again.
    if (!c.keptForRepair.empty() && storage_.freeMegabytes(cameraIndex) > 0)
        repairKeptSegments(cameraIndex);
    // A file that nears the AVI size limit is closed before it gets there; a file whose
    // writes failed is closed with what it holds, and recording goes on in a new one.
    if (owner_.isRecording(cameraIndex) && (c.branch.fileFull() || c.branch.writeFailed())) {
        if (c.branch.writeFailed())
            hub_.diagnostic("CH0" + std::to_string(cameraIndex + 1) + " - cannot write the record file: " + c.branch.lastError());
        changeFile(cameraIndex);
    }
}

} // namespace vantry::station
