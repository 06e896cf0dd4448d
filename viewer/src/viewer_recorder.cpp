/*
 * Records incoming frames into video files and keeps an index of the finished files under a
 * storage folder. Every public method takes one mutex and works through the *Locked helpers, so
 * the notify and key-frame callbacks run with that lock held. startLocked checks free space, opens
 * a file in a folder for the current day and writes its headers. onFrame starts or rolls files as
 * the record type demands, skips frames until a key frame arrives, and writes. closeLocked
 * finishes a file and then indexes it, deletes it when it holds no frame, or leaves it in place.
 */
#include "viewer/viewer_recorder.h"

#include "common/avi_format.h"
#include "common/folder_prep.h"
#include "platform/system_info.h"

#include <ctime>
#include <unistd.h>

namespace vantry::viewer {

namespace {

constexpr uint32_t kHandlerIyuv = 0x56555949; // 'I','Y','U','V'

// Gives the local date as year-month-day and is used as the day folder's name. Sixteen bytes hold
// its ten characters and the terminator.
std::string todayText()
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

} // namespace

ViewerRecorder::ViewerRecorder()
    : freeSpace_([](const std::string& folder) { return platform::freeDiskBytes(folder); })
{
}

ViewerRecorder::~ViewerRecorder()
{
    std::lock_guard lock(mutex_);
    closeLocked();
}

void ViewerRecorder::setNotify(Notify notify)
{
    std::lock_guard lock(mutex_);
    notify_ = std::move(notify);
}

void ViewerRecorder::setKeyFrameRequest(KeyFrameRequest request)
{
    std::lock_guard lock(mutex_);
    keyFrameRequest_ = std::move(request);
}

void ViewerRecorder::setFreeSpaceProbe(FreeSpaceProbe probe)
{
    std::lock_guard lock(mutex_);
    freeSpace_ = std::move(probe);
}

void ViewerRecorder::notify(RecorderNotice notice)
{
    if (notify_)
        notify_(notice);
}

int ViewerRecorder::setStorage(const std::string& basePath, int32_t minFreeSpaceMb)
{
    std::lock_guard lock(mutex_);
    minFreeSpaceMb_ = minFreeSpaceMb;
    // The same path with an index already open keeps the current file and returns 1 without
    // reopening anything.
    if (basePath == basePath_ && !index_.storageFolder().empty())
        return 1;
    closeLocked();
    basePath_ = basePath;
    // Clearing the cached date forces dayFolderLocked to rebuild the day folder under the new
    // base.
    dayFolderDate_.clear();
    common::prepareFolder(basePath_);
    return index_.open(basePath_);
}

void ViewerRecorder::setMinFreeSpace(int32_t megabytes)
{
    std::lock_guard lock(mutex_);
    minFreeSpaceMb_ = megabytes;
}

void ViewerRecorder::setFileLengthMinutes(int32_t minutes)
{
    std::lock_guard lock(mutex_);
    fileLengthMinutes_ = minutes;
    // The open file gets the new limit at once; later files get it in startLocked.
    if (file_)
        file_->setFileLengthLimit(minutes);
}

void ViewerRecorder::setRecordType(RecordType type)
{
    std::lock_guard lock(mutex_);
    if (type == recordType_)
        return;
    recordType_ = type;
    // Changing the type ends the current file, because the two types open files of different kinds
    // (1 for Event, 0 otherwise).
    closeLocked();
}

RecordType ViewerRecorder::recordType() const
{
    std::lock_guard lock(mutex_);
    return recordType_;
}

void ViewerRecorder::setAllowed(bool allowed)
{
    std::lock_guard lock(mutex_);
    allowed_ = allowed;
    // Disallowing ends any open file at once; allowing again starts nothing by itself.
    if (!allowed)
        closeLocked();
}

bool ViewerRecorder::allowed() const
{
    std::lock_guard lock(mutex_);
    return allowed_;
}

bool ViewerRecorder::recording() const
{
    std::lock_guard lock(mutex_);
    return recording_;
}

bool ViewerRecorder::waitingForKeyFrame() const
{
    std::lock_guard lock(mutex_);
    return waitingKey_;
}

bool ViewerRecorder::start(bool askKeyFrame, const RecordingSource& source)
{
    std::lock_guard lock(mutex_);
    return startLocked(askKeyFrame, source);
}

std::string ViewerRecorder::dayFolderLocked()
{
    const std::string today = todayText();
    // The folder is recomputed only when the date changes, so a recording that crosses midnight
    // puts its next file in a new folder. When the day folder cannot be prepared, files go into
    // the base folder.
    if (today != dayFolderDate_) {
        const std::string folder = basePath_ + "/" + today;
        dayFolder_ = common::prepareFolder(folder) ? folder : basePath_;
        dayFolderDate_ = today;
    }
    return dayFolder_;
}

bool ViewerRecorder::startLocked(bool askKeyFrame, const RecordingSource& source)
{
    if (!allowed_)
        return false;
    // Any open file is finished first, so start also acts as a restart.
    closeLocked();
    if (source.streamFormat.size() < codec::BitmapInfoHeader::kSize)
        return false;

    // A failed measurement counts as no room: recording onto a disk we cannot see is how
    // recordings get lost without anyone noticing.
    const int64_t freeBytes = freeSpace_ ? freeSpace_(basePath_) : platform::kDiskSpaceUnknown;
    // Bytes are shifted right by 20 to give whole mebibytes, so 5368709120 bytes gives 5120. A
    // negative result from the probe counts as 0.
    lastFreeMb_ = freeBytes < 0 ? 0 : (freeBytes >> 20);
    // Equality also refuses: with a minimum of 500 and exactly 500 free, no file opens. allowed_
    // is turned off so that onFrame does not retry on every frame until recording is allowed
    // again.
    if (lastFreeMb_ <= minFreeSpaceMb_) {
        allowed_ = false;
        notify(RecorderNotice::NotEnoughSpace);
        return false;
    }

    auto file = std::make_unique<common::CZtVFile>();
    file->setFileLengthLimit(fileLengthMinutes_);
    const uint32_t kind = recordType_ == RecordType::Event ? 1 : 0;
    if (file->open(dayFolderLocked(), kind) != 0)
        return false;
    file->setNames(source.siteName, source.cameraName, source.cameraIndex);
    // From here on, frames are dropped until a key frame arrives. The request asks the source to
    // send one soon.
    waitingKey_ = true;
    if (askKeyFrame && keyFrameRequest_)
        keyFrameRequest_();
    if (file->writeHeaders(kHandlerIyuv, source.streamFormat) != 0) {
        // The writer has finished the file; it holds no frame, so it goes.
        ::unlink(file->path().c_str());
        waitingKey_ = false;
        notify(RecorderNotice::HeaderFailed);
        return false;
    }
    // The file becomes current only after its headers are written, so closeLocked never sees a
    // file that is only half set up.
    file_ = std::move(file);
    recording_ = true;
    notify(RecorderNotice::RecordingOn);
    return true;
}

int64_t ViewerRecorder::measureFreeSpace()
{
    std::lock_guard lock(mutex_);
    const int64_t freeBytes = freeSpace_ ? freeSpace_(basePath_) : platform::kDiskSpaceUnknown;
    // Uses the same conversion as startLocked, and the result is cached for lastFreeMegabytes.
    lastFreeMb_ = freeBytes < 0 ? 0 : (freeBytes >> 20);
    return lastFreeMb_;
}

int64_t ViewerRecorder::lastFreeMegabytes() const
{
    std::lock_guard lock(mutex_);
    return lastFreeMb_;
}

void ViewerRecorder::close()
{
    std::lock_guard lock(mutex_);
    closeLocked();
}

void ViewerRecorder::closeLocked()
{
    const bool wasRecording = recording_;
    recording_ = false;
    waitingKey_ = false;
    if (file_) {
        // The file is moved out first, so file_ is already empty while the file is closed and
        // indexed.
        std::unique_ptr<common::CZtVFile> file = std::move(file_);
        const uint32_t frames = file->frameCount();
        const bool finished = file->close() == 0;
        if (finished && frames > 0) {
            common::IndexRecord record;
            record.path = file->path();
            record.kind = file->kind();
            record.start = file->startTime();
            record.end = file->endTime();
            record.size = file->fileSize();
            // The index refuses a record that does not span a second; the file is still a
            // good recording, so it keeps it under a span of one second.
            if (record.end <= record.start)
                record.end = record.start + 1;
            index_.add(record);
            // lastClosed_ changes only for files that were indexed.
            lastClosed_ = record.path;
        } else if (frames == 0) {
            ::unlink(file->path().c_str());
        }
        // A file with frames that could not be finished stays: the writer keeps it readable
        // up to its last durability point, and the index's folder check repairs and adds it.
    }
    // RecordingOff is sent only when a recording was on, so closing an idle recorder stays silent.
    if (wasRecording)
        notify(RecorderNotice::RecordingOff);
}

void ViewerRecorder::onFrame(uint32_t t, const uint8_t* data, size_t size, bool keyFrame, bool eventOnly,
                             const RecordingSource& source)
{
    std::lock_guard lock(mutex_);
    if (!allowed_)
        return;
    // Round-the-clock recording starts on the first frame that is not event-only. Event recording
    // never starts here and waits for start. A frame that is already a key frame needs no request,
    // hence !keyFrame.
    if (!recording_ && recordType_ == RecordType::RoundTheClock && !eventOnly) {
        if (!startLocked(!keyFrame, source))
            return;
    } else if (recording_ && file_ && file_->isFull()) {
        closeLocked();
        // Round-the-clock recording goes on in the next file; an event's next file waits
        // for the next event.
        if (recordType_ == RecordType::RoundTheClock) {
            if (!startLocked(!keyFrame, source))
                return;
        } else {
            return;
        }
    }
    if (!recording_ || !file_)
        return;
    const int32_t time = static_cast<int32_t>(t);
    // The end time advances even for frames skipped while waiting for a key frame. The start time
    // is that of the first key frame written.
    file_->setEndTime(time);
    if (waitingKey_) {
        if (!keyFrame)
            return;
        waitingKey_ = false;
        file_->setStartTime(time);
    }
    file_->writeFrame(data, size, keyFrame ? common::kIndexFlagKeyFrame : 0);
}

int ViewerRecorder::saveIndex()
{
    std::lock_guard lock(mutex_);
    return index_.save();
}

int ViewerRecorder::removeRecord(int32_t time)
{
    std::lock_guard lock(mutex_);
    // Each removal saves the index straight away. Only the count that the index reports is
    // returned; the result of the save is not.
    const int removed = index_.removeRecord(time, false);
    index_.save();
    return removed;
}

int ViewerRecorder::removeDay(int32_t time)
{
    std::lock_guard lock(mutex_);
    const int removed = index_.removeDay(time, false);
    index_.save();
    return removed;
}

int ViewerRecorder::removeAll()
{
    std::lock_guard lock(mutex_);
    const int removed = index_.removeAll(true);
    index_.save();
    return removed;
}

size_t ViewerRecorder::indexedRecords() const
{
    std::lock_guard lock(mutex_);
    return index_.recordCount();
}

std::vector<common::IndexRecord> ViewerRecorder::indexRecords() const
{
    std::lock_guard lock(mutex_);
    return index_.records();
}

std::string ViewerRecorder::storagePath() const
{
    std::lock_guard lock(mutex_);
    return basePath_;
}

std::string ViewerRecorder::lastClosedPath() const
{
    std::lock_guard lock(mutex_);
    return lastClosed_;
}

} // namespace vantry::viewer
