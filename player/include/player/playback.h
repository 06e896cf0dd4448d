// Playback of one media file on a GStreamer playbin whose video goes to an appsink, so that the
// player's own widget paints the pictures. Rates are seeks with a rate, frame steps are
// accurate seeks, mute is playbin's volume. A record that is still being written (or was left
// unfinished) is repaired as a copy in memory and played up to its last durable frame; the
// file itself is never touched.
//
// Playing on into the next record is gapless: a few seconds before the end the next file is
// opened paused on its first picture in a second pipeline, and at the end of the current file
// that pipeline takes over at once; only the last picture's own duration separates the two.
//
// Used from one thread (the player's main thread); only the frame and wake callbacks run on a
// GStreamer streaming thread.
#pragma once

#include "platform/unique_fd.h"
#include "player/playback_rules.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vantry::player {

enum class PlaybackState { Stopped, Paused, Running };

struct VideoFrame {
    int width = 0;
    int height = 0;
    int stride = 0;
    std::vector<uint8_t> bgrx; // 4 bytes a pixel: blue, green, red, unused
    int64_t position100ns = 0;
};

// What PollBus saw.
enum class BusEvent {
    None,
    EndOfFile,
    Error,      // lastError() tells which
    CrossedFile // playing went on into the file given by SetNextFile
};

class Playback {
public:
    Playback();
    ~Playback();
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

    // Called on a streaming thread each time a new picture is ready.
    void setFrameCallback(std::function<void()> callback);
    // Called on a streaming thread when the pipeline has news for pollBus (its end, an error),
    // so that the owner polls at once instead of at its next tick.
    void setWakeCallback(std::function<void()> callback);

    // Opens path (runs it when autoPlay, else shows its first picture) at the given rate.
    // False with lastError() set; the playback context is then released.
    bool open(const std::string& path, bool autoPlay, double rate);
    void close();
    bool isOpen() const;
    const std::string& path() const { return path_; }
    // True when the file was unfinished and is played from a repaired copy.
    bool playsRepairedCopy() const { return memoryFd_.valid(); }
    const RecordTimes& times() const { return times_; }

    bool play();
    bool pause();
    bool stop(); // back to the start, paused on the first picture
    PlaybackState state() const { return state_; }

    int64_t position100ns() const;
    int64_t duration100ns() const;
    int64_t frameDuration100ns() const { return frameDuration100ns_; }
    bool seekTo(int64_t position100ns);
    // False (and the rate stays) when the pipeline refuses it.
    bool setRate(double rate);
    double rate() const { return rate_; }

    VideoSize nativeSize() const;
    bool currentFrame(VideoFrame& out) const;
    bool hasAudio() const;
    // The player's volume scale: 0 full, -10000 silent.
    int32_t volume() const;
    void setVolume(int32_t volume);

    // Where playing goes on when this file ends; empty: stop at the end. The file is prepared
    // shortly before the end (so that a record still being written is read as late as possible).
    void setNextFile(const std::string& path);
    // True while the next file waits, opened and paused, for the current one to end.
    bool nextFilePrepared() const { return prepared_ != nullptr; }

    // Handles the pipeline's messages; call often from the main thread.
    BusEvent pollBus();
    bool atEnd() const { return atEnd_; }
    const std::string& lastError() const { return lastError_; }

    class Impl;

private:
    bool fail(const std::string& call, const std::string& detail = {});
    bool applyRate(double rate, int64_t position100ns);
    std::string prepareUri(const std::string& path);
    void readTimes(const std::string& path);
    void prepareNextFile();
    bool crossIntoNextFile();
    void attachCallbacks();

    std::unique_ptr<Impl> impl_;
    std::string path_;
    std::string lastError_;
    RecordTimes times_;
    PlaybackState state_ = PlaybackState::Stopped;
    double rate_ = 1.0;
    int64_t frameDuration100ns_ = 1'000'000;
    bool atEnd_ = false;
    platform::UniqueFd memoryFd_;
    std::string nextPath_;
    std::string unpreparablePath_; // a next file that failed to open: not tried again each poll
    std::unique_ptr<Playback> prepared_;
    std::function<void()> frameCallback_;
    std::function<void()> wakeCallback_;
};

} // namespace vantry::player
