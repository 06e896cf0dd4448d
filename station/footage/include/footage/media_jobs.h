// The jobs that make files for browsers (an MP4 of a record, a picture, a download), each run
// by the producer program in a process of its own at low priority, so that a heavy encode or a
// damaged record never holds up or takes down the station. One job per file, shared by every
// viewer who asks for it meanwhile; what is made stays in the cache folder.
//
// At most `encodeSlots` encodes (VX01 pictures made H.264) run at a time and `lightSlots` of the
// rest (remuxes, pictures); further jobs wait in line, each with its place in the line known.
// A job nobody holds any more leaves the line; a running one is stopped after
// `abandonAfter` without a holder, or after `yieldAfter` without one when a job of its weight
// waits for its place (a viewer who moved on to another moment of a record leaves the encode
// of the one before, which would otherwise hold up the new one).
//
// Thread-safe: a supervisor thread starts, watches and ends the producers.
#pragma once

#include "footage/cache_folder.h"
#include "platform/unique_fd.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantry::footage {

enum class JobWeight { Encode, Light };
enum class JobState { None, Queued, Running, Done, Failed };
const char* JobStateName(JobState state);

struct JobProgress {
    JobState state = JobState::None;
    int position = 0; // 1 = next to start, while queued
    int percent = 0;  // while running, when the producer tells
    std::string error;
};

struct JobSettings {
    std::string producerProgram;
    int encodeSlots = 2;
    int lightSlots = 2;
    size_t waitingLimit = 16;
    int niceness = 10;
    std::chrono::milliseconds abandonAfter { 20'000 };
    std::chrono::milliseconds yieldAfter { 2'000 };
    // Refusals and failures, one line each, for the station's text log.
    std::function<void(const std::string&)> log;
};

struct JobRequest {
    std::string cacheName; // the entry it makes, relative to the cache folder
    JobWeight weight = JobWeight::Light;
    std::vector<std::string> arguments; // for the producer, after "--out <file>"
    std::string contentType;
    std::string fileName; // what a download is saved as
    // The file may be read while it is made: its bytes never change once written (the
    // streamed MP4). Otherwise readers wait for the whole file.
    bool readWhileMade = false;
};

class Job;

// A viewer's hold on one file, made or being made. Dropping it releases the hold.
class MediaStream {
public:
    explicit MediaStream(std::shared_ptr<Job> job);
    ~MediaStream();
    MediaStream(const MediaStream&) = delete;
    MediaStream& operator=(const MediaStream&) = delete;

    // The cache entry it is (MediaJobs::ProgressOf tells its place in the line).
    const std::string& name() const;
    const std::string& contentType() const;
    const std::string& fileName() const;
    JobProgress progress() const;
    // The size once the file is complete.
    std::optional<uint64_t> completeSize() const;
    // Bytes that can be read now.
    uint64_t availableBytes();
    // Waits until at least `bytes` can be read, the file is complete, or the job failed; true
    // in the first two cases.
    bool waitFor(uint64_t bytes, std::chrono::milliseconds wait);
    // Reads up to size bytes at offset, waiting up to `wait` for bytes still being made.
    // Returns the count read; 0 at the end of the complete file; -1 when the job failed, the
    // wait ran out, or the file cannot be read.
    int64_t read(uint64_t offset, uint8_t* buffer, size_t size, std::chrono::milliseconds wait);
    // A download's sum file, "<sha256>  <file name>\n"; empty when there is none (yet).
    std::string sumText() const;

private:
    bool openFile();

    std::shared_ptr<Job> job_;
    platform::UniqueFd fd_;
};

class MediaJobs {
public:
    MediaJobs(JobSettings settings, CacheFolder& cache);
    ~MediaJobs(); // stops every producer
    MediaJobs(const MediaJobs&) = delete;
    MediaJobs& operator=(const MediaJobs&) = delete;

    // The file from the cache, or the job that makes it (joined when it runs or waits
    // already, else put in line). Null with the reason when the line is full.
    std::shared_ptr<MediaStream> open(const JobRequest& request, std::string& refusal);
    // Where the job of that entry stands, without starting one.
    JobProgress progressOf(const std::string& cacheName) const;

    int runningEncodes() const;
    int runningLight() const;

private:
    void supervise();
    void startWaiting();
    void watch(Job& job);
    void finish(Job& job, bool ok, const std::string& error);
    int position(const Job& job) const;
    void note(const std::string& line) const;

    JobSettings settings_;
    CacheFolder& cache_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<std::shared_ptr<Job>> jobs_; // queued and running, in the order asked
    std::thread supervisor_;
    friend class MediaStream;
};

} // namespace vantry::footage
