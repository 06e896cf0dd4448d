#include "station/core/recording/record_branch.h"

#include "common/avi_writer.h"
#include "common/gsm_encoder.h"
#include "capture/gst_ref.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>

namespace vantry::station {

namespace {

constexpr const char* kVideoFrcName = "VXFRC Video";
constexpr const char* kAudioFrcName = "VXFRC Audio";
// Bits of vxfrc's mode: the gate, and rate limiting by time stamp (kept off: the camera's
// rate is already what the graph asked for).
constexpr int kFrcGateOpen = 0x01;
constexpr int kFrcRateLimit = 0x10;

using ElementRef = GstObjectRef<GstElement>;

ElementRef make(const char* factory, const char* name = nullptr)
{
    // Element factories return a floating reference: sink it so that the ref owns it.
    GstElement* element = gst_element_factory_make(factory, name);
    return ElementRef(element ? GST_ELEMENT(gst_object_ref_sink(element)) : nullptr);
}

ElementRef makeCapsFilter(const char* description)
{
    ElementRef filter = make("capsfilter");
    const GstCapsRef caps(gst_caps_from_string(description));
    if (filter && caps)
        g_object_set(filter.get(), "caps", caps.get(), nullptr);
    return caps ? std::move(filter) : ElementRef();
}

// A bin with a ghost "sink" pad on its first element; nullptr when an element is missing or
// two do not link. The elements stay owned by the caller's refs as well.
ElementRef makeBin(std::initializer_list<GstElement*> chain)
{
    if (chain.size() == 0 || std::find(chain.begin(), chain.end(), nullptr) != chain.end())
        return {};
    ElementRef bin(GST_ELEMENT(gst_object_ref_sink(gst_bin_new(nullptr))));
    GstElement* previous = nullptr;
    for (GstElement* e : chain) {
        gst_bin_add(GST_BIN(bin.get()), e);
        if (previous && !gst_element_link(previous, e))
            return {};
        previous = e;
    }
    const GstObjectRef<GstPad> target(gst_element_get_static_pad(*chain.begin(), "sink"));
    gst_element_add_pad(bin.get(), gst_ghost_pad_new("sink", target.get()));
    return bin;
}

ElementRef makeAppSink(GstFlowReturn (*callback)(GstAppSink*, gpointer), void* self)
{
    ElementRef sink = make("appsink");
    if (!sink)
        return sink;
    // Recording runs at the camera's pace, never at the clock's; and a slow disk must not hold
    // the camera (the branch's queue drops frames instead).
    g_object_set(sink.get(), "sync", FALSE, "async", FALSE, "enable-last-sample", FALSE, "max-buffers", 8u, nullptr);
    GstAppSinkCallbacks callbacks {};
    callbacks.new_sample = callback;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, self, nullptr);
    return sink;
}

// A gate and an appsink: the branch of what is recorded as it comes (a camera's own pictures
// or sound). `frc` gets the gate.
ElementRef makeGatedBin(const char* frcName, GstFlowReturn (*callback)(GstAppSink*, gpointer), void* self, ElementRef& frc)
{
    frc = make("vxfrc", frcName);
    ElementRef sink = makeAppSink(callback, self);
    return frc && sink ? makeBin({ frc.get(), sink.get() }) : ElementRef();
}

// The graph takes a branch over as a new (floating) element, as gst_bin_new gives it.
GstElement* handOver(ElementRef bin)
{
    GstElement* element = bin.release();
    g_object_force_floating(G_OBJECT(element));
    return element;
}

// A hardware encoder opens its device when it gets ready: trying that now finds a device that
// is gone before the whole graph fails on it.
bool canGetReady(GstElement* element)
{
    const bool ready = gst_element_set_state(element, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
    gst_element_set_state(element, GST_STATE_NULL);
    return ready;
}

std::string rawAudioCaps(int channels, int rate)
{
    return "audio/x-raw,format=S16LE,layout=interleaved,channels=" + std::to_string(channels) + ",rate=" + std::to_string(rate);
}

} // namespace

struct RecordBranch::Elements {
    ElementRef videoFrc;
    ElementRef audioFrc;
    ElementRef encoder;
    GstObjectRef<GstPad> encoderSrc;
    ElementRef videoBin;
    ElementRef audioBin;
};

RecordBranch::RecordBranch(int cameraIndex, const Clock& clock)
    : cameraIndex_(cameraIndex)
    , clock_(clock)
    , elements_(std::make_unique<Elements>())
{
}

RecordBranch::~RecordBranch()
{
    std::lock_guard lock(lock_);
    writer_.reset(); // unfinished: the file stays repairable
    elements_.reset();
}

void RecordBranch::setCompressors(const std::string& videoCodec, const std::string& audioCodec)
{
    std::lock_guard lock(lock_);
    // A new choice deserves a new try, even of a compressor that failed before.
    if (videoCodec != videoCodec_)
        videoFailure_.clear();
    if (audioCodec != audioCodec_)
        audioFailure_.clear();
    videoCodec_ = videoCodec;
    audioCodec_ = audioCodec;
}

void RecordBranch::setQuality(int quality)
{
    quality_ = std::clamp(quality, 0, 100);
}

void RecordBranch::setFallbackFrameRate(int framesPerSecond)
{
    fallbackRate_ = std::clamp(framesPerSecond, 1, 60);
}

void RecordBranch::setNoticeHandler(std::function<void(const std::string&)> handler)
{
    noticeHandler_ = std::move(handler);
}

std::string RecordBranch::videoCompressorInUse() const
{
    std::lock_guard lock(lock_);
    return videoInUse_;
}

std::string RecordBranch::audioCompressorInUse() const
{
    std::lock_guard lock(lock_);
    return audioInUse_;
}

void RecordBranch::notice(const std::string& text)
{
    if (noticeHandler_)
        noticeHandler_(text);
}

GstElement* RecordBranch::buildVideoBin(const VideoCompressor& compressor, const FrameFormat& format, std::string& why)
{
    ElementRef frc = make("vxfrc", kVideoFrcName);
    ElementRef encoder = make(compressor.factory.c_str());
    ElementRef sink = makeAppSink(
        [](GstAppSink* s, gpointer self) {
            static_cast<RecordBranch*>(self)->writeVideo(GST_ELEMENT(s));
            return GST_FLOW_OK;
        },
        this);
    if (!frc || !sink) {
        why = "the recording elements are missing";
        return nullptr;
    }
    if (!encoder) {
        why = "its element \"" + compressor.factory + "\" cannot be made";
        return nullptr;
    }
    configureVideoEncoder(encoder.get(), compressor, quality_, fallbackRate_, format.width, format.absHeight());
    ElementRef bin;
    if (compressor.coding == VideoCoding::Vx01) {
        bin = makeBin({ frc.get(), encoder.get(), sink.get() });
    } else {
        if (!canGetReady(encoder.get())) {
            why = "it cannot start (device missing or busy)";
            return nullptr;
        }
        // Planar 4:2:0 in, as every H.264 encoder takes it; the parser then gives one access
        // unit per sample with the parameter sets before every IDR picture, so that each file
        // and each cut after a key frame stands alone.
        ElementRef convert = make("videoconvert");
        ElementRef raw = makeCapsFilter("video/x-raw,format={I420,NV12}");
        ElementRef parse = make("h264parse");
        ElementRef coded = makeCapsFilter("video/x-h264,stream-format=byte-stream,alignment=au");
        if (!convert || !raw || !parse || !coded) {
            why = "videoconvert or h264parse is missing";
            return nullptr;
        }
        g_object_set(parse.get(), "config-interval", -1, nullptr);
        bin = makeBin({ frc.get(), convert.get(), raw.get(), encoder.get(), parse.get(), coded.get(), sink.get() });
    }
    if (!bin) {
        why = "its elements do not link";
        return nullptr;
    }
    applyGate(frc.get());
    std::lock_guard lock(lock_);
    elements_->videoFrc = std::move(frc);
    elements_->encoderSrc.reset(gst_element_get_static_pad(encoder.get(), "src"));
    elements_->encoder = std::move(encoder);
    elements_->videoBin.reset(GST_ELEMENT(gst_object_ref(bin.get())));
    return handOver(std::move(bin));
}

GstElement* RecordBranch::createVideoBranch(const FrameFormat& format)
{
    std::string wanted;
    std::string failure;
    {
        std::lock_guard lock(lock_);
        wanted = videoCodec_;
        failure = videoFailure_;
    }
    const VideoCompressor fallback { "vxenc", common::kDefaultVideoCodec, VideoCoding::Vx01 };
    // A network camera's own pictures are asked for where they cannot be had (a camera that
    // sends MJPEG, a local camera): it records as the default does, without a notice.
    if (wanted == kCameraVideoCodec)
        wanted.clear();
    std::optional<VideoCompressor> chosen = findVideoCompressor(wanted);
    std::string why;
    if (!failure.empty())
        why = failure;
    else if (!chosen)
        why = "it is not installed or its pictures cannot be stored in a record file";
    GstElement* bin = nullptr;
    if (chosen && failure.empty())
        bin = buildVideoBin(*chosen, format, why);
    if (!bin && chosen && chosen->factory == fallback.factory)
        return nullptr; // the default itself cannot be built: no recording side at all
    if (!bin) {
        notice("The video compressor \"" + wanted + "\" cannot be used (" + why + "); recording with \""
               + common::kDefaultVideoCodec + "\" instead.");
        chosen = fallback;
        std::string ignored;
        bin = buildVideoBin(fallback, format, ignored);
        if (!bin)
            return nullptr;
    }
    std::lock_guard lock(lock_);
    passThrough_ = false;
    formatChanged_ = false;
    kept_.clear();
    keptBytes_ = 0;
    videoCoding_ = chosen->coding;
    videoInUse_ = chosen->longName;
    elements_->audioFrc.reset();
    elements_->audioBin.reset();
    width_ = format.width;
    height_ = format.absHeight();
    // Every graph starts a new stream: the file waits for its first key frame.
    audioBranch_ = false;
    waitingForKeyFrame_ = true;
    keyFrameAsked_ = false;
    return bin;
}

GstElement* RecordBranch::createCodedBranch(const CodedFormat& format)
{
    if (format.width <= 0 || format.height <= 0)
        return nullptr;
    ElementRef frc;
    ElementRef bin = makeGatedBin(
        kVideoFrcName,
        [](GstAppSink* s, gpointer self) {
            static_cast<RecordBranch*>(self)->writeVideo(GST_ELEMENT(s));
            return GST_FLOW_OK;
        },
        this, frc);
    if (!bin)
        return nullptr;
    applyGate(frc.get());
    std::lock_guard lock(lock_);
    const VideoCoding coding = format.hevc ? VideoCoding::Hevc : VideoCoding::H264;
    // Pictures of another size or coding than the open file's start a new file: they wait,
    // kept from their first key frame, until the recorder opens it.
    if (writer_ && headersWritten_
        && (!passThrough_ || coding != videoCoding_ || format.width != width_ || format.height != height_)) {
        formatChanged_ = true;
        fileFull_ = true;
    }
    kept_.clear();
    keptBytes_ = 0;
    passThrough_ = true;
    videoCoding_ = coding;
    videoInUse_ = kCameraVideoCodec;
    codedRate_ = format.frameRate;
    elements_->videoFrc = std::move(frc);
    elements_->encoder.reset();
    elements_->encoderSrc.reset();
    elements_->videoBin.reset(GST_ELEMENT(gst_object_ref(bin.get())));
    elements_->audioFrc.reset();
    elements_->audioBin.reset();
    width_ = format.width;
    height_ = format.height;
    audioBranch_ = false;
    waitingForKeyFrame_ = true;
    keyFrameAsked_ = false;
    return handOver(std::move(bin));
}

GstElement* RecordBranch::buildAudioBin(const AudioCompressor& compressor, int channels, int rate, std::string& why)
{
    const common::RecordAudioFormat format = recordAudioFormat(compressor, channels, rate);
    ElementRef frc = make("vxfrc", kAudioFrcName);
    ElementRef convert = make("audioconvert");
    ElementRef resample = make("audioresample");
    ElementRef caps = makeCapsFilter(rawAudioCaps(format.channels, format.sampleRate).c_str());
    ElementRef sink = makeAppSink(
        [](GstAppSink* s, gpointer self) {
            static_cast<RecordBranch*>(self)->writeAudio(GST_ELEMENT(s));
            return GST_FLOW_OK;
        },
        this);
    if (!frc || !convert || !resample || !caps || !sink) {
        why = "the recording elements are missing";
        return nullptr;
    }
    ElementRef encoder;
    ElementRef parse;
    if (!compressor.factory.empty()) {
        encoder = make(compressor.factory.c_str());
        if (!encoder) {
            why = "its element \"" + compressor.factory + "\" cannot be made";
            return nullptr;
        }
        if (compressor.codec == common::RecordAudioCodec::Mp3) {
            // Constant bit rate: the file's stream header counts bytes at a fixed rate.
            gst_util_set_object_arg(G_OBJECT(encoder.get()), "target", "bitrate");
            g_object_set(encoder.get(), "bitrate", format.bitrateKbps, "cbr", TRUE, nullptr);
            parse = make("mpegaudioparse"); // one MP3 frame per chunk
            if (!parse) {
                why = "mpegaudioparse is missing";
                return nullptr;
            }
        }
    }
    ElementRef bin;
    if (!encoder)
        bin = makeBin({ frc.get(), convert.get(), resample.get(), caps.get(), sink.get() });
    else if (!parse)
        bin = makeBin({ frc.get(), convert.get(), resample.get(), caps.get(), encoder.get(), sink.get() });
    else
        bin = makeBin({ frc.get(), convert.get(), resample.get(), caps.get(), encoder.get(), parse.get(), sink.get() });
    if (!bin) {
        why = "its elements do not link";
        return nullptr;
    }
    applyGate(frc.get());
    std::lock_guard lock(lock_);
    elements_->audioFrc = std::move(frc);
    elements_->audioBin.reset(GST_ELEMENT(gst_object_ref(bin.get())));
    audioFormat_ = format;
    return handOver(std::move(bin));
}

GstElement* RecordBranch::createAudioBranch(int channels, int, int rate)
{
    std::string wanted;
    std::string failure;
    {
        std::lock_guard lock(lock_);
        wanted = audioCodec_;
        failure = audioFailure_;
    }
    const AudioCompressor fallback { {}, common::kDefaultAudioCodec, common::RecordAudioCodec::Gsm610 };
    std::optional<AudioCompressor> chosen = findAudioCompressor(wanted);
    std::string why;
    if (!failure.empty())
        why = failure;
    else if (!chosen)
        why = "it is not installed or its sound cannot be stored in a record file";
    GstElement* bin = nullptr;
    if (chosen && failure.empty())
        bin = buildAudioBin(*chosen, channels, rate, why);
    if (!bin && chosen && chosen->codec == common::RecordAudioCodec::Gsm610)
        return nullptr;
    if (!bin) {
        notice("The audio compressor \"" + wanted + "\" cannot be used (" + why + "); recording with \""
               + common::kDefaultAudioCodec + "\" instead.");
        chosen = fallback;
        std::string ignored;
        bin = buildAudioBin(fallback, channels, rate, ignored);
        if (!bin)
            return nullptr;
    }
    std::lock_guard lock(lock_);
    audioInUse_ = chosen->longName;
    audioBranch_ = true;
    keptSound_ = false;
    if (audioFormat_.codec == common::RecordAudioCodec::Gsm610) {
        if (!gsm_)
            gsm_ = std::make_unique<common::GsmEncoder>();
    } else {
        gsm_.reset();
    }
    return bin;
}

GstElement* RecordBranch::createKeptSoundBranch()
{
    ElementRef frc;
    ElementRef bin = makeGatedBin(
        kAudioFrcName,
        [](GstAppSink* s, gpointer self) {
            static_cast<RecordBranch*>(self)->writeKeptSound(GST_ELEMENT(s));
            return GST_FLOW_OK;
        },
        this, frc);
    if (!bin)
        return nullptr;
    applyGate(frc.get());
    std::lock_guard lock(lock_);
    elements_->audioFrc = std::move(frc);
    elements_->audioBin.reset(GST_ELEMENT(gst_object_ref(bin.get())));
    audioInUse_ = kCameraSound;
    audioBranch_ = true;
    keptSound_ = true;
    keptSoundKnown_ = false;
    gsm_.reset();
    return handOver(std::move(bin));
}

void RecordBranch::streamingFailed(GstObject* source)
{
    if (!source)
        return;
    std::lock_guard lock(lock_);
    auto inside = [source](const ElementRef& bin) {
        return bin && (source == GST_OBJECT(bin.get()) || gst_object_has_as_ancestor(source, GST_OBJECT(bin.get())));
    };
    const std::string name = GST_OBJECT_NAME(source) ? GST_OBJECT_NAME(source) : "an element";
    // The defaults failing is the camera's business (the channel starts the graph again); any
    // other compressor gives way to them from the next graph on.
    if (inside(elements_->videoBin) && videoCoding_ != VideoCoding::Vx01 && videoFailure_.empty())
        videoFailure_ = "it failed while recording (" + name + ")";
    if (inside(elements_->audioBin) && audioFormat_.codec != common::RecordAudioCodec::Gsm610 && audioFailure_.empty())
        audioFailure_ = "it failed while recording (" + name + ")";
}

void RecordBranch::applyGate(GstElement* frc)
{
    if (!frc)
        return;
    gint mode = 0;
    g_object_get(frc, "mode", &mode, nullptr);
    mode = gateOpen_.load() ? (mode | kFrcGateOpen) : (mode & ~kFrcGateOpen);
    mode &= ~kFrcRateLimit;
    g_object_set(frc, "mode", mode, nullptr);
}

void RecordBranch::requestKeyFrameLocked()
{
    if (!elements_->encoder)
        return;
    if (videoCoding_ == VideoCoding::Vx01) {
        g_object_set(elements_->encoder.get(), "key-frame-request", TRUE, nullptr);
        return;
    }
    // Other encoders take the standard request; once is enough until the key frame comes
    // (each request would give a key frame of its own). Sent to the pad, never through the
    // element, which would take the state lock a stopping graph holds.
    if (keyFrameAsked_ || !elements_->encoderSrc)
        return;
    keyFrameAsked_ = true;
    gst_pad_send_event(elements_->encoderSrc.get(), gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
}

void RecordBranch::setGate(bool open)
{
    std::lock_guard lock(lock_);
    const bool opening = open && !gateOpen_.load();
    gateOpen_ = open;
    // The encoder's last picture is from before the gate closed: the first picture after it
    // must stand alone.
    if (opening) {
        waitingForKeyFrame_ = true;
        keyFrameAsked_ = false;
        requestKeyFrameLocked();
    }
    applyGate(elements_->videoFrc.get());
    applyGate(elements_->audioFrc.get());
}

void RecordBranch::markEvent()
{
    std::lock_guard lock(lock_);
    if (writer_)
        writer_->setKind(1);
}

int RecordBranch::openFile(const std::string& path)
{
    auto writer = std::make_unique<common::AviWriter>();
    if (writer->create(path) != 0) {
        std::lock_guard lock(lock_);
        lastError_ = writer->lastError();
        return -1;
    }
    std::lock_guard lock(lock_);
    writer_ = std::move(writer);
    headersWritten_ = false;
    waitingForKeyFrame_ = true;
    keyFrameAsked_ = false;
    fileFull_ = false;
    writeFailed_ = false;
    formatChanged_ = false;
    repeatedFrames_ = 0;
    if (gsm_)
        gsm_ = std::make_unique<common::GsmEncoder>();
    if (passThrough_)
        replayKeptLocked(nullptr);
    else
        requestKeyFrameLocked();
    return 0;
}

std::unique_ptr<common::AviWriter> RecordBranch::takeFile()
{
    std::lock_guard lock(lock_);
    if (writer_ && headersWritten_ && gsm_) {
        std::vector<uint8_t> tail;
        if (gsm_->flush(tail) > 0)
            writer_->writeAudio(tail.data(), tail.size());
    }
    fileFull_ = false;
    return std::move(writer_);
}

bool RecordBranch::holdsOnlyRepeatedPictures() const
{
    std::lock_guard lock(lock_);
    return writer_ && repeatedFrames_ > 0 && writer_->videoFrames() <= repeatedFrames_;
}

void RecordBranch::forgetKeptPictures()
{
    std::lock_guard lock(lock_);
    kept_.clear();
    keptBytes_ = 0;
    keptFresh_ = false;
}

uint32_t RecordBranch::framesWritten() const
{
    std::lock_guard lock(lock_);
    return writer_ ? writer_->videoFrames() : 0;
}

uint64_t RecordBranch::fileBytes() const
{
    std::lock_guard lock(lock_);
    return writer_ ? writer_->fileSize() : 0;
}

std::string RecordBranch::lastError() const
{
    std::lock_guard lock(lock_);
    return lastError_;
}

bool RecordBranch::writeHeadersLocked(GstElement* videoSink)
{
    int width = width_;
    int height = height_;
    int rate = passThrough_ && codedRate_ > 0 ? std::clamp(codedRate_, 1, 60) : fallbackRate_;
    // A camera's own pictures have the size and rate the camera said; an encoder's, its caps.
    const GstObjectRef<GstPad> pad(videoSink && !passThrough_ ? gst_element_get_static_pad(videoSink, "sink") : nullptr);
    if (const GstCapsRef caps(pad ? gst_pad_get_current_caps(pad.get()) : nullptr); caps) {
        const GstStructure* s = gst_caps_get_structure(caps.get(), 0);
        gint n = 0, d = 0;
        gst_structure_get_int(s, "width", &width);
        gst_structure_get_int(s, "height", &height);
        if (gst_structure_get_fraction(s, "framerate", &n, &d) && n > 0 && d > 0)
            rate = std::clamp((n + d / 2) / d, 1, 60);
    }
    const uint32_t compression = VideoCompressor { {}, {}, videoCoding_ }.compression();
    fileHasSound_ = audioBranch_ && (!keptSound_ || keptSoundKnown_);
    const common::AviWriterSetup setup =
        common::RecordAviSetup(compression, width, height, rate, fileHasSound_ ? &audioFormat_ : nullptr);
    if (writer_->writeHeaders(setup) != 0) {
        lastError_ = writer_->lastError();
        writeFailed_ = true;
        return false;
    }
    headersWritten_ = true;
    return true;
}

void RecordBranch::writeVideo(GstElement* sink)
{
    const GstSampleRef sample(gst_app_sink_pull_sample(GST_APP_SINK(sink)));
    GstBuffer* buffer = sample ? gst_sample_get_buffer(sample.get()) : nullptr;
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ))
        return;
    const bool keyFrame = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    const auto second = static_cast<int32_t>(clock_.nowSeconds());
    {
        std::lock_guard lock(lock_);
        if (keyFrame)
            keyFrameAsked_ = false;
        // A new file waits for the camera's sound format through its first group of pictures
        // (they are kept meanwhile); at the next key frame it begins without sound.
        if (waitingForSoundLocked() && keyFrame && !kept_.empty())
            replayKeptLocked(nullptr);
        if (passThrough_)
            keepForNextFile(map.data, map.size, keyFrame, second);
        if (waitingForSoundLocked()) {
            // kept above, written once the sound's format is known
        } else if (writer_ && !formatChanged_ && (keyFrame || !waitingForKeyFrame_)) {
            waitingForKeyFrame_ = false;
            if (headersWritten_ || writeHeadersLocked(sink))
                writeFrameLocked(map.data, map.size, keyFrame, second);
        } else if (writer_) {
            requestKeyFrameLocked();
        }
    }
    gst_buffer_unmap(buffer, &map);
}

bool RecordBranch::waitingForSoundLocked() const
{
    return passThrough_ && keptSound_ && !keptSoundKnown_ && writer_ && !headersWritten_;
}

void RecordBranch::writeFrameLocked(const uint8_t* data, size_t size, bool keyFrame, int32_t second)
{
    if (writer_->writeVideoFrame(data, size, keyFrame, second) != 0) {
        lastError_ = writer_->lastError();
        writeFailed_ = true;
    }
    if (writer_->fileSize() >= common::AviWriter::kMaxFileBytes - (64u << 20))
        fileFull_ = true;
}

void RecordBranch::keepForNextFile(const uint8_t* data, size_t size, bool keyFrame, int32_t second)
{
    if (keyFrame) {
        kept_.clear();
        keptBytes_ = 0;
    } else if (kept_.empty()) {
        return; // nothing to decode it from
    }
    if (keptBytes_ + size > kMaxKeptBytes) {
        // A camera with very long groups of pictures: the next file waits for a key frame.
        kept_.clear();
        keptBytes_ = 0;
        return;
    }
    kept_.push_back({ std::vector<uint8_t>(data, data + size), keyFrame, second });
    keptBytes_ += size;
    keptFresh_ = true;
}

void RecordBranch::replayKeptLocked(GstElement* videoSink)
{
    if (!writer_ || kept_.empty() || !kept_.front().keyFrame || !keptFresh_)
        return;
    if (!headersWritten_ && !writeHeadersLocked(videoSink))
        return;
    waitingForKeyFrame_ = false;
    keptFresh_ = false;
    for (const KeptFrame& frame : kept_)
        writeFrameLocked(frame.data.data(), frame.data.size(), frame.keyFrame, frame.second);
    repeatedFrames_ = static_cast<uint32_t>(kept_.size());
}

void RecordBranch::writeKeptSound(GstElement* sink)
{
    const GstSampleRef sample(gst_app_sink_pull_sample(GST_APP_SINK(sink)));
    GstBuffer* buffer = sample ? gst_sample_get_buffer(sample.get()) : nullptr;
    GstCaps* caps = sample ? gst_sample_get_caps(sample.get()) : nullptr;
    GstMapInfo map;
    if (!buffer || !caps || !gst_buffer_map(buffer, &map, GST_MAP_READ))
        return;
    common::RecordAudioFormat format;
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    const std::string name = gst_structure_get_name(s);
    format.codec = name == "audio/x-alaw" ? common::RecordAudioCodec::ALaw
        : name == "audio/x-mulaw"         ? common::RecordAudioCodec::MuLaw
                                          : common::RecordAudioCodec::Aac;
    gst_structure_get_int(s, "channels", &format.channels);
    gst_structure_get_int(s, "rate", &format.sampleRate);
    if (const GValue* value = gst_structure_get_value(s, "codec_data"); value && GST_VALUE_HOLDS_BUFFER(value)) {
        GstMapInfo config;
        if (GstBuffer* data = gst_value_get_buffer(value); data && gst_buffer_map(data, &config, GST_MAP_READ)) {
            format.config.assign(config.data, config.data + config.size);
            gst_buffer_unmap(data, &config);
        }
    }
    {
        std::lock_guard lock(lock_);
        const bool usable = format.codec != common::RecordAudioCodec::Aac || !format.config.empty();
        // The format is taken before a file's headers are written; a camera that changes its
        // sound keeps the old format until the next file.
        if (usable && (!keptSoundKnown_ || !headersWritten_)) {
            audioFormat_ = format;
            const bool first = !keptSoundKnown_;
            keptSoundKnown_ = true;
            // Pictures kept while the file waited for the sound go in now, after the headers.
            if (first && passThrough_ && writer_ && !headersWritten_)
                replayKeptLocked(nullptr);
        }
        const bool same = audioFormat_.codec == format.codec && audioFormat_.channels == format.channels
            && audioFormat_.sampleRate == format.sampleRate;
        if (writer_ && headersWritten_ && fileHasSound_ && same && map.size > 0 && writer_->writeAudio(map.data, map.size) != 0) {
            lastError_ = writer_->lastError();
            writeFailed_ = true;
        }
    }
    gst_buffer_unmap(buffer, &map);
}

void RecordBranch::writeAudio(GstElement* sink)
{
    const GstSampleRef sample(gst_app_sink_pull_sample(GST_APP_SINK(sink)));
    GstBuffer* buffer = sample ? gst_sample_get_buffer(sample.get()) : nullptr;
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ))
        return;
    {
        std::lock_guard lock(lock_);
        // Sound before the first picture has nowhere to go: the headers come with the picture.
        if (writer_ && headersWritten_ && map.size > 0) {
            int result = 0;
            if (audioFormat_.codec == common::RecordAudioCodec::Gsm610) {
                if (gsm_ && gsm_->isValid()) {
                    std::vector<uint8_t> blocks;
                    gsm_->encode(reinterpret_cast<const int16_t*>(map.data), map.size / sizeof(int16_t), blocks);
                    if (!blocks.empty())
                        result = writer_->writeAudio(blocks.data(), blocks.size());
                }
            } else {
                // PCM, A-law and mu-law samples and MP3 frames go in as they come.
                result = writer_->writeAudio(map.data, map.size);
            }
            if (result != 0) {
                lastError_ = writer_->lastError();
                writeFailed_ = true;
            }
        }
    }
    gst_buffer_unmap(buffer, &map);
}

} // namespace vantry::station
