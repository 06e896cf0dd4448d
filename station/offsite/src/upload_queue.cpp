/*
 * Keeps a durable queue of files to copy to an S3 store, one job file per upload in the data
 * folder's Offsite folder, and runs up to two worker threads plus an expiry thread over it.
 * enqueue writes a job and wakes the workers. Each worker picks the best due entry, marks it
 * running and lets go of the mutex for the network call; after taking it back, it finds the entry
 * again by sequence to erase, rewrite or reschedule it. Withdrawals and uploads left unfinished
 * become withdrawn jobs that abort the store's multipart uploads. mutex_ guards the queue, active
 * clients, settings and problem state; stop cancels every active client and joins all threads.
 */
#include "station/offsite/upload_queue.h"

#include "station/offsite/offsite_objects.h"

#include "common/folder_prep.h"
#include "common/job_text.h"
#include "platform/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <tuple>

namespace vantry::station::offsite {

namespace {

// A job file is named kJobPrefix, a 12-digit sequence and kJobSuffix; load reads only names of
// that shape.
constexpr const char* kJobPrefix = "job-";
constexpr const char* kJobSuffix = ".upload";
// Caps on the meta and part lines load takes from one job; further lines of either kind are
// skipped.
constexpr std::size_t kMaxMetadata = 16;
constexpr std::size_t kMaxParts = 10000;
// An abort the store keeps refusing for a reason of the upload's own (not the store's or the
// settings') is not tried for ever: such a store drops unfinished uploads by its own rules.
constexpr int kMaxAbortTries = 8;

// Wall-clock seconds for times written into jobs and reported; retries are timed on the steady
// Clock.
int64_t wallSeconds()
{
    return static_cast<int64_t>(std::time(nullptr));
}

// "/data/cam1/a.avi" gives "a.avi"; a path without a slash is returned as it is.
std::string fileNameOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string contentTypeOf(const std::string& name)
{
    // Matched on a lower-cased copy, so "A.JPEG" is image/jpeg; any suffix not listed is sent as
    // generic bytes.
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto endsWith = [&](const char* suffix) {
        const std::size_t n = std::strlen(suffix);
        return lower.size() >= n && lower.compare(lower.size() - n, n, suffix) == 0;
    };
    if (endsWith(".avi"))
        return "video/x-msvideo";
    if (endsWith(".jpg") || endsWith(".jpeg"))
        return "image/jpeg";
    if (endsWith(".bmp"))
        return "image/bmp";
    if (endsWith(".mp4"))
        return "video/mp4";
    return "application/octet-stream";
}

bool fileExists(const std::string& path)
{
    struct stat info {};
    // Only a regular file counts; a directory or a failed stat gives false, which runUpload takes
    // as the source being gone.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A job is written whole under a temporary name of its own (".part", which a start clears away),
// flushed to the disk and renamed over the old one, so that a crash leaves either the old or the
// new job, never half of one.
bool writeWhole(const std::string& path, const std::string& text, std::string* errorText)
{
    platform::AtomicWriteOptions options;
    options.mode = 0600;
    options.durability = platform::WriteDurability::SyncedToDisk;
    options.temporaryPath = path + ".part";
    return platform::writeWholeFile(path, text, options, errorText);
}

} // namespace

// Sequence, queue time, tries and multipart state are left for enqueue to set; the motion entry is
// added only when there are periods.
UploadItem makeUpload(UploadKind kind, const std::string& sourcePath, const std::string& prefix, int camera, std::time_t start,
                      std::time_t end, const std::string& motionPeriods)
{
    UploadItem item;
    item.kind = kind;
    item.sourcePath = sourcePath;
    item.camera = camera;
    const std::string name = fileNameOf(sourcePath);
    // The key uses the local day of start, not of end, so a recording that crosses midnight goes
    // under the day it began.
    item.objectKey = objectKeyFor(prefix, camera, localDay(start), name);
    item.contentType = contentTypeOf(name);
    item.metadata = { { "camera", std::to_string(camera) }, { "start", localIsoTime(start) }, { "end", localIsoTime(end) } };
    if (!motionPeriods.empty())
        item.metadata.emplace_back("motion", motionPeriods);
    return item;
}

OffsiteQueue::OffsiteQueue(Config config)
    : config_(std::move(config))
    , budget_(config_.maxKBps, config_.cpuShare)
{
    folder_ = config_.dataFolder + "/Offsite/";
    std::string error;
    if (!common::prepareFolder(folder_, &error))
        log("Off-site copies: cannot prepare the queue folder: " + error);
    // Loaded before any thread starts, so load fills the queue and nextSequence_ without the lock.
    load();
    // With no workers the queue is stopped at once: jobs stay on disk, nothing is sent and enqueue
    // refuses new items.
    if (config_.workers <= 0) {
        stop_ = true;
        return;
    }
    // At most two uploads run at once, whatever the settings ask.
    const int workers = std::min(config_.workers, 2);
    for (int i = 0; i < workers; ++i)
        workers_.emplace_back([this] { workerLoop(); });
    expiry_ = std::thread([this] { expiryLoop(); });
}

OffsiteQueue::~OffsiteQueue()
{
    stop();
}

void OffsiteQueue::log(const std::string& text) const
{
    if (config_.textLog)
        config_.textLog(text);
}

void OffsiteQueue::stop()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        // Cancelling under the lock reaches every client now in a network call, so uploads, aborts
        // and the expiry pass return instead of running on.
        for (const ActiveClient& active : activeClients_)
            active.client->cancel();
    }
    // Releases threads sleeping in the byte or CPU budget inside a cancelled call.
    budget_.stop();
    wake_.notify_all();
    // The joinable checks and the cleared vector let stop run again, as the destructor does after
    // an explicit stop.
    for (std::thread& worker : workers_)
        if (worker.joinable())
            worker.join();
    workers_.clear();
    if (expiry_.joinable())
        expiry_.join();
}

std::string OffsiteQueue::jobPath(uint64_t sequence) const
{
    // The zero padding makes name order equal sequence order, which load's sort relies on:
    // sequence 42 is job-000000000042.upload.
    char name[48];
    std::snprintf(name, sizeof name, "%s%012llu%s", kJobPrefix, static_cast<unsigned long long>(sequence), kJobSuffix);
    return folder_ + name;
}

bool OffsiteQueue::store(const UploadItem& item)
{
    // One key=value line per field, string values escaped so each stays within its line; load
    // reads the same keys back.
    std::ostringstream text;
    text << "kind=" << static_cast<int>(item.kind) << "\n"
         << "source=" << common::escapeJobValue(item.sourcePath) << "\n"
         << "key=" << common::escapeJobValue(item.objectKey) << "\n"
         << "camera=" << item.camera << "\n"
         << "contentType=" << common::escapeJobValue(item.contentType) << "\n"
         << "queuedAt=" << item.queuedAtSeconds << "\n"
         << "tries=" << item.tries << "\n";
    if (item.withdrawn)
        text << "withdrawn=1\n";
    for (const auto& [name, value] : item.metadata)
        text << "meta=" << common::escapeJobValue(name) << "\t" << common::escapeJobValue(value) << "\n";
    // The multipart section, with file size, change time and each finished part, is written only
    // while an upload id is held, so a restart carries the parts already sent.
    if (!item.multipart.uploadId.empty()) {
        text << "uploadId=" << common::escapeJobValue(item.multipart.uploadId) << "\n"
             << "uploadFileSize=" << item.multipart.fileSize << "\n"
             << "uploadFileModified=" << item.multipart.fileModifiedNs << "\n";
        for (const S3Part& part : item.multipart.parts)
            text << "part=" << part.number << "\t" << common::escapeJobValue(part.etag) << "\t"
                 << common::escapeJobValue(part.checksum) << "\n";
    }
    std::string error;
    // Every caller holds mutex_, so no two threads write one job at once; enqueue refuses the item
    // on failure, the other callers keep the entry in memory regardless.
    if (!writeWhole(jobPath(item.sequence), text.str(), &error)) {
        log("Off-site copies: cannot keep the waiting upload: " + error);
        return false;
    }
    return true;
}

void OffsiteQueue::forget(const UploadItem& item)
{
    ::unlink(jobPath(item.sequence).c_str());
}

void OffsiteQueue::load()
{
    DIR* folder = ::opendir(folder_.c_str());
    if (!folder)
        return;
    std::vector<std::string> names;
    const std::string suffix = kJobSuffix;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        // With the 4-character prefix, the length check also requires at least one character
        // between prefix and suffix.
        if (name.rfind(kJobPrefix, 0) == 0 && name.size() > suffix.size() + 4
            && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(name);
        else if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0)
            ::unlink((folder_ + name).c_str()); // a job a crash left half written never counted
    }
    ::closedir(folder);
    // Sorting the names puts jobs in sequence order, so the queue comes back in the order it had.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        UploadItem item;
        // The sequence comes from the file name, not its contents; parsing stops at the first
        // non-digit, and a name without digits gives 0, rejected below.
        item.sequence = std::strtoull(name.c_str() + std::strlen(kJobPrefix), nullptr, 10);
        FILE* in = std::fopen((folder_ + name).c_str(), "re");
        if (!in)
            continue;
        char* line = nullptr;
        std::size_t capacity = 0;
        ssize_t length = 0;
        bool readable = true;
        while ((length = ::getline(&line, &capacity, in)) > 0) {
            std::string text(line, static_cast<std::size_t>(length));
            if (!text.empty() && text.back() == '\n')
                text.pop_back();
            const std::size_t equals = text.find('=');
            // Lines without '=' and unknown keys are skipped, so extra lines do not make a job
            // unreadable.
            if (equals == std::string::npos)
                continue;
            const std::string key = text.substr(0, equals);
            const std::string raw = text.substr(equals + 1);
            if (key == "kind") {
                // Any kind other than "0" is read as Record.
                item.kind = raw == "0" ? UploadKind::Picture : UploadKind::Record;
            } else if (key == "source") {
                item.sourcePath = common::unescapeJobValue(raw);
            } else if (key == "key") {
                item.objectKey = common::unescapeJobValue(raw);
            } else if (key == "camera") {
                item.camera = std::atoi(raw.c_str());
            } else if (key == "contentType") {
                item.contentType = common::unescapeJobValue(raw);
            } else if (key == "queuedAt") {
                item.queuedAtSeconds = std::atoll(raw.c_str());
            } else if (key == "tries") {
                item.tries = std::max(0, std::atoi(raw.c_str()));
            } else if (key == "withdrawn") {
                item.withdrawn = raw == "1";
            } else if (key == "meta" && item.metadata.size() < kMaxMetadata) {
                const std::size_t tab = raw.find('\t');
                if (tab != std::string::npos)
                    item.metadata.emplace_back(common::unescapeJobValue(raw.substr(0, tab)),
                                               common::unescapeJobValue(raw.substr(tab + 1)));
            } else if (key == "uploadId") {
                item.multipart.uploadId = common::unescapeJobValue(raw);
            } else if (key == "uploadFileSize") {
                item.multipart.fileSize = std::strtoull(raw.c_str(), nullptr, 10);
            } else if (key == "uploadFileModified") {
                item.multipart.fileModifiedNs = std::atoll(raw.c_str());
            } else if (key == "part" && item.multipart.parts.size() < kMaxParts) {
                const std::size_t first = raw.find('\t');
                const std::size_t second = first == std::string::npos ? first : raw.find('\t', first + 1);
                // A part line needs both tabs; one with fewer makes the whole job unreadable.
                if (second == std::string::npos) {
                    readable = false;
                    continue;
                }
                S3Part part;
                part.number = std::atoi(raw.substr(0, first).c_str());
                part.etag = common::unescapeJobValue(raw.substr(first + 1, second - first - 1));
                part.checksum = common::unescapeJobValue(raw.substr(second + 1));
                // Parts are kept in order from 1; anything else is not a state to go on from.
                if (part.number != static_cast<int>(item.multipart.parts.size()) + 1)
                    readable = false;
                item.multipart.parts.push_back(std::move(part));
            }
        }
        std::free(line);
        std::fclose(in);
        // A job needs a sequence above 0, a key and an absolute source path; otherwise it is set
        // aside.
        if (item.sequence == 0 || item.objectKey.empty() || item.sourcePath.empty() || item.sourcePath[0] != '/')
            readable = false;
        if (!readable) {
            log("Off-site copies: a waiting upload could not be read and is left out: " + folder_ + name);
            ::rename((folder_ + name).c_str(), (folder_ + name + ".bad").c_str());
            continue;
        }
        // nextSequence_ stays above every job kept, withdrawn ones included, so new jobs never
        // reuse a kept job's name.
        nextSequence_ = std::max(nextSequence_, item.sequence + 1);
        if (item.withdrawn && item.multipart.uploadId.empty()) {
            ::unlink((folder_ + name).c_str()); // nothing of it is on the store
            continue;
        }
        // Jobs from before are due at once and not running.
        queue_.push_back({ std::move(item), Clock::now(), false });
    }
    const std::size_t aborts = static_cast<std::size_t>(
        std::count_if(queue_.begin(), queue_.end(), [](const Waiting& waiting) { return waiting.item.withdrawn; }));
    const std::size_t uploads = queue_.size() - aborts;
    if (uploads > 0)
        log("Off-site copies: " + std::to_string(uploads)
            + (uploads == 1 ? " upload from before is waiting" : " uploads from before are waiting"));
    if (aborts > 0)
        log("Off-site copies: " + std::to_string(aborts)
            + (aborts == 1 ? " unfinished upload from before is still to be aborted on the store"
                           : " unfinished uploads from before are still to be aborted on the store"));
}

bool OffsiteQueue::enqueue(UploadItem item)
{
    if (stop_)
        return false;
    if (item.objectKey.empty() || item.sourcePath.empty()) {
        log("Off-site copies: an upload without a file or a name is left out");
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        // An item with the same key and source already waiting counts as queued: true is returned
        // and no second job is written.
        for (const Waiting& waiting : queue_)
            if (!waiting.item.withdrawn && waiting.item.objectKey == item.objectKey && waiting.item.sourcePath == item.sourcePath)
                return true;
        item.sequence = nextSequence_++;
        item.queuedAtSeconds = wallSeconds();
        item.tries = 0;
        // Multipart state and a withdrawn mark from the caller are dropped, so a new job always
        // starts a fresh upload.
        item.multipart = {};
        item.withdrawn = false;
        // If the job cannot be written the item is not queued, so every queued upload has its job
        // on disk.
        if (!store(item))
            return false;
        queue_.push_back({ std::move(item), Clock::now(), false });
    }
    wake_.notify_all();
    return true;
}

bool OffsiteQueue::withdraw(const std::string& sourcePath)
{
    std::lock_guard lock(mutex_);
    bool found = false;
    // Every waiting entry for the path is marked, not just the first; entries already withdrawn
    // are left alone, so a second withdraw of the same path returns false.
    std::erase_if(queue_, [&](Waiting& waiting) {
        if (waiting.item.sourcePath != sourcePath || waiting.item.withdrawn)
            return false;
        found = true;
        waiting.item.withdrawn = true;
        waiting.item.tries = 0;
        if (waiting.running) {
            // Its try is cancelled; the worker then aborts what it began. A job with parts on
            // the store says "withdrawn" until then, so that a crash meanwhile still leads to
            // the abort; one without goes now (should its try begin a multipart upload after
            // all, keeping that upload's state writes the job again, withdrawn).
            for (const ActiveClient& active : activeClients_)
                if (active.sequence == waiting.item.sequence)
                    active.client->cancel();
            if (waiting.item.multipart.uploadId.empty())
                forget(waiting.item);
            else
                store(waiting.item);
            return false;
        }
        // Not running and never begun: job and entry go now.
        if (waiting.item.multipart.uploadId.empty()) {
            forget(waiting.item);
            return true;
        }
        // The store holds parts of it: they go before the job does.
        store(waiting.item);
        // Due at once, and as an abort it ranks ahead of every upload.
        waiting.notBefore = Clock::now();
        return false;
    });
    if (found)
        wake_.notify_all();
    return found;
}

void OffsiteQueue::reconfigure(const S3Endpoint& endpoint, const std::string& prefix, int maxKBps, int keepDays)
{
    {
        std::lock_guard lock(mutex_);
        config_.endpoint = endpoint;
        config_.prefix = prefix;
        config_.maxKBps = maxKBps;
        config_.keepDays = keepDays;
        // The new generation wakes the expiry thread for a pass under the new settings.
        ++configGeneration_;
        // New settings deserve a try at once.
        storeBlockedUntil_ = {};
        storeFailures_ = 0;
        for (Waiting& waiting : queue_)
            waiting.notBefore = Clock::now();
    }
    // Done after letting go of mutex_; the budget locks its own mutex.
    budget_.setMaxKBps(maxKBps);
    wake_.notify_all();
}

std::size_t OffsiteQueue::waitingCount() const
{
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(queue_.begin(), queue_.end(), [](const Waiting& waiting) { return !waiting.item.withdrawn; }));
}

std::size_t OffsiteQueue::abortingCount() const
{
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(queue_.begin(), queue_.end(), [](const Waiting& waiting) { return waiting.item.withdrawn; }));
}

int64_t OffsiteQueue::oldestWaitingSeconds() const
{
    std::lock_guard lock(mutex_);
    // Zero when nothing waits; withdrawn entries are not counted.
    int64_t oldest = 0;
    const int64_t now = wallSeconds();
    for (const Waiting& waiting : queue_)
        if (!waiting.item.withdrawn)
            oldest = std::max(oldest, now - waiting.item.queuedAtSeconds);
    return oldest;
}

common::OffsiteQueueState OffsiteQueue::state() const
{
    std::lock_guard lock(mutex_);
    common::OffsiteQueueState state;
    state.on = true;
    for (const Waiting& waiting : queue_) {
        if (waiting.item.withdrawn) {
            ++state.aborting;
            continue;
        }
        ++state.waiting;
        // oldestQueuedAt 0 doubles as not yet set.
        if (state.oldestQueuedAt == 0 || waiting.item.queuedAtSeconds < state.oldestQueuedAt)
            state.oldestQueuedAt = waiting.item.queuedAtSeconds;
    }
    state.problem = lastProblem_;
    // problemSince is reported only while a problem stands.
    state.problemSince = lastProblem_.empty() ? 0 : problemSince_;
    state.copied = uploaded_;
    state.lastCopiedAt = lastCopiedAt_;
    return state;
}

bool OffsiteQueue::isWaiting(const std::string& sourcePath) const
{
    std::lock_guard lock(mutex_);
    return std::any_of(queue_.begin(), queue_.end(),
                       [&](const Waiting& waiting) { return waiting.item.sourcePath == sourcePath && !waiting.item.withdrawn; });
}

std::string OffsiteQueue::lastProblem() const
{
    std::lock_guard lock(mutex_);
    return lastProblem_;
}

OffsiteQueue::Clock::duration OffsiteQueue::retryDelay(int tries) const
{
    // With delays {1 min, 5 min, 30 min}: tries 0 or 1 give 1 min, 2 gives 5 min, and 3 or more
    // stay at 30 min. Without delays every wait is 15 minutes.
    const auto& delays = config_.retryDelays;
    if (delays.empty())
        return std::chrono::minutes(15);
    return delays[std::min<std::size_t>(static_cast<std::size_t>(std::max(tries, 1)) - 1, delays.size() - 1)];
}

void OffsiteQueue::noteProblem(const S3Result& result, const UploadItem& item)
{
    std::string line;
    {
        std::lock_guard lock(mutex_);
        // A store-wide problem is reported by its reason alone; one of a single upload gets its
        // key in front.
        const bool storeWide = isStoreWideProblem(result.problem);
        const std::string problem = storeWide ? result.reason : item.objectKey + ": " + result.reason;
        // The same text, or another store-wide problem of the same kind, is recorded but not
        // logged again, so a long outage logs once.
        const bool said = problem == lastProblem_ || (storeWide && result.problem == lastStoreProblem_);
        // problemSince_ marks the first of a run of problems and stays while they follow one
        // another.
        if (lastProblem_.empty())
            problemSince_ = wallSeconds();
        lastProblem_ = problem;
        lastStoreProblem_ = storeWide ? result.problem : S3Problem::None;
        if (said)
            return;
        line = "Off-site copies wait: " + problem;
    }
    log(line);
}

void OffsiteQueue::noteSuccess()
{
    bool recovered = false;
    {
        std::lock_guard lock(mutex_);
        recovered = !lastProblem_.empty();
        lastProblem_.clear();
        problemSince_ = 0;
        lastStoreProblem_ = S3Problem::None;
        // A success also resets the store-wide back-off count, so the next store failure starts
        // from the first delay.
        storeFailures_ = 0;
    }
    if (recovered)
        log("Off-site copies go out again.");
}

std::vector<OffsiteQueue::Waiting>::iterator OffsiteQueue::findWaiting(uint64_t sequence)
{
    return std::find_if(queue_.begin(), queue_.end(), [&](const Waiting& waiting) { return waiting.item.sequence == sequence; });
}

void OffsiteQueue::workerLoop()
{
    // The worker holds mutex_ throughout, except in a wait or while runUpload or runAbort is in a
    // network call.
    std::unique_lock lock(mutex_);
    while (!stop_) {
        const Clock::time_point now = Clock::now();
        Waiting* next = nullptr;
        Clock::time_point wakeAt = Clock::time_point::max();
        // Aborts first (one short request each), then pictures, then records, each in order.
        const auto rank = [](const Waiting& waiting) {
            return std::tuple(!waiting.item.withdrawn, waiting.item.kind, waiting.item.sequence);
        };
        for (Waiting& waiting : queue_) {
            // Running entries are skipped, so two workers never take the same one.
            if (waiting.running)
                continue;
            // A store-wide block holds back aborts as well as uploads.
            const Clock::time_point due = std::max(waiting.notBefore, storeBlockedUntil_);
            if (due > now) {
                wakeAt = std::min(wakeAt, due);
                continue;
            }
            if (!next || rank(waiting) < rank(*next))
                next = &waiting;
        }
        // Nothing due: sleep until the earliest due time, or until a notify from enqueue,
        // withdraw, reconfigure or stop.
        if (!next) {
            if (wakeAt == Clock::time_point::max())
                wake_.wait(lock);
            else
                wake_.wait_until(lock, wakeAt);
            continue;
        }
        next->running = true;
        // The entry may move while the lock is let go: it is found again by its sequence.
        const uint64_t sequence = next->item.sequence;
        if (next->item.withdrawn)
            runAbort(lock, sequence);
        else
            runUpload(lock, sequence);
    }
}

void OffsiteQueue::scheduleRetry(Waiting& waiting, const S3Result& result)
{
    waiting.running = false;
    // Cancelled and NoSuchUpload go again at once, with no added wait.
    if (result.problem == S3Problem::Cancelled || result.problem == S3Problem::NoSuchUpload) {
        waiting.notBefore = Clock::now();
    } else if (isStoreWideProblem(result.problem)) {
        // The store or its settings: every upload waits, and the waits grow together.
        const Clock::time_point failedAt = Clock::now();
        // Only a failure after the block has run out counts, so both workers failing in one outage
        // add one step: with delays {1 min, 5 min} the store waits 1 min, then 5 min after the
        // next failure past that.
        if (failedAt >= storeBlockedUntil_) {
            ++storeFailures_;
            storeBlockedUntil_ = failedAt + retryDelay(storeFailures_);
        }
    } else {
        // The entry's own back-off grows with its tries, which the caller has already counted.
        waiting.notBefore = Clock::now() + retryDelay(waiting.item.tries);
    }
}

void OffsiteQueue::runUpload(std::unique_lock<std::mutex>& lock, uint64_t sequence)
{
    // Copies of the item and endpoint let the network work run without the lock; a reconfigure
    // meanwhile affects only the next try.
    UploadItem item = findWaiting(sequence)->item;
    const S3Endpoint endpoint = config_.endpoint;
    lock.unlock();

    S3Result result;
    // A missing source skips the store and goes to the gone path below with an empty result.
    bool gone = !fileExists(item.sourcePath);
    if (!gone) {
        S3Client client(endpoint);
        client.setBudget(&budget_);
        // Each unfinished multipart upload the client reports becomes a withdrawn job, queued only
        // if its file could be written.
        client.setAbandonedUploads([&](const std::string& key, const std::string& uploadId) {
            // Its parts are aborted later like those of a withdrawn upload, from a job of its own.
            std::lock_guard keepLock(mutex_);
            UploadItem abort = item;
            abort.objectKey = key;
            abort.sequence = nextSequence_++;
            abort.queuedAtSeconds = wallSeconds();
            abort.tries = 0;
            abort.withdrawn = true;
            abort.multipart = {};
            abort.multipart.uploadId = uploadId;
            if (store(abort))
                queue_.push_back({ std::move(abort), Clock::now(), false });
        });
        {
            std::lock_guard registerLock(mutex_);
            // Registered so stop and withdraw can cancel it; checking stop and withdrawn after
            // registering covers a withdrawal made between the pick and here.
            activeClients_.push_back({ sequence, &client });
            const auto at = findWaiting(sequence);
            if (stop_ || (at != queue_.end() && at->item.withdrawn))
                client.cancel();
        }
        // item.multipart carries any parts from before into putFile.
        result = client.putFile(item.objectKey, item.sourcePath, item.contentType, item.metadata, item.multipart,
                                [&](const S3UploadState& state) {
                                    // Kept from the queue's own entry, so that a withdrawal
                                    // meanwhile stays in the job.
                                    std::lock_guard keepLock(mutex_);
                                    item.multipart = state;
                                    if (const auto at = findWaiting(sequence); at != queue_.end()) {
                                        at->item.multipart = state;
                                        store(at->item);
                                    }
                                });
        {
            std::lock_guard registerLock(mutex_);
            std::erase_if(activeClients_, [&](const ActiveClient& active) { return active.client == &client; });
        }
        // Only a local-file error with the file now missing counts as gone; other local errors are
        // retried like any failure.
        gone = !result.ok() && result.problem == S3Problem::LocalFile && !fileExists(item.sourcePath);
    }

    lock.lock();
    auto at = findWaiting(sequence);
    // An entry already erased needs nothing more.
    if (at == queue_.end())
        return;
    at->item.multipart = item.multipart;
    if (at->item.withdrawn) {
        // Withdrawn while it went. A copy that went through stays; parts of one that did not
        // are aborted next.
        if (result.ok() || at->item.multipart.uploadId.empty()) {
            forget(at->item);
            queue_.erase(at);
            return;
        }
        at->item.tries = 0;
        store(at->item);
        at->running = false;
        at->notBefore = Clock::now();
        return;
    }
    if (gone) {
        // Recycling took the file without telling (or before a restart): any parts it left on
        // the store are aborted, durably, like those of a withdrawn one.
        if (at->item.multipart.uploadId.empty()) {
            forget(at->item);
            queue_.erase(at);
        } else {
            at->item.withdrawn = true;
            at->item.tries = 0;
            store(at->item);
            at->running = false;
            at->notBefore = Clock::now();
        }
        // Callbacks run without mutex_, so they can call back into the queue.
        lock.unlock();
        log("Off-site copies: " + item.sourcePath + " went before it was copied");
        if (config_.recycledBeforeCopy)
            config_.recycledBeforeCopy(item.camera, fileNameOf(item.sourcePath));
        lock.lock();
        return;
    }
    if (result.ok()) {
        forget(at->item);
        queue_.erase(at);
        ++uploaded_;
        lastCopiedAt_ = wallSeconds();
        lock.unlock();
        noteSuccess();
        if (config_.uploaded)
            config_.uploaded(item);
        lock.lock();
        return;
    }
    // A cancelled try counts toward neither tries nor the back-off and is not reported as a
    // problem.
    if (result.problem != S3Problem::Cancelled) {
        ++at->item.tries;
        store(at->item);
        item.tries = at->item.tries;
    }
    scheduleRetry(*at, result);
    if (result.problem != S3Problem::Cancelled) {
        lock.unlock();
        noteProblem(result, item);
        lock.lock();
    }
}

void OffsiteQueue::runAbort(std::unique_lock<std::mutex>& lock, uint64_t sequence)
{
    // The copy keeps tries from before this attempt, which the logging below uses to report only
    // the first failure.
    const UploadItem item = findWaiting(sequence)->item;
    const S3Endpoint endpoint = config_.endpoint;
    lock.unlock();

    S3Client client(endpoint);
    {
        std::lock_guard registerLock(mutex_);
        activeClients_.push_back({ sequence, &client });
        // Registered before the call so stop can cancel it.
        if (stop_)
            client.cancel();
    }
    const S3Result result = client.abortMultipartUpload(item.objectKey, item.multipart.uploadId);
    lock.lock();
    std::erase_if(activeClients_, [&](const ActiveClient& active) { return active.client == &client; });
    auto at = findWaiting(sequence);
    if (at == queue_.end())
        return;
    // An upload the store no longer knows has no parts left to drop.
    const bool done = result.ok() || result.problem == S3Problem::NoSuchUpload || result.problem == S3Problem::NoSuchKey;
    // Only failures of the upload itself lead to giving up, never store-wide or cancelled ones;
    // with kMaxAbortTries 8, the job goes at the failure that would make tries 8.
    const bool givenUp = !done && !isStoreWideProblem(result.problem) && result.problem != S3Problem::Cancelled
        && at->item.tries + 1 >= kMaxAbortTries;
    if (done || givenUp) {
        forget(at->item);
        queue_.erase(at);
        lock.unlock();
        if (done)
            log("Off-site copies: the unfinished upload of " + item.objectKey + " was aborted on the store.");
        else
            log("Off-site copies: the unfinished upload of " + item.objectKey + " cannot be aborted (" + result.reason
                + "); the store keeps its parts.");
        // NoSuchUpload or NoSuchKey end the job but are not taken as the store working again.
        if (result.ok())
            noteSuccess();
        lock.lock();
        return;
    }
    if (result.problem != S3Problem::Cancelled) {
        ++at->item.tries;
        store(at->item);
    }
    scheduleRetry(*at, result);
    if (result.problem == S3Problem::Cancelled)
        return;
    lock.unlock();
    if (isStoreWideProblem(result.problem))
        noteProblem(result, item);
    else if (item.tries == 0)
        log("Off-site copies: the unfinished upload of " + item.objectKey + " cannot be aborted yet: " + result.reason);
    lock.lock();
}

void OffsiteQueue::expiryLoop()
{
    std::unique_lock lock(mutex_);
    // The first look a little after the start, so that the uploads that waited go first.
    Clock::time_point nextRun = Clock::now() + std::min<Clock::duration>(config_.expiryInterval, std::chrono::seconds(5));
    uint64_t generation = configGeneration_;
    while (!stop_) {
        // Only stop or a new settings generation ends the wait early; on waking, the time check
        // below skips a pass that is not yet due.
        wake_.wait_until(lock, nextRun, [&] { return stop_ || configGeneration_ != generation; });
        if (stop_)
            break;
        if (configGeneration_ != generation) {
            generation = configGeneration_;
            // New settings bring a pass at once, and the interval restarts from it.
            nextRun = Clock::now();
            continue;
        }
        if (Clock::now() < nextRun)
            continue;
        // The next pass is set before keepDays is checked, so with expiry off the loop still wakes
        // once an interval.
        nextRun = Clock::now() + config_.expiryInterval;
        if (config_.keepDays <= 0)
            continue;
        S3Client client(config_.endpoint);
        // Registered so stop can cancel the pass.
        activeClients_.push_back({ 0, &client });
        lock.unlock();
        runExpiry(client);
        lock.lock();
        std::erase_if(activeClients_, [&](const ActiveClient& active) { return active.client == &client; });
    }
}

void OffsiteQueue::runExpiry(S3Client& client)
{
    std::string prefix;
    int keepDays = 0;
    {
        // Settings are copied under the lock; the pass runs without it.
        std::lock_guard lock(mutex_);
        prefix = config_.prefix;
        keepDays = config_.keepDays;
    }
    // Only the station's own folder: another station's objects, or the user's, share the bucket.
    std::string folder = prefix;
    // "cams//" becomes "cams/", and an empty prefix or one of only slashes deletes nothing, as the
    // listing would span the whole bucket.
    while (!folder.empty() && folder.back() == '/')
        folder.pop_back();
    if (folder.empty())
        return;
    folder += "/";
    std::vector<S3ObjectInfo> objects;
    const S3Result listed = client.listObjects(folder, objects);
    if (!listed.ok()) {
        if (listed.problem != S3Problem::Cancelled)
            log("Off-site copies: cannot look for old objects: " + listed.reason);
        return;
    }
    const std::string today = config_.today ? config_.today() : localDay(std::time(nullptr));
    // planExpiredObjects picks which listed keys fall outside keepDays, counted from today.
    const std::vector<std::string> expired = planExpiredObjects(prefix, objects, today, keepDays);
    std::size_t deleted = 0;
    for (const std::string& key : expired) {
        // Checked between deletes, so a stop ends the pass after the current request.
        if (stop_)
            return;
        const S3Result result = client.deleteObject(key);
        if (result.ok()) {
            ++deleted;
        } else {
            log("Off-site copies: cannot delete " + key + ": " + result.reason);
            // A store-wide failure ends the pass; a failure on one key goes on to the next.
            if (isStoreWideProblem(result.problem))
                break;
        }
    }
    if (deleted > 0)
        log("Off-site copies: " + std::to_string(deleted) + " objects older than " + std::to_string(keepDays) + " days deleted");
}

} // namespace vantry::station::offsite
