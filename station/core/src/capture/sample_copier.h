#pragma once

#include "station/core/capture/frame_store.h"

#include <gst/gst.h>
#include <gst/video/video.h>

#include <atomic>
#include <vector>

namespace vantry::station::detail {

// Hands appsink samples to a frame store in the store's canonical layout (planes packed,
// rows padded to 4 bytes). Devices that deliver padded rows or split planes are repacked;
// everything else is copied once. Runs on one streaming thread at a time: the graph's, or the
// network camera's when its pictures skip the graph.
class SampleCopier {
public:
    explicit SampleCopier(FrameStore& store);

    // false when the sample could not be read (unsupported caps, short buffer): dropped.
    bool deliver(GstSample* sample);
    // Planar I420 pictures handed over without a graph (a network camera's decoded pictures,
    // already at the stored size): copied once into the canonical layout.
    bool deliverI420(const uint8_t* const planes[3], const int strides[3], int width, int height);

    // Frames per second of the negotiated caps (0 when variable or not known yet).
    int frameRate() const { return frameRate_.load(); }

private:
    bool updateCaps(GstCaps* caps);
    bool setCanonical(GstVideoFormat format, int width, int height);

    FrameStore& store_;
    GstCaps* caps_ = nullptr;
    bool usable_ = false;
    GstVideoInfo info_ {};
    GstVideoInfo canonical_ {};
    FrameFormat format_;
    std::atomic<int> frameRate_ { 0 };
};

} // namespace vantry::station::detail
