/*
 * Keeps, for each camera's storage folder, a list of its records sorted by start, taken from the
 * saved record index plus the AVI files that the index does not yet hold, and answers lookups by
 * time, by start and by day from that list. allRecords builds a shared snapshot of the list and
 * keeps it until the index file's stat stamp or the listed tail changes. Every record handed out
 * by check, recordsBetween or find first goes through passesChecks, which stats the file and fills
 * in its size, inode and modification time. details reads an AVI file's stream facts and keeps
 * them per path, keyed by that stat stamp, under a mutex of its own.
 */
#include "footage/record_catalog.h"

#include "common/avi_codecs.h"
#include "common/avi_reader.h"
#include "common/record_files.h"
#include "common/record_index.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

namespace vantry::footage {

namespace {

// Records finished since the index was last saved lie in the day of its latest record or
// later; a day before that is looked at too, for a segment that ran over midnight.
constexpr int32_t kTailMarginSeconds = 86400;
// Details kept for this many record files; beyond it the memory starts over.
constexpr size_t kDetailsKept = 20000;

// Nanoseconds since the epoch; a file at second 10 and nanosecond 5 gives 10000000005.
int64_t ModifiedNs(const struct stat& st)
{
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// An unopenable folder gives an empty list; the sort makes the listing order independent of the
// file system's.
std::vector<std::string> FolderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool EndsWithAvi(const std::string& name)
{
    // The size must exceed 4, so a file named just ".avi" is refused.
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".avi") == 0;
}

// Clamped to the record and merged where periods of one kind overlap or touch.
std::vector<common::MotionPeriod> CleanPeriods(std::vector<common::MotionPeriod> periods, int32_t start, int32_t end)
{
    std::vector<common::MotionPeriod> kept;
    for (common::MotionPeriod p : periods) {
        // A reversed period is dropped, not turned around.
        if (p.end < p.start)
            continue;
        p.start = std::max(p.start, start);
        p.end = std::min(p.end, end);
        // With the record at 100..200, a period 90..95 becomes 100..95 and shows as 100..101,
        // while 250..260 becomes 250..200 and is dropped.
        if (p.end <= p.start) {
            // A period that began before the record (or is a moment long) shows as one second.
            if (p.start >= end)
                continue;
            p.end = p.start + 1;
        }
        kept.push_back(p);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    std::vector<common::MotionPeriod> merged;
    for (const common::MotionPeriod& p : kept) {
        // Only the latest kept period of the same kind is extended; because `<=` is used, 100..110
        // followed by 110..120 of one kind becomes 100..120.
        auto same = std::find_if(merged.rbegin(), merged.rend(), [&](const auto& m) { return m.kind == p.kind; });
        if (same != merged.rend() && p.start <= same->end) {
            same->end = std::max(same->end, p.end);
            continue;
        }
        merged.push_back(p);
    }
    return merged;
}

} // namespace

void RecordCatalog::setCameras(std::vector<CameraFolder> cameras)
{
    std::lock_guard lock(mutex_);
    std::unordered_map<int, CameraState> next;
    for (const CameraFolder& camera : cameras) {
        // Numbers outside 1..kMaxCameraNumber and empty folders are skipped; cameras missing from
        // the new list lose their state.
        if (camera.camera < 1 || camera.camera > kMaxCameraNumber || camera.storageFolder.empty())
            continue;
        auto old = cameras_.find(camera.camera);
        // Same folder keeps the read index and snapshot; a changed folder starts with fresh state.
        // For a number given twice, emplace keeps the first.
        if (old != cameras_.end() && old->second.folder == camera.storageFolder) {
            next.emplace(camera.camera, std::move(old->second));
            continue;
        }
        CameraState state;
        state.folder = camera.storageFolder;
        next.emplace(camera.camera, std::move(state));
    }
    cameras_ = std::move(next);
}

bool RecordCatalog::hasCamera(int camera) const
{
    std::lock_guard lock(mutex_);
    return cameras_.count(camera) != 0;
}

std::vector<int> RecordCatalog::cameras() const
{
    std::lock_guard lock(mutex_);
    std::vector<int> numbers;
    for (const auto& [number, state] : cameras_)
        numbers.push_back(number);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

RecordCatalog::CameraState* RecordCatalog::cameraState(int camera)
{
    auto it = cameras_.find(camera);
    return it == cameras_.end() ? nullptr : &it->second;
}

void RecordCatalog::refreshIndex(CameraState& state)
{
    common::RecordIndex index;
    index.setStorageFolder(state.folder);
    // Existence, inode, modification time and size together decide whether the index file changed
    // since it was last read.
    Stamp stamp;
    struct stat st {};
    if (::stat(index.indexPath().c_str(), &st) == 0) {
        stamp.exists = true;
        stamp.inode = st.st_ino;
        stamp.modifiedNs = ModifiedNs(st);
        stamp.size = static_cast<uint64_t>(st.st_size);
    }
    // The first call always reads, even for a missing index, because indexRead starts out false.
    if (state.indexRead && stamp == state.indexStamp)
        return;
    state.indexStamp = stamp;
    state.indexRead = true;
    state.indexed.clear();
    state.indexLatestEnd = 0;
    // A missing or unreadable index leaves every day folder to the listing below.
    if (!stamp.exists || index.load() != 1)
        return;
    // Each indexed record gets its id later, in allRecords; only tail records get one here.
    state.indexLatestEnd = index.latestEnd();
    for (const common::IndexRecord& entry : index.records()) {
        CatalogRecord record;
        record.start = entry.start;
        record.end = entry.end;
        record.kind = entry.kind;
        record.bytes = entry.size;
        record.path = entry.path;
        record.indexed = true;
        state.indexed.push_back(std::move(record));
    }
    // Sorted by start, so that listTail can binary_search it and allRecords can merge it.
    std::sort(state.indexed.begin(), state.indexed.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
}

std::vector<CatalogRecord> RecordCatalog::listTail(const CameraState& state, int camera) const
{
    std::vector<CatalogRecord> found;
    // With no indexed records firstDay is empty, so every day folder is listed. Otherwise day
    // names are compared as text with the day of the index's latest end minus one day.
    const std::string firstDay = state.indexed.empty() ? std::string() : DayText(state.indexLatestEnd - kTailMarginSeconds);
    for (const std::string& dayName : FolderEntries(state.folder)) {
        int year = 0, month = 0, day = 0;
        if (dayName.size() != 10 || !common::ParseDayFolderName(dayName, year, month, day) || dayName < firstDay)
            continue;
        const std::string dayFolder = state.folder + "/" + dayName;
        for (const std::string& fileName : FolderEntries(dayFolder)) {
            common::RecordName name;
            if (!EndsWithAvi(fileName) || !common::ParseRecordFileName(fileName, name))
                continue;
            CatalogRecord record;
            // Start and end come from the folder's date and the file name alone; size, inode and
            // time are left to passesChecks.
            common::RecordTimesFromName(year, month, day, name, record.start, record.end);
            // A file counts as indexed when an indexed record has the same start, whatever its
            // path.
            const bool known =
                std::binary_search(state.indexed.begin(), state.indexed.end(), record,
                                   [](const CatalogRecord& a, const CatalogRecord& b) { return a.start < b.start; });
            if (known)
                continue;
            record.id = { camera, record.start };
            record.kind = name.kind;
            record.path = dayFolder + "/" + fileName;
            // A working name marks a record still being written; its end is fixed in allRecords
            // and again in passesChecks.
            record.recording = name.isWorkingName();
            found.push_back(std::move(record));
        }
    }
    return found;
}

std::shared_ptr<const std::vector<CatalogRecord>> RecordCatalog::allRecords(int camera)
{
    std::lock_guard lock(mutex_);
    CameraState* state = cameraState(camera);
    if (state == nullptr)
        return std::make_shared<const std::vector<CatalogRecord>>();
    const Stamp before = state->indexStamp;
    const bool wasRead = state->indexRead;
    refreshIndex(*state);
    std::vector<CatalogRecord> tail = listTail(*state, camera);
    // The files beyond the index change as the station writes; the listing is compared
    // by what decides a record's times, so that an unchanged folder keeps its snapshot.
    std::vector<std::pair<int32_t, uint64_t>> tailKey;
    for (const CatalogRecord& record : tail)
        tailKey.emplace_back(record.start, (static_cast<uint64_t>(static_cast<uint32_t>(record.end)) << 1) | record.recording);
    // A growing file keeps the same key, so its end in a kept snapshot stays at the time that
    // snapshot was built; passesChecks refreshes it each time the record is handed out.
    if (state->merged && wasRead && before == state->indexStamp && tailKey == state->tailKey)
        return state->merged;
    auto merged = std::make_shared<std::vector<CatalogRecord>>(state->indexed);
    for (CatalogRecord& record : *merged)
        record.id = { camera, record.start };
    for (CatalogRecord& record : tail) {
        // A record being written has no end yet: its last write tells how far it reaches.
        if (record.recording) {
            struct stat st {};
            if (::stat(record.path.c_str(), &st) == 0)
                record.end = std::max<int32_t>(record.start + 1, static_cast<int32_t>(st.st_mtim.tv_sec));
            else
                record.end = record.start + 1;
        }
        merged->push_back(std::move(record));
    }
    // Indexed entries were placed first and tail entries carry unknown starts, so std::unique
    // below keeps the first listed file of any pair of tail files sharing a start.
    std::stable_sort(merged->begin(), merged->end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    // The index refuses a second record at one start; a listing might hold two files for it.
    merged->erase(std::unique(merged->begin(), merged->end(), [](const auto& a, const auto& b) { return a.start == b.start; }),
                  merged->end());
    state->merged = merged;
    state->tailKey = std::move(tailKey);
    return state->merged;
}

bool RecordCatalog::passesChecks(const CameraState& state, CatalogRecord& record) const
{
    // The index's entries are confined to the folder when it is read; this holds for every
    // record handed out, whatever wrote the index, and also for links inside the folder.
    common::RecordIndex confinement;
    confinement.setStorageFolder(state.folder);
    // With no '/' in the path, find_last_of gives npos and npos + 1 wraps to 0, so the whole path
    // is taken as the file name.
    const std::string fileName = record.path.substr(record.path.find_last_of('/') + 1);
    common::RecordName name;
    if (!EndsWithAvi(fileName) || !common::ParseRecordFileName(fileName, name) || !confinement.liesInsideFolder(record.path))
        return false;
    struct stat st {};
    // stat follows links, so it is the link's target that must be a regular file.
    if (::stat(record.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    record.bytes = static_cast<uint64_t>(st.st_size);
    record.inode = st.st_ino;
    record.modifiedNs = ModifiedNs(st);
    // A record being written reaches as far as its last write.
    if (record.recording)
        record.end = std::max<int32_t>(record.start + 1, static_cast<int32_t>(st.st_mtim.tv_sec));
    return true;
}

bool RecordCatalog::check(CatalogRecord& record)
{
    std::lock_guard lock(mutex_);
    // Records whose camera was removed by setCameras fail the check.
    const CameraState* state = cameraState(record.id.camera);
    return state != nullptr && passesChecks(*state, record);
}

std::vector<CatalogRecord> RecordCatalog::recordsBetween(int camera, int32_t from, int32_t to)
{
    // allRecords takes mutex_ itself, so it runs before this method locks; the snapshot it returns
    // stays valid by shared ownership even if a later call replaces it.
    const auto all = allRecords(camera);
    std::vector<CatalogRecord> records;
    std::lock_guard lock(mutex_);
    const CameraState* state = cameraState(camera);
    if (state == nullptr)
        return records;
    for (const CatalogRecord& record : *all) {
        // The snapshot is sorted by start, so the first record starting at or after `to` ends the
        // scan; the records returned overlap [from, to) and pass passesChecks.
        if (record.start >= to)
            break;
        if (record.end <= from)
            continue;
        CatalogRecord checked = record;
        if (passesChecks(*state, checked))
            records.push_back(std::move(checked));
    }
    return records;
}

std::optional<CatalogRecord> RecordCatalog::find(const RecordId& id)
{
    const auto all = allRecords(id.camera);
    auto it = std::lower_bound(all->begin(), all->end(), id.start,
                               [](const CatalogRecord& record, int32_t start) { return record.start < start; });
    // Only an exact start matches; a moment inside a record finds nothing.
    if (it == all->end() || it->start != id.start)
        return std::nullopt;
    std::lock_guard lock(mutex_);
    const CameraState* state = cameraState(id.camera);
    if (state == nullptr)
        return std::nullopt;
    CatalogRecord record = *it;
    if (!passesChecks(*state, record))
        return std::nullopt;
    return record;
}

std::vector<DaySummary> RecordCatalog::days(int camera)
{
    const auto all = allRecords(camera);
    std::map<std::string, DaySummary> days;
    for (const CatalogRecord& record : *all) {
        // A record running over midnight counts only for the day it starts in.
        DaySummary& day = days[DayText(record.start)];
        // The first record of a day sets start and end, since DaySummary's defaults are not relied
        // on.
        if (day.records == 0) {
            day.start = record.start;
            day.end = record.end;
        }
        day.start = std::min(day.start, record.start);
        day.end = std::max(day.end, record.end);
        ++day.records;
        if (record.kind == common::kRecordKindEvent)
            ++day.eventRecords;
    }
    std::vector<DaySummary> newestFirst;
    // Days come out in reverse of the map's text order of DayText.
    for (auto it = days.rbegin(); it != days.rend(); ++it) {
        it->second.day = it->first;
        newestFirst.push_back(it->second);
    }
    return newestFirst;
}

RecordDetails RecordCatalog::details(const CatalogRecord& record)
{
    {
        std::lock_guard lock(detailsMutex_);
        auto it = details_.find(record.path);
        // A cached entry is used only while the record's inode, modification time and size, as set
        // by passesChecks, match those stored with it.
        if (it != details_.end() && it->second.inode == record.inode && it->second.modifiedNs == record.modifiedNs
            && it->second.size == record.bytes)
            return it->second.details;
    }
    // The AVI file is read without the lock, so two callers may read one file at once; the later
    // store wins.
    RecordDetails details;
    common::AviFileInfo info;
    if (common::ReadAviFile(record.path, info) == 0 && info.videoStream() != nullptr) {
        details.readable = true;
        details.durationSeconds = info.durationSeconds();
        switch (common::VideoCodecOf(*info.videoStream())) {
        case common::AviVideoCodec::H264:
            details.video = VideoKind::H264;
            break;
        case common::AviVideoCodec::H263:
            details.video = VideoKind::Vx01;
            break;
        default:
            details.video = VideoKind::Other;
            break;
        }
        if (info.hasRecordInfo)
            details.periods = CleanPeriods(info.recordInfo.periods, record.start, std::max(record.end, record.start + 1));
    }
    std::lock_guard lock(detailsMutex_);
    // At kDetailsKept entries the whole memory is emptied rather than trimmed; unreadable files
    // are kept too, with readable left false.
    if (details_.size() >= kDetailsKept)
        details_.clear();
    details_[record.path] = { record.inode, record.modifiedNs, record.bytes, details };
    return details;
}

} // namespace vantry::footage
