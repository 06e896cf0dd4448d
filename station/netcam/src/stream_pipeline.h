// One GStreamer pipeline for one stream of a network camera (its main stream or its
// substream), from the network or file source to the appsinks that hand pictures over.
// Made, played and torn down by the source's own thread only; its callbacks run on the
// pipeline's streaming threads and report back through a note sink.
#pragma once

#include "netcam/camera_url.h"
#include "netcam/network_source.h"
#include "plugins/gst_ref.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace vantry::netcam::detail {

struct PipelineNote {
    enum class Kind {
        Error,         // problem + detail; the pipeline is finished
        Warning,       // detail only
        Ended,         // end of stream
        FirstKeyFrame, // pictures flow: info filled
        InfoUpdated,   // the rate became known: info filled
        SoundFound,    // the first sound packet: info's sound fields filled
        SizeChanged,   // info filled
        DecoderFailed, // the hardware decoder gave up: the next attempt decodes in software
        Handover,      // our RTSP reader does not read what the camera offers: the pipeline takes it
    };
    Kind kind = Kind::Error;
    Problem problem = Problem::None;
    std::string detail;
    StreamInfo info;
};

using NoteSink = std::function<void(PipelineNote)>;

// Classifies a GStreamer error for the user. `sawVideo`: a video stream had been found;
// `unsupportedVideo`: a video stream in a codec we cannot read was offered; `played`: pictures
// had come on this connection.
Problem classifyError(UrlScheme scheme, GQuark domain, int code, const std::string& debug, bool sawVideo, bool unsupportedVideo,
                      bool played);

struct PipelineConfig {
    CameraUrl url;
    // Set when the coded pictures come from our own RTSP reader: the pipeline is then only the
    // decoding part, fed through pushCoded().
    VideoCodec fedCodec = VideoCodec::Unknown;
    StreamRole role = StreamRole::Main;
    Transport transport = Transport::Tcp;
    bool codedOut = false; // hand coded pictures over (main stream)
    bool soundOut = false; // hand sound over (main stream)
    bool decodeBranch = false;
    int pictureWidth = 0;
    int pictureHeight = 0;
    double pictureRate = 0;
    bool softwareDecoderOnly = false;
    int connectTimeoutMs = 10000;
    uint64_t connection = 0;
};

// What the source's thread drives for one stream: the GStreamer pipeline, or our own RTSP
// reader for the cameras it covers.
class StreamInput {
public:
    virtual ~StreamInput() = default;
    // False with a problem note already sent when it cannot even start.
    virtual bool build() = 0;
    virtual bool play() = 0;
    virtual void shutdown() = 0;
    virtual void setDecoding(bool on) = 0;
    virtual int64_t lastDataNs() const = 0; // monotonic, 0 = never
    bool receivedData() const { return lastDataNs() != 0; }
    virtual bool sawVideo() const = 0;
    virtual std::string decoderName() const = 0;
};

class StreamPipeline : public StreamInput {
public:
    StreamPipeline(PipelineConfig config, const SourceCallbacks* callbacks, NoteSink notes);
    ~StreamPipeline(); // tears down (state NULL) when still up
    StreamPipeline(const StreamPipeline&) = delete;
    StreamPipeline& operator=(const StreamPipeline&) = delete;

    // Builds the source part; the rest follows when the streams are known. False with a
    // problem note already sent when an element is missing.
    bool build() override;
    bool play() override;
    void shutdown() override;

    void setDecoding(bool on) override { decodeWanted_.store(on); }
    bool decoding() const { return decodeWanted_.load(); }
    int64_t lastDataNs() const override { return lastDataNs_.load(); }
    bool keyFrameSeen() const { return keyFrameSeen_.load(); }
    bool sawVideo() const override { return sawVideo_.load(); }
    bool unsupportedVideo() const { return unsupportedVideo_.load(); }
    std::string decoderName() const override;
    // Fed pipelines: one whole access unit with its capture time (monotonic). Pictures that
    // nobody decodes now are not even copied; after a pause decoding starts at a key frame.
    void pushCoded(std::span<const uint8_t> unit, int64_t ptsNs, bool keyFrame);
    const PipelineConfig& config() const { return config_; }

private:
    using ElementRef = plugins::GstObjectRef<GstElement>;

    static GstBusSyncReply onBusMessage(GstBus* bus, GstMessage* message, gpointer self);
    static gboolean onSelectStream(GstElement* source, guint index, GstCaps* caps, gpointer self);
    static void onPadAdded(GstElement* element, GstPad* pad, gpointer self);
    static void onNoMorePads(GstElement* element, gpointer self);
    static void onQueueOverrun(GstElement* queue, gpointer self);
    static GstPadProbeReturn onParsedData(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn onRawData(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn onDecodeGate(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn onRateGate(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstFlowReturn onCodedSample(GstAppSink* sink, gpointer self);
    static GstFlowReturn onSoundSample(GstAppSink* sink, gpointer self);
    static GstFlowReturn onPictureSample(GstAppSink* sink, gpointer self);

    bool buildFed();
    static bool hardwareDecoderAvailable(VideoCodec codec);
    void handleBusMessage(GstMessage* message);
    void linkNewPad(GstPad* pad);
    bool linkVideo(GstPad* pad, VideoCodec codec, const char* depayloader);
    bool linkSound(GstPad* pad, SoundCodec codec, const char* depayloader);
    void discard(GstPad* pad);
    GstElement* makeDecoder(VideoCodec codec);
    GstElement* add(const char* factory, const char* name = nullptr);
    void noteVideoMissing();
    void fail(Problem problem, const std::string& detail);
    int64_t clockTime(GstSample* sample, GstClockTime pts) const;
    void deliverCoded(GstSample* sample);

    PipelineConfig config_;
    const SourceCallbacks* callbacks_;
    NoteSink notes_;
    ElementRef pipeline_;
    GstElement* source_ = nullptr; // owned by the pipeline
    bool isFile_ = false;
    bool live_ = true;

    mutable std::mutex buildLock_; // pad-added runs on streaming threads
    bool videoLinked_ = false;
    bool soundLinked_ = false;
    std::string decoderName_;
    // Read by the bus handler, which may run on any streaming thread, also inside linking.
    std::atomic<bool> decoderIsHardware_ { false };
    std::atomic<GstElement*> decoder_ { nullptr };

    std::atomic<bool> decodeWanted_ { false };
    std::atomic<bool> needKeyForDecode_ { true };
    std::atomic<uint64_t> fedBaseTimeNs_ { 0 }; // the pipeline's base time, as pushCoded stamped with it
    std::atomic<int64_t> lastDataNs_ { 0 };
    std::atomic<bool> keyFrameSeen_ { false };
    std::atomic<bool> sawVideo_ { false };
    std::atomic<bool> unsupportedVideo_ { false };
    std::atomic<bool> failed_ { false };

    // Streaming-thread state of the coded output (one appsink thread).
    bool codedStarted_ = false;
    int lastWidth_ = 0;
    int lastHeight_ = 0;
    VideoCodec codedCodec_ = VideoCodec::Unknown;
    std::vector<uint8_t> completed_;
    std::unique_ptr<ParameterSetCache> parameterSets_;
    // Thinning of decoded pictures (the decoder's thread).
    int64_t nextPictureDue_ = -1;
    // Rate measured from the first pictures when the caps do not say it.
    int64_t firstPts_ = -1;
    bool soundNoted_ = false;
    int countedPictures_ = 0;
    double capsRate_ = 0;
};

bool ensureGStreamer();

} // namespace vantry::netcam::detail
