// The recorder's storage: the record folders, room on the drive and recycling, folder
// retries, and the record indexes.
#include "station/core/recording/recorder.h"

#include "recording/recorder_parts.h"

namespace vantry::station {

using namespace recorder_detail;

std::string Recorder::storageFolder(int cameraIndex) const
{
    const std::string& configured = hub_.settings().channels[cameraIndex].storagePath;
    if (!configured.empty())
        return configured;
    return common::DefaultStorageFolder(hub_.folders().dataFolder, cameraIndex);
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
    for (int other = 0; other < common::kStationCameraCount; ++other) {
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
    const auto recordMB = [this](int camera) { return static_cast<int64_t>(cameras_[camera]->index.totalBytes() / kMegabyte); };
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
    std::array<Before, common::kStationCameraCount> before {};
    for (int camera : sharing) {
        const common::RecordIndex& index = cameras_[camera]->index;
        before[camera] = { index.earliestStart(), index.latestEnd(), recordMB(camera), index.recordCount() };
    }
    const auto began = std::chrono::steady_clock::now();
    for (int step = 0; step < kMaxRecycleSteps && !enough(value); ++step) {
        uint64_t needed = 0;
        if (byFreeSpace) {
            const int64_t freeBytes = std::max<int64_t>(options_.freeBytes(storageFolder(cameraIndex)), 0);
            needed = static_cast<uint64_t>(std::max<int64_t>((minFree + 1) * kMegabyte - freeBytes, 1));
        } else {
            const uint64_t limit = static_cast<uint64_t>(std::max<int64_t>(maxSize, 0)) * kMegabyte;
            needed = c.index.totalBytes() >= limit ? c.index.totalBytes() - limit + 1 : 1;
        }
        std::vector<RecycleCamera> candidates;
        for (int camera : sharing) {
            RecycleCamera candidate;
            candidate.cameraIndex = camera;
            candidate.recycleAllowed = hub_.settings().channels[camera].recycleEnabled != 0;
            for (const common::IndexRecord& record : cameras_[camera]->index.records())
                candidate.records.push_back({ record.start, record.size });
            candidates.push_back(std::move(candidate));
        }
        const RecyclePlan plan = PlanRecycling(candidates, needed);
        if (!plan.makesRoom || plan.victims.empty())
            break;
        for (const RecycleVictim& victim : plan.victims)
            cameras_[victim.cameraIndex]->index.removeRecord(victim.start, true);
        value = measure();
    }
    const bool ok = enough(value);
    hub_.post(common::msg::kPlayerSaveIndex, 0, 0);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    for (int camera : sharing) {
        const common::RecordIndex& index = cameras_[camera]->index;
        if (camera != cameraIndex && index.recordCount() == before[camera].records)
            continue;
        const Before& b = before[camera];
        char line[512];
        std::snprintf(line, sizeof line,
                      "CH%02d - %s (%s - %s, %d MB) from (%s - %s, %d MB) in %d seconds with %dMB records left", camera + 1,
                      byFreeSpace ? "Min-Recycle" : "Max-Recycle", formatTime(b.earliest).c_str(),
                      formatTime(index.earliestStart()).c_str(), static_cast<int>(b.sizeMB - recordMB(camera)),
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
        std::snprintf(reason, sizeof reason, "the records take %lld MB, the maximum is %lld MB", static_cast<long long>(value),
                      static_cast<long long>(maxSize));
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
        const std::string text =
            std::string(wasCapturing ? "Recording stopped for lack of storage: " : "Not enough storage to record: ") + reason
            + ".";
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
    if (cameraIndex < 0 || cameraIndex >= common::kStationCameraCount || !cameras_[cameraIndex]->capturing)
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
    if (cameraIndex < 0 || cameraIndex >= common::kStationCameraCount)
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
    for (int camera = 0; camera < common::kStationCameraCount; ++camera) {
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
                hub_.diagnostic("CH0" + std::to_string(camera + 1) + " - cannot write the record file: " + c.branch.lastError());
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
        if (c->indexOpen && c->index.save() == 1)
            written = true;
    return written;
}

void Recorder::reloadIndexes()
{
    for (auto& c : cameras_)
        if (c->indexOpen)
            c->index.reload();
}

int32_t Recorder::playerIndexEvent(PlayerIndexEvent event, int cameraIndex, uint32_t time)
{
    switch (event) {
    case PlayerIndexEvent::SaveRequested:
        // Answered only when something was written: the player reloads what it is told of.
        if (!saveIndexes())
            return 0;
        tellPlayerIndexSaved();
        return 1;
    case PlayerIndexEvent::RecordDeleted:
        removeRecord(cameraIndex, time);
        return 1;
    case PlayerIndexEvent::DayDeleted:
        removeDay(cameraIndex, time);
        return 1;
    case PlayerIndexEvent::AllDeleted:
        removeAll(cameraIndex);
        return 1;
    }
    return 0;
}

void Recorder::removeRecord(int cameraIndex, uint32_t recordStartTime)
{
    Camera& c = *cameras_[cameraIndex];
    if (!c.indexOpen)
        return;
    c.index.removeRecord(static_cast<int32_t>(recordStartTime), false);
    if (c.index.save() == 1)
        tellPlayerIndexSaved();
}

void Recorder::removeDay(int cameraIndex, uint32_t timeInDay)
{
    Camera& c = *cameras_[cameraIndex];
    if (!c.indexOpen)
        return;
    c.index.removeDay(static_cast<int32_t>(timeInDay), false);
    if (c.index.save() == 1)
        tellPlayerIndexSaved();
}

void Recorder::removeAll(int cameraIndex)
{
    Camera& c = *cameras_[cameraIndex];
    if (!c.indexOpen)
        return;
    c.index.removeAll(true);
    if (c.index.save() == 1)
        tellPlayerIndexSaved();
}

} // namespace vantry::station
