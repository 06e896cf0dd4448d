#include "station/core/serving/live_out.h"

#include "capture/gst_ref.h"
#include "capture/network_feed.h"
#include "capture/gst_support.h"
#include "liveout/h264_stream.h"
#include "liveout/live_feed.h"
#include "liveout/rtsp_server.h"
#include "liveout/whep_sessions.h"
#include "station/core/hub/station_hub.h"

#include <gst/gst.h>
#include <gst/pbutils/codec-utils.h>
#include <gst/video/video.h>

#include <chrono>
#include <vector>

namespace vantry::station {

namespace {

// A network camera's own H.264 stands for its feed while it keeps coming; this long without
// it, the camera's pictures are encoded instead (a camera that changed to another codec).
constexpr std::chrono::milliseconds kOwnPicturesHold { 2000 };
// How often a watched camera's newest picture is looked for, and how often nothing watched is.
constexpr std::chrono::milliseconds kPictureTick { 10 };
constexpr std::chrono::milliseconds kIdleTick { 250 };

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string mountOf(int camera)
{
    return "cam" + std::to_string(camera + 1);
}

} // namespace

struct LiveOut::Camera {
    std::shared_ptr<liveout::LiveFeed> feed;
    std::atomic<int64_t> ownPicturesAt { -1 }; // when the camera's own H.264 last came
    std::atomic<int> rate { 0 };               // pictures a second the channel is asked for
    // The connection's threads only (pictures and sound each their own).
    GstCapsRef codedCaps;
    int codedWidth = -1;
    int codedHeight = -1;
    std::string codedProfile; // from the camera's sequence parameter set
    std::string codedLevel;
    GstCapsRef soundCaps;
    netcam::SoundCodec soundCodec = netcam::SoundCodec::None;
    int soundRate = 0;
    int soundChannels = 0;
    // The graph's thread (a microphone's sound).
    GstCapsRef rawSoundCaps;
    int rawSoundRate = 0;
    int rawSoundChannels = 0;
    int rawSoundBytes = 0;
    // The picture thread only.
    FrameStamp seen;
    std::vector<uint8_t> bytes;
    GstCapsRef rawCaps;
    FrameFormat rawFormat;
    int rawRate = -1;

    void takeCoded(const netcam::CodedPicture& coded)
    {
        if (coded.codec != netcam::VideoCodec::H264 || !coded.data || coded.size == 0)
            return;
        // Payloaders match the stream's profile and level against what a viewer takes (a
        // browser's constrained baseline up to a level): the caps name them, as the camera's
        // parameter sets say.
        std::string profile = codedProfile;
        std::string level = codedLevel;
        if (coded.keyFrame) {
            const liveout::AccessUnitFacts facts = liveout::inspectAccessUnit({ coded.data, coded.size });
            if (facts.sps.size() > 4) {
                const guint8* sps = facts.sps.data() + 1; // after the NAL unit's header
                const auto size = static_cast<guint>(facts.sps.size() - 1);
                const gchar* profileName = gst_codec_utils_h264_get_profile(sps, size);
                const gchar* levelName = gst_codec_utils_h264_get_level(sps, size);
                profile = profileName ? profileName : "";
                level = levelName ? levelName : "";
            }
        }
        if (!codedCaps || coded.width != codedWidth || coded.height != codedHeight || profile != codedProfile
            || level != codedLevel) {
            GstCaps* caps = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                                                G_TYPE_STRING, "au", nullptr);
            if (coded.width > 0 && coded.height > 0)
                gst_caps_set_simple(caps, "width", G_TYPE_INT, coded.width, "height", G_TYPE_INT, coded.height, nullptr);
            if (!profile.empty())
                gst_caps_set_simple(caps, "profile", G_TYPE_STRING, profile.c_str(), nullptr);
            if (!level.empty())
                gst_caps_set_simple(caps, "level", G_TYPE_STRING, level.c_str(), nullptr);
            codedCaps.reset(caps);
            codedWidth = coded.width;
            codedHeight = coded.height;
            codedProfile = profile;
            codedLevel = level;
        }
        ownPicturesAt.store(nowMs());
        GstBuffer* buffer = gst_buffer_new_memdup(coded.data, coded.size);
        if (!coded.keyFrame)
            GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
        push(buffer, codedCaps.get(), true);
    }

    void takeSound(const netcam::SoundPacket& packet)
    {
        if (!packet.data || packet.size == 0 || packet.codec == netcam::SoundCodec::None || packet.rate <= 0
            || packet.channels <= 0)
            return;
        if (!soundCaps || packet.codec != soundCodec || packet.rate != soundRate || packet.channels != soundChannels) {
            soundCaps.reset(detail::NetworkFeed::soundCaps(packet));
            soundCodec = packet.codec;
            soundRate = packet.rate;
            soundChannels = packet.channels;
        }
        if (soundCaps)
            push(gst_buffer_new_memdup(packet.data, packet.size), soundCaps.get(), false);
    }

    // A microphone's sound, only while someone watches: the feed sends it as A-law to
    // players and as Opus to browsers.
    void takeRawSound(const CameraChannel::RawSound& sound)
    {
        if (!sound.data || sound.size == 0 || sound.rate <= 0 || sound.channels <= 0 || !feed->watched())
            return;
        const char* format = sound.bytesPerSample == 1 ? "U8" : sound.bytesPerSample == 2 ? "S16LE" : nullptr;
        if (!format)
            return;
        if (!rawSoundCaps || sound.rate != rawSoundRate || sound.channels != rawSoundChannels
            || sound.bytesPerSample != rawSoundBytes) {
            rawSoundCaps.reset(gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, format, "layout", G_TYPE_STRING,
                                                   "interleaved", "rate", G_TYPE_INT, sound.rate, "channels", G_TYPE_INT,
                                                   sound.channels, nullptr));
            rawSoundRate = sound.rate;
            rawSoundChannels = sound.channels;
            rawSoundBytes = sound.bytesPerSample;
        }
        push(gst_buffer_new_memdup(sound.data, sound.size), rawSoundCaps.get(), false);
    }

    // Hands the buffer (ours) over as a sample of these caps.
    void push(GstBuffer* buffer, GstCaps* caps, bool video)
    {
        GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
        gst_buffer_unref(buffer);
        if (video)
            feed->pushVideo(sample);
        else
            feed->pushSound(sample);
        gst_sample_unref(sample);
    }
};

LiveOut::LiveOut(StationHub& hub)
    : hub_(hub)
{
    ensureGStreamer();
    for (int camera = 0; camera < kCameras; ++camera) {
        // Lines come from the server's and the feeds' threads; the text log takes them on the
        // hub's thread, and none arrives once this is gone.
        const auto makeSlot = [&](const std::string& label) {
            auto slot = std::make_unique<Camera>();
            slot->feed = std::make_shared<liveout::LiveFeed>(
                label, liveout::LiveLimits {},
                [toHub = relay_.sender(), &hub](const std::string& line) { toHub.post([&hub, line] { hub.diagnostic(line); }); });
            return slot;
        };
        cameras_[static_cast<size_t>(camera)] = makeSlot("camera " + std::to_string(camera + 1));
        substreams_[static_cast<size_t>(camera)] = makeSlot("camera " + std::to_string(camera + 1) + "'s substream");
    }
    whep_ = std::make_shared<liveout::WhepSessions>();
    whep_->setLogFunction(
        [toHub = relay_.sender(), &hub](const std::string& line) { toHub.post([&hub, line] { hub.diagnostic(line); }); });
    for (int camera = 0; camera < kCameras; ++camera)
        whep_->setFeed(mountOf(camera), cameras_[static_cast<size_t>(camera)]->feed);
}

weblyn::WhepFunction LiveOut::whepFunction() const
{
    std::weak_ptr<liveout::WhepSessions> weak = whep_;
    return [weak](const weblyn::WhepCall& call) {
        weblyn::WhepReply reply;
        const auto sessions = weak.lock();
        if (!sessions) {
            reply.status = 503;
            reply.reason = "The station is closing.";
            return reply;
        }
        if (!call.open) {
            reply.status = sessions->close(call.sessionId) ? 200 : 404;
            return reply;
        }
        const liveout::WhepAnswer answer = sessions->open(call.camera, call.offer, call.address);
        reply.status = answer.status;
        reply.sdp = answer.sdp;
        reply.sessionId = answer.sessionId;
        reply.reason = answer.reason;
        return reply;
    };
}

void LiveOut::setWebCameras(std::function<bool(int camera)> shown)
{
    if (!whep_)
        return;
    if (!shown) {
        whep_->setAdmission({});
        return;
    }
    whep_->setAdmission([shown = std::move(shown)](const std::string& feedName) {
        for (int camera = 0; camera < kCameras; ++camera)
            if (feedName == mountOf(camera) || feedName == mountOf(camera) + "sub")
                return shown(camera) ? std::string() : "camera " + std::to_string(camera + 1) + " is not shown on the web page";
        return std::string();
    });
}

LiveOut::~LiveOut()
{
    close();
}

void LiveOut::log(const std::string& line)
{
    hub_.diagnostic(line);
}

void LiveOut::apply()
{
    const common::StationSettings& settings = hub_.settings();
    for (int camera = 0; camera < kCameras; ++camera)
        cameras_[static_cast<size_t>(camera)]->rate.store(hub_.captureSettings(camera).frameRate);
    // Browsers may watch whether or not players may: the feeds run either way, and cost
    // nothing but a camera's own pictures passing by while nobody watches.
    if (whep_ && !whep_->setStunServer(settings.webRtcStunServer))
        log("WebRTC: the STUN server \"" + settings.webRtcStunServer + "\" is no host name; it is left out.");
    if (whep_)
        whep_->setEnabled(settings.webRtcEnabled != 0);
    if (!feeding_)
        startFeeding();
    serveSubstreams();
    if (settings.rtspServerEnabled == 0) {
        if (server_) {
            stopServer();
            log("RTSP server: stopped (switched off).");
        }
        return;
    }
    const int port = settings.rtspServerPort;
    if (server_ && port_ != port)
        stopServer();
    if (!server_) {
        auto server = std::make_unique<liveout::RtspServer>();
        server->setLogFunction(
            [toHub = relay_.sender(), this](const std::string& line) { toHub.post([this, line] { log(line); }); });
        for (int camera = 0; camera < kCameras; ++camera) {
            server->setFeed(mountOf(camera), cameras_[static_cast<size_t>(camera)]->feed);
            if (substreamServed_[static_cast<size_t>(camera)])
                server->setFeed(mountOf(camera) + "sub", substreams_[static_cast<size_t>(camera)]->feed);
        }
        if (port < 1 || port > 65535 || server->start(port) != 1) {
            const std::string why = port < 1 || port > 65535 ? "no such port" : server->lastError();
            if (!failureTold_)
                log("RTSP server: cannot listen on port " + std::to_string(port) + " (" + why
                    + "); live video for players is off.");
            failureTold_ = true;
            return;
        }
        failureTold_ = false;
        port_ = port;
        server_ = std::move(server);
        log("RTSP server: live video at rtsp://HOST:" + std::to_string(server_->boundPort()) + "/cam1 ... cam4.");
    }
    // Either password lets a player in; with none, only this computer watches.
    server_->setPasswords({ settings.videoServerPassword, settings.webViewerPassword });
}

// A network camera with a substream gets camNsub for players and browsers; the mount comes
// and goes with the setting, and players of one that goes are let go.
void LiveOut::serveSubstreams()
{
    for (int camera = 0; camera < kCameras; ++camera) {
        const size_t slot = static_cast<size_t>(camera);
        const bool wanted = !hub_.captureSettings(camera).substreamUrl.empty();
        if (wanted == substreamServed_[slot])
            continue;
        substreamServed_[slot] = wanted;
        const std::shared_ptr<liveout::LiveFeed> feed = wanted ? substreams_[slot]->feed : nullptr;
        if (server_)
            server_->setFeed(mountOf(camera) + "sub", feed);
        if (whep_)
            whep_->setFeed(mountOf(camera) + "sub", feed);
    }
}

void LiveOut::stopServer()
{
    if (server_) {
        server_->stop();
        server_.reset();
    }
    port_ = -1;
}

void LiveOut::close()
{
    stopFeeding();
    stopServer();
    // Browsers' sessions end now; a WHEP request still under way finds none.
    whep_.reset();
}

void LiveOut::startFeeding()
{
    feeding_ = true;
    // A network camera's own H.264 and sound go to its feed as they come, from the camera's
    // threads.
    for (int camera = 0; camera < kCameras; ++camera) {
        CameraChannel* channel = hub_.channel(camera);
        if (!channel)
            continue;
        Camera* slot = cameras_[static_cast<size_t>(camera)].get();
        CameraChannel::StreamListener listener;
        listener.coded = [slot](const netcam::CodedPicture& coded) { slot->takeCoded(coded); };
        Camera* substream = substreams_[static_cast<size_t>(camera)].get();
        listener.codedSubstream = [substream](const netcam::CodedPicture& coded) { substream->takeCoded(coded); };
        listener.sound = [slot](const netcam::SoundPacket& packet) { slot->takeSound(packet); };
        listener.rawSound = [slot](const CameraChannel::RawSound& sound) { slot->takeRawSound(sound); };
        channel->setStreamListener(std::move(listener));
    }
    std::lock_guard lock(lock_);
    stopping_ = false;
    pictures_ = std::thread([this] { pictureLoop(); });
}

void LiveOut::stopFeeding()
{
    if (!feeding_)
        return;
    feeding_ = false;
    for (int camera = 0; camera < kCameras; ++camera)
        if (CameraChannel* channel = hub_.channel(camera))
            channel->setStreamListener({});
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (pictures_.joinable())
        pictures_.join();
}

// Every other camera: its newest picture, whatever layout the device gives, into its feed,
// which encodes it once for every player. Nothing is copied while nobody watches.
void LiveOut::pictureLoop()
{
    std::unique_lock lock(lock_);
    while (!stopping_) {
        lock.unlock();
        bool watched = false;
        for (int camera = 0; camera < kCameras; ++camera) {
            Camera& slot = *cameras_[static_cast<size_t>(camera)];
            if (!slot.feed->watched())
                continue;
            const int64_t own = slot.ownPicturesAt.load();
            if (own >= 0 && nowMs() - own < kOwnPicturesHold.count())
                continue;
            CameraChannel* channel = hub_.channel(camera);
            if (!channel)
                continue;
            watched = true;
            FrameFormat format;
            const size_t size = channel->frameStore().getNewest(&slot.bytes, slot.seen, std::chrono::milliseconds(0), &format);
            if (size == 0 || !format.isValid())
                continue;
            const int rate = slot.rate.load();
            if (!slot.rawCaps || format != slot.rawFormat || rate != slot.rawRate) {
                GstVideoInfo info;
                gst_video_info_init(&info);
                const GstVideoFormat gstFormat = gstFormatOf(format.subtype);
                if (gstFormat == GST_VIDEO_FORMAT_UNKNOWN
                    || !gst_video_info_set_format(&info, gstFormat, static_cast<guint>(format.width),
                                                  static_cast<guint>(format.absHeight())))
                    continue;
                if (rate > 0) {
                    GST_VIDEO_INFO_FPS_N(&info) = rate;
                    GST_VIDEO_INFO_FPS_D(&info) = 1;
                }
                slot.rawCaps.reset(gst_video_info_to_caps(&info));
                slot.rawFormat = format;
                slot.rawRate = rate;
            }
            slot.push(gst_buffer_new_memdup(slot.bytes.data(), size), slot.rawCaps.get(), true);
        }
        lock.lock();
        wake_.wait_for(lock, watched ? kPictureTick : kIdleTick, [this] { return stopping_; });
    }
}

} // namespace vantry::station
