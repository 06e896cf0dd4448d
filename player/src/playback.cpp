/*
 * Plays one video file through a GStreamer playbin whose video goes to an appsink, keeps the
 * latest decoded picture as BGRx bytes for the caller to fetch, and pings the owner through two
 * callbacks. Streaming threads enter through Impl's static handlers: these store the picture under
 * frameMutex and call the frame callback, or wake the owner on end of stream or error, and the
 * owner then calls pollBus to act on the bus messages. open builds the pipeline, prerolls it
 * paused, and then plays or seeks. close tears the pipeline down, and fail runs close too, so a
 * failure reported through fail leaves the object closed. For continuous playing, a second
 * Playback is opened paused near the end of the file, and its Impl is swapped in when the end
 * arrives.
 */
#include "player/playback.h"

#include "common/avi_reader.h"
#include "common/record_repair.h"
#include "plugins/plugin_loader.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace vantry::player {

// Holds everything GStreamer's streaming threads touch, kept in its own object so that a whole
// pipeline, with its callbacks and picture, can be swapped into another Playback by
// crossIntoNextFile.
class Playback::Impl {
public:
    GstElement* playbin = nullptr;
    GstElement* appsink = nullptr;
    // The owning Playback's callbacks; repointed when a prepared pipeline is taken over.
    std::atomic<const std::function<void()>*> frameCallback { nullptr };
    std::atomic<const std::function<void()>*> wakeCallback { nullptr };
    // Guards frame and hasFrame, which store writes on a streaming thread and the owner reads;
    // mutable so that const readers such as nativeSize can lock it.
    mutable std::mutex frameMutex;
    VideoFrame frame;
    bool hasFrame = false;

    // appsink callbacks run on a streaming thread, with data set to this Impl in open; both hand
    // the pulled sample, which may be null, to take.
    static GstFlowReturn onSample(GstAppSink* sink, gpointer data)
    {
        return static_cast<Impl*>(data)->take(gst_app_sink_pull_sample(sink));
    }

    static GstFlowReturn onPreroll(GstAppSink* sink, gpointer data)
    {
        return static_cast<Impl*>(data)->take(gst_app_sink_pull_preroll(sink));
    }

    // A picture from playing or from preroll (a pause, a seek, a frame step): kept and shown.
    GstFlowReturn take(GstSample* sample)
    {
        if (sample == nullptr)
            return GST_FLOW_OK;
        store(sample);
        gst_sample_unref(sample);
        // The callback runs after store has released frameMutex, so it can call currentFrame
        // without deadlocking; a null pointer or an empty function means no one listens.
        const std::function<void()>* callback = frameCallback.load();
        if (callback != nullptr && *callback)
            (*callback)();
        return GST_FLOW_OK;
    }

    // As a sync handler this runs on the thread that posts the message; it only wakes the owner so
    // that a later pollBus handles end and error, and GST_BUS_PASS leaves every message queued for
    // that poll.
    static GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data)
    {
        const auto type = GST_MESSAGE_TYPE(message);
        if (type == GST_MESSAGE_EOS || type == GST_MESSAGE_ERROR) {
            const std::function<void()>* callback = static_cast<Impl*>(data)->wakeCallback.load();
            if (callback != nullptr && *callback)
                (*callback)();
        }
        return GST_BUS_PASS;
    }

    void store(GstSample* sample)
    {
        GstCaps* caps = gst_sample_get_caps(sample);
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (caps == nullptr || buffer == nullptr)
            return;
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        int width = 0, height = 0;
        if (!gst_structure_get_int(s, "width", &width) || !gst_structure_get_int(s, "height", &height) || width <= 0
            || height <= 0)
            return;
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
            return;
        // The appsink caps are fixed to BGRx in open, four bytes a pixel, with rows taken as
        // tightly packed: 640x480 gives a stride of 2560 and 1228800 bytes copied, and a shorter
        // buffer is skipped.
        const size_t stride = static_cast<size_t>(width) * 4;
        if (map.size >= stride * static_cast<size_t>(height)) {
            std::lock_guard lock(frameMutex);
            frame.width = width;
            frame.height = height;
            frame.stride = static_cast<int>(stride);
            frame.bgrx.assign(map.data, map.data + stride * static_cast<size_t>(height));
            // PTS is in nanoseconds; dividing by 100 gives the 100-ns units used throughout, and a
            // buffer without a PTS is stamped 0.
            frame.position100ns = GST_BUFFER_PTS_IS_VALID(buffer) ? static_cast<int64_t>(GST_BUFFER_PTS(buffer) / 100) : 0;
            hasFrame = true;
        }
        gst_buffer_unmap(buffer, &map);
    }
};

Playback::Playback()
    : impl_(std::make_unique<Impl>())
{
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    plugins::registerBundledPlugins();
}

Playback::~Playback()
{
    close();
}

// The Impl's pointer is cleared while the function object is reassigned and then aimed at the
// member again; streaming threads reach the function only through that pointer.
void Playback::setFrameCallback(std::function<void()> callback)
{
    impl_->frameCallback = nullptr;
    frameCallback_ = std::move(callback);
    impl_->frameCallback = &frameCallback_;
}

void Playback::setWakeCallback(std::function<void()> callback)
{
    impl_->wakeCallback = nullptr;
    wakeCallback_ = std::move(callback);
    impl_->wakeCallback = &wakeCallback_;
}

void Playback::attachCallbacks()
{
    impl_->frameCallback = &frameCallback_;
    impl_->wakeCallback = &wakeCallback_;
}

bool Playback::isOpen() const
{
    return impl_->playbin != nullptr;
}

// Records a fixed prefix, the failing call's text and GStreamer's reason as "... in <call>:
// <detail>", then closes the pipeline and returns false so that callers can return it directly.
bool Playback::fail(const std::string& call, const std::string& detail)
{
    // Kept in the form the player's log has always used, with GStreamer's reason added.
    char text[64];
    std::snprintf(text, sizeof text, "FAILED(hr=0x%x) in ", 0x80004005u);
    lastError_ = text + call + (detail.empty() ? "" : ": " + detail);
    close();
    return false;
}

// times_ is reset first, so an unreadable file leaves no record info, while frameDuration100ns_
// keeps its earlier value; 40000 microseconds per frame becomes 400000 hundred-ns units.
void Playback::readTimes(const std::string& path)
{
    times_ = RecordTimes();
    common::AviFileInfo info;
    if (common::ReadAviFile(path, info) != 0)
        return;
    if (info.mainHeader.microSecPerFrame > 0)
        frameDuration100ns_ = static_cast<int64_t>(info.mainHeader.microSecPerFrame) * 10;
    if (info.hasRecordInfo)
        times_ = RecordTimesFromInfo(info.recordInfo);
}

std::string Playback::prepareUri(const std::string& path)
{
    common::AviFileInfo info;
    if (common::ReadAviFile(path, info) == 0 && info.state == common::AviState::Unfinished) {
        // A record being written: repair a copy in memory, never the writer's file.
        platform::UniqueFd copy(memfd_create("vyplayer-record", MFD_CLOEXEC));
        platform::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        bool copied = copy && in;
        // Copied in 64 KiB blocks; a failed open, a failed read or a short write abandons the
        // copy, and the file on disk is then played as it is.
        char block[65536];
        while (copied) {
            const ssize_t n = ::read(in.get(), block, sizeof block);
            if (n == 0)
                break;
            if (n < 0 || ::write(copy.get(), block, static_cast<size_t>(n)) != n)
                copied = false;
        }
        in.reset();
        if (copied) {
            // The memory file is reached by a path through this process's fd table, so the repair
            // code and the playbin can open it like a file on disk.
            const std::string copyPath = "/proc/self/fd/" + std::to_string(copy.get());
            common::RepairOptions options;
            options.deleteWithoutFrames = false;
            options.rename = false;
            options.durable = false;
            const common::RepairOutcome outcome = common::RepairRecord(copyPath, options);
            if (outcome.result == common::RepairResult::Repaired) {
                // memoryFd_ keeps the memory file alive while the pipeline reads it; close
                // releases it only after the pipeline stops.
                memoryFd_ = std::move(copy);
                readTimes(copyPath);
                return "file://" + copyPath;
            }
        }
    }
    readTimes(path);
    gchar* uri = gst_filename_to_uri(path.c_str(), nullptr);
    std::string text = uri != nullptr ? uri : "";
    g_free(uri);
    return text;
}

// Closes any open file first, which also drops a prepared next file. The new file is prerolled
// paused, the frame duration is taken from the stream when the AVI gave no record info, and the
// rate is applied. It then either starts playing or is seeked to 0 to show its first picture.
bool Playback::open(const std::string& path, bool autoPlay, double rate)
{
    close();
    lastError_.clear();
    path_ = path;
    const std::string uri = prepareUri(path);
    if (uri.empty())
        return fail("m_pGB->RenderFile(wFile, NULL)", "not a file name");

    impl_->playbin = gst_element_factory_make("playbin", "player");
    impl_->appsink = gst_element_factory_make("appsink", "picture");
    // Until the appsink is handed to the playbin it is owned here, so it is unreffed on this path;
    // a playbin made without an appsink is released by the close inside fail.
    if (impl_->playbin == nullptr || impl_->appsink == nullptr) {
        if (impl_->appsink != nullptr)
            gst_object_unref(impl_->appsink);
        impl_->appsink = nullptr;
        return fail("CoCreateInstance(CLSID_FilterGraph)", "playbin or appsink missing");
    }
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", nullptr);
    // sync delivers pictures at their presentation time; max-buffers 2 without drop lets at most
    // two pictures wait in the sink, holding upstream back instead of discarding them.
    g_object_set(impl_->appsink, "caps", caps, "sync", TRUE, "max-buffers", 2, "drop", FALSE, nullptr);
    gst_caps_unref(caps);
    GstAppSinkCallbacks callbacks {};
    callbacks.new_sample = &Impl::onSample;
    callbacks.new_preroll = &Impl::onPreroll;
    gst_app_sink_set_callbacks(GST_APP_SINK(impl_->appsink), &callbacks, impl_.get(), nullptr);
    g_object_set(impl_->playbin, "uri", uri.c_str(), "video-sink", impl_->appsink, nullptr);
    attachCallbacks();
    if (GstBus* bus = gst_element_get_bus(impl_->playbin)) {
        gst_bus_set_sync_handler(bus, &Impl::onBusMessage, impl_.get(), nullptr);
        gst_object_unref(bus);
    }

    if (gst_element_set_state(impl_->playbin, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE)
        return fail("m_pGB->RenderFile(wFile, NULL)", "the file cannot be played");
    GstState current = GST_STATE_NULL;
    // Waits up to 10 s for preroll. On failure the reason is read from an ERROR message, which is
    // still queued because the sync handler passes every message on.
    if (gst_element_get_state(impl_->playbin, &current, nullptr, 10 * GST_SECOND) == GST_STATE_CHANGE_FAILURE) {
        std::string reason = "the file cannot be played";
        GstBus* bus = gst_element_get_bus(impl_->playbin);
        if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            if (error != nullptr)
                reason = error->message;
            g_clear_error(&error);
            gst_message_unref(message);
        }
        gst_object_unref(bus);
        return fail("m_pGB->RenderFile(wFile, NULL)", reason);
    }
    state_ = PlaybackState::Paused;
    atEnd_ = false;
    if (GstPad* pad = gst_element_get_static_pad(impl_->appsink, "sink")) {
        if (GstCaps* negotiated = gst_pad_get_current_caps(pad)) {
            int numerator = 0, denominator = 1;
            // The negotiated frame rate replaces the frame duration only when the AVI gave no
            // record info: 25/1 gives 400000, and 30000/1001 gives 333666.
            if (gst_structure_get_fraction(gst_caps_get_structure(negotiated, 0), "framerate", &numerator, &denominator)
                && numerator > 0 && !times_.hasInfo)
                frameDuration100ns_ = static_cast<int64_t>(10'000'000LL * denominator / numerator);
            gst_caps_unref(negotiated);
        }
        gst_object_unref(pad);
    }
    // rate_ starts at 1, so a failed applyRate leaves normal speed; that failure is recorded but
    // does not fail the open.
    rate_ = 1.0;
    if (rate != 1.0 && !applyRate(rate, 0))
        lastError_ = "the rate could not be set";
    if (autoPlay)
        return play();
    return seekTo(0);
}

void Playback::close()
{
    prepared_.reset();
    unpreparablePath_.clear();
    if (impl_->playbin != nullptr) {
        // Set to NULL before the unref so that its streaming threads are stopped first.
        gst_element_set_state(impl_->playbin, GST_STATE_NULL);
        gst_object_unref(impl_->playbin); // owns the appsink
    }
    impl_->playbin = nullptr;
    impl_->appsink = nullptr;
    {
        std::lock_guard lock(impl_->frameMutex);
        impl_->hasFrame = false;
    }
    // Released after the pipeline is down, since the playbin may have been reading the memory
    // file.
    memoryFd_.reset();
    state_ = PlaybackState::Stopped;
    atEnd_ = false;
}

bool Playback::play()
{
    if (!isOpen())
        return false;
    if (atEnd_) {
        seekTo(0);
        atEnd_ = false;
    }
    if (gst_element_set_state(impl_->playbin, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return fail("m_pMC->Run()");
    state_ = PlaybackState::Running;
    return true;
}

bool Playback::pause()
{
    if (!isOpen())
        return false;
    if (gst_element_set_state(impl_->playbin, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE)
        return fail("m_pMC->Pause()");
    gst_element_get_state(impl_->playbin, nullptr, nullptr, GST_SECOND);
    state_ = PlaybackState::Paused;
    return true;
}

bool Playback::stop()
{
    if (!isOpen())
        return false;
    if (!pause())
        return false;
    // The pipeline stays paused on its first picture; only state_ says Stopped.
    seekTo(0);
    state_ = PlaybackState::Stopped;
    return true;
}

int64_t Playback::position100ns() const
{
    gint64 position = 0;
    // When the pipeline cannot answer, this falls back to the last stored picture's timestamp, or
    // to 0 with no picture.
    if (!isOpen() || !gst_element_query_position(impl_->playbin, GST_FORMAT_TIME, &position) || position < 0) {
        std::lock_guard lock(impl_->frameMutex);
        return impl_->hasFrame ? impl_->frame.position100ns : 0;
    }
    return position / 100;
}

int64_t Playback::duration100ns() const
{
    gint64 duration = 0;
    if (!isOpen() || !gst_element_query_duration(impl_->playbin, GST_FORMAT_TIME, &duration) || duration < 0)
        return 0;
    return duration / 100;
}

bool Playback::applyRate(double rate, int64_t position100ns)
{
    const auto flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
    if (!gst_element_seek(impl_->playbin, rate, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET, position100ns * 100,
                          GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE))
        return false;
    // Waits up to 2 s for the flushed pipeline to preroll again; when paused, that preroll
    // delivers the new picture through onPreroll.
    gst_element_get_state(impl_->playbin, nullptr, nullptr, 2 * GST_SECOND);
    rate_ = rate;
    return true;
}

bool Playback::seekTo(int64_t position100ns)
{
    if (!isOpen())
        return false;
    atEnd_ = false;
    // A seek to the very end would show nothing: the end of a file is its last picture.
    const int64_t duration = duration100ns();
    if (duration > 0)
        position100ns = std::min(position100ns, std::max<int64_t>(0, duration - frameDuration100ns_));
    return applyRate(rate_, std::max<int64_t>(0, position100ns));
}

bool Playback::setRate(double rate)
{
    if (!isOpen() || rate <= 0)
        return false;
    return applyRate(rate, position100ns());
}

VideoSize Playback::nativeSize() const
{
    std::lock_guard lock(impl_->frameMutex);
    return impl_->hasFrame ? VideoSize { impl_->frame.width, impl_->frame.height } : VideoSize {};
}

bool Playback::currentFrame(VideoFrame& out) const
{
    std::lock_guard lock(impl_->frameMutex);
    if (!impl_->hasFrame)
        return false;
    out = impl_->frame;
    return true;
}

bool Playback::hasAudio() const
{
    if (!isOpen())
        return false;
    gint audioStreams = 0;
    g_object_get(impl_->playbin, "n-audio", &audioStreams, nullptr);
    return audioStreams > 0;
}

int32_t Playback::volume() const
{
    if (!isOpen())
        return 0;
    gdouble volume = 1.0;
    gboolean muted = FALSE;
    g_object_get(impl_->playbin, "volume", &volume, "mute", &muted, nullptr);
    return muted ? -10000 : VolumeFromLinear(volume);
}

void Playback::setVolume(int32_t volume)
{
    if (!isOpen())
        return;
    g_object_set(impl_->playbin, "mute", volume <= -10000 ? TRUE : FALSE, "volume", LinearVolume(volume), nullptr);
}

void Playback::setNextFile(const std::string& path)
{
    // A prepared pipeline for a different path is dropped; an empty path also clears nextPath_, so
    // the next end of file just pauses.
    if (prepared_ != nullptr && prepared_->path() != path)
        prepared_.reset();
    nextPath_ = path;
}

void Playback::prepareNextFile()
{
    auto next = std::make_unique<Playback>();
    // Paused on its first picture; the picture reaches no one until the file takes over.
    if (!next->open(nextPath_, false, rate_)) {
        // A failed path is remembered so that pollBus and crossIntoNextFile do not try to open it
        // again on every call; close clears it.
        lastError_ = next->lastError();
        unpreparablePath_ = nextPath_;
        return;
    }
    prepared_ = std::move(next);
}

bool Playback::crossIntoNextFile()
{
    if (prepared_ == nullptr && nextPath_ != unpreparablePath_)
        prepareNextFile();
    std::unique_ptr<Playback> next = std::move(prepared_);
    setNextFile({});
    if (next == nullptr) {
        close(); // lastError_ tells why the next file did not open
        return false;
    }
    const int32_t volume = this->volume();
    const double preparedRate = next->rate_;
    // The ended file goes into next (and down with it); its pipeline becomes ours.
    impl_->frameCallback = nullptr;
    impl_->wakeCallback = nullptr;
    std::swap(impl_, next->impl_);
    std::swap(path_, next->path_);
    std::swap(times_, next->times_);
    std::swap(frameDuration100ns_, next->frameDuration100ns_);
    std::swap(memoryFd_, next->memoryFd_);
    attachCallbacks();
    atEnd_ = false;
    state_ = PlaybackState::Paused;
    setVolume(volume);
    // If rate_ changed after the next file was prepared, the new rate is applied from position 0;
    // when that fails, rate_ is set to the rate actually in effect.
    if (preparedRate != rate_ && !applyRate(rate_, 0))
        rate_ = preparedRate;
    // Its first picture is shown now, not when the sink gets round to it.
    if (frameCallback_)
        frameCallback_();
    const bool playing = play();
    // The ended pipeline, now inside next, is stopped and freed only after the new one has been
    // set playing.
    next.reset();
    return playing;
}

BusEvent Playback::pollBus()
{
    if (!isOpen())
        return BusEvent::None;
    // Prepared when about three seconds of playing are left, at whatever rate.
    constexpr double kPrepareAheadSeconds = 3.0;
    if (!nextPath_.empty() && prepared_ == nullptr && nextPath_ != unpreparablePath_ && state_ == PlaybackState::Running) {
        const int64_t left100ns = duration100ns() - position100ns();
        // Media time left is divided by the rate, floored at 1/16, to get wall-clock seconds: 20 s
        // left at rate 8 is 2.5 s, so the next file is prepared.
        if (left100ns / 1e7 / std::max(rate_, 1.0 / 16) < kPrepareAheadSeconds)
            prepareNextFile();
    }
    GstBus* bus = gst_element_get_bus(impl_->playbin);
    BusEvent event = BusEvent::None;
    // Messages are popped until one yields an event, and later ones stay queued for the next poll;
    // messages of other types are dropped.
    while (event == BusEvent::None) {
        GstMessage* message = gst_bus_pop(bus);
        if (message == nullptr)
            break;
        switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_EOS:
            if (!nextPath_.empty()) {
                // Playing goes on in the next record, in the pipeline prepared for it. The
                // playbin's own gapless switch is not used: it deadlocks when the file was read
                // to its end while the sinks still wait paused, which a jump near the end
                // brings about.
                gst_message_unref(message);
                gst_object_unref(bus);
                return crossIntoNextFile() ? BusEvent::CrossedFile : BusEvent::Error;
            }
            // The end of the file: stay on its last picture.
            gst_element_set_state(impl_->playbin, GST_STATE_PAUSED);
            state_ = PlaybackState::Paused;
            atEnd_ = true;
            event = BusEvent::EndOfFile;
            break;
        case GST_MESSAGE_ERROR: {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            const std::string reason = error != nullptr ? error->message : "unknown";
            g_clear_error(&error);
            gst_message_unref(message);
            gst_object_unref(bus);
            // fail closes the pipeline, so the message and the bus reference are released before
            // it runs.
            fail("m_pMC->Run()", reason);
            return BusEvent::Error;
        }
        default:
            break;
        }
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    return event;
}

} // namespace vantry::player
