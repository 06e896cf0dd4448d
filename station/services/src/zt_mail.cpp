/*
 * Keeps a queue of event mails on disk and delivers them from one worker thread over SMTP, with
 * pictures added by short-lived snapshot threads. queueMailJob stores a job file. A snapshot
 * thread then writes JPEGs and attaches them one by one through attachPicture, until picturesDone
 * makes the job ready. workerLoop sleeps on wake_ until a ready job exists and nextTry_ has
 * passed, then connects, sends the newest first and reschedules with growing delays on failure.
 * mutex_ guards the queue, settings and schedule, and each job change is rewritten to its file, so
 * the constructor's loadQueue can restore the queue and pictures from an interrupted run.
 */
#include "station/services/zt_mail.h"

#include "station/services/mime_composer.h"

#include "common/camera_word.h"
#include "common/folder_prep.h"
#include "common/job_text.h"
#include "common/jpeg_encoder.h"
#include "platform/atomic_file.h"

#include <dirent.h>
#include <sys/types.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace vantry::station::services {

namespace {

using Clock = std::chrono::steady_clock;

// Job files are named prefix, twelve-digit zero-padded sequence, suffix. A name sort in loadQueue
// is therefore a sequence sort. loadQueue hard-codes the lengths 4 and 5 of these two strings.
constexpr const char* kJobPrefix = "job-";
constexpr const char* kJobSuffix = ".mail";

// Rejects empty names, any '/', and the dot entries, so a name read from a job file and joined to
// its folder stays inside that folder.
bool isPlainFileName(const std::string& name)
{
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// Wall-clock seconds, unlike Clock: queuedAt values are stored on disk and compared after a
// restart.
int64_t nowSeconds()
{
    return static_cast<int64_t>(std::time(nullptr));
}

} // namespace

// Takes the part before the first '@', so "ops@host" gives "ops"; a text without '@' is returned
// whole.
std::string receiverNameOf(const std::string& mailbox)
{
    const size_t at = mailbox.find('@');
    return at == std::string::npos ? mailbox : mailbox.substr(0, at);
}

// Unknown codes give nullopt, which takePictures passes to the frame source as 0 by 0.
std::optional<std::pair<int, int>> snapshotSizeOf(int sizeCode)
{
    switch (sizeCode) {
    case 1:
        return std::pair { 320, 240 };
    case 2:
        return std::pair { 160, 120 };
    case 3:
        return std::pair { 80, 60 };
    default:
        return std::nullopt;
    }
}

// The folder is prepared and the queue loaded before the worker starts, because loadQueue and
// collectLeftoverPictures use queue_ without taking mutex_.
CZtMail::CZtMail(Config config)
    : config_(std::move(config))
    , smtpOptions_(config_.smtp)
{
    mailFolder_ = config_.dataFolder + "/Mail/";
    std::string error;
    // A failure here is only logged; loading and the worker still go ahead.
    if (!common::prepareFolder(mailFolder_, &error))
        log("Cannot prepare the mail folder: " + error);
    loadQueue();
    worker_ = std::thread([this] { workerLoop(); });
}

CZtMail::~CZtMail()
{
    stop();
}

void CZtMail::log(const std::string& text) const
{
    if (config_.textLog)
        config_.textLog(text);
}

void CZtMail::setServer(const std::string& server, const std::string& userName, const std::string& password)
{
    {
        std::lock_guard lock(mutex_);
        server_ = server;
        userName_ = userName;
        password_ = password;
        // New settings deserve a try at once, and their failures are told anew.
        failedTries_ = 0;
        nextTry_ = Clock::now();
        protocolRetried_ = false;
        reportedCauses_.clear();
        // workerLoop compares this counter after each round. A round that ran with the old
        // settings then retries at once instead of waiting out a delay.
        ++settingsGeneration_;
    }
    wake_.notify_all();
}

// Read only when the worker builds the client for its next round, so a round already running keeps
// the old options.
void CZtMail::setSmtpOptions(const SmtpOptions& options)
{
    std::lock_guard lock(mutex_);
    smtpOptions_ = options;
}

size_t CZtMail::queuedCount() const
{
    std::lock_guard lock(mutex_);
    return queue_.size();
}

// Age in seconds of the longest-waiting job, 0 for an empty queue. Starting the maximum at 0 also
// hides a negative age after the wall clock is set back.
int64_t CZtMail::oldestWaitingSeconds() const
{
    std::lock_guard lock(mutex_);
    int64_t oldest = 0;
    const int64_t now = nowSeconds();
    for (const MailJob& job : queue_)
        oldest = std::max(oldest, now - job.queuedAtSeconds);
    return oldest;
}

// Returns false only when stopping or when addresses are missing; a job dropped for a full queue
// still returns true. On every path, report, if given, is called exactly once with its final flag
// set.
bool CZtMail::queueMailJob(MailJob job, PictureReport report)
{
    const auto noPictures = [&report] {
        if (report)
            report(0, true);
    };
    if (stop_) {
        noPictures();
        return false;
    }
    if (!job.enabled || job.receiverMailbox.empty() || job.senderMailbox.empty()) {
        log("Mail not sent: no sender or receiver address");
        noPictures();
        return false;
    }
    // Names are cleared so that pictures come only from takePictures, which attaches them one at a
    // time.
    job.pictureCount = std::clamp(job.pictureCount, 0, kMaxMailPictures);
    job.pictureNames.clear();
    const bool cameraJob = common::isStationCamera(job.camera);
    if (cameraJob) {
        char folder[16];
        // Camera 0 gives "CH01/"; 16 bytes hold this text for any int.
        std::snprintf(folder, sizeof folder, "CH%02d/", job.camera + 1);
        job.pictureFolder = mailFolder_ + folder;
        std::string error;
        if (!common::prepareFolder(job.pictureFolder, &error))
            log("Cannot prepare the mail picture folder: " + error);
    }
    // Pictures are taken only for a station camera with a frame source. The stored count starts at
    // 0 and grows as attachPicture adds files.
    const int pictures = cameraJob && config_.frames ? job.pictureCount : 0;
    job.pictureCount = 0;
    // The job waits on disk before its first picture is taken: a station that ends meanwhile
    // sends it, with the pictures it has, at its next start.
    job.picturesPending = pictures > 0;
    // Copied out first, because job is moved into the queue on the next line.
    const int camera = job.camera;
    const int sizeCode = job.sizeCode;
    const std::string folder = job.pictureFolder;
    const uint64_t sequence = addToQueue(std::move(job));
    if (sequence == 0 || pictures == 0) {
        // Dropped as the 49th (which is logged), or a mail without pictures.
        noPictures();
        return true;
    }
    // threadsMutex_ keeps this list consistent with stop(), which joins and clears it.
    std::lock_guard lock(threadsMutex_);
    // Threads that have finished are joined here, so that the list stays short.
    std::erase_if(snapshotThreads_, [](SnapshotThread& t) {
        if (!t.done->load())
            return false;
        t.thread.join();
        return true;
    });
    // Counted before the thread starts, so stop's wait cannot miss a thread that has not run yet.
    ++runningSnapshots_;
    // The shared flag lets a later call join only finished threads, without blocking on running
    // ones.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([this, done, sequence, camera, pictures, sizeCode, folder, report = std::move(report)]() {
        takePictures(sequence, camera, pictures, sizeCode, folder, report);
        --runningSnapshots_;
        *done = true;
    });
    snapshotThreads_.push_back({ std::move(thread), std::move(done) });
    return true;
}

// Runs on its own thread. It stops once count pictures are written, once more than
// missedPictureTries tries fail, or on stop. Each written picture is attached to the queued job at
// once, so an interrupted run keeps the pictures taken so far.
void CZtMail::takePictures(uint64_t sequence, int camera, int count, int sizeCode, std::string folder,
                           const PictureReport& report)
{
    int taken = 0;
    int missed = 0;
    std::vector<std::string> names;
    // One encoder and one buffer for all pictures of this mail.
    common::JpegEncoder encoder;
    std::vector<uint8_t> jpeg;
    const auto size = snapshotSizeOf(sizeCode);
    while (taken < count && missed <= config_.missedPictureTries && !stop_) {
        std::time_t captureTime = 0;
        bool written = false;
        // The frame source fills jpeg and captureTime; a false return counts as a miss.
        if (config_.frames(camera, size ? size->first : 0, size ? size->second : 0, encoder, jpeg, captureTime)) {
            // A camera that stalls hands out the same frame again: each picture still gets a
            // file of its own.
            std::string name = common::jpegNameFor(common::snapshotBmpName(camera, captureTime));
            // The stem is the name without its last four characters. Variants try stem-1.jpg,
            // stem-2.jpg and so on, until the name is neither used by this mail nor present in the
            // folder.
            const std::string stem = name.substr(0, name.size() - 4);
            for (int variant = 1;
                 std::find(names.begin(), names.end(), name) != names.end() || ::access((folder + name).c_str(), F_OK) == 0;
                 ++variant)
                name = stem + "-" + std::to_string(variant) + ".jpg";
            std::string error;
            // The name actually written, as returned, is the one attached and remembered.
            if (const auto stored = common::writeJpegFile(jpeg, folder, name, &error)) {
                // The job is no longer queued, because it was sent or dropped. The file is removed
                // and the final report given, and picturesDone is skipped.
                if (!attachPicture(sequence, *stored)) {
                    ::unlink((folder + *stored).c_str());
                    if (report)
                        report(static_cast<int>(names.size()), true);
                    return;
                }
                names.push_back(*stored);
                written = true;
                // Only pictures before the last get a progress report; the last one is covered by
                // the final report.
                if (report && static_cast<int>(names.size()) < count)
                    report(static_cast<int>(names.size()), false);
            } else {
                log("Cannot take a picture for the mail: " + error);
            }
        }
        // Misses are counted in total, not in a row: with missedPictureTries 2, the third failed
        // try ends the loop.
        if (written)
            ++taken;
        else
            ++missed;
        // The pause also follows a try without a frame: a camera back after a short outage
        // still gives its pictures, a second apart. None after the last picture.
        if (taken < count)
            sleepUnlessStopped(config_.pictureInterval);
    }
    if (taken < count && !stop_)
        log("Camera " + std::to_string(camera + 1) + ": the mail has " + std::to_string(taken) + " of " + std::to_string(count)
            + " pictures; the camera gave no frame");
    // A stop leaves the job marked on disk; the next start sends it with what it has.
    if (!stop_)
        picturesDone(sequence);
    if (report)
        report(taken, true);
}

// Returns false when the sequence is no longer queued. Otherwise it rewrites the job file under
// the queue lock, so the file always lists every attached picture.
bool CZtMail::attachPicture(uint64_t sequence, const std::string& name)
{
    std::lock_guard lock(mutex_);
    const auto job = std::find_if(queue_.begin(), queue_.end(), [&](const MailJob& j) { return j.sequence == sequence; });
    if (job == queue_.end())
        return false;
    job->pictureNames.push_back(name);
    job->pictureCount = static_cast<int>(job->pictureNames.size());
    storeJob(*job);
    return true;
}

// Marks the job ready, stores it and wakes the worker; a job already gone is ignored.
void CZtMail::picturesDone(uint64_t sequence)
{
    {
        std::lock_guard lock(mutex_);
        const auto job = std::find_if(queue_.begin(), queue_.end(), [&](const MailJob& j) { return j.sequence == sequence; });
        if (job == queue_.end())
            return;
        job->picturesPending = false;
        storeJob(*job);
    }
    wake_.notify_all();
}

// All callers in this file hold mutex_ when calling this.
bool CZtMail::hasReadyJob() const
{
    return std::any_of(queue_.begin(), queue_.end(), [](const MailJob& j) { return !j.picturesPending; });
}

// Returns true when the whole duration passed and false once stop_ is set. Other notifies do not
// end the wait, because the predicate checks only stop_.
bool CZtMail::sleepUnlessStopped(std::chrono::milliseconds duration)
{
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, duration, [this] { return stop_.load(); });
}

// Returns the new sequence, or 0 when the queue was full, which queueMailJob treats as a drop.
uint64_t CZtMail::addToQueue(MailJob job)
{
    uint64_t sequence = 0;
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= kMaxQueuedMails) {
            log("Mail dropped: " + std::to_string(kMaxQueuedMails) + " mails are waiting already (" + job.subject + ")");
            forget(job, true);
            return 0;
        }
        // The job file is written before the job enters the queue, so the worker never sends a job
        // that has no file.
        job.sequence = sequence = nextSequence_++;
        job.queuedAtSeconds = nowSeconds();
        storeJob(job);
        queue_.push_back(std::move(job));
        // A new mail tries at once, as the next event did for the mails left waiting.
        nextTry_ = Clock::now();
    }
    wake_.notify_all();
    return sequence;
}

// Sequence 42 gives "job-000000000042.mail" in the mail folder.
std::string CZtMail::jobPath(const MailJob& job) const
{
    char name[48];
    std::snprintf(name, sizeof name, "%s%012llu%s", kJobPrefix, static_cast<unsigned long long>(job.sequence), kJobSuffix);
    return mailFolder_ + name;
}

// Writes one key=value line per field with escaped values, and one "picture=" line per attached
// name; loadQueue reads the same keys back.
bool CZtMail::storeJob(const MailJob& job)
{
    std::ostringstream text;
    text << "senderName=" << common::escapeJobValue(job.senderName) << "\n"
         << "senderMailbox=" << common::escapeJobValue(job.senderMailbox) << "\n"
         << "receiverName=" << common::escapeJobValue(job.receiverName) << "\n"
         << "receiverMailbox=" << common::escapeJobValue(job.receiverMailbox) << "\n"
         << "subject=" << common::escapeJobValue(job.subject) << "\n"
         << "body=" << common::escapeJobValue(job.body) << "\n"
         << "pictureFolder=" << common::escapeJobValue(job.pictureFolder) << "\n"
         << "sizeCode=" << job.sizeCode << "\n"
         << "camera=" << job.camera << "\n"
         << "queuedAt=" << job.queuedAtSeconds << "\n"
         << "overdueReported=" << (job.overdueReported ? 1 : 0) << "\n"
         << "picturesPending=" << (job.picturesPending ? 1 : 0) << "\n";
    for (const std::string& picture : job.pictureNames)
        text << "picture=" << common::escapeJobValue(picture) << "\n";
    const std::string path = jobPath(job);
    // Written under the queue's lock, so without waiting for the disk: the rename alone keeps
    // a reader from ever finding half a job.
    platform::AtomicWriteOptions options;
    options.mode = 0600;
    options.durability = platform::WriteDurability::CacheOnly;
    if (!platform::writeWholeFile(path, text.str(), options)) {
        log("Cannot keep the waiting mail in " + path);
        return false;
    }
    return true;
}

void CZtMail::loadQueue()
{
    DIR* folder = ::opendir(mailFolder_.c_str());
    if (!folder)
        return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        // Matches "job-*.mail" with at least one character between prefix and suffix. Files
        // renamed to ".bad" fail the suffix test and are not read again.
        if (name.rfind(kJobPrefix, 0) == 0 && name.size() > 9 && name.substr(name.size() - 5) == kJobSuffix)
            names.push_back(name);
    }
    ::closedir(folder);
    // The zero padding makes this lexical sort follow sequence order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        MailJob job;
        // Parses the digits after "job-"; a name without leading digits gives 0, which rejects the
        // job below.
        job.sequence = std::strtoull(name.c_str() + 4, nullptr, 10);
        std::ifstream in(mailFolder_ + name, std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            const size_t equals = line.find('=');
            if (equals == std::string::npos)
                continue;
            const std::string key = line.substr(0, equals);
            const std::string value = common::unescapeJobValue(line.substr(equals + 1));
            if (key == "senderName")
                job.senderName = value;
            else if (key == "senderMailbox")
                job.senderMailbox = value;
            else if (key == "receiverName")
                job.receiverName = value;
            else if (key == "receiverMailbox")
                job.receiverMailbox = value;
            else if (key == "subject")
                job.subject = value;
            else if (key == "body")
                job.body = value;
            else if (key == "pictureFolder")
                job.pictureFolder = value;
            else if (key == "sizeCode")
                job.sizeCode = std::atoi(value.c_str());
            else if (key == "camera")
                job.camera = std::atoi(value.c_str());
            else if (key == "queuedAt")
                job.queuedAtSeconds = std::atoll(value.c_str());
            else if (key == "overdueReported")
                job.overdueReported = value == "1";
            else if (key == "picturesPending")
                job.picturesPending = value == "1";
            else if (key == "picture" && isPlainFileName(value) && job.pictureNames.size() < kMaxMailPictures)
                job.pictureNames.push_back(value);
        }
        // Pictures only from the station's own picture folders.
        const bool folderOk = job.pictureFolder.empty() || job.pictureFolder.rfind(mailFolder_, 0) == 0;
        // Renaming keeps the unreadable file, but out of every later load.
        if (job.sequence == 0 || job.senderMailbox.empty() || job.receiverMailbox.empty() || !folderOk) {
            log("A waiting mail could not be read and is left out: " + mailFolder_ + name);
            ::rename((mailFolder_ + name).c_str(), (mailFolder_ + name + ".bad").c_str());
            continue;
        }
        // A picture the job names but the station never finished writing is left out.
        std::erase_if(job.pictureNames,
                      [&](const std::string& picture) { return ::access((job.pictureFolder + picture).c_str(), R_OK) != 0; });
        job.pictureCount = static_cast<int>(job.pictureNames.size());
        // Raised past every loaded sequence, so new jobs never reuse an existing file name.
        nextSequence_ = std::max(nextSequence_, job.sequence + 1);
        queue_.push_back(std::move(job));
    }
    // Runs before the trim below; it adds no mail once the queue is full.
    collectLeftoverPictures();
    // The oldest beyond the limit go, as they would have when queued.
    while (queue_.size() > kMaxQueuedMails) {
        log("Mail dropped: more than " + std::to_string(kMaxQueuedMails) + " mails were waiting (" + queue_.front().subject
            + ")");
        forget(queue_.front(), true);
        queue_.erase(queue_.begin());
    }
    if (!queue_.empty())
        log(std::to_string(queue_.size()) + " mails from before are waiting to be sent");
    // Loaded mails are tried as soon as the worker starts.
    nextTry_ = Clock::now();
}

void CZtMail::collectLeftoverPictures()
{
    // Pictures no waiting job names were left by a station that ended while it took them: a
    // job that was still taking pictures of that camera takes them, any others go out with
    // an event mail made for them, or are removed. Temporary bitmaps are always removed.
    for (int camera = 0; camera < common::kStationCameraCount; ++camera) {
        char name[16];
        std::snprintf(name, sizeof name, "CH%02d/", camera + 1);
        const std::string folder = mailFolder_ + name;
        DIR* directory = ::opendir(folder.c_str());
        if (!directory)
            continue;
        std::vector<std::string> leftovers;
        while (const dirent* entry = ::readdir(directory)) {
            const std::string file = entry->d_name;
            // Names of four characters or fewer, and anything that is not a plain file name, are
            // skipped.
            if (file.size() <= 4 || !isPlainFileName(file))
                continue;
            const std::string extension = file.substr(file.size() - 4);
            if (extension == ".bmp") {
                ::unlink((folder + file).c_str());
                continue;
            }
            if (extension != ".jpg")
                continue;
            // A picture counts as named only when a job with exactly this folder lists it.
            const bool named = std::any_of(queue_.begin(), queue_.end(), [&](const MailJob& job) {
                return job.pictureFolder == folder
                    && std::find(job.pictureNames.begin(), job.pictureNames.end(), file) != job.pictureNames.end();
            });
            if (!named)
                leftovers.push_back(file);
        }
        ::closedir(directory);
        std::sort(leftovers.begin(), leftovers.end());

        // Pending jobs of this folder take leftovers in queue order, each up to the per-mail
        // limit.
        for (MailJob& job : queue_) {
            if (!job.picturesPending || job.pictureFolder != folder)
                continue;
            while (!leftovers.empty() && job.pictureNames.size() < static_cast<size_t>(kMaxMailPictures)) {
                job.pictureNames.push_back(leftovers.front());
                leftovers.erase(leftovers.begin());
            }
            job.pictureCount = static_cast<int>(job.pictureNames.size());
        }
        // The rest goes in batches of at most kMaxMailPictures; with a limit of 5, twelve pictures
        // give batches of 5, 5 and 2.
        while (!leftovers.empty()) {
            const size_t count = std::min<size_t>(leftovers.size(), kMaxMailPictures);
            std::vector<std::string> pictures(leftovers.begin(), leftovers.begin() + static_cast<long>(count));
            leftovers.erase(leftovers.begin(), leftovers.begin() + static_cast<long>(count));
            struct stat info {};
            // The first picture's modification time stands for the event time; if stat fails, the
            // current time is used.
            const std::time_t taken =
                ::stat((folder + pictures.front()).c_str(), &info) == 0 ? info.st_mtime : std::time(nullptr);
            std::optional<MailJob> made = config_.jobForPictures ? config_.jobForPictures(camera, taken) : std::nullopt;
            // A batch is deleted when no usable job comes back, meaning none, disabled or without
            // addresses, or when the queue is full.
            if (!made || !made->enabled || made->senderMailbox.empty() || made->receiverMailbox.empty()
                || queue_.size() >= kMaxQueuedMails) {
                log("Camera " + std::to_string(camera + 1) + ": " + std::to_string(count)
                    + " mail pictures left without their mail are removed");
                for (const std::string& picture : pictures)
                    ::unlink((folder + picture).c_str());
                continue;
            }
            made->camera = camera;
            made->pictureFolder = folder;
            made->pictureNames = std::move(pictures);
            made->pictureCount = static_cast<int>(count);
            made->sequence = nextSequence_++;
            made->queuedAtSeconds = nowSeconds();
            log("Camera " + std::to_string(camera + 1) + ": " + std::to_string(count)
                + " mail pictures left without their mail go out with a mail made for them");
            queue_.push_back(std::move(*made));
            // Stored at once, so a mail made here also survives another restart.
            storeJob(queue_.back());
        }
    }
    // What was being taken when the station ended is all there will be.
    for (MailJob& job : queue_) {
        if (job.picturesPending) {
            job.picturesPending = false;
            storeJob(job);
        }
    }
}

// Deletes the pictures only on request. A job with sequence 0 has no file of its own.
void CZtMail::forget(const MailJob& job, bool deletePictures)
{
    if (deletePictures) {
        for (const std::string& picture : job.pictureNames)
            ::unlink((job.pictureFolder + picture).c_str());
    }
    if (job.sequence != 0)
        ::unlink(jobPath(job).c_str());
}

// Each cause is told once, to the text log and the operation log, until some path erases it from
// reportedCauses_. Returns whether it was new.
bool CZtMail::reportFailure(const std::string& cause, const std::string& text)
{
    if (std::find(reportedCauses_.begin(), reportedCauses_.end(), cause) != reportedCauses_.end())
        return false;
    reportedCauses_.push_back(cause);
    log("Mail: " + text);
    if (config_.operationLog) {
        // An Operation-log entry holds 260 bytes.
        std::string entry = "Mail: " + text;
        // A 300-byte entry becomes 247 bytes plus "...", 250 in all.
        if (entry.size() > 250)
            entry = entry.substr(0, 247) + "...";
        config_.operationLog(entry);
    }
    return true;
}

// Holds mutex_ at all times except around connect, send and close, so queueMailJob can run during
// network waits.
void CZtMail::workerLoop()
{
    std::unique_lock lock(mutex_);
    while (!stop_) {
        // Waits without a timeout: only a new job, a finished picture set, new settings or stop
        // wake it.
        if (!hasReadyJob()) {
            wake_.wait(lock);
            continue;
        }
        if (Clock::now() < nextTry_) {
            // After any wake, the loop checks everything again, because the wake may come from
            // stop or a new job.
            wake_.wait_until(lock, nextTry_);
            continue;
        }

        // Report mails that have waited too long, once each.
        for (MailJob& job : queue_) {
            // The flag is stored, so a restart does not report the same mail again.
            if (!job.overdueReported && nowSeconds() - job.queuedAtSeconds >= config_.overdueAfter.count()) {
                job.overdueReported = true;
                storeJob(job);
                if (config_.operationLog)
                    config_.operationLog("Mail not delivered for an hour: " + job.subject);
            }
        }

        // Copied under the lock, so setServer during the round does not change what the round
        // uses.
        const std::string server = server_;
        const uint64_t generation = settingsGeneration_;
        // What the client says goes to the text log after the round, unless it only repeats
        // a failure that is known already.
        std::vector<std::string> clientLines;
        // The client's log lines are collected under their own lock and written only after the
        // round.
        std::mutex clientLinesMutex;
        SmtpClient client(smtpOptions_);
        client.setCredentials(userName_, password_);
        client.setLog([&](const std::string& text) {
            std::lock_guard linesLock(clientLinesMutex);
            clientLines.push_back(text);
        });
        {
            std::lock_guard clientLock(clientMutex_);
            // Published so stop() can abort a network wait. It is cleared before client goes out
            // of scope.
            activeClient_ = &client;
        }
        lock.unlock();
        bool connected = !server.empty() && !stop_ && client.connect(server);
        lock.lock();
        bool newCause = false;
        bool knownCause = false;
        const auto report = [&](const std::string& cause, const std::string& text) {
            if (reportFailure(cause, text))
                newCause = true;
            else
                knownCause = true;
        };

        // Any connect failure, including a missing server, asks for a delayed retry.
        bool tryLater = !connected;
        if (server.empty()) {
            report("server", "no outgoing mail server is set; the mails wait");
        } else if (!connected && !stop_) {
            const SmtpFailure failure = client.failure();
            const SmtpVerdict verdict = smtpVerdictOf(failure);
            // A settings error is told as "login" and stays told until setServer clears the
            // causes. Other failures stay told until a connect or a delivery succeeds.
            if (verdict == SmtpVerdict::Configuration)
                report("login", failure.text + "; the mails wait until the mail server settings change");
            else if (failure.step == SmtpStep::Authentication)
                report("login-later", failure.text + "; the mails wait");
            else
                report("connect", failure.text + "; the mails wait");
        } else if (connected) {
            // Reaching the server worked: that failure may be told again.
            std::erase_if(reportedCauses_, [](const std::string& cause) { return cause == "server" || cause == "connect"; });
        }
        while (connected && !stop_ && hasReadyJob()) {
            // Newest first: the latest event is the one the user most wants to see.
            auto newest = std::find_if(queue_.rbegin(), queue_.rend(), [](const MailJob& j) { return !j.picturesPending; });
            MailJob job = std::move(*newest);
            // std::next(newest).base() is the forward iterator to the same element newest points
            // at.
            queue_.erase(std::next(newest).base());
            lock.unlock();
            // The window's thread may queue meanwhile: the network is never waited for under
            // the queue lock.
            const SmtpVerdict verdict = sendJob(client, job);
            lock.lock();
            const SmtpFailure& failure = client.failure();
            if (verdict == SmtpVerdict::Delivered) {
                protocolRetried_ = false;
                // A mail went out: the failures before it may be told again, except the
                // refusal of another receiver.
                std::erase_if(reportedCauses_, [&](const std::string& cause) {
                    // Every cause is erased except "receiver:" causes of other receivers; the
                    // cause for this receiver is cleared too.
                    return cause.rfind("receiver:", 0) != 0 || cause == "receiver:" + job.receiverMailbox;
                });
            } else if (verdict == SmtpVerdict::Refused) {
                // The key names the refused receiver or the failing step, so distinct refusals are
                // each told once.
                report(failure.step == SmtpStep::Recipient ? "receiver:" + job.receiverMailbox
                                                           : "mail:" + std::to_string(static_cast<int>(failure.step)),
                       failure.text + " (" + job.subject + ")");
            } else {
                // Back in its place among the waiting ones, still the newest of them.
                const auto at = std::find_if(queue_.begin(), queue_.end(),
                                             [&](const MailJob& other) { return other.sequence > job.sequence; });
                queue_.insert(at, std::move(job));
                if (verdict == SmtpVerdict::Configuration) {
                    report("login", failure.text + "; the mails wait until the mail server settings change");
                    tryLater = true;
                } else if (verdict == SmtpVerdict::Protocol && !protocolRetried_) {
                    // The server lost track of the exchange: one new connection at once.
                    protocolRetried_ = true;
                    log("Mail: " + failure.text + "; the mail is tried again over a new connection");
                    lock.unlock();
                    client.close();
                    lock.lock();
                    connected = false;
                } else {
                    if (verdict == SmtpVerdict::Protocol)
                        report("protocol", failure.text + "; the mails wait");
                    tryLater = true;
                }
                // Any verdict other than Delivered or Refused ends the sending for this round.
                break;
            }
            // A server that closed the connection ends the loop; the scheduling below then decides
            // the next try.
            if (!client.isOpen())
                connected = false;
        }
        lock.unlock();
        client.close();
        {
            std::lock_guard clientLock(clientMutex_);
            activeClient_ = nullptr;
        }
        {
            std::lock_guard linesLock(clientLinesMutex);
            // The client's lines are dropped only when the round hit known causes and no new one.
            if (newCause || !knownCause)
                for (const std::string& line : clientLines)
                    log(line);
        }
        lock.lock();
        if (generation != settingsGeneration_) {
            // The settings changed while this round used the old ones: the new ones go at once.
            nextTry_ = Clock::now();
        } else if (tryLater && hasReadyJob()) {
            // Delays are indexed by the failure count, and the last one repeats. With {1 min, 5
            // min}, the first failure waits 1 min and every later one 5 min. An empty list waits
            // 15 min.
            const auto& delays = config_.retryDelays;
            const auto delay = delays.empty() ? std::chrono::milliseconds(std::chrono::minutes(15))
                                              : delays[std::min<size_t>(static_cast<size_t>(failedTries_), delays.size() - 1)];
            ++failedTries_;
            nextTry_ = Clock::now() + delay;
            log("Mail: " + std::to_string(queue_.size()) + " waiting; next try in "
                + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + " s");
        } else if (hasReadyJob() && !connected) {
            // The connection ended between mails: go on at once with a new one.
            nextTry_ = Clock::now();
        } else if (!tryLater) {
            // A round with no reason to wait resets the delay schedule.
            failedTries_ = 0;
        }
    }
}

// Called without mutex_. The job's pictures and file are deleted only on Delivered or Refused; the
// other verdicts keep them for the job's reinsertion.
SmtpVerdict CZtMail::sendJob(SmtpClient& client, MailJob& job)
{
    MailMessage message;
    // Header texts beyond ASCII (a Japanese site or camera name) go as encoded-words.
    const bool japanese = config_.japaneseHeaders;
    message.setSender({ encodeHeaderText(job.senderName, japanese), job.senderMailbox });
    message.setPrimaryRecipient(job.receiverMailbox);
    message.addTo({ encodeHeaderText(job.receiverName, japanese), job.receiverMailbox });
    message.setSubject(encodeHeaderText(job.subject, japanese));
    message.addBodyPart(job.body, "text/plain");
    for (const std::string& picture : job.pictureNames)
        message.addAttachment(job.pictureFolder + picture);
    client.send(message);
    const SmtpFailure& failure = client.failure();
    const SmtpVerdict verdict = smtpVerdictOf(failure);
    switch (verdict) {
    case SmtpVerdict::Delivered:
        ++delivered_;
        forget(job, true);
        break;
    case SmtpVerdict::TryLater:
        log("Mail not delivered yet (" + failure.text + "); it is tried again: " + job.subject);
        break;
    case SmtpVerdict::Configuration:
    case SmtpVerdict::Protocol:
        break;
    case SmtpVerdict::Refused:
        log("Mail refused by the server: " + failure.text + " (" + job.subject + ")");
        forget(job, true);
        break;
    }
    return verdict;
}

// Sets stop_ and aborts a network wait. It then waits up to limit for snapshot threads, notifying
// every 20 ms, and joins all threads even once limit has passed.
void CZtMail::stop(std::chrono::milliseconds limit)
{
    {
        // Under the lock, so that a thread between its check and its wait still hears it.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // A worker inside a network wait is woken at once.
    {
        std::lock_guard clientLock(clientMutex_);
        if (activeClient_)
            activeClient_->abort();
    }
    const auto deadline = Clock::now() + limit;
    while (runningSnapshots_ > 0 && Clock::now() < deadline) {
        wake_.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard lock(threadsMutex_);
    for (SnapshotThread& t : snapshotThreads_) {
        if (t.thread.joinable())
            t.thread.join();
    }
    snapshotThreads_.clear();
    // A second call finds nothing left to join, so the destructor's call after an explicit stop()
    // returns without effect.
    if (worker_.joinable())
        worker_.join();
}

} // namespace vantry::station::services
