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

namespace vantry::station::offsite {

namespace {

constexpr const char* kJobPrefix = "job-";
constexpr const char* kJobSuffix = ".upload";
constexpr std::size_t kMaxMetadata = 16;
constexpr std::size_t kMaxParts = 10000;

int64_t wallSeconds()
{
    return static_cast<int64_t>(std::time(nullptr));
}

std::string fileNameOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string contentTypeOf(const std::string& name)
{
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

UploadItem makeUpload(UploadKind kind, const std::string& sourcePath, const std::string& prefix, int camera, std::time_t start,
                      std::time_t end, const std::string& motionPeriods)
{
    UploadItem item;
    item.kind = kind;
    item.sourcePath = sourcePath;
    item.camera = camera;
    const std::string name = fileNameOf(sourcePath);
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
    load();
    const int workers = std::clamp(config_.workers, 1, 2);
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
        for (S3Client* client : activeClients_)
            client->cancel();
    }
    budget_.stop();
    wake_.notify_all();
    for (std::thread& worker : workers_)
        if (worker.joinable())
            worker.join();
    workers_.clear();
    if (expiry_.joinable())
        expiry_.join();
}

std::string OffsiteQueue::jobPath(uint64_t sequence) const
{
    char name[48];
    std::snprintf(name, sizeof name, "%s%012llu%s", kJobPrefix, static_cast<unsigned long long>(sequence), kJobSuffix);
    return folder_ + name;
}

bool OffsiteQueue::store(const UploadItem& item)
{
    std::ostringstream text;
    text << "kind=" << static_cast<int>(item.kind) << "\n"
         << "source=" << common::escapeJobValue(item.sourcePath) << "\n"
         << "key=" << common::escapeJobValue(item.objectKey) << "\n"
         << "camera=" << item.camera << "\n"
         << "contentType=" << common::escapeJobValue(item.contentType) << "\n"
         << "queuedAt=" << item.queuedAtSeconds << "\n"
         << "tries=" << item.tries << "\n";
    for (const auto& [name, value] : item.metadata)
        text << "meta=" << common::escapeJobValue(name) << "\t" << common::escapeJobValue(value) << "\n";
    if (!item.multipart.uploadId.empty()) {
        text << "uploadId=" << common::escapeJobValue(item.multipart.uploadId) << "\n"
             << "uploadFileSize=" << item.multipart.fileSize << "\n"
             << "uploadFileModified=" << item.multipart.fileModifiedNs << "\n";
        for (const S3Part& part : item.multipart.parts)
            text << "part=" << part.number << "\t" << common::escapeJobValue(part.etag) << "\t"
                 << common::escapeJobValue(part.checksum) << "\n";
    }
    std::string error;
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
        if (name.rfind(kJobPrefix, 0) == 0 && name.size() > suffix.size() + 4
            && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(name);
        else if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0)
            ::unlink((folder_ + name).c_str()); // a job a crash left half written never counted
    }
    ::closedir(folder);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        UploadItem item;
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
            if (equals == std::string::npos)
                continue;
            const std::string key = text.substr(0, equals);
            const std::string raw = text.substr(equals + 1);
            if (key == "kind") {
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
        if (item.sequence == 0 || item.objectKey.empty() || item.sourcePath.empty() || item.sourcePath[0] != '/')
            readable = false;
        if (!readable) {
            log("Off-site copies: a waiting upload could not be read and is left out: " + folder_ + name);
            ::rename((folder_ + name).c_str(), (folder_ + name + ".bad").c_str());
            continue;
        }
        nextSequence_ = std::max(nextSequence_, item.sequence + 1);
        queue_.push_back({ std::move(item), Clock::now(), false });
    }
    if (!queue_.empty())
        log("Off-site copies: " + std::to_string(queue_.size())
            + (queue_.size() == 1 ? " upload from before is waiting" : " uploads from before are waiting"));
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
        for (const Waiting& waiting : queue_)
            if (waiting.item.objectKey == item.objectKey && waiting.item.sourcePath == item.sourcePath)
                return true;
        item.sequence = nextSequence_++;
        item.queuedAtSeconds = wallSeconds();
        item.tries = 0;
        item.multipart = {};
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
    std::erase_if(queue_, [&](Waiting& waiting) {
        if (waiting.item.sourcePath != sourcePath || waiting.withdrawn)
            return false;
        forget(waiting.item);
        found = true;
        // A running try ends first; its worker then drops it.
        waiting.withdrawn = waiting.running;
        return !waiting.running;
    });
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
        ++configGeneration_;
        // New settings deserve a try at once.
        storeBlockedUntil_ = {};
        storeFailures_ = 0;
        for (Waiting& waiting : queue_)
            waiting.notBefore = Clock::now();
    }
    budget_.setMaxKBps(maxKBps);
    wake_.notify_all();
}

std::size_t OffsiteQueue::waitingCount() const
{
    std::lock_guard lock(mutex_);
    return queue_.size();
}

int64_t OffsiteQueue::oldestWaitingSeconds() const
{
    std::lock_guard lock(mutex_);
    int64_t oldest = 0;
    const int64_t now = wallSeconds();
    for (const Waiting& waiting : queue_)
        oldest = std::max(oldest, now - waiting.item.queuedAtSeconds);
    return oldest;
}

bool OffsiteQueue::isWaiting(const std::string& sourcePath) const
{
    std::lock_guard lock(mutex_);
    return std::any_of(queue_.begin(), queue_.end(),
                       [&](const Waiting& waiting) { return waiting.item.sourcePath == sourcePath && !waiting.withdrawn; });
}

std::string OffsiteQueue::lastProblem() const
{
    std::lock_guard lock(mutex_);
    return lastProblem_;
}

OffsiteQueue::Clock::duration OffsiteQueue::retryDelay(int tries) const
{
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
        const bool storeWide = isStoreWideProblem(result.problem);
        const std::string problem = storeWide ? result.reason : item.objectKey + ": " + result.reason;
        const bool said = problem == lastProblem_ || (storeWide && result.problem == lastStoreProblem_);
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
        lastStoreProblem_ = S3Problem::None;
        storeFailures_ = 0;
    }
    if (recovered)
        log("Off-site copies go out again.");
}

void OffsiteQueue::workerLoop()
{
    std::unique_lock lock(mutex_);
    while (!stop_) {
        const Clock::time_point now = Clock::now();
        Waiting* next = nullptr;
        Clock::time_point wakeAt = Clock::time_point::max();
        for (Waiting& waiting : queue_) {
            if (waiting.running)
                continue;
            const Clock::time_point due = std::max(waiting.notBefore, storeBlockedUntil_);
            if (due > now) {
                wakeAt = std::min(wakeAt, due);
                continue;
            }
            if (!next || std::pair(waiting.item.kind, waiting.item.sequence) < std::pair(next->item.kind, next->item.sequence))
                next = &waiting;
        }
        if (!next) {
            if (wakeAt == Clock::time_point::max())
                wake_.wait(lock);
            else
                wake_.wait_until(lock, wakeAt);
            continue;
        }
        next->running = true;
        UploadItem item = next->item;
        const uint64_t sequence = item.sequence;
        const S3Endpoint endpoint = config_.endpoint;
        lock.unlock();

        S3Result result;
        bool gone = !fileExists(item.sourcePath);
        S3Client client(endpoint);
        if (!gone) {
            client.setBudget(&budget_);
            {
                std::lock_guard registerLock(mutex_);
                activeClients_.push_back(&client);
                if (stop_)
                    client.cancel();
            }
            result = client.putFile(item.objectKey, item.sourcePath, item.contentType, item.metadata, item.multipart,
                                    [&](const S3UploadState& state) {
                                        item.multipart = state;
                                        store(item);
                                    });
            {
                std::lock_guard registerLock(mutex_);
                std::erase(activeClients_, &client);
            }
            gone = !result.ok() && result.problem == S3Problem::LocalFile && !fileExists(item.sourcePath);
        }

        const auto findWaiting = [&]() {
            return std::find_if(queue_.begin(), queue_.end(),
                                [&](const Waiting& waiting) { return waiting.item.sequence == sequence; });
        };
        lock.lock();
        bool withdrawn = false;
        if (auto at = findWaiting(); at != queue_.end() && at->withdrawn) {
            withdrawn = true;
            queue_.erase(at);
        }
        lock.unlock();
        if (withdrawn) {
            if (!result.ok() && !item.multipart.uploadId.empty())
                client.abortMultipartUpload(item.objectKey, item.multipart.uploadId);
            forget(item);
            lock.lock();
            continue;
        }
        if (gone) {
            if (!item.multipart.uploadId.empty()) {
                client.abortMultipartUpload(item.objectKey, item.multipart.uploadId);
            }
            forget(item);
            lock.lock();
            if (auto at = findWaiting(); at != queue_.end())
                queue_.erase(at);
            lock.unlock();
            log("Off-site copies: " + item.sourcePath + " went before it was copied");
            if (config_.recycledBeforeCopy)
                config_.recycledBeforeCopy(item.camera, fileNameOf(item.sourcePath));
            lock.lock();
            continue;
        }
        if (result.ok()) {
            forget(item);
            lock.lock();
            if (auto at = findWaiting(); at != queue_.end())
                queue_.erase(at);
            lock.unlock();
            ++uploaded_;
            noteSuccess();
            if (config_.uploaded)
                config_.uploaded(item);
            lock.lock();
            continue;
        }
        if (result.problem != S3Problem::Cancelled) {
            ++item.tries;
            store(item);
            noteProblem(result, item);
        }
        lock.lock();
        if (auto at = findWaiting(); at != queue_.end()) {
            at->running = false;
            at->item.tries = item.tries;
            at->item.multipart = item.multipart;
            if (result.problem == S3Problem::Cancelled) {
                at->notBefore = Clock::now();
            } else if (isStoreWideProblem(result.problem)) {
                // The store or its settings: every upload waits, and the waits grow together.
                const Clock::time_point failedAt = Clock::now();
                if (failedAt >= storeBlockedUntil_) {
                    ++storeFailures_;
                    storeBlockedUntil_ = failedAt + retryDelay(storeFailures_);
                }
            } else if (result.problem == S3Problem::NoSuchUpload) {
                at->notBefore = Clock::now();
            } else {
                at->notBefore = Clock::now() + retryDelay(item.tries);
            }
        }
    }
}

void OffsiteQueue::expiryLoop()
{
    std::unique_lock lock(mutex_);
    // The first look a little after the start, so that the uploads that waited go first.
    Clock::time_point nextRun = Clock::now() + std::min<Clock::duration>(config_.expiryInterval, std::chrono::seconds(5));
    uint64_t generation = configGeneration_;
    while (!stop_) {
        wake_.wait_until(lock, nextRun, [&] { return stop_ || configGeneration_ != generation; });
        if (stop_)
            break;
        if (configGeneration_ != generation) {
            generation = configGeneration_;
            nextRun = Clock::now();
            continue;
        }
        if (Clock::now() < nextRun)
            continue;
        nextRun = Clock::now() + config_.expiryInterval;
        if (config_.keepDays <= 0)
            continue;
        S3Client client(config_.endpoint);
        activeClients_.push_back(&client);
        lock.unlock();
        runExpiry(client);
        lock.lock();
        std::erase(activeClients_, &client);
    }
}

void OffsiteQueue::runExpiry(S3Client& client)
{
    std::string prefix;
    int keepDays = 0;
    {
        std::lock_guard lock(mutex_);
        prefix = config_.prefix;
        keepDays = config_.keepDays;
    }
    // Only the station's own folder: another station's objects, or the user's, share the bucket.
    std::string folder = prefix;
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
    const std::vector<std::string> expired = planExpiredObjects(prefix, objects, today, keepDays);
    std::size_t deleted = 0;
    for (const std::string& key : expired) {
        if (stop_)
            return;
        const S3Result result = client.deleteObject(key);
        if (result.ok()) {
            ++deleted;
        } else {
            log("Off-site copies: cannot delete " + key + ": " + result.reason);
            if (isStoreWideProblem(result.problem))
                break;
        }
    }
    if (deleted > 0)
        log("Off-site copies: " + std::to_string(deleted) + " objects older than " + std::to_string(keepDays) + " days deleted");
}

} // namespace vantry::station::offsite
