// LiveFeed's inside: the viewers' sinks, the parameter sets and caps seen last, and the
// shared encoder of a raw feed.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "feed_sink.h"
#include "caps_ref.h"
#include "h264_encoder.h"
#include "liveout/live_feed.h"
#include "plugins/gst_ref.h"

namespace vantry::liveout {

class LiveFeed::Impl : public std::enable_shared_from_this<LiveFeed::Impl> {
public:
    Impl(std::string label, LiveLimits limits, LogFunction log);
    ~Impl();

    void pushVideo(GstSample* sample);
    void pushSound(GstSample* sample);

    // A viewer comes: from now on it gets every picture; a raw feed's encoder starts, and a
    // key frame is asked for so that it can begin at once.
    void attach(const std::shared_ptr<FeedSink>& sink);
    void detach(const FeedSink* sink);
    // A viewer lost pictures (or asked for a fresh start): a raw feed's encoder makes the next
    // picture a key frame, at most about once a second. A camera's own stream cannot be asked.
    void requestKeyFrame();

    int viewerCount() const;
    // A viewer is about to come (a browser's offer waits for the feed's first picture): the
    // feed counts as watched for this long, so that the station starts handing it pictures.
    void expectViewer(std::chrono::milliseconds span);
    bool viewerExpected() const;
    FeedVideoKind videoKind() const { return videoKind_.load(); }
    FeedSoundKind soundKind() const { return soundKind_.load(); }
    // The caps of the sound as it comes (null before any).
    CapsRef soundCaps() const;
    // "42e01f" style, of the H.264 the viewers get; empty before the first SPS.
    std::string profileLevelId() const;
    const std::string& label() const { return label_; }
    bool encoderRunning() const;
    int encoderStarts() const { return encoderStarts_.load(); }
    void log(const std::string& line) const;

    // The encoder's output comes back here, on the encoder's thread.
    void deliverPicture(GstBuffer* buffer, GstCaps* caps);

private:
    std::vector<std::shared_ptr<FeedSink>> sinksSnapshot() const;
    void startEncoderLocked(GstCaps* rawCaps);
    void stopEncoderLater();

    const std::string label_;
    const LiveLimits limits_;
    const LogFunction log_;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FeedSink>> sinks_;
    std::shared_ptr<const std::vector<uint8_t>> parameterSets_;
    std::string profileLevelId_;
    CapsRef soundCaps_;
    std::unique_ptr<H264Encoder> encoder_;
    uint64_t detachGeneration_ = 0;
    std::chrono::steady_clock::time_point lastKeyFrameRequest_ {};
    bool encoderFailed_ = false;

    std::atomic<FeedVideoKind> videoKind_ { FeedVideoKind::None };
    std::atomic<FeedSoundKind> soundKind_ { FeedSoundKind::None };
    std::atomic<int> encoderStarts_ { 0 };
    std::atomic<int64_t> viewerExpectedUntilMs_ { 0 };
    std::atomic<bool> loggedOddVideo_ { false };
    std::atomic<bool> loggedOddSound_ { false };
};

FeedVideoKind videoKindOf(const GstCaps* caps);
FeedSoundKind soundKindOf(const GstCaps* caps);

} // namespace vantry::liveout
