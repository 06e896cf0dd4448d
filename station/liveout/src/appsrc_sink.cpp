/*
 * Moves one feed's pictures and sound into one viewer's appsrc elements. takeVideo drops pictures
 * until a key frame and when the queue is full, and puts parameter sets in front of a key frame
 * that lacks them. It then retimes a copy, relabels the caps and pushes it. takeSound does nothing
 * until a picture has been pushed, then uses its own retimer and queue limit. Each push takes a
 * copy of the feed's buffer, so one viewer's timestamps never reach another viewer.
 */
#include "appsrc_sink.h"

#include <gst/app/gstappsrc.h>

#include <cstring>

namespace vantry::liveout {

namespace {

constexpr GstClockTimeDiff kRetimeTolerance = GST_SECOND;

// The buffer with the parameter sets in front, for a first key frame that came without them.
GstBuffer* withParameterSets(GstBuffer* buffer, const std::vector<uint8_t>& parameterSets)
{
    // The result is a new buffer owned by the caller; the feed's buffer is left as it was.
    GstBuffer* joined = gst_buffer_copy(buffer); // metadata and memory references, no bytes
    // The bytes are copied into a block that the new memory frees with g_free, so the memory does
    // not depend on the vector.
    auto* bytes = static_cast<guint8*>(g_malloc(parameterSets.size()));
    std::memcpy(bytes, parameterSets.data(), parameterSets.size());
    gst_buffer_prepend_memory(
        joined, gst_memory_new_wrapped(GstMemoryFlags(0), bytes, parameterSets.size(), 0, parameterSets.size(), bytes, g_free));
    return joined;
}

// Null caps leave the present caps in place; equal caps are not set again.
void setCapsIfChanged(GstElement* source, GstCaps* caps)
{
    if (!caps)
        return;
    plugins::GstCapsRef current(gst_app_src_get_caps(GST_APP_SRC(source)));
    if (!current || !gst_caps_is_equal(current.get(), caps))
        gst_app_src_set_caps(GST_APP_SRC(source), caps);
}

} // namespace

void AppSrcSink::configureSource(GstElement* source, GstCaps* caps)
{
    // block FALSE, with upstream leaking at 64 MiB, makes a full appsrc drop new buffers rather
    // than hold up the thread that pushes.
    g_object_set(source, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "block", FALSE, "stream-type",
                 GST_APP_STREAM_TYPE_STREAM, "max-bytes", guint64 { 64 } * 1024 * 1024, "leaky-type", GST_APP_LEAKY_TYPE_UPSTREAM,
                 nullptr);
    if (caps)
        gst_app_src_set_caps(GST_APP_SRC(source), caps);
}

AppSrcSink::AppSrcSink(GstElement* videoSource, GstElement* soundSource, const LiveLimits& limits)
    : video_(GST_ELEMENT(gst_object_ref(videoSource)))
    , sound_(soundSource ? GST_ELEMENT(gst_object_ref(soundSource)) : nullptr)
    , limits_(limits)
    , createdAt_(std::chrono::steady_clock::now())
{
}

// If the first picture has pts 5 s and arrives at running time 2 s, the offset becomes −3 s and it
// leaves at 2 s; one with pts 5.04 s then leaves at 2.04 s.
void AppSrcSink::Retimer::apply(GstElement* source, GstBuffer* buffer)
{
    const GstClockTime now = gst_element_get_current_running_time(source);
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(now) || !GST_CLOCK_TIME_IS_VALID(pts)) {
        // Not running yet, or a buffer without time: the appsrc stamps it when it leaves.
        GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
        GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
        return;
    }
    GstClockTimeDiff mapped = GST_CLOCK_DIFF(GstClockTime(0), pts) + offset;
    // A mapped time below zero, or more than a second from the running time, re-anchors the
    // offset, and this buffer goes out at the running time.
    if (!anchored || mapped < 0 || mapped - GstClockTimeDiff(now) > kRetimeTolerance
        || GstClockTimeDiff(now) - mapped > kRetimeTolerance) {
        offset = GstClockTimeDiff(now) - GstClockTimeDiff(pts);
        anchored = true;
        mapped = GstClockTimeDiff(now);
    }
    const GstClockTime dts = GST_BUFFER_DTS(buffer);
    GST_BUFFER_PTS(buffer) = GstClockTime(mapped);
    // DTS moves by the same offset; a DTS that would turn negative is cleared.
    if (GST_CLOCK_TIME_IS_VALID(dts) && GstClockTimeDiff(dts) + offset >= 0)
        GST_BUFFER_DTS(buffer) = GstClockTime(GstClockTimeDiff(dts) + offset);
    else
        GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
}

void AppSrcSink::setVideoFormatLabel(std::string profile, std::string level)
{
    labelProfile_ = std::move(profile);
    labelLevel_ = std::move(level);
}

// The relabelled copy is cached by the address of the incoming caps, so a new copy is made only
// when the feed's caps object changes.
GstCaps* AppSrcSink::labelled(GstCaps* caps)
{
    if (!caps || (labelProfile_.empty() && labelLevel_.empty()))
        return caps;
    if (labelledFrom_.get() != caps) {
        GstCaps* copy = gst_caps_copy(caps);
        GstStructure* structure = gst_caps_get_structure(copy, 0);
        if (!labelProfile_.empty())
            gst_structure_set(structure, "profile", G_TYPE_STRING, labelProfile_.c_str(), nullptr);
        if (!labelLevel_.empty())
            gst_structure_set(structure, "level", G_TYPE_STRING, labelLevel_.c_str(), nullptr);
        labelledFrom_.reset(gst_caps_ref(caps));
        labelledCaps_.reset(copy);
    }
    return labelledCaps_.get();
}

void AppSrcSink::takeVideo(GstBuffer* buffer, GstCaps* caps, const PictureInfo& info)
{
    GstAppSrc* source = GST_APP_SRC(video_.get());
    // At the start, and after falling behind, every picture up to the next key frame is dropped
    // and counted.
    if (waitingForKeyFrame_ && !info.keyFrame) {
        droppedPictures_.fetch_add(1);
        return;
    }
    // A full queue drops this picture. It sets the wait for a key frame and calls onFellBehind_
    // once per fall, not for each later drop.
    if (gst_app_src_get_current_level_buffers(source) >= guint64(limits_.queuedPictures)) {
        droppedPictures_.fetch_add(1);
        if (!waitingForKeyFrame_) {
            waitingForKeyFrame_ = true;
            if (onFellBehind_)
                onFellBehind_();
        }
        return;
    }
    GstBuffer* out = nullptr;
    // Parameter sets are put in front only on the key frame that ends a wait, and only when it
    // lacks them and some are known.
    if (waitingForKeyFrame_ && !info.carriesParameterSets && info.parameterSets && !info.parameterSets->empty())
        out = withParameterSets(buffer, *info.parameterSets);
    else
        out = gst_buffer_copy(buffer);
    waitingForKeyFrame_ = false;
    videoTime_.apply(video_.get(), out);
    setCapsIfChanged(video_.get(), labelled(caps));
    // started_ becomes true only when a push succeeds, which also lets sound through.
    if (gst_app_src_push_buffer(source, out) == GST_FLOW_OK)
        started_.store(true);
}

void AppSrcSink::fail(const char* reason)
{
    // Posts an error message from the video appsrc to its pipeline's bus.
    GST_ELEMENT_ERROR(video_.get(), STREAM, FAILED, ("%s", reason), (nullptr));
}

void AppSrcSink::takeSound(GstBuffer* buffer, GstCaps* caps)
{
    if (!sound_ || !started_.load())
        return; // sound waits for the first picture, so that both start together
    GstAppSrc* source = GST_APP_SRC(sound_.get());
    // A full sound queue drops only this buffer; unlike pictures, sound has no key frame to wait
    // for.
    if (gst_app_src_get_current_level_buffers(source) >= guint64(limits_.queuedSoundBuffers))
        return;
    GstBuffer* out = gst_buffer_copy(buffer);
    soundTime_.apply(sound_.get(), out);
    setCapsIfChanged(sound_.get(), caps);
    gst_app_src_push_buffer(source, out);
}

} // namespace vantry::liveout
