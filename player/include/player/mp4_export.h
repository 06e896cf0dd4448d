// Export of records as MP4 files that any phone or player opens. The video is carried over as
// it is (not re-encoded): H.263 into a 3GPP-branded MP4, H.264 into a plain MP4. The sound is
// kept where the container carries it (MP3 beside H.264) and otherwise decoded and encoded as
// AAC (GSM, PCM, A-law, mu-law). A SHA-256 sum file ("<name>.sha256", in the form sha256sum -c
// reads) is written beside the MP4 so that the receiver can show the footage was not changed on
// the way.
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
    std::string error;     // why it failed, for the user and the log
    std::string sumPath;   // the sum file written beside the MP4
    std::string sha256Hex;
    uint32_t videoFrames = 0; // pictures written
    // How much earlier than asked the export begins: it starts on a key frame.
    int64_t keyFrameLead100ns = 0;
};

// Where a span export begins inside its first record and ends inside its last one, as media
// times from each record's start. The start moves back to the key frame at or before it (the
// video is not re-encoded); the end is kept to the picture.
struct ExportCut {
    int64_t firstFrom100ns = 0; // 0: from the first record's start
    int64_t lastTo100ns = -1;   // negative: to the last record's end
};

// The cut of the span [from, to) (seconds since 1970) over records that start at firstStart and
// lastStart and end at lastEnd.
ExportCut CutOfSpan(int32_t firstStart, int32_t lastStart, int32_t lastEnd, int32_t from, int32_t to);

// Writes record (an AVI record file) as output. The MP4 appears only when complete: it is
// written under a temporary name and renamed.
ExportResult ExportRecordToMp4(const std::string& record, const std::string& output,
                               const ExportProgress& progress = {});

// Several records (a span of a day, in time order) as one MP4, each following the previous one.
// Sound is kept only when every record has it. The records must share their video and sound
// formats. cut trims inside the first and the last record.
ExportResult ExportRecordsToMp4(const std::vector<std::string>& records, const std::string& output,
                                const ExportProgress& progress = {}, const ExportCut& cut = {});

// SHA-256 of a file as lower-case hex; empty when it cannot be read.
std::string Sha256OfFile(const std::string& path);

} // namespace vantry::player
