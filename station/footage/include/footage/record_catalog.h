// The records of the station's cameras as the footage service sees them: each camera's record
// index as last saved ("rdb.ndx"), plus the record files its day folders hold beyond it (records
// finished since that save, and the one being written), so that the last minutes are there
// too. Read only: nothing here writes into a record folder.
//
// A record is reached only through its id (camera and start) and this catalog: a path comes
// from the index or from a listing of the camera's own day folders, is a record file name, and
// lies inside the camera's storage folder once links are resolved. Nothing a request carries is
// ever joined to a path.
//
// Thread-safe: the web server asks from its connection threads.
#pragma once

#include "common/record_info.h"
#include "footage/footage_query.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantry::footage {

struct CameraFolder {
    int camera = 0; // 1-based
    std::string storageFolder;
};

struct CatalogRecord {
    RecordId id;
    int32_t start = 0;
    int32_t end = 0;   // for a record being written: its last write
    uint32_t kind = 0; // 0 normal, 1 an event was recorded into it
    uint64_t bytes = 0;
    bool recording = false; // unfinished: played from a repaired copy, the file untouched
    bool indexed = false;   // listed by the saved index (else found in its day folder)
    std::string path;
    // The file's identity: what is made from a record is made anew when the file changes.
    uint64_t inode = 0;
    int64_t modifiedNs = 0;
};

enum class VideoKind { H264, Vx01, Other };

struct RecordDetails {
    bool readable = false;
    VideoKind video = VideoKind::Other;
    double durationSeconds = 0;
    // Motion periods and manual spans from the record information, in time order.
    std::vector<common::MotionPeriod> periods;
};

struct DaySummary {
    std::string day; // "YYYY-MM-DD"
    int32_t start = 0;
    int32_t end = 0;
    size_t records = 0;
    size_t eventRecords = 0;
};

class RecordCatalog {
public:
    RecordCatalog() = default;

    void setCameras(std::vector<CameraFolder> cameras);
    bool hasCamera(int camera) const;
    std::vector<int> cameras() const;

    // Days with records, newest first.
    std::vector<DaySummary> days(int camera);
    // Records that overlap [from, to), in time order. Files that are gone are left out.
    std::vector<CatalogRecord> recordsBetween(int camera, int32_t from, int32_t to);
    // Every record of the camera in time order, without looking at the files.
    std::shared_ptr<const std::vector<CatalogRecord>> allRecords(int camera);
    // The record an id names, checked on the disk; nothing for an id of no record of that
    // camera, or a file that is gone or does not lie in the camera's folder.
    std::optional<CatalogRecord> find(const RecordId& id);
    // Checks a record of AllRecords on the disk as Find does, and brings its size, identity
    // and (while it is written) its end up to date. False when it is gone or out of bounds.
    bool check(CatalogRecord& record);
    // Video kind, length and periods, read from the file (kept while the file stays the same).
    RecordDetails details(const CatalogRecord& record);

private:
    struct Stamp {
        bool exists = false;
        uint64_t inode = 0;
        int64_t modifiedNs = 0;
        uint64_t size = 0;
        friend bool operator==(const Stamp&, const Stamp&) = default;
    };
    struct CameraState {
        std::string folder;
        Stamp indexStamp;
        bool indexRead = false;
        std::vector<CatalogRecord> indexed; // sorted by start
        int32_t indexLatestEnd = 0;
        std::shared_ptr<const std::vector<CatalogRecord>> merged;
        std::vector<std::pair<int32_t, uint64_t>> tailKey; // what the last tail listing found
    };
    struct CachedDetails {
        uint64_t inode = 0;
        int64_t modifiedNs = 0;
        uint64_t size = 0;
        RecordDetails details;
    };

    CameraState* cameraState(int camera);
    void refreshIndex(CameraState& state);
    std::vector<CatalogRecord> listTail(const CameraState& state, int camera) const;
    bool passesChecks(const CameraState& state, CatalogRecord& record) const;

    mutable std::mutex mutex_;
    std::unordered_map<int, CameraState> cameras_;
    std::mutex detailsMutex_;
    std::unordered_map<std::string, CachedDetails> details_;
};

} // namespace vantry::footage
