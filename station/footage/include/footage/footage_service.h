// The footage service: what the web server calls to let a browser find and play recordings.
// It answers the JSON queries (days with records, a day's records, events between two times),
// hands out files made for browsers (a record as MP4, a picture at a moment, a download of a
// record or an event as MP4 with its SHA-256 sum), and keeps what it made in a bounded cache
// folder. It knows nothing of HTTP: the web server maps its routes onto these calls, and the
// answers carry the status to send.
//
// Records are named only by their ids ("<camera>-<start>"); see record_catalog.h for how an
// id reaches a file. Every call may come from any thread.
//
// Serving a MediaStream: while its file is being made (CompleteSize() empty) the bytes written
// so far never change and more follow, so a range that starts within AvailableBytes() can be
// answered at once ("Content-Range: bytes A-B/*") and one beyond it by waiting in Read(); once
// complete it is a plain file of CompleteSize() bytes. Downloads and pictures are read only
// once complete. A stream held open keeps its job alive; dropping every stream of a job lets it
// go (see media_jobs.h).
#pragma once

#include "footage/cache_folder.h"
#include "footage/footage_query.h"
#include "footage/media_jobs.h"
#include "footage/record_catalog.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vantry::footage {

struct FootageSettings {
    std::vector<CameraFolder> cameras;
    std::string cacheFolder;
    uint64_t cacheLimitBytes = uint64_t { 2 } << 30;
    // What was used this recently stays beyond the bound (a browser fetches an MP4 in parts).
    std::chrono::milliseconds cacheKeepsRecent { 60'000 };
    // The producer program; empty: "vyfootage" beside the running program.
    std::string producerProgram;
    int encodeSlots = 2;
    int lightSlots = 2;
    size_t waitingLimit = 16;
    int niceness = 10;
    std::chrono::milliseconds abandonAfter { 20'000 };
    std::chrono::milliseconds yieldAfter { 2'000 }; // see media_jobs.h
    // Refusals and failures, one line each (the station's text log).
    std::function<void(const std::string&)> log;
    // The moments a camera's manual trigger was pressed (see ManualTriggers in
    // footage_events.h): how a trigger's span, which the record keeps like a motion period, is
    // listed as a manual event. Unset: every period is a motion.
    std::function<std::vector<int32_t>(int camera)> manualTriggers;
};

// A JSON answer (or the error text of a refusal) with the HTTP status to send.
struct FootageAnswer {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
};

// A file for the browser: the stream to read, or a refusal (status and text).
struct MediaAnswer {
    int status = 200;
    std::string error;
    std::shared_ptr<MediaStream> stream;
};

// The longest span a download takes, and the most records in it.
inline constexpr int32_t kMaxDownloadSeconds = 3 * 3600;
inline constexpr size_t kMaxDownloadRecords = 48;
// The most events one answer lists, and the most records one events query reads.
inline constexpr size_t kMaxEvents = 500;
inline constexpr size_t kMaxRecordsExamined = 3000;

class FootageService {
public:
    explicit FootageService(FootageSettings settings);
    ~FootageService();
    FootageService(const FootageService&) = delete;
    FootageService& operator=(const FootageService&) = delete;

    // False when the cache folder cannot be prepared (the queries still work).
    bool cacheReady() const { return cacheReady_; }
    // The cameras and their storage folders after a change of the settings.
    void setCameras(std::vector<CameraFolder> cameras);

    // GET /api/days?camera=N
    FootageAnswer days(const QueryArgs& args);
    // GET /api/records?camera=N&day=YYYY-MM-DD
    FootageAnswer records(const QueryArgs& args);
    // GET /api/events?camera=N&from=..&to=.. (newest first)
    FootageAnswer events(const QueryArgs& args);

    // GET /records/ID.mp4[?v=BYTES][&from=SECONDS]: the record as MP4 for a browser's <video>.
    // A record still being written is made from its first v bytes (the "bytes" its listing
    // gave), so that the requests of one playing all read the same file. from (whole seconds
    // into a VX01 record, before its end): a video of its own from that moment to the end, its
    // time 0 at that moment, so that a moment the encode of the whole record has not reached
    // yet shows at once; it is one more encode, shared and cached like any other.
    MediaAnswer playback(std::string_view id, const QueryArgs& args);
    // Where the making of that MP4 (the same v and from) stands: {"state": "queued",
    // "position": 2}, {"state": "running", "percent": 40} and so on.
    FootageAnswer playbackStatus(std::string_view id, const QueryArgs& args);
    // The same for any file handed out (a download waiting in line, say).
    FootageAnswer statusOf(const MediaStream& stream) const;
    // GET /records/ID.jpg?t=SECONDS: the picture at that offset into the record.
    MediaAnswer picture(std::string_view id, const QueryArgs& args);
    // A download as MP4 with its sum file: id=ID (a whole record) or camera=N&from=..&to=..
    // (a span, an event), made as the record player's export makes it.
    MediaAnswer download(const QueryArgs& args);

    // For the station's recycling: empties the cache folder (least recently used first) until
    // bytesWanted are freed. Returns the bytes freed.
    uint64_t releaseCache(uint64_t bytesWanted);
    uint64_t cacheBytes() const;

    RecordCatalog& catalog() { return catalog_; }
    MediaJobs& jobs() { return *jobs_; }

private:
    struct PlayPlan {
        CatalogRecord record;
        RecordDetails details;
        JobRequest request;
    };
    // The record and the job that makes its MP4; status and error when there is none.
    bool planPlayback(std::string_view id, const QueryArgs& args, PlayPlan& plan, int& status, std::string& error);
    uint64_t snapshotBytes(const CatalogRecord& record, const QueryArgs& args, bool& valid);
    void note(const std::string& line) const;
    std::vector<int32_t> manualTriggersOf(int camera) const;

    FootageSettings settings_;
    RecordCatalog catalog_;
    CacheFolder cache_;
    bool cacheReady_ = false;
    std::unique_ptr<MediaJobs> jobs_;
    // The snapshot last made of each record still being written, so that requests without a
    // size keep reading one file for a while.
    std::mutex snapshotsMutex_;
    std::map<std::pair<int, int32_t>, std::pair<uint64_t, std::chrono::steady_clock::time_point>> snapshots_;
};

} // namespace vantry::footage
