/*
 * Keeps the station's off-site copies going: it reads the off-site settings, owns the upload queue
 * that sends finished records and event pictures to an S3 store, and takes a camera's event
 * pictures on a thread of its own. mutex_ guards queue_, stopped_, settings_ and prefix_; callers
 * take a shared_ptr copy under the lock and use the queue outside it. When copying is switched
 * off, the old queue is kept in stopped_ without workers, so that recycled records can still be
 * withdrawn from its list. apply() must run again after each settings change, and stationClosing()
 * ends the picture threads before the queue stops.
 */
#include "station/notify/offsite_copies.h"

#include "common/camera_word.h"
#include "common/folder_prep.h"
#include "common/jpeg_encoder.h"
#include "common/settings_schema.h"
#include "platform/atomic_file.h"
#include "station/core/hub/station_hub.h"
#include "station/notify/camera_pictures.h"
#include "station/offsite/offsite_objects.h"
#include "station/offsite/upload_queue.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace vantry::station::notify {

namespace {

// Lies below the data folder; the queue's uploaded callback deletes only pictures from below this
// folder.
constexpr const char* kPictureFolder = "/Offsite/Pictures";

// Gives the whole path back when it holds no '/'.
std::string fileNameOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Local wall-clock time only; the day is not part of the text.
std::string clockTime(std::time_t moment)
{
    std::tm local {};
    ::localtime_r(&moment, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// "HH:MM:SS-HH:MM:SS" a period, joined by ','.
std::string periodsText(const std::vector<common::MotionPeriod>& periods)
{
    std::string text;
    for (const common::MotionPeriod& period : periods) {
        if (!text.empty())
            text += ',';
        // Two periods give, for example, "08:00:00-08:00:05,08:10:00-08:10:03".
        text += clockTime(period.start) + "-" + clockTime(period.end);
    }
    return text;
}

bool fileExists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool folderExists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

// The picture source is taken once here; apply() starts the queue at once when the settings have
// copying on.
OffsiteCopies::OffsiteCopies(StationHub& hub, Options options)
    : hub_(hub)
    , options_(std::move(options))
    , dataFolder_(hub.folders().dataFolder)
    , frames_(cameraPicturesOf(hub))
{
    apply();
}

OffsiteCopies::~OffsiteCopies()
{
    stationClosing();
}

std::string OffsiteCopies::pictureFolder() const
{
    return dataFolder_ + kPictureFolder;
}

// A copy is returned so that apply() or stationClosing() may replace queue_ while the caller still
// uses the old queue.
std::shared_ptr<offsite::OffsiteQueue> OffsiteCopies::queue() const
{
    std::lock_guard lock(mutex_);
    return queue_;
}

bool OffsiteCopies::isCopying() const
{
    return queue() != nullptr;
}

// Settings are read from the station's own settings file each time, so this is the point where a
// change takes effect; closing_ blocks any restart during shutdown.
void OffsiteCopies::apply()
{
    if (closing_)
        return;
    const common::StationSettings& station = hub_.settings();
    common::OffsiteSettings settings;
    std::string error;
    // When the file cannot be read, the running or stopped queue is left exactly as it was.
    if (!common::loadSettingsFile(station.loadedPath(), settings, 0, station.context(), &error)) {
        hub_.diagnostic("Off-site copies: the settings cannot be read: " + error);
        return;
    }
    // An empty prefix falls back to one made from the site name.
    const std::string prefix = settings.prefix.empty() ? common::offsitePrefixOf(station.siteName) : settings.prefix;
    const offsite::S3Endpoint endpoint = offsite::endpointFromSettings(settings);

    std::shared_ptr<offsite::OffsiteQueue> running = queue();
    if (settings.enabled == 0) {
        if (running) {
            // The picture threads end first, so none of them can enqueue into the queue that is
            // about to stop.
            stopPictures();
            {
                std::lock_guard lock(mutex_);
                queue_.reset();
                settings_ = settings;
            }
            running->stop();
            hub_.diagnostic("Off-site copies are off; " + std::to_string(running->waitingCount())
                            + " waiting copies stay in the Offsite folder.");
            // Kept without workers: a record recycled meanwhile still leaves its upload, and
            // the parts already on the store are aborted once copies are on again.
            std::lock_guard lock(mutex_);
            stopped_ = running;
        } else if (!stopped() && folderExists(dataFolder_ + "/Offsite")) {
            // Copies that waited when the station stopped, with copying off since.
            auto idle = makeQueue(settings, prefix, 0);
            std::lock_guard lock(mutex_);
            stopped_ = idle;
        }
        return;
    }
    // A queue that is already running keeps its waiting list and its workers; only the endpoint,
    // prefix, rate and keep days change.
    if (running) {
        running->reconfigure(endpoint, prefix, settings.maxKBps, settings.keepDays);
        std::lock_guard lock(mutex_);
        settings_ = settings;
        prefix_ = prefix;
        hub_.diagnostic("Off-site copies: the new settings apply (" + endpoint.endpoint + ", bucket " + endpoint.bucket + ").");
        return;
    }

    {
        // The new queue reads the files of the stopped one, withdrawals included.
        std::lock_guard lock(mutex_);
        stopped_.reset();
    }
    std::string folderError;
    if (!common::prepareFolder(pictureFolder(), &folderError))
        hub_.diagnostic("Off-site copies: cannot prepare the picture folder: " + folderError);
    // Two workers when copying is on; the idle queue above gets none and only holds the waiting
    // list.
    auto made = makeQueue(settings, prefix, 2);
    {
        std::lock_guard lock(mutex_);
        queue_ = made;
        settings_ = settings;
        prefix_ = prefix;
    }
    hub_.diagnostic("Off-site copies go to " + endpoint.endpoint + ", bucket " + endpoint.bucket + ", under " + prefix + "/.");
    // Pictures that were still unsent when copying last stopped are put back on the new queue.
    queueLeftoverPictures();
}

// A queue made with 0 workers only reads and keeps its waiting list and can withdraw from it.
std::shared_ptr<offsite::OffsiteQueue> OffsiteCopies::makeQueue(const common::OffsiteSettings& settings,
                                                                const std::string& prefix, int workers)
{
    const offsite::S3Endpoint endpoint = offsite::endpointFromSettings(settings);
    offsite::OffsiteQueue::Config config;
    config.workers = workers;
    config.dataFolder = dataFolder_;
    config.endpoint = endpoint;
    config.prefix = prefix;
    config.maxKBps = settings.maxKBps;
    config.keepDays = settings.keepDays;
    if (!options_.retryDelays.empty())
        config.retryDelays = options_.retryDelays;
    StationHub* hub = &hub_;
    config.textLog = [hub](const std::string& text) { hub->diagnostic(text); };
    config.operationLog = [hub](const std::string& text) { hub->postOperationLog(common::makeCameraWord(0), text); };
    config.recycledBeforeCopy = [hub](int camera, const std::string& name) {
        // Only records are the user's; a picture of ours that went is no loss to report.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".jpg") == 0)
            return;
        // The camera number 1..4 is turned into word 0..3; anything out of range is pinned, so
        // camera 0 gives 0 and camera 9 gives 3.
        hub->postOperationLog(common::makeCameraWord(std::clamp(camera - 1, 0, 3)), offsite::recycledBeforeCopyText(camera, name));
    };
    const std::string pictures = pictureFolder() + "/";
    // The rfind at position 0 is a prefix test, so only files of our own picture folder are
    // deleted after their upload.
    config.uploaded = [pictures](const offsite::UploadItem& item) {
        // The event pictures were taken for the store only: once it has them, they go.
        if (item.kind == offsite::UploadKind::Picture && item.sourcePath.rfind(pictures, 0) == 0)
            ::unlink(item.sourcePath.c_str());
    };
    return std::make_shared<offsite::OffsiteQueue>(std::move(config));
}

std::shared_ptr<offsite::OffsiteQueue> OffsiteCopies::stopped() const
{
    std::lock_guard lock(mutex_);
    return stopped_;
}

// Picks up "C<n>-....jpg" files left in the picture folder; a queue that is not running gets
// nothing.
void OffsiteCopies::queueLeftoverPictures()
{
    std::shared_ptr<offsite::OffsiteQueue> target = queue();
    if (!target)
        return;
    DIR* folder = ::opendir(pictureFolder().c_str());
    if (!folder)
        return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        int camera = 0;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".jpg") == 0 && std::sscanf(name.c_str(), "C%d-", &camera) == 1)
            names.push_back(name);
    }
    ::closedir(folder);
    std::string prefix;
    {
        std::lock_guard lock(mutex_);
        prefix = prefix_;
    }
    for (const std::string& name : names) {
        const std::string path = pictureFolder() + "/" + name;
        // A picture that is already on the list is skipped, so it is never uploaded twice.
        if (target->isWaiting(path))
            continue;
        int camera = 0;
        std::tm taken {};
        // "C3-YYYYMMDD-HHMMSS..." must give all seven fields and a camera from 1 to 4; any other
        // name stays on disk untouched.
        if (std::sscanf(name.c_str(), "C%d-%4d%2d%2d-%2d%2d%2d", &camera, &taken.tm_year, &taken.tm_mon, &taken.tm_mday,
                        &taken.tm_hour, &taken.tm_min, &taken.tm_sec)
                != 7
            || camera < 1 || camera > 4) {
            continue;
        }
        // The month field 07 becomes tm_mon 6; tm_isdst -1 lets mktime decide whether daylight
        // time applied at that moment.
        taken.tm_year -= 1900;
        taken.tm_mon -= 1;
        taken.tm_isdst = -1;
        const std::time_t at = std::mktime(&taken);
        // A picture is a single moment, so its start and its end are the same time.
        target->enqueue(offsite::makeUpload(offsite::UploadKind::Picture, path, prefix, camera, at, at));
    }
}

// Queue, prefix and choice are all read under one lock, so a record never pairs the prefix of one
// configuration with the queue of another.
void OffsiteCopies::recordFinished(const FinishedRecord& record)
{
    std::shared_ptr<offsite::OffsiteQueue> target;
    std::string prefix;
    int what = 0;
    {
        std::lock_guard lock(mutex_);
        target = queue_;
        prefix = prefix_;
        // With what at 1 every finished record is copied; with any other value only event records
        // and records a crash cut short.
        what = settings_.what;
    }
    if (!target || closing_ || !common::isStationCamera(record.cameraIndex))
        return;
    // A record a crash cut short goes as an event's: its event mark may have been lost with
    // the crash, and a box that stopped recording suddenly is what copies are for.
    if (!record.event && !record.cutShort && what != 1)
        return;
    // When the enqueue fails, the record gets no copy and the failure shows only in the
    // diagnostic.
    if (!target->enqueue(offsite::makeUpload(offsite::UploadKind::Record, record.path, prefix, record.cameraIndex + 1,
                                             record.start, record.end, periodsText(record.periods))))
        hub_.diagnostic("Camera " + std::to_string(record.cameraIndex + 1) + ": " + fileNameOf(record.path)
                        + " cannot be queued for its off-site copy.");
}

bool OffsiteCopies::awaitsCopy(const std::string& path) const
{
    std::shared_ptr<offsite::OffsiteQueue> target = queue();
    if (!target)
        target = stopped(); // switched off, its copies still go once it is on again
    return target && target->isWaiting(path);
}

// withdraw() is true only when the record was still waiting, so only a copy that was actually lost
// gets a log line.
void OffsiteCopies::recordRecycled(int cameraIndex, const std::string& path)
{
    bool waited = false;
    if (std::shared_ptr<offsite::OffsiteQueue> target = queue()) {
        waited = target->withdraw(path);
    } else {
        // Under the lock, so that a queue started meanwhile reads the withdrawal from its file.
        std::lock_guard lock(mutex_);
        waited = stopped_ && stopped_->withdraw(path);
    }
    if (!waited)
        return;
    const std::string text = offsite::recycledBeforeCopyText(cameraIndex + 1, fileNameOf(path));
    hub_.addLogEntry(common::LogEntryType::Operation, cameraIndex, text);
    hub_.diagnostic(text);
}

// 0 when copying is off, even if a stopped queue still holds waiting copies.
int64_t OffsiteCopies::oldestWaitingUploadSeconds() const
{
    std::shared_ptr<offsite::OffsiteQueue> target = queue();
    return target ? target->oldestWaitingSeconds() : 0;
}

std::string OffsiteCopies::uploadProblem() const
{
    std::shared_ptr<offsite::OffsiteQueue> target = queue();
    return target ? target->lastProblem() : std::string();
}

// When copying is off, only the stopped queue's waiting and aborting counts are reported; all
// other fields keep their defaults.
common::OffsiteQueueState OffsiteCopies::offsiteState() const
{
    if (std::shared_ptr<offsite::OffsiteQueue> target = queue())
        return target->state();
    common::OffsiteQueueState state;
    if (std::shared_ptr<offsite::OffsiteQueue> kept = stopped()) {
        state.waiting = kept->waitingCount();
        state.aborting = kept->abortingCount();
    }
    return state;
}

// Pictures are taken only while copying is on and pictureCount is positive.
void OffsiteCopies::eventBegan(int cameraIndex, EventKind)
{
    if (closing_ || !common::isStationCamera(cameraIndex) || !isCopying() || options_.pictureCount <= 0)
        return;
    PictureRun& run = pictureRuns_[static_cast<size_t>(cameraIndex)];
    // An event that begins while the last one's pictures are still being taken is in them.
    if (run.running)
        return;
    // A finished run's thread is joined before it is replaced, because assigning to a joinable
    // std::thread terminates the program.
    if (run.thread.joinable())
        run.thread.join();
    run.running = true;
    // The thread uses this; stopPictures() joins it before the object or the queue goes.
    run.thread = std::thread([this, cameraIndex] { takePictures(cameraIndex); });
}

// False when haltPictures_ ends the wait; the predicate is checked under mutex_, so a halt set
// just before the wait is still seen.
bool OffsiteCopies::sleepUnlessClosing(std::chrono::milliseconds duration)
{
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, duration, [this] { return haltPictures_.load(); });
}

void OffsiteCopies::takePictures(int cameraIndex)
{
    const common::CameraJpegSource& frames = frames_;
    common::JpegEncoder encoder;
    std::vector<uint8_t> jpeg;
    int taken = 0;
    // A camera that has no frame at this moment gets a few more tries before the event goes
    // without its pictures.
    for (int attempt = 0; taken < options_.pictureCount && attempt < options_.pictureCount + 5 && !haltPictures_; ++attempt) {
        // The first attempt starts at once; each later one waits pictureInterval first.
        if (attempt > 0 && !sleepUnlessClosing(options_.pictureInterval))
            break;
        std::time_t captured = 0;
        jpeg.clear();
        if (!frames || !frames(cameraIndex, 0, 0, encoder, jpeg, captured) || jpeg.empty())
            continue;
        // A frame that comes with no capture time is named after the present moment.
        if (captured == 0)
            captured = std::time(nullptr);
        std::tm local {};
        ::localtime_r(&captured, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
        const std::string stem = pictureFolder() + "/C" + std::to_string(cameraIndex + 1) + "-" + stamp;
        std::string path = stem + ".jpg";
        // Pictures taken in the same second get -2, -3 and so on after the stamp.
        for (int n = 2; fileExists(path) && n < 100; ++n)
            path = stem + "-" + std::to_string(n) + ".jpg";
        std::string error;
        if (!platform::writeWholeFile(path, std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()), 0600,
                                      &error)) {
            hub_.diagnostic("Camera " + std::to_string(cameraIndex + 1) + ": the event picture for the off-site copy cannot be written: "
                            + error);
            // A write failure ends this run; the pictures already queued still go.
            break;
        }
        ++taken;
        std::shared_ptr<offsite::OffsiteQueue> target;
        std::string prefix;
        {
            // The queue is read again for each picture, because apply() may have replaced or
            // cleared it while this thread slept.
            std::lock_guard lock(mutex_);
            target = queue_;
            prefix = prefix_;
        }
        if (target)
            target->enqueue(offsite::makeUpload(offsite::UploadKind::Picture, path, prefix, cameraIndex + 1,
                                                captured, captured));
    }
    // Cleared here so that the next event can start a new run for this camera.
    pictureRuns_[static_cast<size_t>(cameraIndex)].running = false;
}

// The flag is set under mutex_ so that a thread between its predicate check and its wait cannot
// miss the notify.
void OffsiteCopies::stopPictures()
{
    {
        std::lock_guard lock(mutex_);
        haltPictures_ = true;
    }
    wake_.notify_all();
    for (PictureRun& run : pictureRuns_)
        if (run.thread.joinable())
            run.thread.join();
    // Reset after all joins, so runs started later are not halted at once.
    haltPictures_ = false;
}

// closing_ is set first, so that new events, records and apply() calls do nothing from here on.
void OffsiteCopies::stationClosing()
{
    closing_ = true;
    stopPictures();
    std::shared_ptr<offsite::OffsiteQueue> running;
    {
        std::lock_guard lock(mutex_);
        // The queue is taken out under the lock and stopped outside it, so other callers already
        // see no queue while stop() runs.
        running.swap(queue_);
    }
    // Waiting copies stay on disk and go after the next start.
    if (running)
        running->stop();
    std::lock_guard lock(mutex_);
    // The idle queue is dropped as well; its waiting list stays in the Offsite folder for the next
    // start.
    stopped_.reset();
}

} // namespace vantry::station::notify
