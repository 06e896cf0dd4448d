/*
 * Turns an AVI record into a fragmented MP4 that a browser can play, or into a JPEG still of one
 * moment, and can also make a repaired in-memory copy of a record. Both media producers build a
 * GStreamer pipeline of filesrc into avidemux. The demultiplexer's pads are linked at run time
 * through DemuxTargets to element chains that end in appsinks. For the MP4, FragmentWriter pulls
 * the video sink, groups pictures into fragments, pulls the sound up to each fragment's end, and
 * writes the header once and then one fragment at a time. Output goes through PartFile to
 * "<output>.part", which is renamed only when everything has succeeded; the pipeline must be fully
 * linked and playing before the writer runs.
 */
#include "footage_media/producers.h"

#include "common/avi_codecs.h"
#include "common/avi_reader.h"
#include "common/record_repair.h"
#include "footage_media/fragmented_mp4.h"
#include "player/record_media.h"
#include "plugins/plugin_loader.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

namespace vantry::footage {

namespace {

// A pipeline that gives nothing for this long has stopped for good.
constexpr gint64 kStallLimitUs = 20 * G_USEC_PER_SEC;
// A fragment ends at a key frame, or after this much video when key frames are rarer.
constexpr GstClockTime kLongestFragment = 5 * GST_SECOND;
// A picture is waited for this long after a seek.
constexpr GstClockTime kPictureWait = 15 * GST_SECOND;

// Called before each pipeline is built. GStreamer is started only once, but the bundled plugins
// are registered again on every call.
void InitGstreamer()
{
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    plugins::registerBundledPlugins();
}

// The pipeline is set to the NULL state before the last reference is dropped, so its streaming
// threads stop first. Through PipelinePtr, every early return in the producers tears the pipeline
// down.
struct PipelineDeleter {
    void operator()(GstElement* pipeline) const
    {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
};
using PipelinePtr = std::unique_ptr<GstElement, PipelineDeleter>;

// The bin takes the new element's floating reference. On failure only the first absent factory
// name is kept and null is returned, so callers add everything, check `missing` once, and report
// one name. Null entries can sit in a chain, so `missing` must be checked before linking.
GstElement* Add(GstElement* bin, const char* factory, std::string& missing)
{
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (element == nullptr) {
        if (missing.empty())
            missing = factory;
        return nullptr;
    }
    gst_bin_add(GST_BIN(bin), element);
    return element;
}

// The demultiplexer stamps only key frames with a presentation time; our recorders write no
// reordered pictures, so a chunk's decoding time is its presentation time.
GstPadProbeReturn PresentationFromDecoding(GstPad*, GstPadProbeInfo* info, gpointer)
{
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    // Buffers that already carry a presentation time (key frames) are left alone, and a buffer
    // with neither time stays untimed.
    if (buffer != nullptr && !GST_BUFFER_PTS_IS_VALID(buffer) && GST_BUFFER_DTS_IS_VALID(buffer)) {
        // Making the buffer writable may copy it, so the result is stored back into the probe
        // info; otherwise the new time would be set on a copy that never travels on.
        buffer = gst_buffer_make_writable(buffer);
        GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer);
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
    }
    return GST_PAD_PROBE_OK;
}

// Where the demultiplexer's first video and first sound pad go.
struct DemuxTargets {
    // The sink pad of the first element of the video chain. The reference comes from
    // gst_element_get_static_pad and is dropped in the destructor.
    GstPad* video = nullptr; // owned
    GstPad* sound = nullptr; // owned, null without sound
    // Chooses AddVideoRestateProbe over the probe that copies decoding time into presentation
    // time.
    bool restate = false;    // VX01: caps restated for our decoder
    // The record's frame timing; its frameDuration also serves the producers as the fallback
    // length of one picture.
    player::VideoProbeState rate;
    // Only the first pad of each kind is linked; later video_ or audio_ pads stay unlinked.
    bool videoLinked = false;
    bool soundLinked = false;
    // Set on the demultiplexer's streaming thread. MakePlayableMp4 reads it after the writer has
    // run.
    bool linkFailed = false;
    ~DemuxTargets()
    {
        if (video != nullptr)
            gst_object_unref(video);
        if (sound != nullptr)
            gst_object_unref(sound);
    }
};

// Runs for each pad the demultiplexer adds. A sound pad is linked only when a sound branch was
// built, that is, when targets->sound is not null.
void OnDemuxPad(GstElement*, GstPad* pad, gpointer data)
{
    auto* targets = static_cast<DemuxTargets*>(data);
    gchar* name = gst_pad_get_name(pad);
    GstPad* target = nullptr;
    // The probe is added before the pad is linked, so the very first buffer already passes through
    // it.
    if (g_str_has_prefix(name, "video_") && !targets->videoLinked) {
        if (targets->restate)
            player::AddVideoRestateProbe(pad, &targets->rate);
        else
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, PresentationFromDecoding, nullptr, nullptr);
        target = targets->video;
        targets->videoLinked = true;
    } else if (g_str_has_prefix(name, "audio_") && !targets->soundLinked && targets->sound != nullptr) {
        target = targets->sound;
        targets->soundLinked = true;
    }
    g_free(name);
    // Restated caps take their new name only in the probe: the link checks no caps.
    if (target != nullptr && gst_pad_link_full(pad, target, GST_PAD_LINK_CHECK_HIERARCHY) != GST_PAD_LINK_OK)
        targets->linkFailed = true;
}

// Every message waiting on the bus is taken off, and the ones that are not errors are discarded.
// Only the first error's text is kept, so a later call does not report the same error again. The
// result is empty when no error was waiting.
std::string BusError(GstElement* pipeline)
{
    GstBus* bus = gst_element_get_bus(pipeline);
    std::string text;
    while (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        if (text.empty()) {
            GError* failure = nullptr;
            gst_message_parse_error(message, &failure, nullptr);
            text = failure != nullptr ? failure->message : "unknown error";
            g_clear_error(&failure);
        }
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    return text;
}

// Loops over partial writes and retries when interrupted. A write of zero bytes or any other
// failure returns false and leaves errno for the caller's strerror. Empty bytes succeed without
// writing.
bool WriteAll(int fd, const Bytes& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Converts nanoseconds into ticks of `scale` per second, rounded to the nearest tick. For example,
// 21,333,333 ns at 48000 gives 1023.99998, which rounds to 1024.
uint64_t Scaled(GstClockTime time, uint64_t scale)
{
    return gst_util_uint64_scale_round(time, scale, GST_SECOND);
}

// A sample pulled from an appsink, with its time.
struct Pulled {
    // One owned reference; the type can only be moved, and the destructor releases it.
    GstSample* sample = nullptr;
    GstClockTime time = GST_CLOCK_TIME_NONE;
    Pulled() = default;
    explicit Pulled(GstSample* s)
        : sample(s)
    {
        GstBuffer* buffer = gst_sample_get_buffer(s);
        // The time may still be GST_CLOCK_TIME_NONE when the buffer has neither time; callers fill
        // it in or skip the sample.
        time = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : GST_BUFFER_DTS(buffer);
        // An encoder may move its stream far ahead (x264enc by 1000 hours, room for decoding
        // times before the first picture); the segment says where the record's time 0 lies
        // (or, after a seek, the moment sought). What lies before it has no time here.
        const GstSegment* segment = gst_sample_get_segment(s);
        if (segment != nullptr && segment->format == GST_FORMAT_TIME && GST_CLOCK_TIME_IS_VALID(time))
            time = gst_segment_to_running_time(segment, GST_FORMAT_TIME, time);
    }
    Pulled(Pulled&& other) noexcept
        : sample(other.sample)
        , time(other.time)
    {
        other.sample = nullptr;
    }
    Pulled& operator=(Pulled&& other) noexcept
    {
        // Swapping hands this object's old sample to `other`, whose destructor releases it.
        std::swap(sample, other.sample);
        std::swap(time, other.time);
        return *this;
    }
    ~Pulled()
    {
        if (sample != nullptr)
            gst_sample_unref(sample);
    }
    // The bytes are copied out, so they outlive the sample. A buffer that cannot be mapped gives
    // an empty result.
    Bytes data() const
    {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        Bytes bytes;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            bytes.assign(map.data, map.data + map.size);
            gst_buffer_unmap(buffer, &map);
        }
        return bytes;
    }
    // A key frame is a buffer without the delta-unit flag.
    bool keyFrame() const { return !GST_BUFFER_FLAG_IS_SET(gst_sample_get_buffer(sample), GST_BUFFER_FLAG_DELTA_UNIT); }
    // May be GST_CLOCK_TIME_NONE; flush checks it before use.
    GstClockTime duration() const { return GST_BUFFER_DURATION(gst_sample_get_buffer(sample)); }
};

// Pulls one sample; nothing at the stream's end. Waits while the pipeline works, and gives up
// when it has been still for too long or reports an error.
std::optional<Pulled> Pull(GstElement* pipeline, GstAppSink* sink, bool& ended, std::string& error)
{
    // The stall clock starts once per call and is not reset by each 100 ms timeout, so 20 s in
    // total without a sample ends in an error. End of stream is checked before bus errors. Callers
    // tell the two empty results apart by looking at `error` first.
    const gint64 since = g_get_monotonic_time();
    for (;;) {
        if (GstSample* sample = gst_app_sink_try_pull_sample(sink, 100 * GST_MSECOND))
            return Pulled(sample);
        if (gst_app_sink_is_eos(sink)) {
            ended = true;
            return std::nullopt;
        }
        error = BusError(pipeline);
        if (!error.empty())
            return std::nullopt;
        if (g_get_monotonic_time() - since > kStallLimitUs) {
            error = "the pipeline stopped moving";
            return std::nullopt;
        }
    }
}

// Builds the fragments from the two sinks and writes them.
class FragmentWriter {
public:
    // Borrows the pipeline, sinks, descriptor and progress callback without owning them.
    // `progress` is held by reference, so the caller's ProgressSink must outlive the writer.
    FragmentWriter(GstElement* pipeline, GstAppSink* video, GstAppSink* sound, int fd, uint64_t durationMs,
                   GstClockTime frameDuration, const ProgressSink& progress)
        : pipeline_(pipeline)
        , videoSink_(video)
        , soundSink_(sound)
        , fd_(fd)
        , durationMs_(durationMs)
        , frameDuration_(frameDuration)
        , progress_(progress)
    {
        // Without a sound sink, sound counts as already ended, so pullSoundUntil never pulls from
        // a null sink.
        soundEnded_ = sound == nullptr;
    }

    // Pulls video to its end and keeps the pictures since the last boundary in gop_. When a
    // boundary arrives, the group so far is flushed with the new picture's time as its end. The
    // last group is flushed with no end time, which also drains all remaining sound. Returns an
    // empty string on success.
    std::string run()
    {
        bool videoEnded = false;
        std::string error;
        while (!videoEnded) {
            std::optional<Pulled> next = Pull(pipeline_, videoSink_, videoEnded, error);
            if (!error.empty())
                return error;
            if (!next)
                break;
            // Caps are read from the first video sample only; later caps changes are not read
            // again.
            if (!videoTrack_ && !readVideoCaps(*next, error))
                return error;
            // A picture without a time (a damaged stretch) follows the one before.
            if (!GST_CLOCK_TIME_IS_VALID(next->time))
                next->time = gop_.empty() ? lastTime_ + frameDuration_ : gop_.back().time + frameDuration_;
            // lastTime_ outlives each flush, so an untimed picture that opens a new group
            // continues from the last one. For example, with a 100 ms frame and the last picture
            // at 2.0 s, it becomes 2.1 s.
            lastTime_ = next->time;
            // Example: with key frames every 10 s and 100 ms pictures, the picture at 5.0 s ends a
            // group that began at 0. It then opens the next group even though it is not a key
            // frame.
            const bool boundary = next->keyFrame() || (!gop_.empty() && next->time - gop_.front().time >= kLongestFragment);
            // The incoming picture is pushed only after the flush, so it starts the next group
            // rather than ending the old one.
            if (boundary && !gop_.empty() && !flush(next->time, error))
                return error;
            gop_.push_back(std::move(*next));
        }
        if (!gop_.empty() && !flush(GST_CLOCK_TIME_NONE, error))
            return error;
        // The header is written only inside flush, so a record without a single video sample ends
        // here, and PartFile removes the .part file.
        if (!headerWritten_)
            return "the record holds no picture";
        return {};
    }

private:
    // The sink asks for stream-format=avc, whose codec_data holds the AVC decoder configuration.
    // Without it, or without width and height, the whole run fails.
    bool readVideoCaps(const Pulled& first, std::string& error)
    {
        GstCaps* caps = gst_sample_get_caps(first.sample);
        const GstStructure* s = caps != nullptr ? gst_caps_get_structure(caps, 0) : nullptr;
        const GValue* codecData = s != nullptr ? gst_structure_get_value(s, "codec_data") : nullptr;
        VideoTrack track;
        if (s == nullptr || codecData == nullptr || !gst_structure_get_int(s, "width", &track.width)
            || !gst_structure_get_int(s, "height", &track.height)) {
            error = "the video gives no H.264 decoder configuration";
            return false;
        }
        GstBuffer* config = gst_value_get_buffer(codecData);
        GstMapInfo map;
        if (config == nullptr || !gst_buffer_map(config, &map, GST_MAP_READ)) {
            error = "the video gives no H.264 decoder configuration";
            return false;
        }
        track.avcConfiguration.assign(map.data, map.data + map.size);
        gst_buffer_unmap(config, &map);
        videoTrack_ = std::move(track);
        return true;
    }

    // mpegversion 4 means AAC; any other value, including an absent field that leaves 0, means
    // MP3. Missing rate or channels, or AAC without codec_data, leaves no sound track, and the
    // sound is then dropped in flush.
    void readSoundCaps(const Pulled& first)
    {
        GstCaps* caps = gst_sample_get_caps(first.sample);
        const GstStructure* s = caps != nullptr ? gst_caps_get_structure(caps, 0) : nullptr;
        if (s == nullptr)
            return;
        SoundTrack track;
        int version = 0;
        gst_structure_get_int(s, "mpegversion", &version);
        track.codec = version == 4 ? SoundCodec::Aac : SoundCodec::Mp3;
        if (!gst_structure_get_int(s, "rate", &track.sampleRate) || !gst_structure_get_int(s, "channels", &track.channels)
            || track.sampleRate <= 0)
            return;
        if (track.codec == SoundCodec::Aac) {
            const GValue* codecData = gst_structure_get_value(s, "codec_data");
            GstBuffer* config = codecData != nullptr ? gst_value_get_buffer(codecData) : nullptr;
            GstMapInfo map;
            if (config == nullptr || !gst_buffer_map(config, &map, GST_MAP_READ))
                return;
            track.audioSpecificConfig.assign(map.data, map.data + map.size);
            gst_buffer_unmap(config, &map);
        }
        soundTrack_ = std::move(track);
    }

    // Sound up to (not including) time `until` is there, or the sound has ended.
    bool pullSoundUntil(GstClockTime until, std::string& error)
    {
        // Pulls until the last buffered sample lies at or after `until`. That sample stays
        // buffered for the next fragment and gives the one before it its length. With
        // GST_CLOCK_TIME_NONE, it pulls to the end.
        while (!soundEnded_ && (soundAhead_.empty() || until == GST_CLOCK_TIME_NONE || soundAhead_.back().time < until)) {
            std::optional<Pulled> next = Pull(pipeline_, soundSink_, soundEnded_, error);
            if (!error.empty())
                return false;
            if (!next)
                break;
            if (!GST_CLOCK_TIME_IS_VALID(next->time))
                continue;
            // Tracks go into the header, so sound caps are only read before it is written. Sound
            // that first appears later has no track.
            if (!soundTrack_ && !headerWritten_)
                readSoundCaps(*next);
            soundAhead_.push_back(std::move(*next));
        }
        return true;
    }

    // Sound is pulled before the header is written, so the header can include the sound track.
    // videoTrack_ is always set by then, because run reads it before the first picture is
    // buffered.
    bool flush(GstClockTime boundary, std::string& error)
    {
        if (!pullSoundUntil(boundary, error))
            return false;
        if (!headerWritten_) {
            if (!WriteAll(fd_, Mp4Header(*videoTrack_, soundTrack_, durationMs_))) {
                error = std::string("cannot write the MP4: ") + std::strerror(errno);
                return false;
            }
            headerWritten_ = true;
        }
        std::vector<MediaSample> video;
        for (size_t i = 0; i < gop_.size(); ++i) {
            MediaSample sample;
            sample.data = gop_[i].data();
            sample.keyFrame = gop_[i].keyFrame();
            sample.decodeTime = Scaled(gop_[i].time, kVideoTimeScale);
            // A picture lasts until the next picture, and the last one lasts until the boundary.
            // At the stream's end it uses its buffer duration when that is at least 1 ms,
            // otherwise frameDuration_. For example, the last picture at 9.9 s with no usable
            // duration and 100 ms frames ends at 10.0 s.
            GstClockTime end = i + 1 < gop_.size() ? gop_[i + 1].time : boundary;
            if (!GST_CLOCK_TIME_IS_VALID(end))
                end = gop_[i].time
                    + (GST_CLOCK_TIME_IS_VALID(gop_[i].duration()) && gop_[i].duration() >= GST_MSECOND ? gop_[i].duration()
                                                                                                        : frameDuration_);
            // The min makes an end before the decode time give a duration of 0 instead of wrapping
            // around.
            sample.duration =
                static_cast<uint32_t>(Scaled(end, kVideoTimeScale) - std::min(Scaled(end, kVideoTimeScale), sample.decodeTime));
            video.push_back(std::move(sample));
        }
        std::vector<MediaSample> sound;
        if (soundTrack_) {
            const auto rate = static_cast<uint64_t>(soundTrack_->sampleRate);
            // The sound of this stretch; the one after it stays for the next fragment, and
            // tells the last one here how long it lasts.
            size_t take = 0;
            // Example: sound at 0, 21, 42 and 64 ms with a boundary of 50 ms gives take 3. The 64
            // ms sample stays and ends the 42 ms one.
            while (take < soundAhead_.size() && (boundary == GST_CLOCK_TIME_NONE || soundAhead_[take].time < boundary))
                ++take;
            for (size_t i = 0; i < take; ++i) {
                MediaSample sample;
                sample.data = soundAhead_[i].data();
                sample.decodeTime = Scaled(soundAhead_[i].time, rate);
                uint64_t end;
                // The next sample is used even when it lies beyond `take`. Only the very last
                // buffered sample falls back to its own buffer duration.
                if (i + 1 < soundAhead_.size())
                    end = Scaled(soundAhead_[i + 1].time, rate);
                else
                    end = sample.decodeTime + Scaled(soundAhead_[i].duration(), rate);
                // A later sample stamped earlier (a recorder's jitter) takes no time back.
                sample.decodeTime = std::max(sample.decodeTime, soundTime_);
                // Example: the previous sample ended at tick 1024, and the next is stamped 1000
                // and ends at 2048. It is moved to 1024 with a duration of 1024. An end at or
                // before the start gives 1 tick.
                sample.duration = static_cast<uint32_t>(end > sample.decodeTime ? end - sample.decodeTime : 1);
                soundTime_ = sample.decodeTime + sample.duration;
                sound.push_back(std::move(sample));
            }
            // Only the samples written are removed; the rest wait for the next fragment.
            soundAhead_.erase(soundAhead_.begin(), soundAhead_.begin() + static_cast<long>(take));
        } else {
            // Without a sound track, buffered sound is thrown away so it does not pile up.
            soundAhead_.clear();
        }
        // The counter starts at 0 and is incremented first, so fragments are numbered from 1.
        if (!WriteAll(fd_, Mp4Fragment(++sequence_, video, sound, soundTrack_.has_value()))) {
            error = std::string("cannot write the MP4: ") + std::strerror(errno);
            return false;
        }
        // The pictures are dropped only after the fragment has been written.
        gop_.clear();
        if (progress_ && durationMs_ > 0 && GST_CLOCK_TIME_IS_VALID(boundary))
            progress_(static_cast<int>(std::min<uint64_t>(99, boundary / GST_MSECOND * 100 / durationMs_)));
        return true;
    }

    GstElement* pipeline_;
    GstAppSink* videoSink_;
    GstAppSink* soundSink_;
    int fd_;
    uint64_t durationMs_;
    GstClockTime frameDuration_;
    const ProgressSink& progress_;
    std::optional<VideoTrack> videoTrack_;
    std::optional<SoundTrack> soundTrack_;
    // Pictures since the last boundary. The group starts with a key frame unless it was split by
    // length or began at the stream's start.
    std::vector<Pulled> gop_;
    // Sound pulled but not yet written, in pull order.
    std::vector<Pulled> soundAhead_;
    bool soundEnded_ = false;
    bool headerWritten_ = false;
    uint32_t sequence_ = 0;
    // End of the last written sound sample, in sound ticks; it keeps sound decode times from going
    // back.
    uint64_t soundTime_ = 0;
    // Starts at 0, so an untimed first picture is placed at one frameDuration_.
    GstClockTime lastTime_ = 0;
};

// max-buffers 0 with drop off queues without limit, so nothing is lost while the writer drains the
// other sink. sync off lets data through as fast as it is made.
GstAppSink* MakeSink(GstElement* bin, const char* caps, std::string& missing)
{
    GstElement* sink = Add(bin, "appsink", missing);
    if (sink == nullptr)
        return nullptr;
    GstCaps* wanted = gst_caps_from_string(caps);
    // As fast as the pipeline goes, holding whatever the other stream has not taken yet.
    g_object_set(sink, "caps", wanted, "sync", FALSE, "max-buffers", 0u, "drop", FALSE, nullptr);
    gst_caps_unref(wanted);
    return GST_APP_SINK(sink);
}

// Links neighbours in order and stops at the first failure, leaving earlier links in place. A
// chain of one element succeeds.
bool LinkChain(const std::vector<GstElement*>& chain)
{
    for (size_t i = 0; i + 1 < chain.size(); ++i)
        if (!gst_element_link(chain[i], chain[i + 1]))
            return false;
    return true;
}

// Writes through "<output>.part" and renames it when done.
class PartFile {
public:
    // Opens or truncates the .part file with mode 0600. On failure fd() is negative and errno is
    // left for the caller.
    explicit PartFile(std::string output)
        : output_(std::move(output))
        , part_(output_ + ".part")
    {
        fd_.reset(::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    }
    // Every return before keep() succeeds removes the partial file.
    ~PartFile()
    {
        fd_.reset();
        if (!kept_)
            ::unlink(part_.c_str());
    }
    int fd() const { return fd_.get(); }
    // Closing first means a failed close, which can report data that was never written back, stops
    // the rename. rename replaces the output in one step. After success, the destructor has
    // nothing left to close or remove.
    std::string keep()
    {
        // A failed close can be a failed write-back: the file is not kept then.
        const int closed = fd_.reset();
        if (closed != 0 || ::rename(part_.c_str(), output_.c_str()) != 0)
            return std::string("cannot write ") + output_ + ": " + std::strerror(errno);
        kept_ = true;
        return {};
    }

private:
    std::string output_;
    std::string part_;
    platform::UniqueFd fd_;
    bool kept_ = false;
};

} // namespace

std::string MakePlayableMp4(const std::string& record, const std::string& output, const ProgressSink& progress, int64_t fromMs,
                            const PlayEncoding& encoding)
{
    common::AviFileInfo info;
    if (common::ReadAviFile(record, info) != 0 || info.videoStream() == nullptr)
        return "not a readable record file";
    const common::AviVideoCodec codec = common::VideoCodecOf(*info.videoStream());
    // A browser is sent H.264: VX01 is encoded anew and H.264 carried over; anything else (a
    // network camera's H.265 among them) is refused by name.
    if (codec != common::AviVideoCodec::H263 && codec != common::AviVideoCodec::H264)
        return "its video (" + common::FourccText(info.videoStream()->header.handler) + ") cannot be made H.264";
    // Example: 12.3456 s gives 12346 ms; a negative duration counts as 0.
    const auto lengthMs = static_cast<int64_t>(std::llround(std::max(0.0, info.durationSeconds()) * 1000));
    if (fromMs < 0)
        return "a moment before the record's start";
    // Only the H263 codec value is accepted for a start inside the record.
    if (fromMs > 0 && codec != common::AviVideoCodec::H263)
        return "only a VX01 record is made from a moment inside it";
    if (fromMs > 0 && fromMs >= lengthMs)
        return "that moment lies beyond the record's end";
    InitGstreamer();

    PipelinePtr pipeline(gst_pipeline_new("footage-play"));
    GstElement* bin = pipeline.get();
    std::string missing;
    GstElement* source = Add(bin, "filesrc", missing);
    GstElement* demux = Add(bin, "avidemux", missing);
    DemuxTargets targets;
    targets.rate = player::RecordVideoRate(info);

    std::vector<GstElement*> videoChain;
    // Each branch runs on a thread of its own behind a queue: a sink holding its first buffer
    // until the pipeline plays must not stop the demultiplexer from feeding the other one.
    if (codec == common::AviVideoCodec::H263) {
        // The restate probe gives the pad its new caps name, which vxdec expects.
        targets.restate = true;
        targets.rate.restatedAs = "video/x-vx01";
        GstElement* encoder = nullptr;
        videoChain = { Add(bin, "queue", missing), Add(bin, "vxdec", missing), Add(bin, "videoconvert", missing),
                       encoder = Add(bin, "x264enc", missing), Add(bin, "h264parse", missing) };
        // The encoder is configured only when it was created; a missing one is reported just
        // below.
        if (encoder != nullptr)
            player::ConfigureH264Encoder(encoder, record, info, { encoding.preset, encoding.threads });
    } else {
        videoChain = { Add(bin, "queue", missing), Add(bin, "h264parse", missing) };
    }
    GstAppSink* videoSink = MakeSink(bin, "video/x-h264,stream-format=avc,alignment=au", missing);
    videoChain.push_back(GST_ELEMENT(videoSink));
    // Covers every video element and the video sink; a missing element here fails the whole
    // request.
    if (!missing.empty())
        return "the GStreamer element " + missing + " is missing";

    // Sound when the record has one we can hand on; a missing element leaves it out.
    GstAppSink* soundSink = nullptr;
    // The sound branch has its own `soundMissing`, so a missing element only drops the sound and
    // does not fail the request.
    if (const common::AviStreamInfo* sound = info.audioStream()) {
        const common::AviSoundCodec soundCodec = common::SoundCodecOf(*sound);
        std::string soundMissing;
        std::vector<GstElement*> soundChain { Add(bin, "queue", soundMissing) };
        if (soundCodec == common::AviSoundCodec::Mp3) {
            soundChain.push_back(Add(bin, "mpegaudioparse", soundMissing));
            soundSink = MakeSink(bin, "audio/mpeg,mpegversion=1", soundMissing);
        } else if (soundCodec == common::AviSoundCodec::Aac) {
            // A network camera's AAC goes on as it came.
            soundChain.push_back(Add(bin, "aacparse", soundMissing));
            soundSink = MakeSink(bin, "audio/mpeg,mpegversion=4,stream-format=raw", soundMissing);
        } else if (soundCodec != common::AviSoundCodec::Other) {
            if (const char* decoder = player::SoundDecoderFactory(soundCodec))
                soundChain.push_back(Add(bin, decoder, soundMissing));
            soundChain.push_back(Add(bin, "audioconvert", soundMissing));
            soundChain.push_back(Add(bin, "audioresample", soundMissing));
            soundChain.push_back(Add(bin, "voaacenc", soundMissing));
            soundSink = MakeSink(bin, "audio/mpeg,mpegversion=4,stream-format=raw", soundMissing);
        }
        if (soundSink != nullptr && soundMissing.empty()) {
            soundChain.push_back(GST_ELEMENT(soundSink));
            // targets.sound is set only when the whole chain links, which is what lets OnDemuxPad
            // link a sound pad.
            if (LinkChain(soundChain))
                targets.sound = gst_element_get_static_pad(soundChain.front(), "sink");
        }
        if (targets.sound == nullptr) {
            std::fprintf(stderr, "vyfootage: the sound of %s is left out (%s)\n", record.c_str(),
                         soundMissing.empty() ? "its format" : soundMissing.c_str());
            // A sink left in the pipeline would hold it from playing.
            if (soundSink != nullptr && soundChain.back() != GST_ELEMENT(soundSink))
                soundChain.push_back(GST_ELEMENT(soundSink));
            // Null entries from failed Add calls are skipped, and only elements still inside the
            // bin are removed.
            for (GstElement* element : soundChain)
                if (element != nullptr && GST_OBJECT_PARENT(element) == GST_OBJECT(bin))
                    gst_bin_remove(GST_BIN(bin), element);
            soundSink = nullptr;
        }
    }
    // The demultiplexer's pads do not exist yet; OnDemuxPad links them once the pipeline starts.
    if (!gst_element_link(source, demux) || !LinkChain(videoChain))
        return "cannot build the pipeline";
    // targets.video is set before pad-added can fire, because the pipeline has not started.
    targets.video = gst_element_get_static_pad(videoChain.front(), "sink");
    g_object_set(source, "location", record.c_str(), nullptr);
    g_signal_connect(demux, "pad-added", G_CALLBACK(OnDemuxPad), &targets);
    // A sound branch whose pad never comes must not hold the pictures up.
    g_signal_connect_swapped(demux, "no-more-pads", G_CALLBACK(+[](DemuxTargets* t) {
                                 // stream-start is sent before EOS because a pad expects the
                                 // stream to start before other events. The EOS then ends the
                                 // sound sink, so pullSoundUntil stops instead of stalling.
                                 if (!t->soundLinked && t->sound != nullptr) {
                                     GstPad* pad = t->sound;
                                     gst_pad_send_event(pad, gst_event_new_stream_start("none"));
                                     gst_pad_send_event(pad, gst_event_new_eos());
                                 }
                             }),
                             &targets);

    // The .part file is created only after every refusal above, so a refused record leaves no file
    // behind.
    PartFile file(output);
    if (file.fd() < 0)
        return std::string("cannot write ") + output + ".part: " + std::strerror(errno);
    if (fromMs > 0) {
        // A seek needs a pipeline that has started. It is accurate: the decoder begins at the
        // key frame before the moment and leaves out the pictures up to it, and the encoder's
        // first picture, a key frame, is the one at the moment. The flush drops what the
        // pause let through, and the times that follow count from the moment.
        if (gst_element_set_state(bin, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE
            || gst_element_get_state(bin, nullptr, nullptr, kPictureWait) != GST_STATE_CHANGE_SUCCESS) {
            const std::string error = BusError(bin);
            return "cannot open the record" + (error.empty() ? "" : ": " + error);
        }
        if (!gst_element_seek_simple(bin, GST_FORMAT_TIME,
                                     static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                     static_cast<GstClockTime>(fromMs) * GST_MSECOND)) {
            const std::string error = BusError(bin);
            return "cannot go to that moment" + (error.empty() ? "" : ": " + error);
        }
    }
    if (gst_element_set_state(bin, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        const std::string error = BusError(bin);
        return "cannot start the pipeline" + (error.empty() ? "" : ": " + error);
    }
    // Example: a 60000 ms record made from 15000 ms gives 45000 ms, which is used for the header
    // and for progress.
    const auto durationMs = static_cast<uint64_t>(lengthMs - fromMs);
    // Without a known frame length, each picture counts as 100 ms.
    const GstClockTime frameDuration =
        targets.rate.frameDuration != player::kNoTime ? targets.rate.frameDuration : GST_SECOND / 10;
    FragmentWriter writer(bin, videoSink, soundSink, file.fd(), durationMs, frameDuration, progress);
    std::string error = writer.run();
    // A link failure is reported only when the run itself gave no error.
    if (error.empty() && targets.linkFailed)
        error = "a stream of the record cannot be linked";
    if (!error.empty())
        return error;
    return file.keep();
}

// Decodes the record, converts the picture to RGB, encodes it as JPEG, and takes the sample the
// sink holds once the paused pipeline has prerolled at the moment sought.
std::string MakePicture(const std::string& record, int64_t atMs, const std::string& output)
{
    common::AviFileInfo info;
    if (common::ReadAviFile(record, info) != 0 || info.videoStream() == nullptr)
        return "not a readable record file";
    const common::AviVideoCodec codec = common::VideoCodecOf(*info.videoStream());
    if (codec != common::AviVideoCodec::H263 && codec != common::AviVideoCodec::H264)
        return "its video cannot be decoded";
    InitGstreamer();

    PipelinePtr pipeline(gst_pipeline_new("footage-picture"));
    GstElement* bin = pipeline.get();
    std::string missing;
    GstElement* source = Add(bin, "filesrc", missing);
    GstElement* demux = Add(bin, "avidemux", missing);
    DemuxTargets targets;
    targets.rate = player::RecordVideoRate(info);
    std::vector<GstElement*> chain;
    if (codec == common::AviVideoCodec::H263) {
        targets.restate = true;
        targets.rate.restatedAs = "video/x-vx01";
        chain.push_back(Add(bin, "vxdec", missing));
    } else {
        chain.push_back(Add(bin, "h264parse", missing));
        std::string noLibav;
        // avdec_h264 is tried with a throwaway `missing` string, so its absence is not reported.
        // openh264dec is the fallback and is reported if it is absent too.
        GstElement* decoder = Add(bin, "avdec_h264", noLibav);
        chain.push_back(decoder != nullptr ? decoder : Add(bin, "openh264dec", missing));
    }
    chain.push_back(Add(bin, "videoconvert", missing));
    // RGB: the encoder takes it as the full range a JPEG holds, where decoded video uses the
    // narrower range of television and would come out grey.
    GstElement* rgb = Add(bin, "capsfilter", missing);
    chain.push_back(rgb);
    GstElement* encoder = Add(bin, "jpegenc", missing);
    chain.push_back(encoder);
    GstAppSink* sink = MakeSink(bin, "image/jpeg", missing);
    chain.push_back(GST_ELEMENT(sink));
    if (!missing.empty())
        return "the GStreamer element " + missing + " is missing";
    g_object_set(encoder, "quality", 85, nullptr);
    GstCaps* rgbCaps = gst_caps_from_string("video/x-raw,format=RGB");
    g_object_set(rgb, "caps", rgbCaps, nullptr);
    gst_caps_unref(rgbCaps);
    if (!gst_element_link(source, demux) || !LinkChain(chain))
        return "cannot build the pipeline";
    targets.video = gst_element_get_static_pad(chain.front(), "sink");
    g_object_set(source, "location", record.c_str(), nullptr);
    g_signal_connect(demux, "pad-added", G_CALLBACK(OnDemuxPad), &targets);

    // In PAUSED the pipeline prerolls, so the sink holds the first picture without playing on.
    if (gst_element_set_state(bin, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE
        || gst_element_get_state(bin, nullptr, nullptr, kPictureWait) != GST_STATE_CHANGE_SUCCESS) {
        const std::string error = BusError(bin);
        return "cannot open the record" + (error.empty() ? "" : ": " + error);
    }
    // A moment past the end shows the last picture.
    const GstClockTime frame = targets.rate.frameDuration != player::kNoTime ? targets.rate.frameDuration : GST_SECOND / 10;
    const auto length = static_cast<GstClockTime>(std::max(0.0, info.durationSeconds()) * GST_SECOND);
    GstClockTime at = static_cast<GstClockTime>(std::max<int64_t>(atMs, 0)) * GST_MSECOND;
    // Example: a 10 s record with 100 ms frames asked for 12 s gives 9.9 s. A record no longer
    // than one frame is not clamped.
    if (length > frame && at > length - frame)
        at = length - frame;
    // At 0 the preroll already holds the first picture, so no seek is needed.
    if (at > 0) {
        if (!gst_element_seek_simple(bin, GST_FORMAT_TIME,
                                     static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), at)
            || gst_element_get_state(bin, nullptr, nullptr, kPictureWait) != GST_STATE_CHANGE_SUCCESS) {
            const std::string error = BusError(bin);
            return "cannot go to that moment" + (error.empty() ? "" : ": " + error);
        }
    }
    // The preroll sample is the picture the paused pipeline stopped at.
    GstSample* sample = gst_app_sink_try_pull_preroll(sink, kPictureWait);
    if (sample == nullptr) {
        const std::string error = BusError(bin);
        return "no picture at that moment" + (error.empty() ? "" : ": " + error);
    }
    // The temporary Pulled takes ownership of the sample and releases it once the bytes are
    // copied.
    const Bytes jpeg = Pulled(sample).data();
    PartFile file(output);
    if (file.fd() < 0 || jpeg.empty() || !WriteAll(file.fd(), jpeg))
        return std::string("cannot write ") + output + ": " + std::strerror(errno);
    return file.keep();
}

// The /proc/self/fd path lets code that opens files by name reach the in-memory file.
RepairedCopy::RepairedCopy(int fd)
    : fd_(fd)
    , path_("/proc/self/fd/" + std::to_string(fd))
{
}

RepairedCopy::~RepairedCopy() = default;

// Copies the first `bytes` bytes of the record into an in-memory file and repairs that copy in
// place. The record itself is only read. A null result comes with `error` set.
std::unique_ptr<RepairedCopy> RepairedCopy::make(const std::string& record, uint64_t bytes, std::string& error)
{
    const platform::UniqueFd in(::open(record.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        error = std::string("cannot read the record: ") + std::strerror(errno);
        return nullptr;
    }
    const int fd = memfd_create("vyfootage-record", MFD_CLOEXEC);
    if (fd < 0) {
        error = std::string("no memory for a copy of the record: ") + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<RepairedCopy> copy(new RepairedCopy(fd));
    // The copy goes in blocks of 64 KiB on the stack.
    char block[1 << 16];
    uint64_t copied = 0;
    while (copied < bytes) {
        const ssize_t n = ::read(in.get(), block, static_cast<size_t>(std::min<uint64_t>(sizeof block, bytes - copied)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // shorter than asked: a record is only ever cut by a repair
        // A short write counts as a failure, just like an error.
        if (::write(fd, block, static_cast<size_t>(n)) != n) {
            error = std::string("no memory for a copy of the record: ") + std::strerror(errno);
            return nullptr;
        }
        copied += static_cast<uint64_t>(n);
    }
    // The copy must stay in place under its own path, so the repair deletes nothing, renames
    // nothing and does not force data to disk.
    common::RepairOptions options;
    options.deleteWithoutFrames = false;
    options.rename = false;
    options.durable = false;
    const common::RepairOutcome outcome = common::RepairRecord(copy->path(), options);
    // Only a repaired or an already finished record is returned; any other result is named in the
    // error.
    if (outcome.result != common::RepairResult::Repaired && outcome.result != common::RepairResult::AlreadyFinished) {
        error = std::string("the record holds no complete picture yet (") + common::RepairResultText(outcome.result) + ")";
        return nullptr;
    }
    return copy;
}

} // namespace vantry::footage
