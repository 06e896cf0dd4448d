#include "common/record_segment.h"

#include "common/avi_reader.h"
#include "common/avi_writer.h"
#include "common/record_files.h"
#include "common/record_index.h"
#include "record_file_io.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <sys/stat.h>
#include <unistd.h>

namespace vantry::common {

namespace {

constexpr const char* kNotAvi = "Not an AVI file!";
constexpr const char* kNoExtraInformation = "Failed to open record file to save extra information.";
constexpr const char* kRenameFailed = "Fail on renaming record file!";
// The end given to a segment whose clock went backwards and whose duration is unknown.
constexpr int32_t kFallbackSpanSeconds = 5;

int64_t FileLength(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

int64_t WholeSeconds(const AviFileInfo& info)
{
    return static_cast<int64_t>(info.mainHeader.totalFrames) * info.mainHeader.microSecPerFrame / 1000000;
}

// A file closed by another writer may carry a rate far from what its frames and span say;
// players would then run it too fast or too slow.
void FixFrameRate(const std::string& path, const AviFileInfo& info, int32_t start, int32_t end)
{
    const AviStreamInfo* video = info.videoStream();
    if (video == nullptr || video->header.scale == 0)
        return;
    const int64_t span = std::max<int64_t>(1, static_cast<int64_t>(end) - start);
    const double fileRate = static_cast<double>(info.mainHeader.totalFrames) / static_cast<double>(span);
    const double streamRate = static_cast<double>(video->header.rate) / video->header.scale;
    if (std::abs(fileRate - streamRate) <= 2.0)
        return;
    AviMainHeader main = info.mainHeader;
    AviStreamHeader stream = video->header;
    const uint32_t largest = main.suggestedBufferSize;
    ApplySpanToHeaders(main, stream, main.totalFrames, largest, start, end);
    detail::FileHandle file;
    if (!file.open(path, O_RDWR))
        return;
    const auto mainBytes = main.serialize();
    const auto streamBytes = stream.serialize();
    file.pwriteAll(mainBytes.data(), mainBytes.size(), info.mainHeaderPos);
    file.pwriteAll(streamBytes.data(), streamBytes.size(), video->headerPos);
}

} // namespace

SegmentOutcome FinishRecordSegment(const SegmentEnd& segment, AviWriter* writer, RecordIndex& index)
{
    SegmentOutcome out;
    out.path = segment.path;
    out.kind = segment.eventRecorded ? kRecordKindEvent : kRecordKindNormal;

    // The end is now, unless the clock went backwards: then the start plus the file's duration.
    int32_t end = segment.now;
    if (segment.now < segment.start) {
        int64_t seconds = -1;
        if (writer != nullptr && writer->isOpen()) {
            seconds = static_cast<int64_t>(writer->videoFrames()) * writer->mainHeader().microSecPerFrame / 1000000;
        } else {
            AviFileInfo info;
            if (ReadAviFile(segment.path, info) == 0)
                seconds = WholeSeconds(info);
        }
        end = segment.start + (seconds > 0 ? static_cast<int32_t>(std::min<int64_t>(seconds, 86400)) : kFallbackSpanSeconds);
    }
    out.end = end;
    if (writer != nullptr && writer->isOpen())
        writer->finish(segment.start, end);

    if (segment.eventMode && !segment.eventRecorded) {
        ::unlink(segment.path.c_str());
        out.result = SegmentResult::Deleted;
        return out;
    }
    AviFileInfo info;
    const bool readable = FileLength(segment.path) > 0 && ReadAviFile(segment.path, info) == 0;
    if (FileLength(segment.path) > 0 && (!readable || info.state != AviState::Finished)) {
        // The writer could not finish the file (a full disk, a failing drive): what it wrote up
        // to its last durability point is recording the user expects to find, so the file is
        // mended like a crash leftover instead of thrown away.
        RepairOptions options;
        options.cameraIndex = segment.cameraIndex;
        options.siteName = segment.siteName;
        options.cameraName = segment.cameraName;
        SegmentOutcome repaired = RepairSegmentFile(segment.path, options, index);
        if (repaired.result != SegmentResult::Deleted)
            repaired.logLines.insert(repaired.logLines.begin(), "Record file could not be finished: " + segment.path);
        return repaired;
    }
    if (!readable || WholeSeconds(info) == 0) {
        out.logLines = { kNotAvi, kNoExtraInformation };
        ::unlink(segment.path.c_str());
        out.result = SegmentResult::Deleted;
        return out;
    }

    // A station restarted within the second of a crash starts its segment where the repaired
    // leftover (whose end is estimated from its frames) already claims time. The index takes one
    // record per start, and a file it refuses is never shown nor recycled: the record starts
    // where the earlier one ends instead.
    int32_t start = segment.start;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const auto at = index.find(start);
        const IndexRecord* covering = at ? index.recordAt(*at) : nullptr;
        if (covering == nullptr || covering->end >= end)
            break;
        start = covering->end;
    }
    if (start != segment.start)
        out.logLines.push_back("Record start moved past an overlapping record: " + segment.path);

    std::string finalPath;
    if (RenameRecordFile(segment.path, start, end, out.kind, finalPath) != 0)
        out.logLines.emplace_back(kRenameFailed);
    out.path = finalPath;
    if (writer == nullptr)
        FixFrameRate(out.path, info, start, end);

    RecordInfo record;
    record.start = start;
    record.end = end;
    record.periods = segment.periods;
    record.cameraIndex = segment.cameraIndex;
    record.siteName = segment.siteName;
    record.cameraName = segment.cameraName;
    if (AppendRecordInfo(out.path, record) != 0) {
        out.logLines.emplace_back(kNotAvi);
        out.logLines.emplace_back(kNoExtraInformation);
    }

    const int64_t length = FileLength(out.path);
    const int added = index.add({ out.path, out.kind, start, end, length > 0 ? static_cast<uint64_t>(length) : 0 });
    out.result =
        added == 1 ? SegmentResult::Indexed : (FileLength(out.path) >= 0 ? SegmentResult::Refused : SegmentResult::Deleted);
    return out;
}

SegmentOutcome RepairSegmentFile(const std::string& path, const RepairOptions& options, RecordIndex& index)
{
    SegmentOutcome out;
    out.path = path;
    const RepairOutcome repair = RepairRecord(path, options);
    switch (repair.result) {
    case RepairResult::Repaired:
    case RepairResult::AlreadyFinished: {
        out.path = repair.path;
        out.end = repair.end;
        out.kind = repair.kind;
        out.logLines.push_back("Record file repaired and kept: " + repair.path);
        const int added = index.add({ repair.path, repair.kind, repair.start, repair.end, repair.fileSize });
        out.result = added == 1 ? SegmentResult::Indexed : SegmentResult::Refused;
        return out;
    }
    case RepairResult::Deleted:
        out.logLines = { kNotAvi, kNoExtraInformation };
        out.result = SegmentResult::Deleted;
        return out;
    case RepairResult::NoFrame:
    case RepairResult::NotRecord:
        out.logLines.push_back(std::string("Record file kept as it is (") + RepairResultText(repair.result) + "): " + path);
        out.result = SegmentResult::Refused;
        return out;
    case RepairResult::InUse:
    case RepairResult::Failed:
        break;
    }
    out.logLines.push_back(std::string("Record file cannot be repaired now (") + RepairResultText(repair.result)
                           + "), kept for a later repair: " + path);
    out.result = SegmentResult::Kept;
    return out;
}

} // namespace vantry::common
