// The one encoder of a raw feed: raw pictures in, H.264 access units out (byte-stream,
// constrained baseline so that every browser decodes it, no B-frames, zero-latency tuning,
// parameter sets before every key frame, a key frame every 2 s and whenever asked).
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <functional>
#include <string>

#include "caps_ref.h"
#include "plugins/gst_ref.h"

namespace vantry::liveout {

class H264Encoder {
public:
    using PictureOut = std::function<void(GstBuffer* buffer, GstCaps* caps)>;

    H264Encoder() = default;
    ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    // Builds and starts the pipeline for pictures of `rawCaps`; false with the reason in
    // errorText when an element is missing or the pipeline does not start.
    bool start(GstCaps* rawCaps, PictureOut out, std::string& errorText);
    // Hands a raw picture in; it is dropped when the encoder is behind. Any thread.
    void push(GstSample* sample);
    void requestKeyFrame();
    // The first error the pipeline reported since the last call, or empty.
    std::string takeError();

    // Key frame interval and bit rate for a picture size and rate (exposed for tests).
    static int keyFrameInterval(int rateNumerator, int rateDenominator);
    static int bitrateKbps(int width, int height, int rateNumerator, int rateDenominator);

private:
    plugins::GstObjectRef<GstElement> pipeline_;
    plugins::GstObjectRef<GstElement> source_;
    plugins::GstObjectRef<GstElement> encoder_;
    PictureOut out_;
    CapsRef rawCaps_;
};

} // namespace vantry::liveout
