// One camera stream as the live-video room receives it from the station: either the camera's
// own H.264 access units, passed to every viewer untouched, or raw pictures, which one encoder
// per feed turns into H.264 for every viewer at once, running only while someone watches.
// Sound, when the camera has it, is passed along as it comes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "liveout/live_limits.h"

typedef struct _GstSample GstSample;

namespace vantry::liveout {

enum class FeedVideoKind : uint8_t {
    None, // no picture yet
    H264, // video/x-h264, stream-format=byte-stream, alignment=au
    Raw,  // video/x-raw in any format videoconvert reads
};

enum class FeedSoundKind : uint8_t {
    None,
    Aac,   // audio/mpeg, mpegversion=4 (raw with codec_data, or ADTS)
    Alaw,  // audio/x-alaw
    Mulaw, // audio/x-mulaw
    Raw,   // audio/x-raw
};

class LiveFeed {
public:
    // `label` names the feed in log lines ("camera 1", "camera 1 substream").
    explicit LiveFeed(std::string label, LiveLimits limits = {}, LogFunction log = {});
    ~LiveFeed();
    LiveFeed(const LiveFeed&) = delete;
    LiveFeed& operator=(const LiveFeed&) = delete;

    // A picture: an H.264 access unit or a raw picture, by the sample's caps. Any thread; the
    // sample stays the caller's (its buffer is referenced, never copied). Raw pictures cost
    // nothing while nobody watches: they are dropped at once.
    void pushVideo(GstSample* sample);
    // Sound in one of the kinds above; other kinds are dropped with one log line.
    void pushSound(GstSample* sample);

    // Someone watches (an RTSP or WebRTC viewer is attached): the station may skip preparing
    // raw pictures while this is false.
    bool watched() const;
    int viewerCount() const;
    FeedVideoKind videoKind() const;
    FeedSoundKind soundKind() const;
    const std::string& label() const;

    // The shared encoder of a raw feed: whether it runs, and how often it was started.
    bool encoderRunning() const;
    int encoderStarts() const;

    class Impl;
    // For the servers of this room only.
    const std::shared_ptr<Impl>& impl() const { return impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace vantry::liveout
