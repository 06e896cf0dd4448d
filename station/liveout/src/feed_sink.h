// The inside of a feed, as the servers of this room see it: viewers attach a sink and get
// every H.264 access unit and sound buffer from then on.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantry::liveout {

struct PictureInfo {
    bool keyFrame = false;
    bool carriesParameterSets = false;
    // The feed's latest SPS and PPS in byte-stream form (empty until seen), for a viewer whose
    // first key frame came without them.
    std::shared_ptr<const std::vector<uint8_t>> parameterSets;
};

class FeedSink {
public:
    virtual ~FeedSink() = default;
    // The buffer and caps are lent for the call. Pictures come from one thread at a time, and
    // so do sound buffers.
    virtual void takeVideo(GstBuffer* buffer, GstCaps* caps, const PictureInfo& info) = 0;
    virtual void takeSound(GstBuffer* buffer, GstCaps* caps) = 0;
};

} // namespace vantry::liveout
