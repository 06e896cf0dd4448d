// Export of records as MP4 files that any browser, phone or player opens. H.264 video is
// carried over as it is. VX01 (H.263) video is decoded and encoded as H.264, at about the
// quality it was recorded with: browsers and phones play H.264 in MP4, but not H.263, which
// only a few desktop players know. The sound is kept where MP4 players take it as it is (MP3)
// and otherwise decoded and encoded as AAC (GSM, PCM, A-law, mu-law). A SHA-256 sum file
// ("<name>.sha256", in the form sha256sum -c reads) is written beside the MP4 so that the
// receiver can show the footage was not changed on the way.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vantry::player {

// percent 0..100; false cancels.
using ExportProgress = std::function<bool(int percent)>;

struct ExportResult {
    bool ok = false;
    std::string error;   // why it failed, for the user and the log
    std::string sumPath; // the sum file written beside the MP4
    std::string sha256Hex;
    uint32_t videoFrames = 0; // pictures written
    bool reencoded = false;   // the video was encoded anew (VX01 records)
    // How much earlier than asked the export begins: video carried over as it is starts on a
    // key frame. 0 for video encoded anew, which starts on the asked picture.
    int64_t keyFrameLead100ns = 0;
};

// Where a span export begins inside its first record and ends inside its last one, as media
// times from each record's start. Video encoded anew starts on the picture asked for; video
// carried over as it is starts on the key frame at or before it. The end is kept to the picture.
struct ExportCut {
    int64_t firstFrom100ns = 0; // 0: from the first record's start
    int64_t lastTo100ns = -1;   // negative: to the last record's end
};

// The cut of the span [from, to) (seconds since 1970) over records that start at firstStart and
// lastStart and end at lastEnd.
ExportCut CutOfSpan(int32_t firstStart, int32_t lastStart, int32_t lastEnd, int32_t from, int32_t to);

// Writes record (an AVI record file) as output. The MP4 appears only when complete: it is
// written under a temporary name and renamed.
ExportResult ExportRecordToMp4(const std::string& record, const std::string& output, const ExportProgress& progress = {});

// Several records (a span of a day, in time order) as one MP4, each following the previous one.
// Sound is kept only when every record has it. The records must share their video and sound
// formats; video encoded anew keeps the picture size and rate of the first record throughout.
// cut trims inside the first and the last record.
ExportResult ExportRecordsToMp4(const std::vector<std::string>& records, const std::string& output,
                                const ExportProgress& progress = {}, const ExportCut& cut = {});

// SHA-256 of a file as lower-case hex; empty when it cannot be read.
std::string Sha256OfFile(const std::string& path);

} // namespace vantry::player
