#include "station/core/capture/camera_channel.h"

#include "capture/gst_ref.h"
#include "capture/gst_support.h"
#include "capture/network_feed.h"
#include "capture/sample_copier.h"
#include "netcam/camera_url.h"

#include <QObject>
#include <QTimer>

#include <gst/app/gstappsink.h>
#include <gst/audio/audio.h>

namespace vantry::station {

namespace {

// Step names as the text log has always shown them.
constexpr const char* kStepChooseStop = "ChooseDevices-GraphStop()";
constexpr const char* kStepChooseBreak = "ChooseDevices-GraphBreak()";
constexpr const char* kStepChooseClose = "ChooseDevices-GraphClose()";
constexpr const char* kStepChooseCreate = "ChooseDevices-GraphCreate()";
constexpr const char* kStepChooseStartCapture = "ChooseDevices-GraphStart(GRAPH_CAPTURE)";
constexpr const char* kStepChooseStartPreview = "ChooseDevices-GraphStart(GRAPH_PREVIEW)";
constexpr const char* kStepStartStop = "GraphStart-GraphStop()";
constexpr const char* kStepStartBreak = "GraphStart-GraphBreak()";
constexpr const char* kStepBuildCapture = "GraphStart-GraphBuildCapture()";
constexpr const char* kStepStartCapture = "GraphStart-GraphStartCapture()";
constexpr const char* kStepBuildPreview = "GraphStart-GraphBuildPreview()";
constexpr const char* kStepStartPreview = "GraphStart-GraphStartPreview()";
constexpr const char* kStepStopCapture = "GraphStop-GraphStopCapture()";
constexpr const char* kStepStopPreview = "GraphStop-GraphStopPreview()";

GstElement* make(const char* factory)
{
    return gst_element_factory_make(factory, nullptr);
}

// A new element held by us until a bin takes it: its floating reference becomes ours, so that
// a path that gives up drops it with the holder.
GstObjectRef<GstElement> held(GstElement* element)
{
    return GstObjectRef<GstElement>(element ? GST_ELEMENT(gst_object_ref_sink(element)) : nullptr);
}

GstFlowReturn onNewSample(GstAppSink* sink, gpointer data)
{
    auto* copier = static_cast<detail::SampleCopier*>(data);
    const GstSampleRef sample(gst_app_sink_pull_sample(sink));
    if (sample)
        copier->deliver(sample.get());
    return GST_FLOW_OK;
}

} // namespace

CameraChannel::CameraChannel(int cameraIndex, DeviceProvider& provider, ChannelListener* listener, MotionListener* motionListener,
                             const Clock& clock)
    : cameraIndex_(cameraIndex)
    , provider_(provider)
    , listener_(listener)
    , store_(clock)
    , motion_(cameraIndex, store_, motionListener)
    , copier_(std::make_unique<detail::SampleCopier>(store_))
    , context_(std::make_unique<QObject>())
{
    ensureGStreamer();
    provider_.addListener(this);
}

CameraChannel::~CameraChannel()
{
    provider_.removeListener(this);
    motion_.stopDetection(DetectionSlot::Preview);
    motion_.stopDetection(DetectionSlot::Live);
    std::lock_guard lock(graphLock_);
    GraphStop();
    GraphBreak();
    GraphClose();
    feed_.reset();
}

void CameraChannel::fail(const std::string& step, const GraphFailure& failure)
{
    if (listener_)
        listener_->onGraphFailure(cameraIndex_, step, failure);
}

int CameraChannel::init(const ChannelConfig& config)
{
    config_ = config;
    config_.capture.frameRate = std::clamp(config_.capture.frameRate, kMinFrameRate, kMaxFrameRate);
    config_.capture.maxFrameRate = std::clamp(config_.capture.maxFrameRate, kMinFrameRate, kMaxFrameRate);
    return applyDevices(config_.videoDevice, config_.audioDevice);
}

int CameraChannel::ChooseDevices(const std::string& videoDevice, const std::string& audioDevice, const NetworkOptions& network)
{
    config_.network = network;
    config_.videoDevice = videoDevice;
    config_.audioDevice = videoDevice.empty() ? std::string() : audioDevice;
    return applyDevices(config_.videoDevice, config_.audioDevice);
}

int CameraChannel::applyDevices(const std::string& videoDevice, const std::string& audioDevice)
{
    std::lock_guard lock(graphLock_);
    std::optional<CaptureDevice> video;
    std::optional<CaptureDevice> audio;
    CaptureDevice found;
    // A network camera is always "present": whether it answers is the feed's business.
    const bool network = netcam::isCameraUrl(videoDevice);
    if (network)
        video = CaptureDevice { DeviceKind::Video, videoDevice, netcam::redactUrl(videoDevice) };
    else if (provider_.find(DeviceKind::Video, videoDevice, &found))
        video = found;
    if (network && audioDevice == kCameraSound)
        audio = CaptureDevice { DeviceKind::Audio, kCameraSound, "Camera sound" };
    else if (video && provider_.find(DeviceKind::Audio, audioDevice, &found))
        audio = found;
    const NetworkOptions options = network ? config_.network : NetworkOptions {};
    // Same devices: nothing to do, unless the last attempt left them without a graph.
    if (video == chosenVideo_ && audio == chosenAudio_ && options == chosenNetwork_ && (!chosenVideo_ || pipeline_))
        return 1;

    const bool wasCapturing = captureBuilt_;
    if (pipeline_) {
        if (!GraphStop())
            fail(kStepChooseStop, lastFailure_);
        if (!GraphBreak())
            fail(kStepChooseBreak, lastFailure_);
        if (!GraphClose())
            fail(kStepChooseClose, lastFailure_);
    }
    const bool sameCamera = video == chosenVideo_ && options == chosenNetwork_ && (feed_ != nullptr) == network;
    chosenVideo_ = video;
    chosenAudio_ = audio;
    chosenNetwork_ = options;
    if (!sameCamera) {
        feed_.reset();
        if (network)
            startFeed();
    }
    if (!chosenVideo_) {
        // Nothing to watch any more: an open motion period ends now, not at some later tick.
        motion_.stopDetection(DetectionSlot::Preview);
        motion_.stopDetection(DetectionSlot::Live);
        return 1;
    }
    if (!GraphCreate()) {
        fail(kStepChooseCreate, lastFailure_);
        return 0;
    }
    if (!GraphStart(wasCapturing ? GraphMode::Capture : GraphMode::Preview)) {
        fail(wasCapturing ? kStepChooseStartCapture : kStepChooseStartPreview, lastFailure_);
        return 0;
    }
    return 1;
}

FrameFormat CameraChannel::requestedFormat() const
{
    const PixelFormat subtype = reportedSubtype(config_.subtype);
    const int height = isRgb(subtype) ? -request_.height : request_.height;
    return makeFrameFormat(subtype, request_.width, height);
}

int CameraChannel::frameRateInUse() const
{
    if (request_.setFrameRate)
        return request_.frameRate;
    const int negotiated = copier_->frameRate();
    return negotiated > 0 ? negotiated : request_.frameRate;
}

bool CameraChannel::makeVideoChain(const CaptureRequest& request)
{
    const auto source = held(feed_ ? feed_->makePictureSource() : provider_.createSource(*chosenVideo_));
    if (!source)
        return false;
    const auto convert = held(make("videoconvert"));
    const auto scale = held(make("videoscale"));
    const auto rate = held(request.setFrameRate ? make("videorate") : make("identity"));
    const auto caps = held(make("capsfilter"));
    const auto tee = held(make("tee"));
    if (!convert || !scale || !rate || !caps || !tee)
        return false;
    // Whatever the device offers is brought to the stored size, colour format and rate, so
    // that every consumer downstream can rely on the format it was told.
    const GstVideoFormat format = gstFormatOf(config_.subtype);
    const GstCapsRef filter(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, gst_video_format_to_string(format),
                                                "width", G_TYPE_INT, request.width, "height", G_TYPE_INT, request.height,
                                                nullptr));
    if (request.setFrameRate)
        gst_caps_set_simple(filter.get(), "framerate", GST_TYPE_FRACTION, request.frameRate, 1, nullptr);
    g_object_set(caps.get(), "caps", filter.get(), nullptr);
    g_object_set(tee.get(), "allow-not-linked", TRUE, nullptr);

    // The bin takes references of its own; ours go when this returns.
    gst_bin_add_many(GST_BIN(pipeline_), source.get(), convert.get(), scale.get(), rate.get(), caps.get(), tee.get(), nullptr);
    videoTee_ = tee.get();
    return gst_element_link_many(source.get(), convert.get(), scale.get(), rate.get(), caps.get(), tee.get(), nullptr);
}

bool CameraChannel::wantsCameraPictures() const
{
    return feed_ && (config_.videoCodec.empty() || config_.videoCodec == kCameraVideoCodec);
}

bool CameraChannel::makeCodedChain()
{
    const netcam::StreamInfo info = feed_->info();
    const auto source = held(feed_->makeCodedSource());
    if (!source)
        return true; // the camera sends nothing a record can keep as it is (or has not said yet)
    const auto tee = held(make("tee"));
    if (!tee)
        return false;
    g_object_set(tee.get(), "allow-not-linked", TRUE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline_), source.get(), tee.get(), nullptr);
    codedTee_ = tee.get();
    if (!gst_element_link(source.get(), tee.get()))
        return false;
    codedInGraph_ =
        CodedFormat { info.codec == netcam::VideoCodec::H265, info.width, info.height, static_cast<int>(info.rate + 0.5) };
    return true;
}

bool CameraChannel::picturesSkipGraph() const
{
    // Only the frame store takes decoded pictures when the record keeps the camera's own
    // (or waits to learn what the camera sends): the source already gives them at the stored
    // size and rate, so no graph needs to carry them. Another colour format, another size
    // than the source was asked for, or an encoder fed from them needs the graph.
    if (!feed_ || !wantsCameraPictures() || gstFormatOf(config_.subtype) != GST_VIDEO_FORMAT_I420)
        return false;
    if (feed_->pictureWidth() != request_.width || feed_->pictureHeight() != request_.height)
        return false;
    const netcam::StreamInfo info = feed_->info();
    return info.codec == netcam::VideoCodec::Unknown
        || (detail::NetworkFeed::isPassThroughCodec(info.codec) && info.width > 0 && info.height > 0);
}

void CameraChannel::setDirectPictures(bool on)
{
    if (!feed_ || !directPictures_)
        return;
    if (!on) {
        feed_->setPictureSink(nullptr);
        return;
    }
    detail::SampleCopier* copier = copier_.get();
    const int width = request_.width;
    const int height = request_.height;
    feed_->setPictureSink([copier, width, height](const netcam::Picture& picture) {
        if (picture.width == width && picture.height == height)
            copier->deliverI420(picture.planes, picture.strides, picture.width, picture.height);
    });
}

void CameraChannel::startFeed()
{
    const uint64_t serial = ++feedSerial_;
    networkLossTold_ = false;
    graphCodec_ = netcam::VideoCodec::Unknown;
    // Decoded pictures come at the size and rate the graph will ask for, so that nothing
    // larger is ever copied; the graph scales whatever still differs.
    const CaptureRequest plan = planCapture(readDevicesIni(config_.devicesIniPath), chosenVideo_->friendlyName, config_.capture);
    feed_ = std::make_unique<detail::NetworkFeed>(
        config_.videoDevice, chosenNetwork_, plan.width, plan.height, plan.setFrameRate ? plan.frameRate : 0,
        [this, serial](const netcam::SourceEvent& event) { relay_.post([this, serial, event] { onFeedEvent(serial, event); }); });
    feed_->setStreamListener(streamListener_);
    feed_->start(); // an unusable address reports itself as a loss
}

void CameraChannel::setStreamListener(StreamListener listener)
{
    std::lock_guard lock(graphLock_);
    streamListener_ = std::move(listener);
    if (feed_)
        feed_->setStreamListener(streamListener_);
    std::lock_guard soundLock(rawSoundLock_);
    rawSoundListener_ = streamListener_.rawSound;
}

void CameraChannel::addRawSoundBranch()
{
    GstElement* sink = make("appsink");
    if (!sink)
        return;
    // Never blocks the graph nor piles up: a listener that is slow loses sound, not pictures.
    g_object_set(sink, "sync", FALSE, "max-buffers", 8u, "drop", TRUE, "enable-last-sample", FALSE, nullptr);
    GstAppSinkCallbacks callbacks {};
    callbacks.new_sample = [](GstAppSink* appSink, gpointer data) {
        const GstSampleRef sample(gst_app_sink_pull_sample(appSink));
        if (sample)
            static_cast<CameraChannel*>(data)->takeRawSound(sample.get());
        return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    if (!addBranch(audioTee_, sink))
        return;
    rawSoundOut_ = branches_.back();
    branches_.pop_back();
}

void CameraChannel::takeRawSound(GstSample* sample)
{
    std::lock_guard lock(rawSoundLock_);
    if (!rawSoundListener_)
        return;
    GstAudioInfo info;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!buffer || !gst_audio_info_from_caps(&info, gst_sample_get_caps(sample)))
        return;
    GstMapInfo map {};
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return;
    RawSound sound;
    sound.data = map.data;
    sound.size = map.size;
    sound.rate = GST_AUDIO_INFO_RATE(&info);
    sound.channels = GST_AUDIO_INFO_CHANNELS(&info);
    sound.bytesPerSample = GST_AUDIO_INFO_WIDTH(&info) / 8;
    sound.ptsNs = GST_BUFFER_PTS_IS_VALID(buffer) ? static_cast<int64_t>(GST_BUFFER_PTS(buffer)) : -1;
    rawSoundListener_(sound);
    gst_buffer_unmap(buffer, &map);
}

void CameraChannel::onFeedEvent(uint64_t serial, const netcam::SourceEvent& event)
{
    std::lock_guard lock(graphLock_);
    if (serial != feedSerial_ || !feed_)
        return;
    switch (event.kind) {
    case netcam::SourceEventKind::Lost:
        // Each retry fails for the same reason: the loss is told once, until it is back.
        if (!networkLossTold_) {
            networkLossTold_ = true;
            networkProblem_ = netcam::problemText(event.problem);
            if (listener_)
                listener_->onNetworkCameraLost(cameraIndex_, netcam::problemText(event.problem), event.detail);
        }
        return;
    case netcam::SourceEventKind::Playing:
    case netcam::SourceEventKind::Changed: {
        if (networkLossTold_) {
            networkLossTold_ = false;
            if (listener_)
                listener_->onNetworkCameraBack(cameraIndex_);
        }
        // Recording the camera's own pictures needs a graph made for what it sends now.
        const netcam::StreamInfo& info = event.info;
        const bool otherPictures = info.codec != graphCodec_
            || (codedInGraph_ && (info.width != codedInGraph_->width || info.height != codedInGraph_->height))
            || (!codedInGraph_ && detail::NetworkFeed::isPassThroughCodec(info.codec) && info.width > 0 && info.height > 0);
        if (wantsCameraPictures() && pipeline_ && otherPictures) {
            restartGraph();
            if (listener_)
                listener_->onNetworkCameraChanged(cameraIndex_);
        }
        return;
    }
    case netcam::SourceEventKind::Connecting:
    case netcam::SourceEventKind::Stopped:
        return;
    }
}

bool CameraChannel::makeAudioChain()
{
    // A network camera's own sound comes coded: a decoder that suits whatever the camera
    // sends (it says so with its first packet) stands before the usual conversion.
    const bool cameraSound = feed_ && chosenAudio_->displayName == kCameraSound;
    const auto source = held(cameraSound ? feed_->makeSoundSource() : provider_.createSource(*chosenAudio_));
    const auto decode = held(cameraSound ? make("decodebin") : nullptr);
    if (!source || (cameraSound && !decode)) {
        lastFailure_ = graph_failure::kCannotCreateAudioCapture;
        return false;
    }
    const auto convert = held(make("audioconvert"));
    const auto resample = held(make("audioresample"));
    const auto caps = held(make("capsfilter"));
    const auto tee = held(make("tee"));
    if (!convert || !resample || !caps || !tee) {
        lastFailure_ = graph_failure::kCannotAddAudioCapture;
        return false;
    }
    const int channels = std::clamp(config_.audioChannels, 1, 2);
    const int rate = std::clamp(config_.audioRate, 8000, 48000);
    const char* sampleFormat = config_.audioBytesPerSample == 1 ? "U8" : "S16LE";
    const GstCapsRef filter(gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, sampleFormat, "layout", G_TYPE_STRING,
                                                "interleaved", "channels", G_TYPE_INT, channels, "rate", G_TYPE_INT, rate,
                                                nullptr));
    g_object_set(caps.get(), "caps", filter.get(), nullptr);
    g_object_set(tee.get(), "allow-not-linked", TRUE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline_), source.get(), convert.get(), resample.get(), caps.get(), tee.get(), nullptr);
    audioTee_ = tee.get();
    if (cameraSound) {
        // The coded sound is shared by the decoder and, when the record keeps it, the record.
        const auto soundTee = held(make("tee"));
        if (!soundTee) {
            lastFailure_ = graph_failure::kCannotAddAudioCapture;
            return false;
        }
        g_object_set(soundTee.get(), "allow-not-linked", TRUE, nullptr);
        gst_bin_add_many(GST_BIN(pipeline_), decode.get(), soundTee.get(), nullptr);
        soundTee_ = soundTee.get();
        // The decoder's pad appears once it knows the sound; it feeds the conversion then.
        g_signal_connect_object(decode.get(), "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer target) {
                                    const GstObjectRef<GstPad> sink(gst_element_get_static_pad(GST_ELEMENT(target), "sink"));
                                    if (sink && !gst_pad_is_linked(sink.get()))
                                        gst_pad_link(pad, sink.get());
                                }),
                                convert.get(), GConnectFlags(0));
        if (!gst_element_link_many(source.get(), soundTee.get(), decode.get(), nullptr)
            || !gst_element_link_many(convert.get(), resample.get(), caps.get(), tee.get(), nullptr)) {
            lastFailure_ = graph_failure::kNoAudioStreamConfig;
            return false;
        }
        return true;
    }
    if (!gst_element_link_many(source.get(), convert.get(), resample.get(), caps.get(), tee.get(), nullptr)) {
        lastFailure_ = graph_failure::kNoAudioStreamConfig;
        return false;
    }
    return true;
}

GstElement* CameraChannel::addBranch(GstElement* tee, GstElement* sinkBin, bool coded)
{
    Branch branch;
    branch.queue = make("queue");
    if (!branch.queue || !sinkBin) {
        if (branch.queue)
            gst_object_unref(gst_object_ref_sink(branch.queue));
        if (sinkBin)
            gst_object_unref(gst_object_ref_sink(sinkBin));
        return nullptr;
    }
    // A consumer that stalls must not stall the camera: its queue drops old buffers.
    // Coded pictures depend on each other and come in bursts (a key frame is large): their
    // queue holds seconds of them before it drops any.
    if (coded)
        g_object_set(branch.queue, "leaky", 2, "max-size-buffers", 0u, "max-size-bytes", 32u << 20, "max-size-time", guint64(0),
                     nullptr);
    else
        g_object_set(branch.queue, "leaky", 2, "max-size-buffers", 4u, "max-size-bytes", 0u, "max-size-time", guint64(0),
                     nullptr);
    branch.sink = sinkBin;
    gst_bin_add_many(GST_BIN(pipeline_), branch.queue, branch.sink, nullptr);
    branch.teePad = gst_element_request_pad_simple(tee, "src_%u");
    const GstObjectRef<GstPad> queueSink(gst_element_get_static_pad(branch.queue, "sink"));
    const bool linked = branch.teePad && queueSink && gst_pad_link(branch.teePad, queueSink.get()) == GST_PAD_LINK_OK
        && gst_element_link(branch.queue, branch.sink);
    if (tee == nullptr || !linked) {
        removeBranch(tee, branch);
        return nullptr;
    }
    branches_.push_back(branch);
    return branch.sink;
}

void CameraChannel::removeBranch(GstElement* tee, Branch& branch)
{
    if (branch.teePad) {
        if (tee)
            gst_element_release_request_pad(tee, branch.teePad);
        gst_object_unref(branch.teePad);
    }
    for (GstElement* e : { branch.queue, branch.sink }) {
        if (e) {
            gst_element_set_state(e, GST_STATE_NULL);
            gst_bin_remove(GST_BIN(pipeline_), e);
        }
    }
    branch = Branch {};
}

int CameraChannel::GraphCreate()
{
    std::lock_guard lock(graphLock_);
    if (pipeline_)
        return 1;
    if (!chosenVideo_) {
        lastFailure_ = graph_failure::kNoVideoStreamConfig;
        return 0;
    }
    const auto overrides = readDevicesIni(config_.devicesIniPath);
    request_ = planCapture(overrides, chosenVideo_->friendlyName, config_.capture);
    if (request_.fromOverride) {
        // The device's own entry wins over the stored size and rate from now on.
        config_.capture.width = request_.width;
        config_.capture.height = request_.height;
    }
    pipeline_ = gst_pipeline_new(nullptr);
    ++generation_;
    const GstObjectRef<GstBus> bus(gst_element_get_bus(pipeline_));
    gst_bus_set_sync_handler(bus.get(), reinterpret_cast<GstBusSyncHandler>(&CameraChannel::onBusMessage), this, nullptr);

    directPictures_ = picturesSkipGraph();
    if (!directPictures_ && !makeVideoChain(request_)) {
        lastFailure_ = graph_failure::kNoVideoStreamConfig;
        GraphClose();
        return 0;
    }
    if (feed_) {
        graphCodec_ = feed_->info().codec;
        if (wantsCameraPictures() && !makeCodedChain()) {
            lastFailure_ = graph_failure::kNoVideoStreamConfig;
            GraphClose();
            return 0;
        }
    }
    if (chosenAudio_ && !makeAudioChain()) {
        const GraphFailure failure = lastFailure_;
        GraphClose();
        lastFailure_ = failure;
        return 0;
    }
    if (chosenAudio_ && config_.playLiveSound) {
        GstElement* sink = make("autoaudiosink");
        if (!sink) {
            fail("GraphCreate()", graph_failure::kCannotOpenSoundRenderer);
        } else if (!addBranch(audioTee_, sink)) {
            fail("GraphCreate()", graph_failure::kCannotAddSoundRenderer);
        } else {
            // The live-sound branch lives as long as the graph, apart from preview and capture.
            liveSound_ = branches_.back();
            branches_.pop_back();
        }
    }
    // A microphone's sound goes to the live video too; a network camera's own sound goes there
    // as it comes, from its connection.
    if (chosenAudio_ && !(feed_ && chosenAudio_->displayName == kCameraSound))
        addRawSoundBranch();
    const FrameFormat format = requestedFormat();
    store_.setFormat(format);
    if (listener_)
        listener_->onFrameFormat(cameraIndex_, format);
    return 1;
}

int CameraChannel::GraphBuildPreview()
{
    if (directPictures_) {
        previewBuilt_ = true; // pictures flow while the graph runs
        return 1;
    }
    GstElement* sink = make("appsink");
    if (!sink) {
        lastFailure_ = graph_failure::kCannotPreview;
        return 0;
    }
    // The frame store keeps only the newest frame; appsink must never block or pile up.
    g_object_set(sink, "sync", FALSE, "max-buffers", 1u, "drop", TRUE, "enable-last-sample", FALSE, nullptr);
    GstAppSinkCallbacks callbacks {};
    callbacks.new_sample = &onNewSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, copier_.get(), nullptr);
    if (!addBranch(videoTee_, sink)) {
        lastFailure_ = graph_failure::kCannotRenderPreview;
        return 0;
    }
    previewBuilt_ = true;
    return 1;
}

int CameraChannel::GraphBuildCapture()
{
    if (!GraphBuildPreview())
        return 0;
    if (!recordingBranch_.load()) {
        lastFailure_ = graph_failure::kCannotOpenVideoCompressor;
        return 0;
    }
    // A network camera that has not said yet what it sends records nothing until it does:
    // the graph is built anew then, for its own pictures or for the encoder.
    const bool waitForCamera =
        wantsCameraPictures() && (graphCodec_ == netcam::VideoCodec::Unknown || (directPictures_ && !codedInGraph_));
    if (!waitForCamera) {
        GstElement* video = codedInGraph_ && wantsCameraPictures()
            ? recordingBranch_.load()->createCodedBranch(*codedInGraph_)
            : recordingBranch_.load()->createVideoBranch(requestedFormat());
        if (!video) {
            lastFailure_ = graph_failure::kCannotOpenVideoCompressor;
            return 0;
        }
        const bool coded = codedInGraph_ && wantsCameraPictures();
        if (!addBranch(coded ? codedTee_ : videoTee_, video, coded)) {
            lastFailure_ = graph_failure::kCannotRenderCapture;
            return 0;
        }
    }
    if (chosenAudio_ && config_.recordAudio) {
        // Beside the camera's own pictures, its own sound is kept as it comes too.
        const bool keep = soundTee_ && codedInGraph_ && wantsCameraPictures();
        GstElement* audio = keep
            ? recordingBranch_.load()->createKeptSoundBranch()
            : recordingBranch_.load()->createAudioBranch(config_.audioChannels, config_.audioBytesPerSample, config_.audioRate);
        if (audio && !addBranch(keep ? soundTee_ : audioTee_, audio, keep)) {
            lastFailure_ = graph_failure::kCannotRenderAudio;
            return 0;
        }
    }
    captureBuilt_ = true;
    return 1;
}

int CameraChannel::runPipeline(const GraphFailure& failure)
{
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        lastFailure_ = failure;
        return 0;
    }
    setDirectPictures(true);
    return 1;
}

int CameraChannel::GraphStart(GraphMode mode)
{
    std::lock_guard lock(graphLock_);
    if (!pipeline_) {
        lastFailure_ = mode == GraphMode::Capture ? graph_failure::kCannotStartCapture : graph_failure::kCannotStartPreview;
        return 0;
    }
    if (mode == GraphMode::Capture) {
        if (captureRunning_)
            return 1;
        if (previewBuilt_ && !captureBuilt_) {
            if (!GraphStop())
                fail(kStepStartStop, lastFailure_);
            if (!GraphBreak())
                fail(kStepStartBreak, lastFailure_);
        }
        if (!captureBuilt_ && !GraphBuildCapture()) {
            const GraphFailure failure = lastFailure_;
            fail(kStepBuildCapture, failure);
            // A half-built capture graph is torn down; the channel waits for the next start.
            GraphBreak();
            lastFailure_ = failure;
            return 0;
        }
        wanted_ = GraphMode::Capture;
        if (!runPipeline(graph_failure::kCannotStartCapture)) {
            fail(kStepStartCapture, lastFailure_);
            scheduleRestart();
            return 0;
        }
        captureRunning_ = true;
        return 1;
    }

    if (previewRunning_)
        return 1;
    if (captureBuilt_) {
        if (!GraphStop())
            fail(kStepStartStop, lastFailure_);
        if (!GraphBreak())
            fail(kStepStartBreak, lastFailure_);
    }
    if (!previewBuilt_ && !GraphBuildPreview()) {
        fail(kStepBuildPreview, lastFailure_);
        const GraphFailure failure = lastFailure_;
        GraphBreak();
        lastFailure_ = failure;
        return 0;
    }
    wanted_ = GraphMode::Preview;
    if (!runPipeline(graph_failure::kCannotStartPreview)) {
        fail(kStepStartPreview, lastFailure_);
        scheduleRestart();
        return 0;
    }
    previewRunning_ = true;
    return 1;
}

int CameraChannel::GraphStop()
{
    std::lock_guard lock(graphLock_);
    wanted_.reset();
    if (!pipeline_ || (!previewRunning_ && !captureRunning_))
        return 1;
    const bool capturing = captureRunning_;
    setDirectPictures(false);
    const GstStateChangeReturn result = gst_element_set_state(pipeline_, GST_STATE_NULL);
    previewRunning_ = false;
    captureRunning_ = false;
    if (result == GST_STATE_CHANGE_FAILURE) {
        lastFailure_ = capturing ? graph_failure::kCannotStopCapture : graph_failure::kCannotStopPreview;
        fail(capturing ? kStepStopCapture : kStepStopPreview, lastFailure_);
        return 0;
    }
    return 1;
}

int CameraChannel::GraphBreak()
{
    std::lock_guard lock(graphLock_);
    if (!pipeline_)
        return 1;
    setDirectPictures(false);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    previewRunning_ = false;
    captureRunning_ = false;
    for (auto it = branches_.rbegin(); it != branches_.rend(); ++it) {
        // Preview and capture branches hang off the video tee, audio recording off the audio tee.
        GstElement* tee = nullptr;
        if (it->teePad)
            tee = GST_ELEMENT(gst_pad_get_parent(it->teePad));
        removeBranch(tee, *it);
        if (tee)
            gst_object_unref(tee);
    }
    branches_.clear();
    previewBuilt_ = false;
    captureBuilt_ = false;
    return 1;
}

int CameraChannel::GraphClose()
{
    std::lock_guard lock(graphLock_);
    if (!pipeline_)
        return 1;
    GraphBreak();
    if (liveSound_.teePad) {
        removeBranch(audioTee_, liveSound_);
    }
    if (rawSoundOut_.teePad)
        removeBranch(audioTee_, rawSoundOut_);
    const GstObjectRef<GstBus> bus(gst_element_get_bus(pipeline_));
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    ++generation_;
    if (feed_)
        feed_->detach();
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    videoTee_ = nullptr;
    audioTee_ = nullptr;
    codedTee_ = nullptr;
    soundTee_ = nullptr;
    codedInGraph_.reset();
    directPictures_ = false;
    return 1;
}

int CameraChannel::restartGraph()
{
    std::lock_guard lock(graphLock_);
    if (!pipeline_)
        return 1;
    const bool capturing = captureBuilt_;
    GraphStop();
    GraphBreak();
    GraphClose();
    if (!GraphCreate()) {
        fail(kStepChooseCreate, lastFailure_);
        return 0;
    }
    if (!GraphStart(capturing ? GraphMode::Capture : GraphMode::Preview)) {
        fail(capturing ? kStepChooseStartCapture : kStepChooseStartPreview, lastFailure_);
        return 0;
    }
    return 1;
}

int CameraChannel::setPictureFormat(int width, int height, PixelFormat subtype)
{
    const int refused = checkPictureFormat(width, subtype);
    if (refused)
        return refused;
    if (height <= 0 || height > kMaxPictureSide)
        return kMsgBadVideoWidth;
    const bool changed = width != config_.capture.width || height != config_.capture.height || subtype != config_.subtype;
    config_.capture.width = width;
    config_.capture.height = height;
    config_.subtype = subtype;
    if (changed)
        restartGraph();
    return 0;
}

int CameraChannel::setFrameRatePlan(int maxFrameRate, bool useFrameRateControl)
{
    const int before = planCapture({}, {}, config_.capture).frameRate;
    config_.capture.maxFrameRate = std::clamp(maxFrameRate, kMinFrameRate, kMaxFrameRate);
    config_.capture.useFrameRateControl = useFrameRateControl;
    if (planCapture({}, {}, config_.capture).frameRate == before)
        return 1;
    return restartGraph();
}

int CameraChannel::setFrameRate(int frameRate)
{
    const int clamped = std::clamp(frameRate, kMinFrameRate, kMaxFrameRate);
    if (clamped == config_.capture.frameRate)
        return 1;
    config_.capture.frameRate = clamped;
    return restartGraph();
}

int CameraChannel::setLiveSound(bool on)
{
    if (on == config_.playLiveSound)
        return 1;
    config_.playLiveSound = on;
    return chosenAudio_ ? restartGraph() : 1;
}

int CameraChannel::onBusMessage(GstBus*, GstMessage* incoming, void* data)
{
    // A sync handler that drops a message owns it.
    const GstMessageRef message(incoming);
    auto* self = static_cast<CameraChannel*>(data);
    const GstMessageType type = GST_MESSAGE_TYPE(message.get());
    if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_EOS) {
        // A live camera never ends by itself: end of stream means the device stopped.
        std::string detail = "end of stream";
        if (type == GST_MESSAGE_ERROR) {
            if (RecordingBranch* branch = self->recordingBranch_.load())
                branch->streamingFailed(GST_MESSAGE_SRC(message.get()));
            GError* error = nullptr;
            gchar* debug = nullptr;
            gst_message_parse_error(message.get(), &error, &debug);
            detail = error ? error->message : "unknown error";
            if (error)
                g_error_free(error);
            g_free(debug);
        }
        const uint64_t generation = self->generation_.load();
        // Streaming threads never touch the graph: the hub's thread handles the error.
        self->relay_.post([self, generation, detail] { self->handleBusError(generation, detail); });
    }
    return GST_BUS_DROP;
}

void CameraChannel::handleBusError(uint64_t generation, const std::string&)
{
    std::lock_guard lock(graphLock_);
    if (generation != generation_.load() || !pipeline_)
        return;
    const bool capturing = captureRunning_;
    if (!capturing && !previewRunning_)
        return;
    // A device that fails while streaming stops the graph. Unattended boxes must not stay
    // blind after a glitch, so the graph is started again after a pause for as long as the
    // device is present; an unplugged device is handled by its removal instead.
    setDirectPictures(false);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    previewRunning_ = false;
    captureRunning_ = false;
    fail(capturing ? kStepStartCapture : kStepStartPreview,
         capturing ? graph_failure::kCannotStartCapture : graph_failure::kCannotStartPreview);
    scheduleRestart();
}

void CameraChannel::scheduleRestart()
{
    const uint64_t generation = generation_.load();
    QTimer::singleShot(restartDelay_, context_.get(), [this, generation] {
        std::lock_guard lock(graphLock_);
        // Only the graph that failed, only while it is still wanted and its device present.
        if (generation != generation_.load() || !pipeline_ || !wanted_ || previewRunning_ || captureRunning_ || !chosenVideo_
            || (!feed_ && !provider_.find(DeviceKind::Video, chosenVideo_->displayName)))
            return;
        GraphStart(*wanted_);
    });
}

void CameraChannel::onDeviceChanged(DeviceChange change, const CaptureDevice& device)
{
    if (change == DeviceChange::Removed) {
        if (device.kind == DeviceKind::Video && chosenVideo_ && chosenVideo_->displayName == device.displayName) {
            applyDevices({}, {});
            if (listener_)
                listener_->onVideoDeviceLost(cameraIndex_);
        } else if (device.kind == DeviceKind::Audio && chosenAudio_ && chosenAudio_->displayName == device.displayName) {
            applyDevices(chosenVideo_->displayName, {});
        }
        return;
    }
    // The camera the user assigned is back (re-plugged, or late at boot): take it up again.
    if (device.kind == DeviceKind::Video && !chosenVideo_ && device.displayName == config_.videoDevice) {
        applyDevices(config_.videoDevice, config_.audioDevice);
        if (chosenVideo_ && listener_)
            listener_->onVideoDeviceReturned(cameraIndex_);
    } else if (device.kind == DeviceKind::Audio && chosenVideo_ && !chosenAudio_ && device.displayName == config_.audioDevice) {
        applyDevices(chosenVideo_->displayName, config_.audioDevice);
    }
}

} // namespace vantry::station
