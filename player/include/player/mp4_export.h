// Export of records as MP4 files that any phone or player opens: the H.263 video is carried
// over as it is (not re-encoded), the GSM sound is decoded and encoded as AAC. A SHA-256 sum
// file ("<name>.sha256", in the form sha256sum -c reads) is written beside the MP4 so that the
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
    std::string error;     // why it failed, for the user and the log
    std::string sumPath;   // the sum file written beside the MP4
    std::string sha256Hex;
    uint32_t videoFrames = 0; // frames of the source records
};

// Writes record (an AVI record file) as output. The MP4 appears only when complete: it is
// written under a temporary name and renamed.
ExportResult ExportRecordToMp4(const std::string& record, const std::string& output,
                               const ExportProgress& progress = {});

// Several records (a span of a day, in time order) as one MP4, each following the previous one.
// Sound is kept only when every record has it.
ExportResult ExportRecordsToMp4(const std::vector<std::string>& records, const std::string& output,
                                const ExportProgress& progress = {});

// SHA-256 of a file as lower-case hex; empty when it cannot be read.
std::string Sha256OfFile(const std::string& path);

} // namespace vantry::player
