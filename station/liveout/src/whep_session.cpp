/*
 * Serves one WHEP viewer through its own GStreamer pipeline, whose webrtcbin sends the feed's
 * H.264 pictures and, if chosen, its sound. answer() calls build() to assemble appsrc, payloader
 * and webrtcbin from the chosen codecs. It then sets the remote description, creates the answer
 * and sets the local description, waiting on each promise, and waits for ICE gathering so the
 * returned SDP lists every candidate. Signal callbacks on webrtcbin's threads share candidates_,
 * gatheringDone_ and failure_ under mutex_, while pad probes update the atomic lastHeardMs_. The
 * sink is attached to the feed only after a successful answer; stop(), also run by the destructor,
 * detaches it and tears the pipeline down.
 */
#include "whep_session.h"

#include <gst/pbutils/codec-utils.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "rtsp_feed_factory.h" // steadyMilliseconds
#include "gst_chain.h"

namespace vantry::liveout {

namespace {

// The offer's format for the chosen payload type as caps webrtcbin understands: what it
// answers with, rtcp-fb (nack, pli) included.
GstCaps* offeredCaps(const GstSDPMessage* offer, size_t mediaIndex, int payloadType)
{
    // mediaIndex counts sections in the order the offer text lists its m= lines, as parseOffer
    // does.
    if (mediaIndex >= gst_sdp_message_medias_len(offer))
        return nullptr;
    const GstSDPMedia* media = gst_sdp_message_get_media(offer, static_cast<guint>(mediaIndex));
    // The caps belong to this function. They are made writable, renamed to application/x-rtp and
    // given the section's media type, so that webrtcbin can use them as codec preferences.
    GstCaps* caps = gst_sdp_media_get_caps_from_media(media, payloadType);
    if (!caps)
        return nullptr;
    caps = gst_caps_make_writable(caps);
    GstStructure* structure = gst_caps_get_structure(caps, 0);
    gst_structure_set_name(structure, "application/x-rtp");
    gst_structure_set(structure, "media", G_TYPE_STRING, gst_sdp_media_get_media(media), nullptr);
    return caps;
}

// The caps' profile and level names of an SDP profile-level-id ("42e01f": constrained-baseline,
// 3.1); empty names for a text that is none.
std::pair<std::string, std::string> formatLabelOf(const std::string& profileLevelId)
{
    // "42e01f" becomes the bytes 0x42, 0xe0 and 0x1f. The end check rejects a pair such as "4g"
    // that strtoul stops inside.
    guint8 bytes[3] = {};
    if (profileLevelId.size() != 6)
        return {};
    for (size_t i = 0; i < 3; ++i) {
        char* end = nullptr;
        const std::string pair = profileLevelId.substr(i * 2, 2);
        const unsigned long value = std::strtoul(pair.c_str(), &end, 16);
        if (!end || *end != '\0')
            return {};
        bytes[i] = static_cast<guint8>(value);
    }
    // When GStreamer knows neither name, both stay empty.
    const gchar* profile = gst_codec_utils_h264_get_profile(bytes, 3);
    const gchar* level = gst_codec_utils_h264_get_level(bytes, 3);
    if (!profile || !level)
        return {};
    return { profile, level };
}

// Only the key is compared; the attribute's value is ignored.
bool hasAttribute(const GstSDPMedia* media, const char* key)
{
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
        const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, i);
        if (attribute->key && std::strcmp(attribute->key, key) == 0)
            return true;
    }
    return false;
}

// Waits for a promise of webrtcbin; the reply structure (owned by the promise) or null.
const GstStructure* await(GstPromise* promise)
{
    // Blocks the calling thread until webrtcbin answers; any result other than a reply gives null.
    // The reply stays owned by the promise, so it must be read before the promise is unreffed.
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED)
        return nullptr;
    return gst_promise_get_reply(promise);
}

// Empty text means the reply had no error field; a null reply also gives empty text.
std::string describeError(const GstStructure* reply)
{
    GError* error = nullptr;
    if (reply && gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr) && error) {
        std::string text = error->message ? error->message : "error";
        g_clear_error(&error);
        return text;
    }
    return {};
}

} // namespace

WhepSession::WhepSession(std::string id, std::shared_ptr<LiveFeed::Impl> feed, std::string peerAddress, const LiveLimits& limits)
    : id_(std::move(id))
    , feed_(std::move(feed))
    , peerAddress_(std::move(peerAddress))
    , limits_(limits)
{
    // The idle time is counted from creation, before any packet arrives.
    heardFrom();
}

WhepSession::~WhepSession()
{
    // stop() copes with a session that was never built or never attached.
    stop();
}

void WhepSession::heardFrom()
{
    // The value is atomic so that probes on streaming threads can update it without taking mutex_.
    lastHeardMs_.store(steadyMilliseconds());
}

void WhepSession::fail(const std::string& reason)
{
    // Only the first reason is kept; later failures do not replace it.
    std::lock_guard lock(mutex_);
    if (failure_.empty())
        failure_ = reason;
}

std::string WhepSession::failure() const
{
    std::lock_guard lock(mutex_);
    return failure_;
}

// Runs on a webrtcbin thread. Candidates are only collected here; answer() merges them into the
// SDP later, and a null candidate is stored as empty text, which answer() skips.
void WhepSession::onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data)
{
    auto* self = static_cast<WhepSession*>(data);
    std::lock_guard lock(self->mutex_);
    self->candidates_.emplace_back(mline, candidate ? candidate : "");
}

// Only COMPLETE sets the flag. The notify comes after the lock is released, and answer() waits on
// this flag with its predicate.
void WhepSession::onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data)
{
    auto* self = static_cast<WhepSession*>(data);
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
        return;
    {
        std::lock_guard lock(self->mutex_);
        self->gatheringDone_ = true;
    }
    self->gathered_.notify_all();
}

// Only the FAILED state is recorded; other states leave failure_ as it is.
void WhepSession::onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data)
{
    auto* self = static_cast<WhepSession*>(data);
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED)
        self->fail("the connection failed");
}

// Called for every buffer or buffer list from a nicesrc. Returning OK lets the data pass
// unchanged.
GstPadProbeReturn WhepSession::onIncoming(GstPad*, GstPadProbeInfo*, gpointer data)
{
    static_cast<WhepSession*>(data)->heardFrom();
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn WhepSession::onUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    // A viewer that lost a picture asks for a key frame (PLI); the station's own encoder can
    // make one, a camera's stream brings the next by itself.
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    // Force-key-unit events travel upstream from the payloader and webrtcbin to the video appsrc's
    // pad, where this probe sits.
    if (event && gst_video_event_is_force_key_unit(event))
        static_cast<WhepSession*>(data)->feed_->requestKeyFrame();
    return GST_PAD_PROBE_OK;
}

// Builds the sound path from the feed's appsrc to a payloader and returns that payloader for
// build() to link to webrtcbin, or null with `error` set.
GstElement* WhepSession::addSoundBranch(const CodecChoice& sound, std::string& error)
{
    GstBin* bin = GST_BIN(pipeline_);
    CapsRef caps = feed_->soundCaps();
    const FeedSoundKind kind = feed_->soundKind();
    const SoundCodec codec = soundCodecOf(sound.codec);
    GstElement* source = addElement(bin, "appsrc", "soundsrc");
    // Missing sound caps from the feed end the branch before the source is configured.
    if (!source || !caps) {
        error = "no sound source";
        return nullptr;
    }
    AppSrcSink::configureSource(source, caps.get());
    // Any codec other than Opus or PCMA gets the PCMU payloader.
    GstElement* pay = addElement(bin,
                                 codec == SoundCodec::Opus       ? "rtpopuspay"
                                     : codec == SoundCodec::Pcma ? "rtppcmapay"
                                                                 : "rtppcmupay");
    if (pay)
        g_object_set(pay, "pt", static_cast<guint>(sound.codec.payloadType), nullptr);
    // G.711 passes through only when the feed's law equals the viewer's; A-law sent as PCMU is
    // decoded and encoded again.
    const bool asItComes =
        (kind == FeedSoundKind::Alaw && codec == SoundCodec::Pcma) || (kind == FeedSoundKind::Mulaw && codec == SoundCodec::Pcmu);
    bool linked = false;
    if (asItComes) {
        linked = linkChain({ source, pay });
    } else {
        GstElement* decoded = nullptr;
        GstElement* firstAfterSource = nullptr;
        // Raw sound uses the source itself as the decoded stream; FeedSoundKind::None leaves
        // `linked` false, so the branch fails.
        switch (kind) {
        case FeedSoundKind::Aac:
            firstAfterSource = addElement(bin, "aacparse");
            decoded = addElement(bin, "avdec_aac");
            linked = linkChain({ source, firstAfterSource, decoded });
            break;
        case FeedSoundKind::Alaw:
        case FeedSoundKind::Mulaw:
            decoded = addElement(bin, kind == FeedSoundKind::Alaw ? "alawdec" : "mulawdec");
            linked = linkChain({ source, decoded });
            break;
        case FeedSoundKind::Raw:
            decoded = source;
            linked = true;
            break;
        case FeedSoundKind::None:
            break;
        }
        // The filter fixes 48 kHz for Opus and 8 kHz mono for G.711; the converter and resampler
        // in front adapt the decoded sound to it.
        GstElement* filter = addElement(bin, "capsfilter");
        if (filter) {
            CapsRef wanted(
                gst_caps_from_string(codec == SoundCodec::Opus ? "audio/x-raw,rate=48000" : "audio/x-raw,rate=8000,channels=1"));
            g_object_set(filter, "caps", wanted.get(), nullptr);
        }
        GstElement* encoder = addElement(bin,
                                         codec == SoundCodec::Opus       ? "opusenc"
                                             : codec == SoundCodec::Pcma ? "alawenc"
                                                                         : "mulawenc");
        // Short-circuiting means the encoding chain is linked only when the decoding step
        // succeeded.
        linked = linked
            && linkChain({ decoded, addElement(bin, "audioconvert"), addElement(bin, "audioresample"), filter, encoder, pay });
    }
    if (!linked) {
        error = "the sound cannot be converted for the browser (an element is missing)";
        return nullptr;
    }
    return pay;
}

bool WhepSession::build(const CodecChoice& video, const std::optional<CodecChoice>& sound, const std::string& stunServer,
                        const std::string& offer, std::string& error)
{
    // Sinking the floating reference leaves the session one plain reference, which stop()
    // releases. The name uses the first 8 characters of the id.
    pipeline_ = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(("whep-" + id_.substr(0, 8)).c_str())));
    GstBin* bin = GST_BIN(pipeline_);
    webrtc_ = addElement(bin, "webrtcbin", "webrtc");
    GstElement* videoSource = addElement(bin, "appsrc", "videosrc");
    GstElement* pay = addElement(bin, "rtph264pay");
    // Early returns leave pipeline_ set; stop() frees it later.
    if (!webrtc_ || !videoSource || !pay) {
        error = webrtc_ ? "an element for the pictures is missing" : "webrtcbin is missing";
        return false;
    }
    // max-bundle puts every section on one transport.
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    if (!stunServer.empty())
        g_object_set(webrtc_, "stun-server", stunServer.c_str(), nullptr);
    AppSrcSink::configureSource(videoSource, nullptr);
    // Parameter sets before every key frame: a browser that lost the first one can start at
    // the next without asking.
    g_object_set(pay, "pt", static_cast<guint>(video.codec.payloadType), "config-interval", -1, "mtu", 1200u, nullptr);
    gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
    if (!gst_element_link(videoSource, pay)) {
        error = "the pictures cannot be packed";
        return false;
    }

    GstSDPMessage* sdp = nullptr;
    // The offer is parsed here only for offeredCaps. After this point every path reaches
    // gst_sdp_message_free below.
    gst_sdp_message_new_from_text(offer.c_str(), &sdp);
    if (!sdp) {
        error = "the offer is no SDP";
        return false;
    }
    const auto linkToWebrtc = [&](GstElement* from, const CodecChoice& choice) {
        // Each call requests a new sink pad, which gives each branch its own transceiver.
        GstPad* sinkPad = gst_element_request_pad_simple(webrtc_, "sink_%u");
        GstPad* srcPad = gst_element_get_static_pad(from, "src");
        const bool linked = sinkPad && srcPad && gst_pad_link(srcPad, sinkPad) == GST_PAD_LINK_OK;
        if (linked) {
            GstWebRTCRTPTransceiver* transceiver = nullptr;
            g_object_get(sinkPad, "transceiver", &transceiver, nullptr);
            if (transceiver) {
                GstCaps* preferred = offeredCaps(sdp, choice.mediaIndex, choice.codec.payloadType);
                // The answer names the stream's SSRC (webrtcbin writes it from these caps): a
                // browser drops packets of an SSRC its answer did not announce when it cannot
                // tell the sections apart otherwise, which is what happens to a session without
                // sound. The payloader has not seen its first picture yet, so the SSRC is
                // chosen here and given to it.
                const guint ssrc = g_random_int();
                g_object_set(from, "ssrc", ssrc, nullptr);
                if (preferred)
                    gst_caps_set_simple(preferred, "ssrc", G_TYPE_UINT, ssrc, nullptr);
                // The codec preferences narrow the answer to the chosen payload type, and sendonly
                // makes the section carry media to the viewer only.
                g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                             preferred, nullptr);
                if (preferred)
                    gst_caps_unref(preferred);
                gst_object_unref(transceiver);
            }
        }
        if (srcPad)
            gst_object_unref(srcPad);
        if (sinkPad)
            gst_object_unref(sinkPad);
        return linked;
    };
    bool linked = linkToWebrtc(pay, video);
    GstElement* soundPay = nullptr;
    // A sound failure does not fail the session: it is logged and the viewer gets pictures only.
    if (linked && sound) {
        std::string soundError;
        soundPay = addSoundBranch(*sound, soundError);
        if (soundPay && !linkToWebrtc(soundPay, *sound))
            soundPay = nullptr;
        if (!soundPay)
            feed_->log("WebRTC: " + feed_->label() + " goes to " + peerAddress_ + " without sound: " + soundError + ".");
    }
    gst_sdp_message_free(sdp);
    if (!linked) {
        error = "the pictures cannot reach webrtcbin";
        return false;
    }

    // The callbacks hold a raw `this`, so the session must stay alive until stop() has taken the
    // pipeline down.
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(onIceCandidate), this);
    g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(onGatheringState), this);
    g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(onConnectionState), this);
    GstPad* sourcePad = gst_element_get_static_pad(videoSource, "src");
    gst_pad_add_probe(sourcePad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onUpstreamEvent, this, nullptr);
    gst_object_unref(sourcePad);

    // gst_bin_get_by_name returns a new reference, dropped once the sink has been made. A source
    // is passed only when the sound branch reached webrtcbin.
    GstElement* soundSource = soundPay ? gst_bin_get_by_name(bin, "soundsrc") : nullptr;
    // The sink only wraps the appsrcs here; it receives feed data after answer() attaches it.
    sink_ = std::make_shared<AppSrcSink>(videoSource, soundSource, limits_);
    // The payloader is told the stream is of the format the answer names; the viewer decodes
    // it by its parameter sets, which browsers do whatever the label (and level asymmetry,
    // which they offer, lets the stream be of a higher level than theirs).
    const std::string offered = formatParameter(video.codec.fmtp, "profile-level-id");
    // Uses the same "42000a" default as chooseH264 for an offer without a profile-level-id.
    const auto label = formatLabelOf(offered.empty() ? std::string("42000a") : offered);
    sink_->setVideoFormatLabel(label.first, label.second);
    if (soundSource)
        gst_object_unref(soundSource);
    // A weak pointer keeps the sink's callback from holding the feed alive.
    std::weak_ptr<LiveFeed::Impl> weakFeed = feed_;
    sink_->setOnFellBehind([weakFeed] {
        if (auto feed = weakFeed.lock())
            feed->requestKeyFrame();
    });
    // The pipeline plays before negotiation starts, so webrtcbin can answer the signals that
    // answer() emits next.
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        error = "the session's pipeline does not start";
        return false;
    }
    return true;
}

// Replies with 500 when the pipeline or the local description fails, 400 for an offer webrtcbin
// refuses, 406 when no usable answer exists, and 201 on success.
WhepAnswer WhepSession::answer(const std::string& offer, const std::vector<OfferedMedia>& /*media*/, const CodecChoice& video,
                               const std::optional<CodecChoice>& sound, const std::string& stunServer)
{
    WhepAnswer result;
    std::string error;
    if (!build(video, sound, stunServer, offer, error)) {
        result.status = 500;
        result.reason = "WebRTC cannot start: " + error;
        return result;
    }

    GstSDPMessage* sdp = nullptr;
    // The parsed message is owned by `remote` and freed with it.
    gst_sdp_message_new_from_text(offer.c_str(), &sdp);
    GstWebRTCSessionDescription* remote = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", remote, promise);
    const std::string remoteError = describeError(await(promise));
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(remote);
    if (!remoteError.empty()) {
        result.status = 400;
        result.reason = "the offer cannot be used: " + remoteError;
        return result;
    }

    promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
    const GstStructure* reply = await(promise);
    GstWebRTCSessionDescription* local = nullptr;
    if (reply)
        gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &local, nullptr);
    const std::string answerError = describeError(reply);
    gst_promise_unref(promise);
    if (!local) {
        result.status = 406;
        result.reason = "no answer to this offer" + (answerError.empty() ? std::string() : ": " + answerError);
        return result;
    }
    // The answer must send our pictures in the section the offer's H.264 was chosen from;
    // an answer that would only receive there plays nothing.
    bool sendsPictures = false;
    // The chosen section's direction attribute decides; a missing section counts as not sending.
    if (video.mediaIndex < gst_sdp_message_medias_len(local->sdp)) {
        const GstSDPMedia* section = gst_sdp_message_get_media(local->sdp, static_cast<guint>(video.mediaIndex));
        sendsPictures = hasAttribute(section, "sendonly") || hasAttribute(section, "sendrecv");
    }
    if (!sendsPictures) {
        gst_webrtc_session_description_free(local);
        result.status = 406;
        result.reason = "the answer would carry no pictures for this offer";
        return result;
    }
    promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", local, promise);
    const std::string localError = describeError(await(promise));
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(local);
    if (!localError.empty()) {
        result.status = 500;
        result.reason = "the answer cannot be set: " + localError;
        return result;
    }

    // No trickle: the answer carries every candidate, so that a plain POST and its reply are
    // all a viewer needs.
    {
        std::unique_lock lock(mutex_);
        // The wait is bounded by gatheringMilliseconds; on timeout the answer goes out with the
        // candidates gathered so far.
        gathered_.wait_for(lock, std::chrono::milliseconds(limits_.gatheringMilliseconds), [this] { return gatheringDone_; });
    }
    GstWebRTCSessionDescription* current = nullptr;
    // This is a copy of the description, which is changed below and freed after it is written out.
    g_object_get(webrtc_, "local-description", &current, nullptr);
    if (!current) {
        result.status = 500;
        result.reason = "the answer went missing";
        return result;
    }
    {
        std::lock_guard lock(mutex_);
        // Candidates whose m-line index is beyond the SDP are skipped. The "candidate:" prefix is
        // cut because the attribute key already names it, and candidates already in the section
        // are not added twice.
        for (const auto& [mline, candidate] : candidates_) {
            if (mline >= gst_sdp_message_medias_len(current->sdp))
                continue;
            auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(current->sdp, mline));
            const std::string value = candidate.rfind("candidate:", 0) == 0 ? candidate.substr(10) : candidate;
            bool present = false;
            for (guint i = 0; i < gst_sdp_media_attributes_len(media) && !present; ++i) {
                const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, i);
                present = attribute->key && std::strcmp(attribute->key, "candidate") == 0 && attribute->value
                    && value == attribute->value;
            }
            if (!present && !value.empty())
                gst_sdp_media_add_attribute(media, "candidate", value.c_str());
        }
        // Marks every section as complete, since no candidates follow the answer.
        for (guint i = 0; i < gst_sdp_message_medias_len(current->sdp); ++i) {
            auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(current->sdp, i));
            if (!hasAttribute(media, "end-of-candidates"))
                gst_sdp_media_add_attribute(media, "end-of-candidates", nullptr);
        }
    }
    gchar* text = gst_sdp_message_as_text(current->sdp);
    result.sdp = text ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(current);

    // Only nicesrc elements that exist inside webrtcbin at this point get a probe.
    watchIncomingPackets();
    heardFrom();
    // From here the feed pushes into this session's appsrcs; attached_ tells stop() to detach.
    feed_->attach(sink_);
    attached_ = true;
    result.status = 201;
    result.sessionId = id_;
    return result;
}

void WhepSession::watchIncomingPackets()
{
    // Whatever the viewer sends (RTCP reports, STUN checks) comes in through the ICE
    // transport's nicesrc elements inside webrtcbin.
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(webrtc_));
    GValue item = G_VALUE_INIT;
    // Any result other than OK, including a resync, ends the walk.
    while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "nicesrc") == 0) {
            if (GstPad* pad = gst_element_get_static_pad(element, "src")) {
                gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), onIncoming,
                                  this, nullptr);
                gst_object_unref(pad);
            }
        }
        // Resetting releases the reference the iterator gave for this item.
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
}

void WhepSession::stop()
{
    // Detaching first stops the feed from handing data to appsrcs whose pipeline is being taken
    // down.
    if (attached_) {
        feed_->detach(sink_.get());
        attached_ = false;
    }
    if (pipeline_) {
        // The NULL state stops the pipeline's streaming before the last reference is dropped. Both
        // pointers are cleared, so a second stop() does nothing.
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
        pipeline_ = nullptr;
        webrtc_ = nullptr;
    }
}

} // namespace vantry::liveout
