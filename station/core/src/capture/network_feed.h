#pragma once

#include "netcam/network_source.h"
#include "station/core/capture/camera_channel.h"

#include <gst/gst.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vantry::station::detail {

// A network camera as the capture graph sees it: the camera's connection lives here, apart
// from the graph, so that rebuilding the graph (a new size, recording switched on) never
// reconnects to the camera, and a camera that is away leaves the graph running and waiting.
//
// The graph takes two live sources from it: decoded pictures (I420, already scaled and
// thinned by the camera's source) and, for recording without re-encoding, the camera's own
// coded pictures. When nothing in the graph needs the decoded pictures but the frame store,
// they skip the graph and go to a picture sink. Sources are pushed from GStreamer's streaming threads; events arrive on
// the source's own thread and are handed on as they come.
class NetworkFeed {
public:
    using EventHandler = std::function<void(const netcam::SourceEvent&)>;
    using PictureSink = std::function<void(const netcam::Picture&)>;

    // url carries the credentials; it never leaves this object unredacted.
    NetworkFeed(std::string url, const NetworkOptions& options, int width, int height, int rate, EventHandler events);
    ~NetworkFeed();
    NetworkFeed(const NetworkFeed&) = delete;
    NetworkFeed& operator=(const NetworkFeed&) = delete;

    bool start();

    // A new live source of decoded pictures (floating), or nullptr.
    GstElement* makePictureSource();
    // A new live source of the camera's coded pictures (floating), or nullptr when the camera
    // has not said yet what it sends, or sends nothing that a record can keep as it is.
    GstElement* makeCodedSource();
    // A new live source of the camera's sound as it comes (AAC or G.711; caps with the first
    // packet), to be decoded by the graph (floating).
    GstElement* makeSoundSource();
    // Decoded pictures handed straight to `sink` (on the source's thread) instead of a graph,
    // while attached; an empty sink ends that. Returns when no call is under way any more.
    void setPictureSink(PictureSink sink);
    // Every coded picture and sound packet as it comes (on the source's threads), recorded or
    // not; empty members end it.
    void setStreamListener(CameraChannel::StreamListener listener);
    // The size decoded pictures come at (the one asked of the camera's source).
    int pictureWidth() const { return askedWidth_; }
    int pictureHeight() const { return askedHeight_; }
    // The graph is going: nothing is pushed into its sources any more.
    void detach();

    // What the camera sends (codec, size, rate) as last seen.
    netcam::StreamInfo info() const;
    static bool isPassThroughCodec(netcam::VideoCodec codec);
    // Coded caps for the codec and size: "video/x-h264,stream-format=byte-stream,...".
    static std::string codedCaps(netcam::VideoCodec codec, int width, int height, double rate);
    // The caps of a sound packet as it comes (new), or null for AAC without its configuration,
    // which nothing can read.
    static GstCaps* soundCaps(const netcam::SoundPacket& packet);

private:
    void pushPicture(const netcam::Picture& picture);
    void pushCoded(const netcam::CodedPicture& coded);
    void pushSound(const netcam::SoundPacket& packet);

    std::unique_ptr<netcam::NetworkSource> source_;
    const int askedWidth_;
    const int askedHeight_;
    mutable std::mutex lock_; // the attached sources and their caps
    GstElement* pictures_ = nullptr;
    PictureSink pictureSink_;
    CameraChannel::StreamListener listener_;
    GstElement* coded_ = nullptr;
    GstElement* sound_ = nullptr;
    netcam::SoundCodec soundCodec_ = netcam::SoundCodec::None;
    int soundRate_ = 0;
    int soundChannels_ = 0;
    int pictureWidth_ = 0;
    int pictureHeight_ = 0;
    netcam::VideoCodec codedCodec_ = netcam::VideoCodec::Unknown;
    int codedWidth_ = 0;
    int codedHeight_ = 0;
    bool codedStarted_ = false; // the coded source has had its first key frame
};

} // namespace vantry::station::detail
