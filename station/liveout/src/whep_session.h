// One browser's WebRTC session: appsrc -> RTP payloader -> webrtcbin for the pictures (and
// the sound), fed from the feed once the answer is made. It notes every packet that comes
// back from the viewer (RTCP, ICE checks that reach the stream), so that a viewer that went
// away is found, and it asks the feed for a key frame when the viewer reports a loss.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appsrc_sink.h"
#include "feed_impl.h"
#include "liveout/whep_offer.h"
#include "liveout/whep_sessions.h"

namespace vantry::liveout {

class WhepSession {
public:
    WhepSession(std::string id, std::shared_ptr<LiveFeed::Impl> feed, std::string peerAddress, const LiveLimits& limits);
    ~WhepSession();
    WhepSession(const WhepSession&) = delete;
    WhepSession& operator=(const WhepSession&) = delete;

    // Builds the pipeline and answers the offer; 201 with the answer, or a failure status.
    WhepAnswer answer(const std::string& offer, const std::vector<OfferedMedia>& media, const CodecChoice& video,
                      const std::optional<CodecChoice>& sound, const std::string& stunServer);
    // Stops the pipeline and leaves the feed. Not on a streaming thread of this session.
    void stop();

    const std::string& id() const { return id_; }
    const std::string& peerAddress() const { return peerAddress_; }
    const std::string& feedLabel() const { return feed_->label(); }
    int64_t lastHeardMs() const { return lastHeardMs_.load(); }
    // Why the session ended by itself (the connection failed), or empty while it lives.
    std::string failure() const;

private:
    bool build(const CodecChoice& video, const std::optional<CodecChoice>& sound, const std::string& stunServer,
               const std::string& offer, std::string& error);
    GstElement* addSoundBranch(const CodecChoice& sound, std::string& error);
    void watchIncomingPackets();
    void heardFrom();
    void fail(const std::string& reason);

    static void onIceCandidate(GstElement* webrtc, guint mline, gchar* candidate, gpointer data);
    static void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data);
    static void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data);
    static GstPadProbeReturn onIncoming(GstPad* pad, GstPadProbeInfo* info, gpointer data);
    static GstPadProbeReturn onUpstreamEvent(GstPad* pad, GstPadProbeInfo* info, gpointer data);

    const std::string id_;
    const std::shared_ptr<LiveFeed::Impl> feed_;
    const std::string peerAddress_;
    const LiveLimits limits_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    std::shared_ptr<AppSrcSink> sink_;
    bool attached_ = false;

    mutable std::mutex mutex_;
    std::condition_variable gathered_;
    bool gatheringDone_ = false;
    std::vector<std::pair<guint, std::string>> candidates_;
    std::string failure_;
    std::atomic<int64_t> lastHeardMs_ { 0 };
};

} // namespace vantry::liveout
