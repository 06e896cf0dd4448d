#include "capture/network_feed.h"

#include "capture/gst_ref.h"

#include <gst/app/gstappsrc.h>

#include <cstdlib>
#include <cstring>

namespace vantry::station::detail {

namespace {

GstElement* makeLiveSource()
{
    GstElement* source = gst_element_factory_make("appsrc", nullptr);
    if (!source)
        return nullptr;
    // A live source stamped on arrival: the graph runs at the camera's pace, and a camera
    // that is away simply sends nothing until it is back. The queue inside is bounded so that
    // a graph that stalls drops pictures rather than piling them up.
    g_object_set(source, "is-live", TRUE, "do-timestamp", TRUE, "format", GST_FORMAT_TIME, "max-bytes", guint64(16u << 20),
                 "leaky-type", 2 /* downstream: the oldest go */, nullptr);
    return source;
}

// Replaces the element held in `slot` (a reference of ours) by `element`.
void hold(GstElement*& slot, GstElement* element)
{
    if (slot)
        gst_object_unref(slot);
    slot = element ? GST_ELEMENT(gst_object_ref(element)) : nullptr;
}

} // namespace

NetworkFeed::NetworkFeed(std::string url, const NetworkOptions& options, int width, int height, int rate, EventHandler events)
    : askedWidth_(width)
    , askedHeight_(height)
{
    netcam::SourceSettings settings;
    settings.url = std::move(url);
    settings.substreamUrl = options.substreamUrl;
    settings.transport = options.transport == "udp" ? netcam::Transport::Udp : netcam::Transport::Tcp;
    settings.pictureWidth = width;
    settings.pictureHeight = height;
    settings.pictureRate = rate;
    settings.decode = true;
    // Tests that make a camera come and go a hundred times shorten the pause between attempts
    // (the back-off would otherwise grow to 30 s); nothing else sets it.
    if (const char* retry = std::getenv("VANTRY_TEST_NETCAM_RETRY_MS"); retry && std::atoi(retry) > 0) {
        settings.timing.firstRetryMs = std::atoi(retry);
        settings.timing.maxRetryMs = std::atoi(retry);
    }
    netcam::SourceCallbacks callbacks;
    callbacks.picture = [this](const netcam::Picture& picture) { pushPicture(picture); };
    callbacks.coded = [this](const netcam::CodedPicture& coded) { pushCoded(coded); };
    callbacks.sound = [this](const netcam::SoundPacket& packet) { pushSound(packet); };
    if (!options.substreamUrl.empty())
        callbacks.codedSubstream = [this](const netcam::CodedPicture& coded) {
            std::lock_guard lock(lock_);
            if (listener_.codedSubstream)
                listener_.codedSubstream(coded);
        };
    callbacks.event = std::move(events);
    source_ = std::make_unique<netcam::NetworkSource>(std::move(settings), std::move(callbacks));
}

NetworkFeed::~NetworkFeed()
{
    // The source's threads end before the sources they push into are let go.
    source_.reset();
    detach();
}

bool NetworkFeed::start()
{
    return source_->start();
}

netcam::StreamInfo NetworkFeed::info() const
{
    return source_->info(netcam::StreamRole::Main);
}

bool NetworkFeed::isPassThroughCodec(netcam::VideoCodec codec)
{
    return codec == netcam::VideoCodec::H264 || codec == netcam::VideoCodec::H265;
}

std::string NetworkFeed::codedCaps(netcam::VideoCodec codec, int width, int height, double rate)
{
    std::string caps = codec == netcam::VideoCodec::H265 ? "video/x-h265" : "video/x-h264";
    caps += ",stream-format=byte-stream,alignment=au";
    if (width > 0 && height > 0)
        caps += ",width=" + std::to_string(width) + ",height=" + std::to_string(height);
    const int whole = static_cast<int>(rate + 0.5);
    if (whole > 0)
        caps += ",framerate=" + std::to_string(whole) + "/1";
    return caps;
}

GstCaps* NetworkFeed::soundCaps(const netcam::SoundPacket& packet)
{
    if (packet.codec == netcam::SoundCodec::Aac) {
        if (!packet.config || packet.configSize == 0)
            return nullptr;
        GstBuffer* config = gst_buffer_new_memdup(packet.config, packet.configSize);
        GstCaps* caps = gst_caps_new_simple("audio/mpeg", "mpegversion", G_TYPE_INT, 4, "stream-format", G_TYPE_STRING, "raw",
                                            "rate", G_TYPE_INT, packet.rate, "channels", G_TYPE_INT, packet.channels,
                                            "codec_data", GST_TYPE_BUFFER, config, nullptr);
        gst_buffer_unref(config);
        return caps;
    }
    return gst_caps_new_simple(packet.codec == netcam::SoundCodec::Alaw ? "audio/x-alaw" : "audio/x-mulaw", "rate", G_TYPE_INT,
                               packet.rate, "channels", G_TYPE_INT, packet.channels, nullptr);
}

GstElement* NetworkFeed::makePictureSource()
{
    GstElement* source = makeLiveSource();
    if (!source)
        return nullptr;
    std::lock_guard lock(lock_);
    hold(pictures_, source);
    // Caps come with the first picture: its size is the camera's (or the asked) size.
    pictureWidth_ = 0;
    pictureHeight_ = 0;
    return source;
}

GstElement* NetworkFeed::makeCodedSource()
{
    const netcam::StreamInfo now = info();
    if (!isPassThroughCodec(now.codec) || now.width <= 0 || now.height <= 0)
        return nullptr;
    GstElement* source = makeLiveSource();
    if (!source)
        return nullptr;
    // Coded pictures depend on each other: a stalled consumer drops at the branch's queue,
    // and the record waits for the next key frame; the source itself keeps everything.
    g_object_set(source, "leaky-type", 0, "block", FALSE, nullptr);
    const GstCapsRef caps(gst_caps_from_string(codedCaps(now.codec, now.width, now.height, now.rate).c_str()));
    gst_app_src_set_caps(GST_APP_SRC(source), caps.get());
    std::lock_guard lock(lock_);
    hold(coded_, source);
    codedCodec_ = now.codec;
    codedWidth_ = now.width;
    codedHeight_ = now.height;
    codedStarted_ = false;
    return source;
}

GstElement* NetworkFeed::makeSoundSource()
{
    GstElement* source = makeLiveSource();
    if (!source)
        return nullptr;
    std::lock_guard lock(lock_);
    hold(sound_, source);
    soundCodec_ = netcam::SoundCodec::None;
    return source;
}

void NetworkFeed::setPictureSink(PictureSink sink)
{
    std::lock_guard lock(lock_);
    pictureSink_ = std::move(sink);
}

void NetworkFeed::setStreamListener(CameraChannel::StreamListener listener)
{
    std::lock_guard lock(lock_);
    listener_ = std::move(listener);
}

void NetworkFeed::detach()
{
    std::lock_guard lock(lock_);
    pictureSink_ = nullptr;
    hold(pictures_, nullptr);
    hold(coded_, nullptr);
    hold(sound_, nullptr);
}

void NetworkFeed::pushSound(const netcam::SoundPacket& packet)
{
    if (!packet.data || packet.size == 0 || packet.codec == netcam::SoundCodec::None || packet.rate <= 0 || packet.channels <= 0)
        return;
    std::lock_guard lock(lock_);
    if (listener_.sound)
        listener_.sound(packet);
    if (!sound_)
        return;
    if (packet.codec != soundCodec_ || packet.rate != soundRate_ || packet.channels != soundChannels_) {
        const GstCapsRef caps(soundCaps(packet));
        if (!caps)
            return; // raw AAC frames cannot be decoded without their configuration
        gst_app_src_set_caps(GST_APP_SRC(sound_), caps.get());
        soundCodec_ = packet.codec;
        soundRate_ = packet.rate;
        soundChannels_ = packet.channels;
    }
    if (GstBuffer* buffer = gst_buffer_new_memdup(packet.data, packet.size))
        gst_app_src_push_buffer(GST_APP_SRC(sound_), buffer);
}

void NetworkFeed::pushPicture(const netcam::Picture& picture)
{
    const int w = picture.width;
    const int h = picture.height;
    if (w <= 0 || h <= 0 || !picture.planes[0] || !picture.planes[1] || !picture.planes[2])
        return;
    const int cw = (w + 1) / 2;
    const int ch = (h + 1) / 2;
    const size_t size = static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch;
    std::lock_guard lock(lock_);
    if (pictureSink_) {
        pictureSink_(picture);
        return;
    }
    if (!pictures_)
        return;
    if (w != pictureWidth_ || h != pictureHeight_) {
        const GstCapsRef caps(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, w,
                                                  "height", G_TYPE_INT, h, "framerate", GST_TYPE_FRACTION, 0, 1, nullptr));
        gst_app_src_set_caps(GST_APP_SRC(pictures_), caps.get());
        pictureWidth_ = w;
        pictureHeight_ = h;
    }
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        if (buffer)
            gst_buffer_unref(buffer);
        return;
    }
    // Packed planes, as the caps (no stride) say.
    uint8_t* out = map.data;
    const int widths[3] = { w, cw, cw };
    const int heights[3] = { h, ch, ch };
    for (int p = 0; p < 3; ++p) {
        const uint8_t* in = picture.planes[p];
        for (int row = 0; row < heights[p]; ++row) {
            std::memcpy(out, in, static_cast<size_t>(widths[p]));
            out += widths[p];
            in += picture.strides[p];
        }
    }
    gst_buffer_unmap(buffer, &map);
    gst_app_src_push_buffer(GST_APP_SRC(pictures_), buffer);
}

void NetworkFeed::pushCoded(const netcam::CodedPicture& coded)
{
    if (!coded.data || coded.size == 0)
        return;
    std::lock_guard lock(lock_);
    if (listener_.coded)
        listener_.coded(coded);
    if (!coded_ || coded.codec != codedCodec_)
        return;
    // The record begins with a key frame; a change of size waits for the graph the channel
    // builds for it (the old record must not get pictures of another size).
    if (coded.width > 0 && coded.height > 0 && (coded.width != codedWidth_ || coded.height != codedHeight_))
        return;
    if (!codedStarted_ && !coded.keyFrame)
        return;
    codedStarted_ = true;
    GstBuffer* buffer = gst_buffer_new_memdup(coded.data, coded.size);
    if (!buffer)
        return;
    if (!coded.keyFrame)
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    gst_app_src_push_buffer(GST_APP_SRC(coded_), buffer);
}

} // namespace vantry::station::detail
