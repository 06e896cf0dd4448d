// The station's off-site copies: a queue of uploads kept on disk in the data folder's Offsite
// folder (one small file per upload, written whole before it counts), so that a restart, a
// crash or kill -9 loses nothing; worker threads that copy the files to the store, at most two
// at a time, within the bandwidth and processor budget; retries that back off up to 15 minutes;
// and the daily removal of the station's own objects older than nKeepDays.
//
// Every object arrives once: an upload is forgotten only after the store confirmed it, a
// multipart upload goes on from its last confirmed part after a restart, and a repeated try
// writes the same object under the same name again.
#pragma once

#include "station/offsite/s3_client.h"
#include "station/offsite/transfer_budget.h"

#include "common/offsite_state.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantry::station::offsite {

enum class UploadKind : uint8_t {
    Picture = 0, // event pictures go first: they are small and show the event within seconds
    Record = 1,
};

struct UploadItem {
    UploadKind kind = UploadKind::Record;
    std::string sourcePath; // the local file
    std::string objectKey;  // PREFIX/cameraNN/YYYY-MM-DD/NAME (objectKeyFor)
    int camera = 0;         // 1-based, for the log
    std::string contentType = "application/octet-stream";
    S3Metadata metadata; // camera, start, end, motion

    // Kept by the queue.
    uint64_t sequence = 0;
    int64_t queuedAtSeconds = 0; // wall clock
    int tries = 0;
    S3UploadState multipart;
    // The file went (recycling) or was withdrawn while its multipart upload was unfinished:
    // what is left to do is to abort that upload on the store, so that it drops the parts.
    bool withdrawn = false;
};

// The usual upload of a finished record or an event picture: the object's name from the
// prefix, the camera and the day, and its metadata (start and end as local ISO 8601 times,
// motion as "HH:MM:SS-HH:MM:SS" periods joined by ',').
UploadItem makeUpload(UploadKind kind, const std::string& sourcePath, const std::string& prefix, int camera, std::time_t start,
                      std::time_t end, const std::string& motionPeriods = {});

class OffsiteQueue {
public:
    struct Config {
        std::string dataFolder; // the queue lives in dataFolder + "/Offsite/"
        S3Endpoint endpoint;
        std::string prefix; // the station's own objects, for nKeepDays
        int maxKBps = 0;
        int keepDays = 0;
        double cpuShare = 0.25; // of one core, for hashing and sending together
        int workers = 2;        // 0: none; the queue only keeps its files (copies switched off)
        // Waits after 1, 2, ... failed tries of an upload; the last repeats.
        std::vector<std::chrono::milliseconds> retryDelays { std::chrono::seconds(15), std::chrono::seconds(30),
                                                             std::chrono::minutes(1),  std::chrono::minutes(2),
                                                             std::chrono::minutes(4),  std::chrono::minutes(8),
                                                             std::chrono::minutes(15) };
        // How often the old objects are looked for (also once at start).
        std::chrono::milliseconds expiryInterval { std::chrono::hours(24) };
        // A line in the text log; an entry for the Operation log.
        std::function<void(const std::string&)> textLog;
        std::function<void(const std::string&)> operationLog;
        // A file that went (recycling) before it was copied: the camera and the file's name.
        std::function<void(int camera, const std::string& fileName)> recycledBeforeCopy;
        // A copy the store confirmed (for recycling, which prefers records already copied).
        std::function<void(const UploadItem&)> uploaded;
        // Today as "YYYY-MM-DD" (tests); empty: the local date.
        std::function<std::string()> today;
    };

    explicit OffsiteQueue(Config config);
    ~OffsiteQueue();
    OffsiteQueue(const OffsiteQueue&) = delete;
    OffsiteQueue& operator=(const OffsiteQueue&) = delete;

    // Keeps the upload on disk before it returns, then wakes a worker. An upload of an object
    // that is already waiting is not added twice. False when it could not be kept.
    bool enqueue(UploadItem item);
    // The file went (recycling): its uploads are forgotten, a running one is cancelled, and none
    // of them is reported through recycledBeforeCopy (the caller tells). A multipart upload that
    // had begun is aborted on the store; until the store confirmed that, the abort is kept on
    // disk and tried again (also after a restart). True when an upload of the file waited.
    bool withdraw(const std::string& sourcePath);
    // New settings (the dialog): the store, the limits; waiting uploads are tried at once.
    void reconfigure(const S3Endpoint& endpoint, const std::string& prefix, int maxKBps, int keepDays);
    // Stops the workers, ending running transfers; waiting uploads stay on disk.
    void stop();

    // Uploads that wait or go (aborts of withdrawn ones not counted).
    std::size_t waitingCount() const;
    std::size_t abortingCount() const;
    // For the settings dialog (on is set).
    common::OffsiteQueueState state() const;
    // Seconds the oldest waiting upload has waited (wall clock); 0 when none waits.
    int64_t oldestWaitingSeconds() const;
    bool isWaiting(const std::string& sourcePath) const;
    uint64_t uploadedCount() const { return uploaded_; }
    // Why the last try failed, empty once an upload went through again.
    std::string lastProblem() const;
    std::string folder() const { return folder_; }

private:
    using Clock = std::chrono::steady_clock;
    struct Waiting {
        UploadItem item;
        Clock::time_point notBefore {};
        bool running = false;
    };
    struct ActiveClient {
        uint64_t sequence = 0; // 0: not an upload's (the expiry)
        S3Client* client = nullptr;
    };

    void workerLoop();
    // One try of an upload, or of the abort of a withdrawn one; called and returning locked.
    void runUpload(std::unique_lock<std::mutex>& lock, uint64_t sequence);
    void runAbort(std::unique_lock<std::mutex>& lock, uint64_t sequence);
    // A try's end: the store or its settings hold every upload, the object's own problem only it.
    void scheduleRetry(Waiting& waiting, const S3Result& result);
    std::vector<Waiting>::iterator findWaiting(uint64_t sequence);
    void expiryLoop();
    void runExpiry(S3Client& client);
    bool store(const UploadItem& item);
    void forget(const UploadItem& item);
    void load();
    std::string jobPath(uint64_t sequence) const;
    void log(const std::string& text) const;
    // A failure's line goes out when it differs from the last one, so that a store that
    // refuses every try fills no log.
    void noteProblem(const S3Result& result, const UploadItem& item);
    void noteSuccess();
    Clock::duration retryDelay(int tries) const;

    Config config_;
    std::string folder_;
    TransferBudget budget_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Waiting> queue_;
    uint64_t nextSequence_ = 1;
    // A problem of the store as a whole holds every upload until then.
    Clock::time_point storeBlockedUntil_ {};
    int storeFailures_ = 0;
    std::string lastProblem_;
    int64_t problemSince_ = 0;
    int64_t lastCopiedAt_ = 0;
    // The kind of the store-wide problem last said: the same kind is not said again when only
    // its details differ (a store going away refuses some tries and resets others).
    S3Problem lastStoreProblem_ = S3Problem::None;
    std::atomic<bool> stop_ { false };
    std::atomic<uint64_t> uploaded_ { 0 };
    std::vector<ActiveClient> activeClients_;
    std::vector<std::thread> workers_;
    std::thread expiry_;
    uint64_t configGeneration_ = 0;
};

} // namespace vantry::station::offsite
