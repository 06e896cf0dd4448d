/*
 * Keeps a feed's viewers and routes its pictures and sound to them. H.264 pictures go straight
 * from pushVideo to deliverPicture. Raw pictures go through an H264Encoder that starts with the
 * first raw picture arriving while someone watches; its output comes back to deliverPicture on the
 * encoder's thread. deliverPicture and pushSound store the latest parameter sets and sound caps
 * under mutex_, then call each sink on a copied list outside the lock. attach and detach bump a
 * generation counter, which lets a delayed encoder stop tell whether the viewers changed in the
 * meantime.
 */
#include "liveout/live_feed.h"

#include <gst/gst.h>

#include <algorithm>

#include "delayed_work.h"
#include "rtsp_feed_factory.h" // steadyMilliseconds
#include "feed_impl.h"
#include "liveout/h264_stream.h"

namespace vantry::liveout {

namespace {

// A raw feed's key-frame requests closer together than this are one request: a viewer on a
// lossy line must not turn the stream into key frames only.
constexpr auto kKeyFrameRequestSpacing = std::chrono::milliseconds(900);

// The profile-level-id a raw feed's encoder gives: constrained baseline, level 3.1.
constexpr const char* kEncodedProfileLevelId = "42e01f";

} // namespace

FeedVideoKind videoKindOf(const GstCaps* caps)
{
    if (!caps || gst_caps_is_empty(caps) || gst_caps_is_any(caps))
        return FeedVideoKind::None;
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    if (gst_structure_has_name(structure, "video/x-raw"))
        return FeedVideoKind::Raw;
    if (gst_structure_has_name(structure, "video/x-h264")) {
        // Length-prefixed (avc) units would need rewriting; the station hands byte-stream.
        const char* format = gst_structure_get_string(structure, "stream-format");
        const char* alignment = gst_structure_get_string(structure, "alignment");
        // A missing stream-format or alignment field is accepted; only a field naming some other
        // value rejects the caps.
        if ((format && g_strcmp0(format, "byte-stream") != 0) || (alignment && g_strcmp0(alignment, "au") != 0))
            return FeedVideoKind::None;
        return FeedVideoKind::H264;
    }
    return FeedVideoKind::None;
}

FeedSoundKind soundKindOf(const GstCaps* caps)
{
    if (!caps || gst_caps_is_empty(caps) || gst_caps_is_any(caps))
        return FeedSoundKind::None;
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    if (gst_structure_has_name(structure, "audio/x-alaw"))
        return FeedSoundKind::Alaw;
    if (gst_structure_has_name(structure, "audio/x-mulaw"))
        return FeedSoundKind::Mulaw;
    if (gst_structure_has_name(structure, "audio/x-raw"))
        return FeedSoundKind::Raw;
    int version = 0;
    // MPEG versions 2 and 4 both count as AAC. MPEG audio without a version falls through to None.
    if (gst_structure_has_name(structure, "audio/mpeg") && gst_structure_get_int(structure, "mpegversion", &version)
        && (version == 4 || version == 2))
        return FeedSoundKind::Aac;
    return FeedSoundKind::None;
}

LiveFeed::Impl::Impl(std::string label, LiveLimits limits, LogFunction log)
    : label_(std::move(label))
    , limits_(limits)
    , log_(std::move(log))
{
}

LiveFeed::Impl::~Impl()
{
    // The encoder is moved out under the lock and destroyed after the lock is released, the same
    // way the delayed stop does it.
    std::unique_ptr<H264Encoder> encoder;
    {
        std::lock_guard lock(mutex_);
        encoder = std::move(encoder_);
    }
}

void LiveFeed::Impl::log(const std::string& line) const
{
    if (log_)
        log_(line);
}

std::vector<std::shared_ptr<FeedSink>> LiveFeed::Impl::sinksSnapshot() const
{
    std::lock_guard lock(mutex_);
    return sinks_;
}

int LiveFeed::Impl::viewerCount() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(sinks_.size());
}

void LiveFeed::Impl::expectViewer(std::chrono::milliseconds span)
{
    // Example: a 5000 ms span asked for at steady time 1000 ms keeps viewerExpected true until
    // 6000 ms. A later call replaces the deadline, even with an earlier one.
    viewerExpectedUntilMs_.store(steadyMilliseconds() + span.count());
}

bool LiveFeed::Impl::viewerExpected() const
{
    // The deadline starts at 0, so this is false before any expectViewer call.
    return steadyMilliseconds() < viewerExpectedUntilMs_.load();
}

CapsRef LiveFeed::Impl::soundCaps() const
{
    std::lock_guard lock(mutex_);
    return CapsRef(soundCaps_ ? gst_caps_ref(soundCaps_.get()) : nullptr);
}

std::string LiveFeed::Impl::profileLevelId() const
{
    // A raw feed's value is fixed by the encoder's settings and is known before its first SPS.
    // Other feeds report what their last SPS said.
    if (videoKind_.load() == FeedVideoKind::Raw)
        return kEncodedProfileLevelId;
    std::lock_guard lock(mutex_);
    return profileLevelId_;
}

bool LiveFeed::Impl::encoderRunning() const
{
    std::lock_guard lock(mutex_);
    return encoder_ != nullptr;
}

void LiveFeed::Impl::pushVideo(GstSample* sample)
{
    GstCaps* caps = sample ? gst_sample_get_caps(sample) : nullptr;
    GstBuffer* buffer = sample ? gst_sample_get_buffer(sample) : nullptr;
    if (!buffer)
        return;
    const FeedVideoKind kind = videoKindOf(caps);
    if (kind == FeedVideoKind::None) {
        if (!loggedOddVideo_.exchange(true)) {
            gchar* text = caps ? gst_caps_to_string(caps) : nullptr;
            log("Live video of " + label_ + ": pictures of an unusable kind are dropped (" + (text ? text : "no caps") + ").");
            g_free(text);
        }
        return;
    }
    // The last usable kind wins, so a feed that switches between raw and H.264 follows its
    // pictures.
    videoKind_.store(kind);
    if (kind == FeedVideoKind::H264) {
        // H.264 units are handed on in the caller's thread, without re-encoding.
        deliverPicture(buffer, caps);
        return;
    }
    // A raw picture matters only while someone watches; the encoder is made with the first
    // picture whose size it then knows.
    std::unique_ptr<H264Encoder> failed;
    H264Encoder* encoder = nullptr;
    {
        std::lock_guard lock(mutex_);
        // A raw picture with no viewers is dropped here, so no encoder is started or fed.
        if (sinks_.empty())
            return;
        // After a failed start, no new attempt is made until attach clears encoderFailed_.
        if (!encoder_ && !encoderFailed_)
            startEncoderLocked(caps);
        if (encoder_) {
            // Errors are polled once per picture. A failed encoder is replaced at once by one
            // built from this picture's caps. The old one is held in failed, so it is destroyed at
            // return, after the lock is released.
            const std::string error = encoder_->takeError();
            if (!error.empty()) {
                log("Live video of " + label_ + ": the encoder failed (" + error + "); it is started again.");
                failed = std::move(encoder_);
                startEncoderLocked(caps);
            }
        }
        encoder = encoder_.get();
        if (encoder)
            encoder->push(sample);
    }
}

void LiveFeed::Impl::startEncoderLocked(GstCaps* rawCaps)
{
    auto encoder = std::make_unique<H264Encoder>();
    std::weak_ptr<Impl> self = weak_from_this();
    std::string error;
    // The callback holds only a weak reference, so encoded pictures that arrive after the feed is
    // destroyed are dropped. The caller must hold mutex_.
    const bool started = encoder->start(
        rawCaps,
        [self](GstBuffer* buffer, GstCaps* caps) {
            if (auto feed = self.lock())
                feed->deliverPicture(buffer, caps);
        },
        error);
    if (!started) {
        encoderFailed_ = true; // tried again when the next viewer comes
        log("Live video of " + label_ + ": the H.264 encoder cannot start (" + error + "); nobody can watch it.");
        return;
    }
    encoder_ = std::move(encoder);
    encoderStarts_.fetch_add(1);
    // A start counts as a key-frame request, so requests within 900 ms of it are ignored.
    lastKeyFrameRequest_ = std::chrono::steady_clock::now();
}

void LiveFeed::Impl::deliverPicture(GstBuffer* buffer, GstCaps* caps)
{
    PictureInfo info;
    {
        GstMapInfo map {};
        // A buffer that cannot be mapped is skipped and reaches no sink.
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
            return;
        const AccessUnitFacts facts = inspectAccessUnit(std::span<const uint8_t>(map.data, map.size));
        gst_buffer_unmap(buffer, &map);
        info.keyFrame = facts.keyFrame;
        // Only a unit carrying both SPS and PPS updates the stored sets; a lone one leaves the
        // previous pair in place.
        info.carriesParameterSets = !facts.sps.empty() && !facts.pps.empty();
        std::lock_guard lock(mutex_);
        if (info.carriesParameterSets) {
            auto prefix = parameterSetPrefix(facts.sps, facts.pps);
            // A new shared vector is made only when the bytes change, so the pictures in between
            // share one allocation with the sinks.
            if (!parameterSets_ || *parameterSets_ != prefix) {
                parameterSets_ = std::make_shared<const std::vector<uint8_t>>(std::move(prefix));
                profileLevelId_ = profileLevelIdOf(facts.sps);
            }
        }
        info.parameterSets = parameterSets_;
        // Parameter sets are recorded even with no viewers, so the first viewer to attach already
        // has them.
        if (sinks_.empty())
            return;
    }
    // Sinks run outside the lock on a snapshot, so a sink may call back into the feed, which takes
    // the same mutex. A sink detached meanwhile can still get this picture.
    for (const auto& sink : sinksSnapshot())
        sink->takeVideo(buffer, caps, info);
}

void LiveFeed::Impl::pushSound(GstSample* sample)
{
    GstCaps* caps = sample ? gst_sample_get_caps(sample) : nullptr;
    GstBuffer* buffer = sample ? gst_sample_get_buffer(sample) : nullptr;
    if (!buffer)
        return;
    const FeedSoundKind kind = soundKindOf(caps);
    if (kind == FeedSoundKind::None) {
        if (!loggedOddSound_.exchange(true)) {
            gchar* text = caps ? gst_caps_to_string(caps) : nullptr;
            log("Live video of " + label_ + ": sound of a kind it cannot carry is left out (" + (text ? text : "no caps") + ").");
            g_free(text);
        }
        return;
    }
    soundKind_.store(kind);
    {
        std::lock_guard lock(mutex_);
        // Sound caps are kept even with no viewers, because an RTSP viewer's sound branch is built
        // from them when it connects.
        if (!soundCaps_ || !gst_caps_is_equal(soundCaps_.get(), caps))
            soundCaps_.reset(gst_caps_ref(caps));
        if (sinks_.empty())
            return;
    }
    for (const auto& sink : sinksSnapshot())
        sink->takeSound(buffer, caps);
}

void LiveFeed::Impl::attach(const std::shared_ptr<FeedSink>& sink)
{
    {
        std::lock_guard lock(mutex_);
        sinks_.push_back(sink);
        ++detachGeneration_; // a pending stop of the encoder no longer applies
        // A new viewer gets a fresh chance at an encoder that failed to start before.
        encoderFailed_ = false;
    }
    // This runs after the lock is released because requestKeyFrame takes mutex_ itself. It does
    // nothing for an H.264 feed or before the encoder exists.
    requestKeyFrame();
}

void LiveFeed::Impl::detach(const FeedSink* sink)
{
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(sinks_.begin(), sinks_.end(), [sink](const auto& held) { return held.get() == sink; });
        // An unknown or already removed sink changes nothing and schedules no stop.
        if (it == sinks_.end())
            return;
        sinks_.erase(it);
        last = sinks_.empty();
        // Each detach also bumps the generation, so a stop scheduled by an earlier last detach is
        // dropped if a viewer came and went in between.
        ++detachGeneration_;
    }
    if (last)
        stopEncoderLater();
}

void LiveFeed::Impl::stopEncoderLater()
{
    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (!encoder_)
            return;
        generation = detachGeneration_;
    }
    std::weak_ptr<Impl> self = weak_from_this();
    // Example: the last viewer leaves at generation 5. If another viewer attaches (generation 6)
    // before the linger time runs out, the task sees 6 rather than 5 and keeps the encoder.
    DelayedWork::shared().after(std::chrono::milliseconds(limits_.encoderLingerMilliseconds), [self, generation] {
        auto feed = self.lock();
        if (!feed)
            return;
        std::unique_ptr<H264Encoder> stopped;
        {
            std::lock_guard lock(feed->mutex_);
            if (feed->detachGeneration_ != generation || !feed->sinks_.empty())
                return;
            stopped = std::move(feed->encoder_);
        }
        // Stopped here, outside the lock: its thread may be waiting for the lock right now.
        stopped.reset();
    });
}

void LiveFeed::Impl::requestKeyFrame()
{
    std::lock_guard lock(mutex_);
    if (!encoder_)
        return;
    const auto now = std::chrono::steady_clock::now();
    // Example: with requests at 0, 500 and 1000 ms, the first is sent. The second falls inside the
    // 900 ms spacing and is dropped without moving the mark. The third comes 1000 ms after the
    // first and is sent.
    if (now - lastKeyFrameRequest_ < kKeyFrameRequestSpacing)
        return;
    lastKeyFrameRequest_ = now;
    encoder_->requestKeyFrame();
}

// Impl lives in a shared_ptr because its encoder callback and delayed stop take weak references
// through weak_from_this, which needs shared ownership.
LiveFeed::LiveFeed(std::string label, LiveLimits limits, LogFunction log)
    : impl_(std::make_shared<Impl>(std::move(label), limits, std::move(log)))
{
}

LiveFeed::~LiveFeed() = default;

void LiveFeed::pushVideo(GstSample* sample)
{
    impl_->pushVideo(sample);
}

void LiveFeed::pushSound(GstSample* sample)
{
    impl_->pushSound(sample);
}

bool LiveFeed::watched() const
{
    // A feed counts as watched while it has viewers or while an expected viewer's window is open.
    return impl_->viewerCount() > 0 || impl_->viewerExpected();
}

int LiveFeed::viewerCount() const
{
    return impl_->viewerCount();
}

FeedVideoKind LiveFeed::videoKind() const
{
    return impl_->videoKind();
}

FeedSoundKind LiveFeed::soundKind() const
{
    return impl_->soundKind();
}

const std::string& LiveFeed::label() const
{
    return impl_->label();
}

bool LiveFeed::encoderRunning() const
{
    return impl_->encoderRunning();
}

int LiveFeed::encoderStarts() const
{
    return impl_->encoderStarts();
}

} // namespace vantry::liveout
