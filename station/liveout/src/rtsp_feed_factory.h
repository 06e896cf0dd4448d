// The media factory of one RTSP mount (/cam1 ...): every viewer gets a small pipeline of its
// own (appsrc -> RTP payloader) fed from the feed, so that the feed's one encoder, or the
// camera's own stream, reaches each viewer without re-encoding, and a slow viewer only slows
// itself. The viewers' records are kept in a book so that the server can end one whose feed
// never sends a picture.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appsrc_sink.h"
#include "feed_impl.h"
#include "liveout/live_limits.h"

namespace vantry::liveout {

struct RtspViewer {
    std::shared_ptr<LiveFeed::Impl> feed;
    std::shared_ptr<AppSrcSink> sink;
    std::string path;
    std::atomic<bool> detached { false };
    std::atomic<bool> failed { false };
    // When the player last sent RTCP for this media (steady clock, milliseconds): a player
    // over TCP keeps its session alive by that and by its requests.
    std::atomic<int64_t> lastInboundMs { 0 };
    void detach();
    void heardFrom();
};

int64_t steadyMilliseconds();

// The viewer of a media made by a feed factory, or null for any other media.
std::shared_ptr<RtspViewer> viewerOfMedia(GstRTSPMedia* media);

class RtspViewerBook {
public:
    void add(const std::shared_ptr<RtspViewer>& viewer);
    std::vector<std::shared_ptr<RtspViewer>> current();

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<RtspViewer>> viewers_;
};

GstRTSPMediaFactory* makeFeedFactory(const std::shared_ptr<LiveFeed::Impl>& feed, const std::string& path,
                                     const LiveLimits& limits, const std::shared_ptr<RtspViewerBook>& book);

} // namespace vantry::liveout
