// The recorder's storage: the record folders, room on the drive and recycling, the waits for
// room and for a folder, and the record indexes.
#include "station/core/recording/record_storage.h"

#include "recording/recorder_parts.h"

#include "common/endpoint_names.h"
#include "common/log_texts.h"
#include "common/record_files.h"
#include "common/record_info.h"
#include "common/station_messages.h"
#include "platform/endpoint.h"
#include "station/core/capture/camera_channel.h"
#include "station/core/hub/hub_access.h"
#include "station/core/recording/record_copies.h"
#include "station/core/recording/recycle_planner.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>

namespace vantry::station {

using namespace recorder_detail;

namespace {

// Format text for the storage warning: its single %d takes the camera's number counted from one,
// as hasRoomToStart passes cameraIndex + 1.
constexpr const char* kTextStorageShort =
    "The free storage space for camera %d is not enough!  Please remove some unused data from the storage.";

std::string formatTime(int64_t t)
{
    // Turns seconds since the epoch into local time as "YYYY/MM/DD-HH:MM:SS"; those 19 characters
    // and the terminator fit the 32-byte buffer.
    const std::time_t value = static_cast<std::time_t>(t);
    std::tm tm {};
    localtime_r(&value, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d-%H:%M:%S", &tm);
    return text;
}

// The starts of the segments a crash left below a record folder (their working names), which
// opening the index repairs and indexes.
std::vector<int32_t> leftoverStarts(const std::string& folder)
{
    namespace fs = std::filesystem;
    // Each start is rebuilt from two parts: the date comes from the day folder's name and the
    // hour, minute and second come from the file's name.
    std::vector<int32_t> starts;
    std::error_code error;
    // The first directory error ends the scan quietly with whatever was found. The default-built
    // end iterator also serves as the end for the inner loop.
    for (fs::directory_iterator day(folder, error), end; !error && day != end; day.increment(error)) {
        int year = 0, month = 0, dayOfMonth = 0;
        std::error_code dayError;
        // Entries that are not directories, and directories whose names do not parse as a day, are
        // skipped rather than treated as errors.
        if (!day->is_directory(dayError) || !common::ParseDayFolderName(day->path().filename().string(), year, month, dayOfMonth))
            continue;
        for (fs::directory_iterator file(day->path(), dayError); !dayError && file != end; file.increment(dayError)) {
            common::RecordName name;
            if (common::ParseRecordFileName(file->path().filename().string(), name) && name.isWorkingName())
                starts.push_back(
                    common::MakeLocalTime(year, month, dayOfMonth, name.startHour, name.startMinute, name.startSecond));
        }
    }
    return starts;
}

// An open record player reloads a camera's index whenever it changed here (a record added, a
// record or day the player deleted): its tree never waits for Update, and a save of ours that
// crossed the player's own delete is followed at once by one that holds it.
void tellPlayerIndexSaved()
{
    // The message carries no camera and no data; if no player window exists, nothing is sent.
    const platform::WindowHandle player = platform::findWindow(common::endpoint::kPlayerClass);
    if (player != platform::kNoWindow)
        platform::postMessage(player, common::msg::kIndexSaved, 0, 0);
}

} // namespace

// The recycle timer repeats at the given interval but only starts in open(). It is its own context
// object for the connection, so the slot goes away with the timer.
RecordStorage::RecordStorage(HubAccess& hub, Owner& owner, std::function<int64_t(const std::string&)> freeBytes,
                             int recycleIntervalMs)
    : hub_(hub)
    , owner_(owner)
    , freeBytes_(std::move(freeBytes))
{
    recycleTimer_.setInterval(recycleIntervalMs);
    QObject::connect(&recycleTimer_, &QTimer::timeout, &recycleTimer_, [this] { recycleTick(); });
}

// Returns how many cameras have an open index. A folder that cannot be prepared is only logged,
// and the attempt to open its index goes on.
int RecordStorage::open()
{
    int opened = 0;
    for (int camera = 0; camera < common::kStationCameraCount; ++camera) {
        Camera& c = cameras_[camera];
        const std::string folder = storageFolder(camera);
        if (!common::PrepareRecordFolder(folder))
            hub_.diagnostic("CH0" + std::to_string(camera + 1) + " - cannot prepare the record folder " + folder);
        common::RepairOptions repair;
        repair.cameraIndex = static_cast<uint32_t>(camera);
        repair.siteName = hub_.settings().siteName;
        repair.cameraName = hub_.settings().channels[camera].cameraName;
        c.index.setRepairOptions(repair);
        c.index.setLogSink([this, camera](std::string_view line) { hub_.diagnostic(cameraPrefix(camera) + std::string(line)); });
        // Leftovers are listed before index.open, because that open repairs them. They are looked
        // for only while copies are being made, since nothing else uses the list.
        const std::vector<int32_t> leftovers = copies_ && copies_->copying() ? leftoverStarts(folder) : std::vector<int32_t> {};
        c.indexOpen = c.index.open(folder) == 1;
        if (c.indexOpen)
            ++opened;
        else
            hub_.diagnostic("CH0" + std::to_string(camera + 1) + " - cannot open the record index of " + folder);
        // A record a crash cut short is finished now: its copy is as due as any other's.
        if (c.indexOpen && !leftovers.empty())
            handRepairedToCopies(camera, leftovers);
    }
    // open_ is set and the timer started only after every camera is handled. Until then recycle()
    // returns at once without acting.
    open_ = true;
    recycleTimer_.start();
    return opened;
}

void RecordStorage::handRepairedToCopies(int cameraIndex, const std::vector<int32_t>& leftoverStarts)
{
    // Matches index records to leftovers by start time alone. The caller passes a non-empty list
    // only when copies_ exists, and this loop uses copies_ without a check.
    for (const common::IndexRecord& record : cameras_[cameraIndex].index.records()) {
        if (std::find(leftoverStarts.begin(), leftoverStarts.end(), record.start) == leftoverStarts.end())
            continue;
        FinishedRecord finished;
        finished.cameraIndex = cameraIndex;
        finished.path = record.path;
        finished.start = record.start;
        finished.end = record.end;
        finished.event = record.kind == common::kRecordKindEvent;
        // A record whose info file cannot be read is still handed over, marked cut short, with no
        // periods.
        finished.cutShort = true;
        common::RecordInfo info;
        if (common::ReadRecordInfo(record.path, info) == 0)
            finished.periods = info.periods;
        copies_->recordFinished(finished);
    }
}

void RecordStorage::stopRecycling()
{
    // Only the timer stops; open_ keeps its value, so direct calls to recycle() still act.
    recycleTimer_.stop();
}

void RecordStorage::saveIndex(int cameraIndex)
{
    Camera& c = cameras_[cameraIndex];
    if (c.indexOpen)
        c.index.save();
}

void RecordStorage::close()
{
    // With open_ false, recycle() and so hasRoomToStart report room without looking. The timer
    // keeps running unless stopRecycling was called.
    open_ = false;
}

void RecordStorage::tell(int cameraIndex, const std::string& text)
{
    // Messages meant for the user go to both the operation log and the diagnostics, the latter
    // with the camera prefix.
    hub_.addLogEntry(common::LogEntryType::Operation, cameraIndex, text);
    hub_.diagnostic(cameraPrefix(cameraIndex) + text);
}

// ---------------------------------------------------------------------------------------
// Folders

std::string RecordStorage::storageFolder(int cameraIndex) const
{
    // A configured path wins; an empty one falls back to the default folder for this camera under
    // the data folder.
    const std::string& configured = hub_.settings().channels[cameraIndex].storagePath;
    if (!configured.empty())
        return configured;
    return common::DefaultStorageFolder(hub_.folders().dataFolder, cameraIndex);
}

void RecordStorage::followStorageFolder(int cameraIndex)
{
    Camera& c = cameras_[cameraIndex];
    const std::string folder = storageFolder(cameraIndex);
    // A throwaway index holds the new folder so the path is compared in the same form the open
    // index keeps its own.
    common::RecordIndex probe;
    probe.setStorageFolder(folder);
    if (c.indexOpen && probe.storageFolder() == c.index.storageFolder())
        return;
    // The storage path was changed while the station runs: the old folder's index keeps what
    // was recorded there, and the new folder's index (with leftovers there repaired) takes
    // every record from now on.
    if (c.indexOpen && c.index.save() != 1)
        hub_.diagnostic(cameraPrefix(cameraIndex) + "cannot save the record index of " + c.index.storageFolder());
    // The result is ignored here; if the folder is still unusable, the failed open below reports
    // it.
    common::PrepareRecordFolder(folder);
    // wasOpen tells a switch of folders from a first open after a failure; only a switch is
    // announced.
    const bool wasOpen = c.indexOpen;
    c.indexOpen = c.index.open(folder) == 1;
    if (!c.indexOpen)
        hub_.diagnostic(cameraPrefix(cameraIndex) + "cannot open the record index of " + folder);
    else if (wasOpen)
        hub_.diagnostic(cameraPrefix(cameraIndex) + "records go to " + folder + " from now on");
}

void RecordStorage::recordAdded(int cameraIndex)
{
    // Without an open player the index waits for its usual saves.
    common::RecordIndex& index = cameras_[cameraIndex].index;
    // The save and the notice happen only while a player window exists, and the notice only when
    // the save wrote.
    if (platform::findWindow(common::endpoint::kPlayerClass) != platform::kNoWindow && index.save() == 1)
        tellPlayerIndexSaved();
}

// ---------------------------------------------------------------------------------------
// Recycling

int64_t RecordStorage::freeMegabytes(int cameraIndex) const
{
    // A zero, negative or failed measure counts as no room. Integer division drops any partial
    // megabyte.
    const int64_t bytes = freeBytes_(storageFolder(cameraIndex));
    return bytes > 0 ? bytes / kMegabyte : 0;
}

// The asked camera is always in the list, even if its folder cannot be examined. Other cameras
// count only with an open index, and the list is sorted ascending.
std::vector<int> RecordStorage::camerasSharingDrive(int cameraIndex) const
{
    // Cameras whose folders lie on one file system compete for its room; the device number
    // tells them apart (a folder that cannot be examined shares with nobody).
    std::vector<int> sharing { cameraIndex };
    struct stat own {};
    if (::stat(storageFolder(cameraIndex).c_str(), &own) != 0)
        return sharing;
    for (int other = 0; other < common::kStationCameraCount; ++other) {
        struct stat st {};
        if (other != cameraIndex && cameras_[other].indexOpen && ::stat(storageFolder(other).c_str(), &st) == 0
            && st.st_dev == own.st_dev)
            sharing.push_back(other);
    }
    std::sort(sharing.begin(), sharing.end());
    return sharing;
}

// Returns true when the camera has room. With byFreeSpace, room means free megabytes above
// minFreeSpaceMB; otherwise it means record megabytes below maxStorageMB. On failure a recording
// camera is stopped and left waiting for room.
bool RecordStorage::recycle(int cameraIndex, bool byFreeSpace)
{
    Camera& c = cameras_[cameraIndex];
    // Until start-up has completed the cameras take up their saved states; the recycling
    // timer looks at the drives once everything stands.
    if (!open_ || !c.indexOpen || !startupCompleted_)
        return true;
    const common::ChannelSettings& settings = hub_.settings().channels[cameraIndex];
    const int64_t minFree = settings.minFreeSpaceMB;
    const int64_t maxSize = settings.maxStorageMB;
    // Record totals are in whole megabytes, truncated, so a folder 0.9 MB over its maximum still
    // reads as under it.
    const auto recordMB = [this](int camera) { return static_cast<int64_t>(cameras_[camera].index.totalBytes() / kMegabyte); };
    const auto enough = [&](int64_t measure) { return byFreeSpace ? measure > minFree : measure < maxSize; };
    const auto measure = [&] { return byFreeSpace ? freeMegabytes(cameraIndex) : recordMB(cameraIndex); };

    int64_t value = measure();
    if (enough(value)) {
        c.shortLogged = false;
        return true;
    }
    // Files made for browsers can be made again; records cannot. They go first.
    if (byFreeSpace && releaseSpare_) {
        const int64_t freeBytes = std::max<int64_t>(freeBytes_(storageFolder(cameraIndex)), 0);
        // Asks for just enough to pass the minimum. For example, minFree 500 MB with 400 MB free
        // asks for 101 MB in bytes; the request is never below one byte.
        const auto wanted = static_cast<uint64_t>(std::max<int64_t>((minFree + 1) * kMegabyte - freeBytes, 1));
        if (releaseSpare_(storageFolder(cameraIndex), wanted) > 0) {
            value = measure();
            if (enough(value)) {
                c.shortLogged = false;
                return true;
            }
        }
    }
    // Free space is shared by every camera on the drive; a camera's maximum is its own affair.
    const std::vector<int> sharing = byFreeSpace ? camerasSharingDrive(cameraIndex) : std::vector<int> { cameraIndex };
    struct Before {
        int32_t earliest = 0;
        int32_t latest = 0;
        int64_t sizeMB = 0;
        size_t records = 0;
    };
    // The earliest, latest, size and count are snapshotted per sharing camera for the log lines
    // written afterward.
    std::array<Before, common::kStationCameraCount> before {};
    for (int camera : sharing) {
        const common::RecordIndex& index = cameras_[camera].index;
        before[camera] = { index.earliestStart(), index.latestEnd(), recordMB(camera), index.recordCount() };
    }
    const auto began = std::chrono::steady_clock::now();
    // Each step recomputes what is still needed from fresh figures. By maximum, 10 MB over the
    // limit needs 10 MB plus one byte; at or under the limit it needs one byte.
    for (int step = 0; step < kMaxRecycleSteps && !enough(value); ++step) {
        uint64_t needed = 0;
        if (byFreeSpace) {
            const int64_t freeBytes = std::max<int64_t>(freeBytes_(storageFolder(cameraIndex)), 0);
            needed = static_cast<uint64_t>(std::max<int64_t>((minFree + 1) * kMegabyte - freeBytes, 1));
        } else {
            const uint64_t limit = static_cast<uint64_t>(std::max<int64_t>(maxSize, 0)) * kMegabyte;
            needed = c.index.totalBytes() >= limit ? c.index.totalBytes() - limit + 1 : 1;
        }
        // Candidates are rebuilt every step because the previous step removed records. Records
        // still waiting to be copied are flagged so the planner can account for them.
        std::vector<RecycleCamera> candidates;
        for (int camera : sharing) {
            RecycleCamera candidate;
            candidate.cameraIndex = camera;
            candidate.recycleAllowed = hub_.settings().channels[camera].recycleEnabled != 0;
            for (const common::IndexRecord& record : cameras_[camera].index.records())
                candidate.records.push_back({ record.start, record.size, copies_ && copies_->awaitsCopy(record.path) });
            candidates.push_back(std::move(candidate));
        }
        const RecyclePlan plan = PlanRecycling(candidates, needed);
        // A plan that cannot make room, or that names no victim, would repeat on the next step
        // unchanged, so the loop ends.
        if (!plan.makesRoom || plan.victims.empty())
            break;
        for (const RecycleVictim& victim : plan.victims) {
            common::RecordIndex& index = cameras_[victim.cameraIndex].index;
            // The path is looked up before removal, while the record is still in the index. It is
            // needed only to tell the copier.
            std::string path;
            if (copies_)
                for (const common::IndexRecord& record : index.records())
                    if (record.start == victim.start) {
                        path = record.path;
                        break;
                    }
            index.removeRecord(victim.start, true);
            if (copies_ && !path.empty())
                copies_->recordRecycled(victim.cameraIndex, path);
        }
        value = measure();
    }
    const bool ok = enough(value);
    // The player is asked to save its index after every recycling pass, whether or not anything
    // was removed.
    hub_.post(common::msg::kPlayerSaveIndex, 0, 0);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    // The asked camera always gets a line; another sharing camera gets one only if its record
    // count changed. The MB figure in the first parentheses is the size removed.
    for (int camera : sharing) {
        const common::RecordIndex& index = cameras_[camera].index;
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
    // The reason quotes the measure that failed: free megabytes against the minimum, or record
    // megabytes against the maximum.
    if (byFreeSpace)
        std::snprintf(reason, sizeof reason, "%lld MB free on the storage drive, the minimum is %lld MB",
                      static_cast<long long>(value), static_cast<long long>(minFree));
    else
        std::snprintf(reason, sizeof reason, "the records take %lld MB, the maximum is %lld MB", static_cast<long long>(value),
                      static_cast<long long>(maxSize));
    c.shortReason = reason;
    // Only a camera that was recording is stopped and marked as waiting. The type it returns is
    // what resumeWhenRoom later restarts with.
    const bool wasCapturing = owner_.isRecording(cameraIndex);
    if (wasCapturing) {
        c.waitingForRoom = true;
        c.resumeType = owner_.stopRecordingForRoom(cameraIndex);
    }
    // A camera that is not switched on loses nothing to the lack of room: no line for it.
    const bool switchedOn = hub_.settings().channels[cameraIndex].recordingEnabled != 0;
    // shortLogged keeps an idle, switched-on camera from logging on every tick. It is cleared
    // whenever room is found, so the next shortage is logged again.
    if (wasCapturing || (!c.shortLogged && switchedOn)) {
        tell(cameraIndex,
             std::string(wasCapturing ? "Recording stopped for lack of storage: " : "Not enough storage to record: ") + reason
                 + ".");
        c.shortLogged = true;
    }
    // The shortage is shown on every failure, unlike the log line.
    owner_.showStorageShort(cameraIndex);
    return false;
}

bool RecordStorage::minRecycle(int cameraIndex)
{
    return recycle(cameraIndex, true);
}

bool RecordStorage::maxRecycle(int cameraIndex)
{
    return recycle(cameraIndex, false);
}

bool RecordStorage::hasRoomToStart(int cameraIndex)
{
    // Only free space is checked before starting; the maximum-size limit is left to the timer.
    if (minRecycle(cameraIndex))
        return true;
    hub_.addLogEntry(common::LogEntryType::Event, cameraIndex, common::logtext::kStorageShort);
    char text[256];
    std::snprintf(text, sizeof text, kTextStorageShort, cameraIndex + 1);
    hub_.showMessageText(kMsgStorageShort, text);
    return false;
}

void RecordStorage::setStartupCompleted()
{
    startupCompleted_ = true;
}

void RecordStorage::recycleTick()
{
    // A camera waiting for room only goes through resumeWhenRoom, which recycles for itself. Every
    // other camera retries its folder if needed and then recycles. roomChecked runs for every
    // camera on each tick.
    for (int camera = 0; camera < common::kStationCameraCount; ++camera) {
        // Every camera's old records are kept in bounds, with or without a device: a drive
        // shared with a camera that is unplugged still fills.
        if (cameras_[camera].waitingForRoom) {
            resumeWhenRoom(camera);
        } else {
            if (cameras_[camera].waitingForFolder)
                retryFolder(camera);
            minRecycle(camera);
            if (hub_.settings().channels[camera].maxStorageEnabled != 0)
                maxRecycle(camera);
        }
        owner_.roomChecked(camera);
    }
}

// ---------------------------------------------------------------------------------------
// Waits

std::string RecordStorage::storageShortReason(int cameraIndex) const
{
    // The reason is returned only while a shortage has been logged; otherwise the result is empty.
    return cameras_[cameraIndex].shortLogged ? cameras_[cameraIndex].shortReason : std::string();
}

bool RecordStorage::endWaits(int cameraIndex)
{
    Camera& c = cameras_[cameraIndex];
    // Returns whether either wait was on, and clears both either way.
    const bool wasWaiting = c.waitingForRoom || c.waitingForFolder;
    c.waitingForRoom = false;
    c.waitingForFolder = false;
    return wasWaiting;
}

void RecordStorage::waitForFolder(int cameraIndex, const std::string& why)
{
    Camera& c = cameras_[cameraIndex];
    c.waitingForFolder = true;
    // The wait is logged once; folderLogged stays set until folderWritable reports the folder
    // usable again.
    if (!c.folderLogged) {
        tell(cameraIndex,
             "Recording waits: the record folder " + storageFolder(cameraIndex) + " cannot be written (" + why
                 + "); tried again every minute.");
        c.folderLogged = true;
    }
}

void RecordStorage::folderWritable(int cameraIndex)
{
    Camera& c = cameras_[cameraIndex];
    // Nothing is logged unless a wait was announced, so the two messages come in pairs.
    if (!c.folderLogged)
        return;
    tell(cameraIndex, "Recording started: the record folder " + storageFolder(cameraIndex) + " can be written again.");
    c.folderLogged = false;
}

void RecordStorage::resumeWhenRoom(int cameraIndex)
{
    Camera& c = cameras_[cameraIndex];
    // Nothing is done while the camera records; waitingForRoom is cleared only by this method or
    // endWaits.
    if (!c.waitingForRoom || owner_.isRecording(cameraIndex))
        return;
    const bool maxLimited = hub_.settings().channels[cameraIndex].maxStorageEnabled != 0;
    if (!minRecycle(cameraIndex) || (maxLimited && !maxRecycle(cameraIndex)))
        return;
    // The wait ends once both limits pass. Without a channel or a video device, it ends with no
    // resume and no log line.
    c.waitingForRoom = false;
    CameraChannel* ch = hub_.channel(cameraIndex);
    if (!ch || !ch->hasVideoDevice())
        return;
    char text[256];
    std::snprintf(text, sizeof text, "Recording resumed: %lld MB free on the storage drive, the minimum is %d MB.",
                  static_cast<long long>(freeMegabytes(cameraIndex)), hub_.settings().channels[cameraIndex].minFreeSpaceMB);
    tell(cameraIndex, text);
    owner_.resumeRecording(cameraIndex, c.resumeType);
}

void RecordStorage::retryFolder(int cameraIndex)
{
    Camera& c = cameras_[cameraIndex];
    // Nothing is done while the camera records. waitingForFolder is not cleared here, so each tick
    // retries until endWaits clears it.
    if (!c.waitingForFolder || owner_.isRecording(cameraIndex))
        return;
    // A folder that was missing (an unmounted drive) is made again level by level; an index
    // that could not be opened then is opened now, before a record goes into it.
    common::PrepareRecordFolder(storageFolder(cameraIndex));
    followStorageFolder(cameraIndex);
    owner_.resumeRecording(cameraIndex, c.resumeType);
}

// ---------------------------------------------------------------------------------------
// Record indexes

bool RecordStorage::saveIndexes()
{
    // True if at least one camera's save wrote; cameras without an open index are skipped.
    bool written = false;
    for (Camera& c : cameras_)
        if (c.indexOpen && c.index.save() == 1)
            written = true;
    return written;
}

void RecordStorage::reloadIndexes()
{
    for (Camera& c : cameras_)
        if (c.indexOpen)
            c.index.reload();
}

int32_t RecordStorage::playerIndexEvent(PlayerIndexEvent event, int cameraIndex, uint32_t time)
{
    // Returns 1 when the event was handled, and 0 for a save that wrote nothing or an unknown
    // event.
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

void RecordStorage::removeRecord(int cameraIndex, uint32_t recordStartTime)
{
    Camera& c = cameras_[cameraIndex];
    if (!c.indexOpen)
        return;
    // Deletions asked for by the player pass false, where recycling passes true. Each one is saved
    // at once, and the player is told only if that save wrote.
    c.index.removeRecord(static_cast<int32_t>(recordStartTime), false);
    if (c.index.save() == 1)
        tellPlayerIndexSaved();
}

void RecordStorage::removeDay(int cameraIndex, uint32_t timeInDay)
{
    Camera& c = cameras_[cameraIndex];
    if (!c.indexOpen)
        return;
    c.index.removeDay(static_cast<int32_t>(timeInDay), false);
    if (c.index.save() == 1)
        tellPlayerIndexSaved();
}

void RecordStorage::removeAll(int cameraIndex)
{
    Camera& c = cameras_[cameraIndex];
    if (!c.indexOpen)
        return;
    // Clears the whole index for this camera, then saves and tells the player in the same way as
    // single deletions.
    c.index.removeAll(true);
    if (c.index.save() == 1)
        tellPlayerIndexSaved();
}

} // namespace vantry::station
