// The viewer's record file: the compressed stream received from the server, written without
// re-encoding into an AVI (handler IYUV, format VX01) with idx1, the headers rewritten at
// closing, the record information appended and the final name given.
#pragma once

#include "common/avi_writer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vantry::common {

class CZtVFile {
public:
    CZtVFile() = default;
    ~CZtVFile(); // an open file is left as written so far, to be repaired later

    // Creates folder/Name(now, now, kind); start = end = now. 0 / -1.
    int open(const std::string& folder, uint32_t kind);
    void setNames(const std::string& siteName, const std::string& cameraName, uint32_t cameraIndex);
    // streamFormat: the bitmap header (40 bytes, plus a colour table for 4- and 8-bit
    // formats). 0 / -1; on failure the file is finished.
    int writeHeaders(uint32_t handler, const std::vector<uint8_t>& streamFormat);
    // flags: 16 for a key frame, else 0. 0 / -1.
    int writeFrame(const uint8_t* payload, size_t length, uint32_t flags);
    // True once a frame was written and the whole minutes from start to end exceed the limit.
    bool isFull() const;
    // Finishes the file, appends the record information and renames it to its final name.
    // 0 / -1.
    int close();

    static std::string name(int32_t start, int32_t end, uint32_t kind);

    bool isOpen() const { return writer_.isOpen(); }
    void setFileLengthLimit(int minutes) { fileLengthMinutes_ = minutes; }
    void setStartTime(int32_t t) { start_ = t; }
    void setEndTime(int32_t t) { end_ = t; }
    int32_t startTime() const { return start_; }
    int32_t endTime() const { return end_; }
    uint32_t kind() const { return kind_; }
    uint32_t frameCount() const { return writer_.videoFrames(); }
    uint32_t largestFrame() const { return writer_.largestVideoFrame(); }
    uint64_t fileSize() const { return fileSize_; }
    const std::string& path() const { return path_; }
    const std::string& lastError() const { return writer_.lastError(); }

private:
    AviWriter writer_;
    std::string path_;
    int32_t start_ = 0;
    int32_t end_ = 0;
    uint32_t kind_ = 0;
    int fileLengthMinutes_ = 60;
    uint64_t fileSize_ = 0;
    uint32_t cameraIndex_ = 0;
    std::string siteName_;
    std::string cameraName_;
};

} // namespace vantry::common
