/*
 * Answers footage requests: JSON listings of a camera's days, records and events from the
 * RecordCatalog, and media streams (an MP4 to play, a JPEG still, an MP4 download) that MediaJobs
 * makes with an external producer program into the CacheFolder. Each media request becomes a
 * JobRequest whose cacheName holds a Fingerprint of the record's identity. Equal inputs thus find
 * the same cached file, and a changed record gets a new one. A record still being written is
 * pinned to a byte size remembered for a while per record, so repeated requests land on the same
 * cache entry. The constructor prepares the cache before building MediaJobs, which is handed
 * cache_.
 */
#include "footage/footage_service.h"

#include "common/json_text.h"
#include "common/record_files.h"
#include "footage/footage_events.h"
#include "platform/folders.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace vantry::footage {

namespace {

// How long a record being written keeps its last snapshot for requests that name no size.
constexpr auto kSnapshotReuse = std::chrono::seconds(60);
// Bumped when what the producer makes changes, so that old cache files are not served.
constexpr const char* kPlayVersion = "play-1";
constexpr const char* kPictureVersion = "picture-1";
constexpr const char* kDownloadVersion = "download-1";

// Errors answer {"error": text} with the text escaped by jsonString.
FootageAnswer Refusal(int status, std::string_view text)
{
    FootageAnswer answer;
    answer.status = status;
    answer.body = "{\"error\": " + common::jsonString(text) + "}";
    return answer;
}

// Media refusals carry the text in error, not in a body.
MediaAnswer MediaRefusal(int status, std::string text)
{
    MediaAnswer answer;
    answer.status = status;
    answer.error = std::move(text);
    return answer;
}

// 64-bit FNV-1a: names the cache file of one record's state; not a guard against anyone.
std::string Fingerprint(const std::string& text)
{
    // Each byte is XORed in and then multiplied by the FNV prime; "%016llx" pads to 16 hex digits,
    // so every name part has the same length.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

// A finished record gets snapshotBytes 0, so its identity rests on path, inode and modification
// time. Any change to these makes a new fingerprint and so a new cache name.
std::string RecordIdentity(const CatalogRecord& record, uint64_t snapshotBytes)
{
    // A record being written changes its time of change all the time; its snapshot's size
    // says which part of it was made.
    return record.path + "|" + std::to_string(record.inode) + "|"
        + (record.recording ? "snapshot" : std::to_string(record.modifiedNs)) + "|" + std::to_string(snapshotBytes);
}

// Other and any unlisted value both give "other".
const char* VideoName(VideoKind kind)
{
    switch (kind) {
    case VideoKind::H264:
        return "h264";
    case VideoKind::Vx01:
        return "vx01";
    case VideoKind::Other:
        break;
    }
    return "other";
}

// Formats in the station's local time; formats must fit 64 characters.
std::string LocalStamp(int32_t t, const char* format)
{
    const time_t moment = t;
    struct tm local {};
    localtime_r(&moment, &local);
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

// nullopt means refusal was filled: 400 for a missing or malformed camera, 404 for one the catalog
// lacks.
std::optional<int> CameraOf(const QueryArgs& args, const RecordCatalog& catalog, FootageAnswer& refusal)
{
    const auto field = args.find("camera");
    if (field == args.end()) {
        refusal = Refusal(400, "camera is missing");
        return std::nullopt;
    }
    const auto camera = ParseCameraNumber(field->second);
    if (!camera) {
        refusal = Refusal(400, "camera is not a camera number");
        return std::nullopt;
    }
    if (!catalog.hasCamera(*camera)) {
        refusal = Refusal(404, "no such camera");
        return std::nullopt;
    }
    return camera;
}

// Maps period kinds the same way AssembleEvents does: only kManualPeriodKind is manual.
std::string PeriodsJson(const std::vector<common::MotionPeriod>& periods)
{
    std::string out = "[";
    for (size_t i = 0; i < periods.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += "{\"start\": " + std::to_string(periods[i].start) + ", \"end\": " + std::to_string(periods[i].end) + ", \"kind\": "
            + common::jsonString(EventKindName(periods[i].kind == kManualPeriodKind ? EventKind::Manual : EventKind::Motion))
            + "}";
    }
    return out + "]";
}

// "state" and what goes with it: the place in the line, how far along, why it failed.
std::string ProgressJson(const JobProgress& progress)
{
    // Carries no braces, so callers can embed it in their own JSON objects.
    std::string body = "\"state\": " + common::jsonString(JobStateName(progress.state));
    if (progress.state == JobState::Queued)
        body += ", \"position\": " + std::to_string(progress.position);
    if (progress.state == JobState::Running)
        body += ", \"percent\": " + std::to_string(progress.percent);
    if (progress.state == JobState::Failed)
        body += ", \"error\": " + common::jsonString(progress.error);
    return body;
}

} // namespace

// cache_ reads settings_ in its initializer, so settings_ has to stay declared before cache_.
FootageService::FootageService(FootageSettings settings)
    : settings_(std::move(settings))
    , cache_(settings_.cacheFolder, settings_.cacheLimitBytes, settings_.cacheKeepsRecent)
{
    catalog_.setCameras(settings_.cameras);
    // An empty folder name or a failed prepare leaves cacheReady_ false: listings still work,
    // while playback, picture and download answer 503.
    cacheReady_ = !settings_.cacheFolder.empty() && cache_.prepare();
    if (!cacheReady_)
        note("Footage: cannot prepare the cache folder " + settings_.cacheFolder + "; records cannot be played");
    JobSettings jobs;
    jobs.producerProgram =
        settings_.producerProgram.empty() ? platform::programFolder() + "/vyfootage" : settings_.producerProgram;
    jobs.encodeSlots = settings_.encodeSlots;
    jobs.lightSlots = settings_.lightSlots;
    jobs.waitingLimit = settings_.waitingLimit;
    jobs.niceness = settings_.niceness;
    jobs.abandonAfter = settings_.abandonAfter;
    jobs.yieldAfter = settings_.yieldAfter;
    jobs.log = settings_.log;
    // Built last, after prepare has filled the cache's map.
    jobs_ = std::make_unique<MediaJobs>(std::move(jobs), cache_);
}

FootageService::~FootageService() = default;

void FootageService::note(const std::string& line) const
{
    if (settings_.log)
        settings_.log(line);
}

std::vector<int32_t> FootageService::manualTriggersOf(int camera) const
{
    // Without a manualTriggers callback, no event is ever turned manual.
    return settings_.manualTriggers ? settings_.manualTriggers(camera) : std::vector<int32_t> {};
}

void FootageService::setCameras(std::vector<CameraFolder> cameras)
{
    catalog_.setCameras(std::move(cameras));
}

FootageAnswer FootageService::days(const QueryArgs& args)
{
    FootageAnswer refusal;
    const auto camera = CameraOf(args, catalog_, refusal);
    if (!camera)
        return refusal;
    std::string body = "{\"camera\": " + std::to_string(*camera) + ", \"days\": [";
    bool first = true;
    for (const DaySummary& day : catalog_.days(*camera)) {
        body += first ? "" : ", ";
        first = false;
        body += "{\"day\": " + common::jsonString(day.day) + ", \"start\": " + std::to_string(day.start)
            + ", \"end\": " + std::to_string(day.end) + ", \"records\": " + std::to_string(day.records)
            + ", \"eventRecords\": " + std::to_string(day.eventRecords) + "}";
    }
    FootageAnswer answer;
    answer.body = body + "]}";
    return answer;
}

FootageAnswer FootageService::records(const QueryArgs& args)
{
    FootageAnswer refusal;
    const auto camera = CameraOf(args, catalog_, refusal);
    if (!camera)
        return refusal;
    const auto dayField = args.find("day");
    if (dayField == args.end())
        return Refusal(400, "day is missing");
    const auto day = ParseDay(dayField->second);
    if (!day)
        return Refusal(400, "day is not a date of the form YYYY-MM-DD");
    // Formatting begin again yields the station's own folder name for the day.
    const std::string dayText = DayText(day->begin);
    std::vector<std::pair<CatalogRecord, RecordDetails>> listed;
    std::vector<RecordActivity> activity;
    for (const CatalogRecord& record : catalog_.recordsBetween(*camera, day->begin, day->end)) {
        // A record belongs to the day it started on, as in the index and its day folders.
        if (DayText(record.start) != dayText)
            continue;
        RecordDetails details = catalog_.details(record);
        // AssembleEvents joins only neighbours in this order, so the catalog's order carries
        // through.
        activity.push_back({ record.id, record.start, record.end, record.kind, details.periods });
        listed.emplace_back(record, std::move(details));
    }
    // The pieces of the manual triggers' events are the periods to list as manual.
    for (const FootageEvent& event : AssembleEvents(activity, manualTriggersOf(*camera))) {
        // Periods are matched by record id and exact start and end. Every piece of a manual event
        // thus shows as manual, including motion periods joined to a triggered one.
        if (event.kind != EventKind::Manual)
            continue;
        for (const EventPiece& piece : event.pieces)
            for (auto& [record, details] : listed)
                if (record.id == piece.record)
                    for (common::MotionPeriod& period : details.periods)
                        if (period.start == piece.start && period.end == piece.end)
                            period.kind = kManualPeriodKind;
    }
    // The day's bounds in the station's time, so that a page in another time zone draws the
    // day as the station keeps it.
    std::string body = "{\"camera\": " + std::to_string(*camera) + ", \"day\": " + common::jsonString(dayText)
        + ", \"begin\": " + std::to_string(day->begin) + ", \"end\": " + std::to_string(day->end) + ", \"records\": [";
    bool first = true;
    // Each row gives id, times, "event" or "normal", whether it is still being written, the video
    // kind, the size and the periods.
    for (const auto& [record, details] : listed) {
        body += first ? "" : ", ";
        first = false;
        body += "{\"id\": " + common::jsonString(FormatRecordId(record.id)) + ", \"start\": " + std::to_string(record.start)
            + ", \"end\": " + std::to_string(record.end) + ", \"kind\": "
            + common::jsonString(record.kind == common::kRecordKindEvent ? "event" : "normal") + ", \"recording\": "
            + (record.recording ? "true" : "false") + ", \"video\": " + common::jsonString(VideoName(details.video))
            + ", \"bytes\": " + std::to_string(record.bytes) + ", \"periods\": " + PeriodsJson(details.periods) + "}";
    }
    FootageAnswer answer;
    answer.body = body + "]}";
    return answer;
}

FootageAnswer FootageService::events(const QueryArgs& args)
{
    FootageAnswer refusal;
    const auto camera = CameraOf(args, catalog_, refusal);
    if (!camera)
        return refusal;
    const auto span = ParseSpan(args);
    if (!span)
        return Refusal(400, "from and to must be times (seconds since 1970 or YYYY-MM-DD[THH:MM[:SS]]), from not after to");

    // Newest first, so that a long span answers with its latest events and says there is more.
    const auto all = catalog_.allRecords(*camera);
    // upper is the first record starting at or after to, reading all as sorted by start. Walking
    // back collects records newest first and stops at the first one ending at or before from.
    auto upper = std::lower_bound(all->begin(), all->end(), span->to,
                                  [](const CatalogRecord& record, int32_t to) { return record.start < to; });
    std::vector<const CatalogRecord*> chosen;
    bool more = false;
    for (auto it = upper; it != all->begin();) {
        --it;
        if (it->end <= span->from)
            break;
        // More than kMaxRecordsExamined records leaves the oldest out and reports more.
        if (chosen.size() >= kMaxRecordsExamined) {
            more = true;
            break;
        }
        chosen.push_back(&*it);
    }
    // The neighbours too, so that an event the station split at a file change is told whole.
    const size_t firstIndex = chosen.empty() ? 0 : static_cast<size_t>(chosen.back() - all->data());
    const size_t lastIndex = chosen.empty() ? 0 : static_cast<size_t>(chosen.front() - all->data());
    std::vector<const CatalogRecord*> ordered;
    // One record before and one after are added even when they lie outside the span, and all are
    // put oldest first as AssembleEvents expects.
    if (!chosen.empty()) {
        if (firstIndex > 0)
            ordered.push_back(&(*all)[firstIndex - 1]);
        for (auto it = chosen.rbegin(); it != chosen.rend(); ++it)
            ordered.push_back(*it);
        if (lastIndex + 1 < all->size())
            ordered.push_back(&(*all)[lastIndex + 1]);
    }
    std::vector<RecordActivity> activity;
    for (const CatalogRecord* record : ordered) {
        // Each record goes through catalog_.check on a copy, and those it rejects are left out.
        std::optional<CatalogRecord> checked = *record;
        if (!catalog_.check(*checked))
            continue;
        RecordActivity item;
        item.id = checked->id;
        item.start = checked->start;
        item.end = checked->end;
        item.kind = checked->kind;
        item.periods = catalog_.details(*checked).periods;
        activity.push_back(std::move(item));
    }
    std::vector<FootageEvent> events = AssembleEvents(activity, manualTriggersOf(*camera));
    // Drops events lying wholly outside the span, such as those of the added neighbours; one that
    // crosses a bound stays whole.
    std::erase_if(events, [&](const FootageEvent& event) { return event.end <= span->from || event.start >= span->to; });
    // stable_sort keeps the assembly order for equal starts; cutting to kMaxEvents then keeps the
    // newest.
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.start > b.start; });
    if (events.size() > kMaxEvents) {
        events.resize(kMaxEvents);
        more = true;
    }
    std::string body = "{\"camera\": " + std::to_string(*camera) + ", \"from\": " + std::to_string(span->from)
        + ", \"to\": " + std::to_string(span->to) + ", \"events\": [";
    for (size_t i = 0; i < events.size(); ++i) {
        const FootageEvent& event = events[i];
        body += i > 0 ? ", " : "";
        body += "{\"start\": " + std::to_string(event.start) + ", \"end\": " + std::to_string(event.end)
            + ", \"kind\": " + common::jsonString(EventKindName(event.kind))
            + ", \"record\": " + common::jsonString(FormatRecordId(event.pieces.front().record)) + ", \"periods\": [";
        for (size_t k = 0; k < event.pieces.size(); ++k) {
            const EventPiece& piece = event.pieces[k];
            body += k > 0 ? ", " : "";
            body += "{\"record\": " + common::jsonString(FormatRecordId(piece.record))
                + ", \"start\": " + std::to_string(piece.start) + ", \"end\": " + std::to_string(piece.end) + "}";
        }
        body += "]}";
    }
    FootageAnswer answer;
    answer.body = body + "], \"more\": " + (more ? "true" : "false") + "}";
    return answer;
}

// Finished records give 0. For a record being written, a "v" must be 1..record.bytes and is
// remembered. Without v, a remembered size younger than kSnapshotReuse and not above the current
// size is reused and its time refreshed; otherwise the current size is taken. For example, asked
// at 5 MB and again 30 s later at 6 MB, it still gives 5 MB, so the cache name stays the same.
uint64_t FootageService::snapshotBytes(const CatalogRecord& record, const QueryArgs& args, bool& valid)
{
    valid = true;
    if (!record.recording)
        return 0;
    const std::pair<int, int32_t> key { record.id.camera, record.id.start };
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(snapshotsMutex_);
    if (const auto field = args.find("v"); field != args.end()) {
        const auto bytes = ParseByteCount(field->second);
        if (!bytes || *bytes > record.bytes || *bytes == 0) {
            valid = false;
            return 0;
        }
        // An explicit v also replaces the size later requests without v will reuse.
        snapshots_[key] = { static_cast<uint64_t>(*bytes), now };
        return static_cast<uint64_t>(*bytes);
    }
    auto it = snapshots_.find(key);
    if (it != snapshots_.end() && now - it->second.second < kSnapshotReuse && it->second.first <= record.bytes) {
        it->second.second = now;
        return it->second.first;
    }
    // Records finish and are forgotten here; the map never holds more than a few.
    std::erase_if(snapshots_, [&](const auto& item) { return now - item.second.second >= kSnapshotReuse; });
    snapshots_[key] = { record.bytes, now };
    return record.bytes;
}

// Shared by playback and playbackStatus, so both derive the same cacheName and a status request
// finds the play request's job. On refusal it fills status and error and returns false.
bool FootageService::planPlayback(std::string_view id, const QueryArgs& args, PlayPlan& plan, int& status, std::string& error)
{
    const auto recordId = ParseRecordId(id);
    std::optional<CatalogRecord> record = recordId ? catalog_.find(*recordId) : std::nullopt;
    if (!record) {
        status = 404;
        error = "no such record";
        return false;
    }
    plan.details = catalog_.details(*record);
    if (!plan.details.readable || plan.details.video == VideoKind::Other) {
        status = 422;
        error = "this record's video cannot be played in a browser";
        return false;
    }
    bool valid = true;
    const uint64_t snapshot = snapshotBytes(*record, args, valid);
    if (!valid) {
        status = 400;
        error = "v is not a size of this record";
        return false;
    }
    // "10" passes and "10.5" is refused. A nonzero offset needs Vx01 video and must be less than
    // end minus start: for a record from 100 to 160, from=59 passes and from=60 is refused. "0"
    // passes on any video and counts as no offset.
    int64_t fromSeconds = 0;
    if (const auto field = args.find("from"); field != args.end()) {
        const auto fromMs = ParseOffsetMs(field->second);
        if (!fromMs || *fromMs % 1000 != 0) {
            status = 400;
            error = "from must be whole seconds into the record";
            return false;
        }
        // H.264 is carried over and sought in as it is; only an encode can begin anywhere.
        if (*fromMs > 0 && plan.details.video != VideoKind::Vx01) {
            status = 400;
            error = "from is only for records encoded for the browser";
            return false;
        }
        fromSeconds = *fromMs / 1000;
        if (fromSeconds > 0 && fromSeconds >= static_cast<int64_t>(record->end) - record->start) {
            status = 400;
            error = "from lies beyond the record's end";
            return false;
        }
    }
    // Camera 2, start 1700000000 gives "c2-1700000000-" plus 16 hex digits plus ".mp4", and
    // from=30 adds "-from-30" before ".mp4".
    plan.request.cacheName = "c" + std::to_string(record->id.camera) + "-" + std::to_string(record->id.start) + "-"
        + Fingerprint(RecordIdentity(*record, snapshot) + kPlayVersion)
        + (fromSeconds > 0 ? "-from-" + std::to_string(fromSeconds) : std::string()) + ".mp4";
    // Vx01 needs an encode slot; H.264 runs as a light job.
    plan.request.weight = plan.details.video == VideoKind::Vx01 ? JobWeight::Encode : JobWeight::Light;
    plan.request.arguments = { "play" };
    if (fromSeconds > 0)
        plan.request.arguments.insert(plan.request.arguments.end(), { "--from-ms", std::to_string(fromSeconds * 1000) });
    // The producer gets the same size the cache name was made from.
    if (record->recording)
        plan.request.arguments.insert(plan.request.arguments.end(), { "--bytes", std::to_string(snapshot) });
    plan.request.arguments.push_back(record->path);
    plan.request.contentType = "video/mp4";
    plan.request.readWhileMade = true;
    plan.record = std::move(*record);
    return true;
}

// Plan checks run before cacheReady_, so a bad request gets its 4xx even when the cache cannot be
// used; open's error text comes back with 503.
MediaAnswer FootageService::playback(std::string_view id, const QueryArgs& args)
{
    PlayPlan plan;
    int status = 0;
    std::string error;
    if (!planPlayback(id, args, plan, status, error))
        return MediaRefusal(status, error);
    if (!cacheReady_)
        return MediaRefusal(503, "the footage cache folder cannot be used");
    MediaAnswer answer;
    answer.stream = jobs_->open(plan.request, error);
    if (!answer.stream)
        return MediaRefusal(503, error);
    return answer;
}

// Opens no job. Because planPlayback runs snapshotBytes, a status request also refreshes or sets
// the remembered size, and a different v or from names a different job.
FootageAnswer FootageService::playbackStatus(std::string_view id, const QueryArgs& args)
{
    PlayPlan plan;
    int status = 0;
    std::string error;
    if (!planPlayback(id, args, plan, status, error))
        return Refusal(status, error);
    FootageAnswer answer;
    answer.body = "{\"id\": " + common::jsonString(FormatRecordId(plan.record.id)) + ", "
        + ProgressJson(jobs_->progressOf(plan.request.cacheName))
        + ", \"encode\": " + (plan.request.weight == JobWeight::Encode ? "true" : "false") + "}";
    return answer;
}

FootageAnswer FootageService::statusOf(const MediaStream& stream) const
{
    FootageAnswer answer;
    // Looked up by the stream's name, the cacheName it was opened under.
    answer.body = "{" + ProgressJson(jobs_->progressOf(stream.name())) + "}";
    return answer;
}

MediaAnswer FootageService::picture(std::string_view id, const QueryArgs& args)
{
    const auto recordId = ParseRecordId(id);
    std::optional<CatalogRecord> record = recordId ? catalog_.find(*recordId) : std::nullopt;
    if (!record)
        return MediaRefusal(404, "no such record");
    const auto field = args.find("t");
    // A missing t is refused like a malformed one.
    const auto offset = field != args.end() ? ParseOffsetMs(field->second) : std::nullopt;
    if (!offset)
        return MediaRefusal(400, "t must be seconds into the record (0, 12, 12.5)");
    const RecordDetails details = catalog_.details(*record);
    if (!details.readable || details.video == VideoKind::Other)
        return MediaRefusal(422, "this record's video cannot be shown");
    if (!cacheReady_)
        return MediaRefusal(503, "the footage cache folder cannot be used");
    bool valid = true;
    const uint64_t snapshot = snapshotBytes(*record, args, valid);
    if (!valid)
        return MediaRefusal(400, "v is not a size of this record");
    JobRequest request;
    // The offset in ms ends the name, so t=12.5 gives "-12500.jpg".
    request.cacheName = "c" + std::to_string(record->id.camera) + "-" + std::to_string(record->id.start) + "-"
        + Fingerprint(RecordIdentity(*record, snapshot) + kPictureVersion) + "-" + std::to_string(*offset) + ".jpg";
    request.weight = JobWeight::Light;
    request.arguments = { "picture", "--at-ms", std::to_string(*offset) };
    if (record->recording)
        request.arguments.insert(request.arguments.end(), { "--bytes", std::to_string(snapshot) });
    request.arguments.push_back(record->path);
    request.contentType = "image/jpeg";
    std::string error;
    MediaAnswer answer;
    answer.stream = jobs_->open(request, error);
    if (!answer.stream)
        return MediaRefusal(503, error);
    return answer;
}

// Two forms: "id" downloads one whole record. Otherwise "camera" with both "from" and "to" is
// needed, with the span at most kMaxDownloadSeconds and at most kMaxDownloadRecords records.
MediaAnswer FootageService::download(const QueryArgs& args)
{
    std::vector<CatalogRecord> records;
    int32_t from = 0;
    int32_t to = 0;
    std::string fileName;
    int camera = 0;
    if (const auto idField = args.find("id"); idField != args.end()) {
        const auto recordId = ParseRecordId(idField->second);
        std::optional<CatalogRecord> record = recordId ? catalog_.find(*recordId) : std::nullopt;
        if (!record)
            return MediaRefusal(404, "no such record");
        camera = record->id.camera;
        from = record->start;
        to = record->end;
        fileName = LocalStamp(record->start, "%Y-%m-%d_%H-%M-%S");
        records.push_back(std::move(*record));
    } else {
        const auto field = args.find("camera");
        const auto cameraNumber = field != args.end() ? ParseCameraNumber(field->second) : std::nullopt;
        if (!cameraNumber)
            return MediaRefusal(400, "camera or id must name what to download");
        if (!catalog_.hasCamera(*cameraNumber))
            return MediaRefusal(404, "no such camera");
        camera = *cameraNumber;
        const auto span = ParseSpan(args);
        // ParseSpan accepts missing bounds, so both are demanded here.
        if (!span || args.count("from") == 0 || args.count("to") == 0 || span->to <= span->from)
            return MediaRefusal(400, "from and to must give the span to download");
        if (span->to - span->from > kMaxDownloadSeconds)
            return MediaRefusal(400, "a download spans at most " + std::to_string(kMaxDownloadSeconds / 3600) + " hours");
        from = span->from;
        to = span->to;
        records = catalog_.recordsBetween(camera, from, to);
        if (records.empty())
            return MediaRefusal(404, "no record in that span");
        if (records.size() > kMaxDownloadRecords)
            return MediaRefusal(400, "that span holds too many records for one download");
        // The name gives the clipped start and length. For from 1000, to 1600 and records
        // 900..1200 and 1200..1500, the start is 1000 and the length 1500 − 1000 = 500, giving
        // "_500s".
        fileName = LocalStamp(std::max(from, records.front().start), "%Y-%m-%d_%H-%M-%S") + "_"
            + std::to_string(std::min(to, records.back().end) - std::max(from, records.front().start)) + "s";
    }
    char cameraText[16];
    // Camera 3 gives "camera03_".
    std::snprintf(cameraText, sizeof cameraText, "camera%02d_", camera);
    fileName = cameraText + fileName + ".mp4";

    bool encode = false;
    std::string identity = kDownloadVersion;
    for (const CatalogRecord& record : records) {
        const RecordDetails details = catalog_.details(record);
        // One unplayable record refuses the whole download; one Vx01 record makes the whole job an
        // encode.
        if (!details.readable || details.video == VideoKind::Other)
            return MediaRefusal(422, "the video of " + FormatRecordId(record.id) + " cannot be made MP4");
        encode = encode || details.video == VideoKind::Vx01;
    }
    if (!cacheReady_)
        return MediaRefusal(503, "the footage cache folder cannot be used");
    JobRequest request;
    request.arguments = { "export" };
    // The cut inside the first and the last record, as the record player's span export cuts.
    const CatalogRecord& first = records.front();
    const CatalogRecord& last = records.back();
    // For from 1000 and a first record starting at 900, this adds --cut-from-ms 100000. A cut-to
    // is added only when to falls inside the last record.
    if (from > first.start)
        request.arguments.insert(request.arguments.end(),
                                 { "--cut-from-ms", std::to_string(static_cast<int64_t>(from - first.start) * 1000) });
    if (to < last.end && to > last.start)
        request.arguments.insert(request.arguments.end(),
                                 { "--cut-to-ms", std::to_string(static_cast<int64_t>(to - last.start) * 1000) });
    identity += "|" + std::to_string(from) + "|" + std::to_string(to);
    for (const CatalogRecord& record : records) {
        bool valid = true;
        // Downloads pass no "v", so valid stays true, and records being written use the remembered
        // or current size.
        const uint64_t snapshot = snapshotBytes(record, {}, valid);
        if (record.recording)
            request.arguments.insert(request.arguments.end(), { "--bytes", std::to_string(snapshot) });
        request.arguments.push_back(record.path);
        // The identity takes the span and each record's identity. The "d<hash>/" prefix puts the
        // file in a subfolder, which CacheFolder keeps as a "folder/file" entry.
        identity += "|" + RecordIdentity(record, snapshot);
    }
    request.cacheName = "d" + Fingerprint(identity) + "/" + fileName;
    request.weight = encode ? JobWeight::Encode : JobWeight::Light;
    request.contentType = "video/mp4";
    request.fileName = fileName;
    std::string error;
    MediaAnswer answer;
    answer.stream = jobs_->open(request, error);
    if (!answer.stream)
        return MediaRefusal(503, error);
    return answer;
}

// Whole entries are freed, so the result can exceed bytesWanted. The log rounds down to whole MB,
// so a release under 1 MB is logged as 0.
uint64_t FootageService::releaseCache(uint64_t bytesWanted)
{
    const uint64_t freed = cache_.release(bytesWanted);
    if (freed > 0)
        note("Footage: emptied " + std::to_string(freed / (1024 * 1024)) + " MB of the cache folder to make room for records");
    return freed;
}

uint64_t FootageService::cacheBytes() const
{
    return cache_.totalBytes();
}

} // namespace vantry::footage
