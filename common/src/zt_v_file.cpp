/*
 * Writes one camera recording as an AVI through writer_. open creates a file named from the
 * current time and the kind, setNames stores labels for the record information, writeHeaders
 * builds the single video stream's headers from the stream's bitmap format, and writeFrame appends
 * frames together with end_. close finishes the AVI, appends the record information and renames
 * the file to its final start and end name. isFull tells the caller when the recording spans more
 * than fileLengthMinutes_.
 */
#include "common/zt_v_file.h"

#include "common/record_files.h"
#include "common/record_info.h"

#include <ctime>
#include <sys/stat.h>

namespace vantry::common {

CZtVFile::~CZtVFile() = default;

std::string CZtVFile::name(int32_t start, int32_t end, uint32_t kind)
{
    return RecordFileName(start, end, kind);
}

int CZtVFile::open(const std::string& folder, uint32_t kind)
{
    // Refuses a second open while a file is still in progress.
    if (writer_.isOpen())
        return -1;
    // Any nonzero kind becomes the event kind.
    kind_ = kind ? kRecordKindEvent : kRecordKindNormal;
    // The name starts with start_ as both ends; close renames the file once end_ is known.
    start_ = end_ = static_cast<int32_t>(std::time(nullptr));
    fileSize_ = 0;
    path_ = folder + "/" + name(start_, start_, kind_);
    return writer_.create(path_);
}

void CZtVFile::setNames(const std::string& siteName, const std::string& cameraName, uint32_t cameraIndex)
{
    siteName_ = siteName;
    cameraName_ = cameraName;
    cameraIndex_ = cameraIndex;
}

int CZtVFile::writeHeaders(uint32_t handler, const std::vector<uint8_t>& streamFormat)
{
    if (!writer_.isOpen())
        return -1;
    // A format too short for a bitmap header finishes the file, so it is not left open, and
    // returns -1.
    if (streamFormat.size() < codec::BitmapInfoHeader::kSize) {
        writer_.finish(start_, end_);
        return -1;
    }
    const codec::BitmapInfoHeader bitmap = parseBitmapInfoHeader(streamFormat.data());
    const int64_t width = bitmap.width;
    // A negative height marks a top-down bitmap; its magnitude is used.
    const int64_t height = bitmap.height < 0 ? -static_cast<int64_t>(bitmap.height) : bitmap.height;

    AviWriterSetup setup;
    setup.mainHeader.flags = kAviFlagHasIndex;
    setup.mainHeader.streams = 1;
    setup.mainHeader.width = static_cast<uint32_t>(width);
    setup.mainHeader.height = static_cast<uint32_t>(height);
    AviStreamHeader& video = setup.video.header;
    video.type = fourcc::kVids;
    video.handler = handler;
    // rate divided by scale gives 15 frames per second.
    video.scale = 100;
    video.rate = 1500;
    // Rows are padded to 4 bytes: 24 bits at width 350 gives 1050 bytes, rounded up to 1052, then
    // multiplied by the height.
    const int64_t rowBytes = ((bitmap.bitCount * width / 8 + 3) / 4) * 4;
    video.suggestedBufferSize = static_cast<uint32_t>(rowBytes * height);
    video.frameRight = static_cast<int16_t>(width);
    video.frameBottom = static_cast<int16_t>(height);
    setup.video.format = streamFormat;
    if (writer_.writeHeaders(setup) != 0) {
        writer_.finish(start_, end_);
        return -1;
    }
    return 0;
}

int CZtVFile::writeFrame(const uint8_t* payload, size_t length, uint32_t flags)
{
    return writer_.writeVideoFrame(payload, length, (flags & kIndexFlagKeyFrame) != 0, end_);
}

bool CZtVFile::isFull() const
{
    if (writer_.videoFrames() == 0)
        return false;
    // Whole minutes, rounded down: a span of 1799 s counts as 29, and the file is full only when
    // that exceeds the limit.
    const int64_t minutes = (static_cast<int64_t>(end_) - start_) / 60;
    return minutes > fileLengthMinutes_;
}

int CZtVFile::close()
{
    if (!writer_.isOpen())
        return -1;
    if (writer_.finish(start_, end_) != 0)
        return -1;
    RecordInfo info;
    info.start = start_;
    info.end = end_;
    info.cameraIndex = cameraIndex_;
    info.siteName = siteName_;
    info.cameraName = cameraName_;
    if (AppendRecordInfo(path_, info) != 0)
        return -1;
    std::string finalPath;
    // If the rename fails, path_ keeps the first name and close still returns 0.
    if (RenameRecordFile(path_, start_, end_, kind_, finalPath) == 0)
        path_ = finalPath;
    struct stat st {};
    // Takes the size from the file on disk and falls back to the writer's own count when stat
    // fails.
    fileSize_ = ::stat(path_.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : writer_.fileSize();
    return 0;
}

} // namespace vantry::common
