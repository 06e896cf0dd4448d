// One viewer's end of a feed: its pictures and sound go into the appsrc elements of that
// viewer's pipeline (an RTSP media or a WebRTC session). The viewer starts at a key frame
// (with the parameter sets before it), each picture keeps the feed's spacing in time, and a
// viewer that cannot keep up holds at most a bounded queue: beyond it, newer pictures are
// dropped until the next key frame, so that it never decodes a broken picture and never
// costs the other viewers anything.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "caps_ref.h"
#include "feed_sink.h"
#include "liveout/live_limits.h"
#include "plugins/gst_ref.h"

namespace vantry::liveout {

class AppSrcSink : public FeedSink {
public:
    // soundSource may be null (the viewer gets no sound).
    AppSrcSink(GstElement* videoSource, GstElement* soundSource, const LiveLimits& limits);

    void takeVideo(GstBuffer* buffer, GstCaps* caps, const PictureInfo& info) override;
    void takeSound(GstBuffer* buffer, GstCaps* caps) override;

    // The first picture went out.
    bool started() const { return started_.load(); }
    uint64_t droppedPictures() const { return droppedPictures_.load(); }
    std::chrono::steady_clock::time_point createdAt() const { return createdAt_; }
    // Called (on the feed's thread) when the viewer fell behind and now waits for a key frame.
    void setOnFellBehind(std::function<void()> onFellBehind) { onFellBehind_ = std::move(onFellBehind); }

    // Ends the viewer's pipeline with an error (its feed never sent a picture).
    void fail(const char* reason);

    // What the payloader is told of the pictures' H.264 profile and level. It holds a stream
    // to the format the viewer's answer names (a browser's constrained baseline at level 3.1,
    // say), while the viewer decodes what the parameter sets in the stream say: a camera's
    // 1080p stream (level 4) or its main profile would otherwise never leave. Empty: as the
    // feed says. Set before the first picture.
    void setVideoFormatLabel(std::string profile, std::string level);

    // Configures an appsrc for this use: live, in time, stamped on arrival when a buffer
    // comes without a time, never blocking the feed.
    static void configureSource(GstElement* source, GstCaps* caps);

private:
    // Moves the feed's timestamps onto the viewer pipeline's running time, keeping their
    // spacing; re-anchored when they stray more than a second from arrival time (the feed
    // restarted, or its clock jumped).
    struct Retimer {
        bool anchored = false;
        GstClockTimeDiff offset = 0;
        void apply(GstElement* source, GstBuffer* buffer);
    };

    plugins::GstObjectRef<GstElement> video_;
    plugins::GstObjectRef<GstElement> sound_;
    const LiveLimits limits_;
    const std::chrono::steady_clock::time_point createdAt_;
    GstCaps* labelled(GstCaps* caps);
    std::string labelProfile_;
    std::string labelLevel_;
    CapsRef labelledFrom_; // held, so that its address names it until it changes
    CapsRef labelledCaps_;
    Retimer videoTime_;
    Retimer soundTime_;
    bool waitingForKeyFrame_ = true;
    std::atomic<bool> started_ { false };
    std::atomic<uint64_t> droppedPictures_ { 0 };
    std::function<void()> onFellBehind_;
};

} // namespace vantry::liveout
