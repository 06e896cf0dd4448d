// What the producer program makes from a record: a fragmented MP4 a browser plays while it is
// being made (H.264 carried over, VX01 encoded anew), and one picture at a moment. Each writes
// "<output>.part" and renames it to output once complete; nothing is left on failure.
#pragma once

#include "platform/unique_fd.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vantry::footage {

// percent of the record made so far
using ProgressSink = std::function<void(int percent)>;

// How the H.264 encoder works for a VX01 record: fast, on one processor, so that two encodes
// leave a two-processor station its recording.
struct PlayEncoding {
    const char* preset = "ultrafast";
    unsigned threads = 1;
};

// The record as fragmented MP4: one fragment per key frame, sound as AAC (MP3 kept). Empty on
// success, else why it failed.
//
// fromMs > 0 (VX01 only): the record from the picture at that moment to its end, its times
// counted from that picture, so that a browser shows a moment far into a record without
// waiting for the encode of everything before it. H.264 is carried over as it is and can
// begin only at its key frames, so it is refused.
std::string MakePlayableMp4(const std::string& record, const std::string& output, const ProgressSink& progress,
                            int64_t fromMs = 0, const PlayEncoding& encoding = {});

// The picture shown atMs into the record, as JPEG (a moment past the end gives the last
// picture). Empty on success, else why it failed.
std::string MakePicture(const std::string& record, int64_t atMs, const std::string& output);

// A record still being written, as a repaired copy in memory of its first `bytes` bytes: the
// writer's file is only read. Path() names the copy while this object lives.
class RepairedCopy {
public:
    ~RepairedCopy();
    RepairedCopy(const RepairedCopy&) = delete;
    RepairedCopy& operator=(const RepairedCopy&) = delete;
    // Null with the reason when the copy cannot be made or holds no complete picture.
    static std::unique_ptr<RepairedCopy> make(const std::string& record, uint64_t bytes, std::string& error);
    const std::string& path() const { return path_; }

private:
    explicit RepairedCopy(int fd);
    platform::UniqueFd fd_;
    std::string path_;
};

} // namespace vantry::footage
