/*
 * Runs external producer programs that make cached footage files, and lets readers stream each
 * file from disk while it is still being made. MediaJobs::open finds or creates one Job per cache
 * name and hands out a MediaStream, and each live stream counts as a holder of its job. A single
 * supervisor thread runs every 50 ms or when woken: it reads producer progress lines, reaps ended
 * producers and finishes their jobs, fails or kills jobs nobody holds, starts queued jobs within
 * the encode and light slot limits, and drops ended jobs from its list. Streams and the supervisor
 * meet only in the Job: its mutex guards state, progress and holder counts, and its condition
 * variable wakes readers when the file grows or the state changes. Locks are always taken list
 * mutex first, then a job mutex.
 */
#include "footage/media_jobs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// posix_spawn is handed this program's own environment for each producer.
extern char** environ;

namespace vantry::footage {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Both the supervisor's polling period and the longest single wait a reader sleeps before it
// checks the job again, even if no notification comes.
constexpr auto kTick = std::chrono::milliseconds(50);
// What the producer says on a line: "progress <percent>", "error <text>".
constexpr size_t kMaxLineBytes = 1024;

// Returns nullopt when stat fails, for example when the file does not exist, so callers can tell a
// missing file from an empty one.
std::optional<uint64_t> FileSize(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

} // namespace

const char* JobStateName(JobState state)
{
    switch (state) {
    case JobState::None:
        return "none";
    case JobState::Queued:
        return "queued";
    case JobState::Running:
        return "running";
    case JobState::Done:
        return "done";
    case JobState::Failed:
        return "failed";
    }
    // Reached only for a value outside the listed states.
    return "none";
}

// Shared by the supervisor and every stream on it, and kept alive by their shared pointers after
// the supervisor drops it from its list.
class Job {
public:
    JobRequest request;
    std::string finalPath;
    std::string partPath;

    // Guards the fields from state to lastHeld. The producer fields below are changed only by the
    // supervisor, and only while it holds the list mutex, which runningEncodes and runningLight
    // also take to read pid.
    mutable std::mutex mutex;
    std::condition_variable changed;
    // A new job waits for a slot; open sets Done straight away for names already cached.
    JobState state = JobState::Queued;
    int percent = 0;
    std::string error;
    // The part file's size at the last watch; a change wakes waiting readers.
    uint64_t madeBytes = 0;
    // Number of live MediaStreams. At zero, the supervisor fails a queued job and later kills a
    // running one.
    int holders = 0;
    // Set when a stream is made or destroyed; abandonAfter and yieldAfter are measured from it.
    Clock::time_point lastHeld = Clock::now();

    // The producer, while it runs (supervisor thread only).
    pid_t pid = -1;
    // Nonblocking read end of the pipe on the producer's standard output.
    platform::UniqueFd output;
    // Bytes of a line whose newline has not arrived yet, carried from one watch to the next.
    std::string pending;
};

// ---------------------------------------------------------------------------------------
// MediaStream

MediaStream::MediaStream(std::shared_ptr<Job> job)
    : job_(std::move(job))
{
    // Counting the holder restarts the abandon timer, so a job reopened shortly before its cutoff
    // is not killed.
    std::lock_guard lock(job_->mutex);
    ++job_->holders;
    job_->lastHeld = Clock::now();
}

MediaStream::~MediaStream()
{
    // Closes the file before giving up the holder, then stamps lastHeld so abandonAfter counts
    // from when the last stream ended.
    fd_.reset();
    std::lock_guard lock(job_->mutex);
    --job_->holders;
    job_->lastHeld = Clock::now();
}

const std::string& MediaStream::name() const
{
    return job_->request.cacheName;
}

const std::string& MediaStream::contentType() const
{
    return job_->request.contentType;
}

const std::string& MediaStream::fileName() const
{
    return job_->request.fileName;
}

JobProgress MediaStream::progress() const
{
    std::lock_guard lock(job_->mutex);
    JobProgress progress;
    progress.state = job_->state;
    progress.percent = job_->percent;
    progress.error = job_->error;
    return progress;
}

// The size is reported only for a finished job. An open descriptor is measured first, since it
// follows the rename; otherwise the final path is checked.
std::optional<uint64_t> MediaStream::completeSize() const
{
    {
        std::lock_guard lock(job_->mutex);
        if (job_->state != JobState::Done)
            return std::nullopt;
    }
    if (fd_) {
        struct stat st {};
        if (::fstat(fd_.get(), &st) == 0)
            return static_cast<uint64_t>(st.st_size);
    }
    return FileSize(job_->finalPath);
}

// Keeps the first descriptor it opens. Queued jobs, and running jobs not marked readWhileMade,
// have no readable file yet, so this returns false for them.
bool MediaStream::openFile()
{
    if (fd_)
        return true;
    JobState state;
    {
        std::lock_guard lock(job_->mutex);
        state = job_->state;
    }
    if (state == JobState::Done)
        fd_.reset(::open(job_->finalPath.c_str(), O_RDONLY | O_CLOEXEC));
    else if (state == JobState::Running && job_->request.readWhileMade) {
        // The producer renames its file when it is done: the descriptor follows it.
        fd_.reset(::open(job_->partPath.c_str(), O_RDONLY | O_CLOEXEC));
        // The part file may already have been renamed between reading the state and opening it, so
        // the final name is tried next.
        if (!fd_)
            fd_.reset(::open(job_->finalPath.c_str(), O_RDONLY | O_CLOEXEC));
    }
    return fd_.valid();
}

uint64_t MediaStream::availableBytes()
{
    // Zero both when no file can be opened yet and when fstat fails.
    if (!openFile())
        return 0;
    struct stat st {};
    return ::fstat(fd_.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// True once at least bytes bytes exist, or once the job is Done and its file opens, even if that
// file is shorter than bytes. False on failure or when the deadline passes.
bool MediaStream::waitFor(uint64_t bytes, std::chrono::milliseconds wait)
{
    const auto deadline = Clock::now() + wait;
    for (;;) {
        JobState state;
        {
            std::lock_guard lock(job_->mutex);
            state = job_->state;
        }
        if (state == JobState::Failed)
            return false;
        if (state == JobState::Done)
            return openFile();
        if (availableBytes() >= bytes)
            return true;
        std::unique_lock lock(job_->mutex);
        // The wait is capped at kTick, so a notification sent between the checks above and this
        // wait costs at most 50 ms before the next check.
        if (Clock::now() >= deadline)
            return false;
        job_->changed.wait_until(lock, std::min(deadline, Clock::now() + kTick));
    }
}

// Returns the count read, 0 at the end of a finished file, and -1 on failure, timeout or a failed
// pread. Example: with 1000 bytes made, offset 900 and size 4096, at most 100 bytes come back.
int64_t MediaStream::read(uint64_t offset, uint8_t* buffer, size_t size, std::chrono::milliseconds wait)
{
    const auto deadline = Clock::now() + wait;
    for (;;) {
        JobState state;
        {
            std::lock_guard lock(job_->mutex);
            state = job_->state;
        }
        if (state == JobState::Failed)
            return -1;
        if (openFile()) {
            struct stat st {};
            if (::fstat(fd_.get(), &st) != 0)
                return -1;
            const auto made = static_cast<uint64_t>(st.st_size);
            if (offset < made) {
                const size_t count = static_cast<size_t>(std::min<uint64_t>(size, made - offset));
                ssize_t got;
                // Reads are retried when a signal interrupts them; any other pread error is
                // returned as -1.
                while ((got = ::pread(fd_.get(), buffer, count, static_cast<off_t>(offset))) < 0 && errno == EINTR) {}
                return got;
            }
            // The size is final only once the producer is done (and its name then changed).
            std::lock_guard lock(job_->mutex);
            // Done is checked under the lock and the file is measured again, because bytes can
            // land between the first fstat and the state change. If the file grew past offset, the
            // loop reads again instead of reporting the end.
            if (job_->state == JobState::Done) {
                struct stat again {};
                if (::fstat(fd_.get(), &again) == 0 && static_cast<uint64_t>(again.st_size) <= offset)
                    return 0;
                continue;
            }
        }
        // This point is reached while there is no file to read yet, or while a running file has no
        // bytes at offset yet.
        std::unique_lock lock(job_->mutex);
        if (Clock::now() >= deadline)
            return -1;
        job_->changed.wait_until(lock, std::min(deadline, Clock::now() + kTick));
    }
}

// Returns only the first line of the "<final path>.sha256" file next to the output, with a newline
// added. The result is empty if the job is not Done, the file is missing, or the line is over 512
// characters.
std::string MediaStream::sumText() const
{
    {
        std::lock_guard lock(job_->mutex);
        if (job_->state != JobState::Done)
            return {};
    }
    std::ifstream file(job_->finalPath + ".sha256");
    std::string line;
    if (!std::getline(file, line) || line.size() > 512)
        return {};
    return line + "\n";
}

// ---------------------------------------------------------------------------------------
// MediaJobs

MediaJobs::MediaJobs(JobSettings settings, CacheFolder& cache)
    : settings_(std::move(settings))
    , cache_(cache)
{
    // Started last, so settings and cache are in place before the supervisor first reads them.
    supervisor_ = std::thread([this] { supervise(); });
}

MediaJobs::~MediaJobs()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // After the join, no other thread touches the producer fields. Each job still listed has its
    // process group killed, is reaped, and loses its part file.
    supervisor_.join();
    for (const auto& job : jobs_) {
        if (job->pid > 0) {
            ::kill(-job->pid, SIGKILL);
            ::waitpid(job->pid, nullptr, 0);
        }
        job->output.reset();
        std::error_code ec;
        fs::remove(job->partPath, ec);
        std::lock_guard lock(job->mutex);
        // Every job left, including queued ones, is marked Failed and notified, so blocked readers
        // return instead of waiting on a producer that is gone.
        job->state = JobState::Failed;
        job->error = "the footage service stopped";
        job->changed.notify_all();
    }
}

void MediaJobs::note(const std::string& line) const
{
    if (settings_.log)
        settings_.log(line);
}

// Returns a new stream on the listed job with that cache name, whatever its state. Returns
// nullptr, with refusal set, when the queue is full.
std::shared_ptr<MediaStream> MediaJobs::open(const JobRequest& request, std::string& refusal)
{
    std::lock_guard lock(mutex_);
    for (const auto& job : jobs_)
        if (job->request.cacheName == request.cacheName)
            return std::make_shared<MediaStream>(job);
    auto job = std::make_shared<Job>();
    job->request = request;
    job->finalPath = cache_.pathOf(request.cacheName);
    job->partPath = job->finalPath + ".part";
    // A name the cache folder already holds gets a Done job that is never listed and never
    // supervised.
    if (cache_.use(request.cacheName)) {
        job->state = JobState::Done;
        return std::make_shared<MediaStream>(job);
    }
    size_t waiting = 0;
    for (const auto& other : jobs_) {
        std::lock_guard jobLock(other->mutex);
        waiting += other->state == JobState::Queued ? 1 : 0;
    }
    // Example: with waitingLimit 3 and three jobs queued, a fourth distinct name is refused; names
    // already listed or cached are never refused.
    if (waiting >= settings_.waitingLimit) {
        refusal = "too many footage requests wait already (" + std::to_string(waiting) + ")";
        note("Footage: refused " + request.cacheName + ": " + refusal);
        return nullptr;
    }
    // The stream is made before the job is listed, so holders is already 1 when the supervisor
    // first sees it; otherwise the job would be failed as unheld.
    auto stream = std::make_shared<MediaStream>(job);
    jobs_.push_back(job);
    wake_.notify_all();
    return stream;
}

JobProgress MediaJobs::progressOf(const std::string& cacheName) const
{
    std::lock_guard lock(mutex_);
    for (const auto& job : jobs_) {
        if (job->request.cacheName != cacheName)
            continue;
        JobProgress progress;
        {
            std::lock_guard jobLock(job->mutex);
            progress.state = job->state;
            progress.percent = job->percent;
            progress.error = job->error;
        }
        if (progress.state == JobState::Queued)
            progress.position = position(*job);
        return progress;
    }
    JobProgress progress;
    // An unlisted name counts as Done when the cache holds it; otherwise the default progress is
    // returned.
    if (cache_.use(cacheName))
        progress.state = JobState::Done;
    return progress;
}

// One-based rank among queued jobs of the same weight that come earlier in the list, and the
// caller holds the list mutex. Example: two queued encodes and one queued light job ahead of an
// encode give it position 3.
int MediaJobs::position(const Job& job) const
{
    int position = 1;
    for (const auto& other : jobs_) {
        if (other.get() == &job)
            break;
        std::lock_guard lock(other->mutex);
        if (other->state == JobState::Queued && other->request.weight == job.request.weight)
            ++position;
    }
    return position;
}

// Counts jobs whose producer is alive, whatever the job's state.
int MediaJobs::runningEncodes() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(
        jobs_.begin(), jobs_.end(), [](const auto& job) { return job->pid > 0 && job->request.weight == JobWeight::Encode; }));
}

int MediaJobs::runningLight() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(
        jobs_.begin(), jobs_.end(), [](const auto& job) { return job->pid > 0 && job->request.weight == JobWeight::Light; }));
}

void MediaJobs::supervise()
{
    // The list mutex is held for the whole pass and released only while waiting, so open and
    // progressOf block during a pass.
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, kTick);
        if (stopping_)
            break;
        // Output is read and ended producers are reaped first, so a job that just finished becomes
        // Done instead of being killed as abandoned below.
        for (const auto& job : jobs_)
            if (job->pid > 0)
                watch(*job);
        const auto now = Clock::now();
        // The weights some held job waits for.
        bool encodeWaits = false;
        bool lightWaits = false;
        // Only queued jobs that still have holders count as waiting for a slot of their weight.
        for (const auto& job : jobs_) {
            std::lock_guard jobLock(job->mutex);
            if (job->state == JobState::Queued && job->holders > 0)
                (job->request.weight == JobWeight::Encode ? encodeWaits : lightWaits) = true;
        }
        for (const auto& job : jobs_) {
            std::unique_lock jobLock(job->mutex);
            // Held jobs and ended jobs are left alone.
            if (job->holders > 0 || (job->state != JobState::Queued && job->state != JobState::Running))
                continue;
            const bool waitedFor = job->request.weight == JobWeight::Encode ? encodeWaits : lightWaits;
            // A queued job with no holders is failed at once, since no producer was ever started
            // for it.
            if (job->state == JobState::Queued) {
                job->state = JobState::Failed;
                job->error = "nobody waits for it any more";
            } else if (now - job->lastHeld >= settings_.abandonAfter
                       || (waitedFor && now - job->lastHeld >= settings_.yieldAfter)) {
                // The job lock is released while killing and blocking in waitpid, so stream calls
                // on this job are not held up; the negative pid reaches the producer's whole
                // process group.
                jobLock.unlock();
                note("Footage: stopped making " + job->request.cacheName + ": nobody watches it any more"
                     + (waitedFor ? ", and another waits for its place" : ""));
                ::kill(-job->pid, SIGKILL);
                ::waitpid(job->pid, nullptr, 0);
                job->pid = -1;
                job->output.reset();
                std::error_code ec;
                fs::remove(job->partPath, ec);
                jobLock.lock();
                job->state = JobState::Failed;
                job->error = "stopped: nobody watches it any more";
                job->changed.notify_all();
            }
        }
        // Runs after the kills, so slots freed in this pass are reused at once.
        startWaiting();
        // Ended jobs leave the list; streams still holding them keep them alive and see their
        // final state.
        std::erase_if(jobs_, [](const auto& job) {
            std::lock_guard jobLock(job->mutex);
            return job->state == JobState::Done || job->state == JobState::Failed;
        });
    }
}

// Walks the list in order, so earlier queued jobs get free slots first. A job whose weight is full
// is skipped, which lets a later job of the other weight start.
void MediaJobs::startWaiting()
{
    // Slots in use are counted by live producers.
    int encodes = 0;
    int light = 0;
    for (const auto& job : jobs_)
        if (job->pid > 0)
            ++(job->request.weight == JobWeight::Encode ? encodes : light);
    for (const auto& job : jobs_) {
        {
            std::lock_guard jobLock(job->mutex);
            if (job->state != JobState::Queued)
                continue;
        }
        const bool encode = job->request.weight == JobWeight::Encode;
        if ((encode && encodes >= settings_.encodeSlots) || (!encode && light >= settings_.lightSlots))
            continue;
        std::error_code ec;
        fs::create_directories(fs::path(job->finalPath).parent_path(), ec);
        // A stale part file from an earlier attempt is removed before the producer starts.
        fs::remove(job->partPath, ec);

        int pipeFds[2] = { -1, -1 };
        std::string error;
        // Both ends are close-on-exec, so the child keeps only the copy placed on its standard
        // output.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            error = std::string("no pipe for the producer: ") + std::strerror(errno);
        } else {
            platform::UniqueFd readEnd(pipeFds[0]);
            platform::UniqueFd writeEnd(pipeFds[1]);
            // The argument words must outlive argv, whose pointers point into them, until
            // posix_spawn returns. The request's own arguments follow the fixed options.
            std::vector<std::string> words { settings_.producerProgram, "--nice", std::to_string(settings_.niceness), "--out",
                                             job->finalPath };
            words.insert(words.end(), job->request.arguments.begin(), job->request.arguments.end());
            std::vector<char*> argv;
            for (std::string& word : words)
                argv.push_back(word.data());
            argv.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            // Standard input and error go to /dev/null; only standard output reaches the pipe.
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            posix_spawnattr_t attributes;
            posix_spawnattr_init(&attributes);
            // A group of its own, so that stopping it reaches whatever it started; default
            // signal handling and nothing blocked, whatever this program changed for itself.
            sigset_t none;
            sigemptyset(&none);
            sigset_t all;
            sigfillset(&all);
            posix_spawnattr_setsigmask(&attributes, &none);
            posix_spawnattr_setsigdefault(&attributes, &all);
            posix_spawnattr_setpgroup(&attributes, 0);
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
            pid_t pid = -1;
            // posix_spawn does not search PATH, so producerProgram is used as the path it is
            // given.
            const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
            posix_spawn_file_actions_destroy(&actions);
            posix_spawnattr_destroy(&attributes);
            // The parent's write end is closed, so the pipe reaches end of file once the producer
            // and everything it started close their output.
            writeEnd.reset();
            if (spawned != 0) {
                error = "cannot start " + settings_.producerProgram + ": " + std::strerror(spawned);
            } else {
                ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
                // The read end was just made nonblocking, so watch's read loop stops at an empty
                // pipe instead of holding the supervisor.
                job->pid = pid;
                job->output = std::move(readEnd);
            }
        }
        std::lock_guard jobLock(job->mutex);
        if (!error.empty()) {
            note("Footage: " + error);
            job->state = JobState::Failed;
            job->error = error;
        } else {
            job->state = JobState::Running;
            // The count is raised here so later jobs in this same pass see the slot as taken.
            ++(encode ? encodes : light);
        }
        job->changed.notify_all();
    }
}

void MediaJobs::watch(Job& job)
{
    char block[512];
    ssize_t got;
    std::vector<std::string> lines;
    // Reads until the pipe is empty (-1) or closed (0), collecting every complete line.
    while ((got = ::read(job.output.get(), block, sizeof block)) > 0) {
        job.pending.append(block, static_cast<size_t>(got));
        size_t end;
        while ((end = job.pending.find('\n')) != std::string::npos) {
            lines.push_back(job.pending.substr(0, end));
            job.pending.erase(0, end + 1);
        }
        // A producer that never ends its line says nothing we take.
        if (job.pending.size() > kMaxLineBytes)
            job.pending.clear();
    }
    {
        std::lock_guard lock(job.mutex);
        for (const std::string& line : lines) {
            // Example: "progress 140" gives 100, and a non-number gives 0. Only the first error
            // line is kept, cut to 300 characters.
            if (line.rfind("progress ", 0) == 0)
                job.percent = std::clamp(std::atoi(line.c_str() + 9), 0, 100);
            else if (line.rfind("error ", 0) == 0 && job.error.empty())
                job.error = line.substr(6, 300);
        }
        // Waiting readers are woken only when the part file's size has changed since the last
        // watch.
        if (const auto size = FileSize(job.partPath); size && *size != job.madeBytes) {
            job.madeBytes = *size;
            job.changed.notify_all();
        }
    }
    int status = 0;
    // WNOHANG returns at once while the producer still runs, and the job stays Running.
    const pid_t ended = ::waitpid(job.pid, &status, WNOHANG);
    if (ended != job.pid)
        return;
    job.pid = -1;
    job.output.reset();
    // Success needs exit status 0 and a file at the final path. A failure message comes from the
    // producer's own error line first, then the signal, then the exit code, for example "the
    // producer was ended by signal 9".
    const bool exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::string error;
    if (!exited) {
        std::lock_guard lock(job.mutex);
        error = !job.error.empty() ? job.error
            : WIFSIGNALED(status)  ? "the producer was ended by signal " + std::to_string(WTERMSIG(status))
                                   : "the producer failed (exit " + std::to_string(WEXITSTATUS(status)) + ")";
    } else if (!FileSize(job.finalPath)) {
        error = "the producer left no file";
    }
    finish(job, error.empty(), error);
}

// On failure the part file, the final file and its .sha256 file are removed before the state
// changes, so no reader sees Failed while those files are still there.
void MediaJobs::finish(Job& job, bool ok, const std::string& error)
{
    std::error_code ec;
    if (ok) {
        // A good result is handed to the cache folder, and later opens of this name are served
        // from the cache.
        cache_.add(job.request.cacheName);
    } else {
        fs::remove(job.partPath, ec);
        fs::remove(job.finalPath, ec);
        fs::remove(job.finalPath + ".sha256", ec);
        // When the name has a folder part, that folder is removed too; std::filesystem::remove
        // leaves a folder that is not empty.
        if (job.request.cacheName.find('/') != std::string::npos)
            fs::remove(fs::path(job.finalPath).parent_path(), ec);
        note("Footage: cannot make " + job.request.cacheName + ": " + error);
    }
    // Setting the state and notifying last wakes every reader blocked in waitFor or read.
    std::lock_guard lock(job.mutex);
    job.state = ok ? JobState::Done : JobState::Failed;
    if (ok)
        job.percent = 100;
    else
        job.error = error;
    job.changed.notify_all();
}

} // namespace vantry::footage
