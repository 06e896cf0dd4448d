#include "player/mp4_export.h"

#include "common/avi_format.h"
#include "common/avi_reader.h"
#include "platform/atomic_file.h"
#include "player/record_media.h"
#include "plugins/plugin_loader.h"

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace vantry::player {

namespace {

struct GstUnref {
    void operator()(GstElement* element) const { gst_object_unref(element); }
};
using ElementPtr = std::unique_ptr<GstElement, GstUnref>;

// One record's demultiplexer: where its video and sound go (its decoder, concat inputs, or the
// output branches themselves for a single record) and what its headers say about the rate.
struct RecordLinks {
    GstPad* videoTarget = nullptr; // owned
    GstPad* audioTarget = nullptr; // owned, null when sound is left out
    VideoProbeState video;
    // What of the record is written, as media times; the rest is dropped and what is kept
    // moves to start at 0, so that the next record follows on at once. Video that is decoded
    // must begin on a key frame, so it is read from there and trimmed to the asked start once
    // decoded (trimFrom, after the move).
    GstClockTime videoKeepFrom = 0;
    GstClockTime audioKeepFrom = 0;
    GstClockTime keepTo = GST_CLOCK_TIME_NONE;
    GstClockTime trimFrom = 0;
    bool countDecoded = false; // the pictures written are counted after the decoder
    std::atomic<uint32_t> videoFrames { 0 };
    bool videoLinked = false;
    bool audioLinked = false;
    bool linkFailed = false;
    ~RecordLinks()
    {
        if (videoTarget != nullptr)
            gst_object_unref(videoTarget);
        if (audioTarget != nullptr)
            gst_object_unref(audioTarget);
    }
};

// Moves a buffer's times back by offset.
GstBuffer* MovedBack(GstBuffer* buffer, GstClockTime offset)
{
    buffer = gst_buffer_make_writable(buffer);
    if (GST_BUFFER_PTS_IS_VALID(buffer))
        GST_BUFFER_PTS(buffer) -= std::min(GST_BUFFER_PTS(buffer), offset);
    if (GST_BUFFER_DTS_IS_VALID(buffer))
        GST_BUFFER_DTS(buffer) -= std::min(GST_BUFFER_DTS(buffer), offset);
    return buffer;
}

template <bool Video> GstPadProbeReturn KeepSpan(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* links = static_cast<RecordLinks*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer == nullptr)
        return GST_PAD_PROBE_OK;
    if (Video && !GST_BUFFER_PTS_IS_VALID(buffer) && GST_BUFFER_DTS_IS_VALID(buffer)) {
        // The demultiplexer stamps only key frames with a presentation time. concat takes the
        // end of a record from presentation times, so without them the next record would start
        // at the last key frame and run into this one. Our recorders write no reordered
        // pictures: the one time an AVI chunk has is its presentation time.
        buffer = gst_buffer_make_writable(buffer);
        GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer);
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
    }
    const GstClockTime keepFrom = Video ? links->videoKeepFrom : links->audioKeepFrom;
    const GstClockTime time = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : GST_BUFFER_DTS(buffer);
    if (GST_CLOCK_TIME_IS_VALID(time)) {
        if (time < keepFrom || (GST_CLOCK_TIME_IS_VALID(links->keepTo) && time >= links->keepTo))
            return GST_PAD_PROBE_DROP;
        if (keepFrom > 0)
            GST_PAD_PROBE_INFO_DATA(info) = MovedBack(buffer, keepFrom);
    }
    if (Video && !links->countDecoded)
        ++links->videoFrames;
    return GST_PAD_PROBE_OK;
}

// After a record's decoder: the pictures decoded only to reach the asked start are dropped, and
// the first one kept starts the record at 0.
GstPadProbeReturn TrimDecoded(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* links = static_cast<RecordLinks*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer == nullptr)
        return GST_PAD_PROBE_OK;
    if (links->trimFrom > 0 && GST_BUFFER_PTS_IS_VALID(buffer)) {
        // A picture that begins before the asked start but is still showing at it is kept, so
        // that the export has a picture from its first moment on.
        const GstClockTime start = GST_BUFFER_PTS(buffer);
        const GstClockTime duration = GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0;
        if (start + std::max<GstClockTime>(duration, 1) <= links->trimFrom)
            return GST_PAD_PROBE_DROP;
        GST_PAD_PROBE_INFO_DATA(info) = MovedBack(buffer, links->trimFrom);
    }
    ++links->videoFrames;
    return GST_PAD_PROBE_OK;
}

// The pictures of a span go into one H.264 stream of one size and rate, since a change of caps
// would make the encoder start a new stream that the MP4 muxer refuses. A later record of
// another size is scaled to the first one's (the capsfilter takes the first size). Records of
// different rates (a station's records nearly always differ a little) are announced as of a
// variable rate from the start; the pictures keep their own times either way.
struct OutputFormat {
    GstElement* capsfilter = nullptr;
    bool variableRate = false;
    bool fixed = false;
    gint framesPerSecondNumerator = 0;
    gint framesPerSecondDenominator = 1;
};

GstPadProbeReturn KeepOutputFormat(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* format = static_cast<OutputFormat*>(data);
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
        return GST_PAD_PROBE_OK;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    const GstStructure* in = gst_caps_get_structure(caps, 0);
    if (!format->fixed) {
        gint width = 0, height = 0;
        if (!gst_structure_get_int(in, "width", &width) || !gst_structure_get_int(in, "height", &height))
            return GST_PAD_PROBE_OK;
        if (format->variableRate) {
            format->framesPerSecondNumerator = 0;
            format->framesPerSecondDenominator = 1;
        } else if (!gst_structure_get_fraction(in, "framerate", &format->framesPerSecondNumerator,
                                               &format->framesPerSecondDenominator)) {
            format->framesPerSecondNumerator = -1; // none to keep
        }
        GstCaps* wanted =
            gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, width, "height", G_TYPE_INT,
                                height, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
        g_object_set(format->capsfilter, "caps", wanted, nullptr);
        gst_caps_unref(wanted);
        format->fixed = true;
    }
    if (format->framesPerSecondNumerator < 0)
        return GST_PAD_PROBE_OK;
    GstCaps* restated = gst_caps_copy(caps);
    gst_caps_set_simple(restated, "framerate", GST_TYPE_FRACTION, format->framesPerSecondNumerator,
                        format->framesPerSecondDenominator, nullptr);
    GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(restated);
    gst_caps_unref(restated);
    gst_event_unref(event);
    return GST_PAD_PROBE_OK;
}

void OnPadAdded(GstElement*, GstPad* pad, gpointer data)
{
    auto* links = static_cast<RecordLinks*>(data);
    gchar* name = gst_pad_get_name(pad);
    GstPad* target = nullptr;
    if (g_str_has_prefix(name, "video_") && !links->videoLinked) {
        if (links->video.restatedAs != nullptr)
            AddVideoRestateProbe(pad, &links->video);
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, KeepSpan<true>, links, nullptr);
        AddDurationStampProbe(pad, &links->video);
        target = links->videoTarget;
        links->videoLinked = true; // the first video stream only
    } else if (g_str_has_prefix(name, "audio_") && !links->audioLinked && links->audioTarget != nullptr) {
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, KeepSpan<false>, links, nullptr);
        target = links->audioTarget;
        links->audioLinked = true;
    }
    g_free(name);
    // The video pad's caps only take their new name in the probe, so the caps check at link
    // time would refuse it.
    if (target != nullptr && gst_pad_link_full(pad, target, GST_PAD_LINK_CHECK_HIERARCHY) != GST_PAD_LINK_OK)
        links->linkFailed = true;
}

GstElement* Make(GstElement* bin, const char* factory, std::string& missing)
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

bool WriteSumFile(const std::string& output, const std::string& hex, std::string& sumPath)
{
    sumPath = output + ".sha256";
    const std::string line = hex + "  " + std::filesystem::path(output).filename().string() + "\n";
    return platform::writeWholeFile(sumPath, line, platform::AtomicWriteOptions {});
}

// The records to export, read and checked: each one finished and of the first one's formats.
struct SourceSet {
    std::vector<common::AviFileInfo> infos;
    common::AviVideoCodec video = common::AviVideoCodec::Other;
    common::AviSoundCodec sound = common::AviSoundCodec::Other;
    bool withAudio = true;
};

bool ReadSources(const std::vector<std::string>& records, SourceSet& set, std::string& error)
{
    if (records.empty()) {
        error = "no record to export";
        return false;
    }
    set.infos.resize(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        common::AviFileInfo& info = set.infos[i];
        if (common::ReadAviFile(records[i], info) != 0 || info.videoStream() == nullptr) {
            error = records[i] + " is not a readable record file";
            return false;
        }
        if (info.state != common::AviState::Finished) {
            // Its headers do not yet tell its length: exported now it would end anywhere.
            error = records[i] + " is still being written; export it once it is finished";
            return false;
        }
        // Sound only when every record has it: a stretch without would stall the others.
        set.withAudio = set.withAudio && info.audioStream() != nullptr;
    }
    // One decoder or parser and one muxer take every record: their formats must agree.
    set.video = common::VideoCodecOf(*set.infos.front().videoStream());
    if (set.video == common::AviVideoCodec::Other) {
        error = records.front() + ": its video (" + common::FourccText(set.infos.front().videoStream()->header.handler)
            + ") cannot be carried into MP4";
        return false;
    }
    set.sound = set.withAudio ? common::SoundCodecOf(*set.infos.front().audioStream()) : common::AviSoundCodec::Other;
    if (set.withAudio && set.sound == common::AviSoundCodec::Other) {
        error = records.front() + ": its sound format cannot be exported";
        return false;
    }
    for (size_t i = 1; i < records.size(); ++i)
        if (common::VideoCodecOf(*set.infos[i].videoStream()) != set.video
            || (set.withAudio && common::SoundCodecOf(*set.infos[i].audioStream()) != set.sound)) {
            error = records[i] + " was recorded in another format than " + records.front() + "; export them one by one";
            return false;
        }
    return true;
}

// The parts of the export pipeline every record feeds.
struct Output {
    GstElement* videoEntry = nullptr; // where the (decoded or parsed) video of the records goes
    GstElement* parse = nullptr;      // the H.264 (or H.265) parser in front of the muxer
    GstElement* mux = nullptr;
    GstElement* audioEntry = nullptr; // null without sound
    GstElement* videoConcat = nullptr;
    GstElement* audioConcat = nullptr;
    OutputFormat format;
};

// Builds the output side: [concat ->] (decoded pictures -> one clock -> size -> H.264 encoder |
// H.264 as it is) -> parser -> muxer -> file, and the sound branch. missing names the first
// element that is not installed.
bool BuildOutput(GstElement* bin, const SourceSet& set, size_t recordCount, const std::string& partial,
                 const std::string& firstRecord, Output& out, std::string& missing)
{
    const bool encode = set.video == common::AviVideoCodec::H263;
    for (const common::AviFileInfo& info : set.infos) {
        const common::AviStreamHeader& first = set.infos.front().videoStream()->header;
        const common::AviStreamHeader& header = info.videoStream()->header;
        if (static_cast<uint64_t>(header.rate) * first.scale != static_cast<uint64_t>(first.rate) * header.scale)
            out.format.variableRate = true;
    }
    GstElement* convert = nullptr;
    GstElement* scale = nullptr;
    GstElement* encoder = nullptr;
    GstElement* oneSegment = nullptr;
    if (encode) {
        oneSegment = Make(bin, "identity", missing);
        convert = Make(bin, "videoconvert", missing);
        scale = Make(bin, "videoscale", missing);
        out.format.capsfilter = Make(bin, "capsfilter", missing);
        encoder = Make(bin, "x264enc", missing);
    }
    out.parse = Make(bin, set.video == common::AviVideoCodec::H265 ? "h265parse" : "h264parse", missing);
    GstElement* videoQueue = Make(bin, "queue", missing);
    out.mux = Make(bin, "mp4mux", missing);
    GstElement* sink = Make(bin, "filesink", missing);
    GstElement* audioQueue = nullptr;
    if (set.withAudio) {
        // MP4 players take MP3 and a network camera's AAC as they are; every other sound of a
        // record becomes AAC.
        const bool keepMp3 = set.sound == common::AviSoundCodec::Mp3;
        const bool keepAac = set.sound == common::AviSoundCodec::Aac;
        std::vector<GstElement*> chain;
        if (keepMp3) {
            chain.push_back(Make(bin, "mpegaudioparse", missing));
        } else if (keepAac) {
            chain.push_back(Make(bin, "aacparse", missing));
        } else {
            const char* decoder = SoundDecoderFactory(set.sound);
            if (decoder != nullptr)
                chain.push_back(Make(bin, decoder, missing));
            chain.push_back(Make(bin, "audioconvert", missing));
            chain.push_back(Make(bin, "audioresample", missing));
            chain.push_back(Make(bin, "voaacenc", missing));
        }
        audioQueue = Make(bin, "queue", missing);
        chain.push_back(audioQueue);
        chain.push_back(out.mux);
        out.audioEntry = chain.front();
        for (size_t i = 0; missing.empty() && i + 1 < chain.size(); ++i)
            if (!gst_element_link(chain[i], chain[i + 1]))
                missing = keepMp3 ? "MP3 into the MP4 muxer" : "AAC into the MP4 muxer";
    }
    // Several records are joined one after the other by concat, which keeps the time running on.
    if (recordCount > 1) {
        out.videoConcat = Make(bin, "concat", missing);
        if (set.withAudio)
            out.audioConcat = Make(bin, "concat", missing);
    }
    if (!missing.empty())
        return false;
    if (encode) {
        ConfigureH264Encoder(encoder, firstRecord, set.infos.front(), EncoderEffort {});
        // Each record's pictures are timed from its own start (concat only moves the segments
        // on). The encoder takes the pictures' times as they come, so they are made one
        // running clock before it.
        g_object_set(oneSegment, "single-segment", TRUE, nullptr);
        if (!gst_element_link_many(oneSegment, convert, scale, out.format.capsfilter, encoder, out.parse, nullptr))
            return false;
        GstPad* entry = gst_element_get_static_pad(convert, "sink");
        gst_pad_add_probe(entry, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, KeepOutputFormat, &out.format, nullptr);
        gst_object_unref(entry);
        out.videoEntry = oneSegment;
    } else {
        out.videoEntry = out.parse;
    }
    if (!gst_element_link_many(out.parse, videoQueue, out.mux, sink, nullptr)
        || (out.videoConcat != nullptr && !gst_element_link(out.videoConcat, out.videoEntry))
        || (out.audioConcat != nullptr && !gst_element_link(out.audioConcat, out.audioEntry)))
        return false;
    if (encode) {
        // The track's clock from the first record's rate would round the pictures of a later
        // record of a higher rate onto each other: the usual video clock of 90 kHz holds any.
        GstPad* queued = gst_element_get_static_pad(videoQueue, "src");
        if (GstPad* track = gst_pad_get_peer(queued)) {
            g_object_set(track, "trak-timescale", 90000u, nullptr);
            gst_object_unref(track);
        }
        gst_object_unref(queued);
    }
    g_object_set(sink, "location", partial.c_str(), nullptr);
    // A recorder may interleave its sound loosely (long sound chunks): the muxer then waits for
    // one stream while the other fills its queue, which with the default second of room stops
    // the demultiplexer for good. Room by bytes only.
    for (GstElement* queue : { videoQueue, audioQueue })
        if (queue != nullptr)
            g_object_set(queue, "max-size-buffers", 0u, "max-size-time", guint64 { 0 }, "max-size-bytes", 256u << 20, nullptr);
    return true;
}

// Runs the pipeline to its end, reporting progress against totalSeconds of output. Fills
// error (or cancelled) when it did not end well.
void RunPipeline(GstElement* bin, GstElement* mux, double totalSeconds, const ExportProgress& progress,
                 const std::vector<std::unique_ptr<RecordLinks>>& links, std::string& error, bool& cancelled)
{
    GstBus* bus = gst_element_get_bus(bin);
    bool finished = false;
    // A pipeline that stops moving (a stream that never links, a stuck element) must not keep
    // the user waiting for ever.
    constexpr gint64 kStallLimit = 15 * GST_SECOND;
    gint64 lastPosition = -1;
    gint64 stalledSince = g_get_monotonic_time();
    while (!finished) {
        GstMessage* message =
            gst_bus_timed_pop_filtered(bus, 100 * GST_MSECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        if (message == nullptr) {
            gint64 position = 0;
            const bool moved = gst_element_query_position(mux, GST_FORMAT_TIME, &position) && position != lastPosition;
            if (moved) {
                lastPosition = position;
                stalledSince = g_get_monotonic_time();
            } else if ((g_get_monotonic_time() - stalledSince) * 1000 > kStallLimit) {
                bool linkFailed = false;
                for (const auto& record : links)
                    linkFailed = linkFailed || record->linkFailed;
                error = linkFailed ? "export failed: a stream of the record cannot be linked"
                                   : "export failed: the pipeline stopped moving";
                finished = true;
                continue;
            }
            if (progress && totalSeconds > 0 && position > 0) {
                const auto percent = static_cast<int>(std::min(99.0, position / 1e9 * 100.0 / totalSeconds));
                if (!progress(percent)) {
                    cancelled = true;
                    finished = true;
                }
            }
            continue;
        }
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            GError* failure = nullptr;
            gst_message_parse_error(message, &failure, nullptr);
            error = std::string("export failed: ") + (failure != nullptr ? failure->message : "unknown error");
            g_clear_error(&failure);
        }
        gst_message_unref(message);
        finished = true;
    }
    gst_object_unref(bus);
}

// A missing element is named, so that the user knows what to install; other failures are ours.
std::string BuildFailure(const std::string& missing)
{
    return missing.empty() ? "cannot build the export pipeline"
                           : "the GStreamer element " + missing + " is missing (see scripts/setup-deps)";
}

// What of a record goes into the file: all of it, except that the first may start late and the
// last end early. Carried-over pictures can only start on a key frame, so a cut start moves
// back to the one at or before it (and says by how much); pictures coded anew are decoded from
// that key frame and written from the asked picture on. Returns the seconds the record adds,
// for the progress.
double PlanRecordSpan(RecordLinks& record, const std::string& path, const common::AviFileInfo& info, bool first, bool last,
                      const ExportCut& cut, bool encode, ExportResult& result)
{
    const GstClockTime length = static_cast<GstClockTime>(info.durationSeconds() * GST_SECOND);
    GstClockTime end = length;
    if (last && cut.lastTo100ns >= 0) {
        record.keepTo = static_cast<GstClockTime>(cut.lastTo100ns) * 100;
        end = std::min(end, record.keepTo);
    }
    GstClockTime from = 0;
    if (first && cut.firstFrom100ns > 0) {
        const auto asked = static_cast<GstClockTime>(cut.firstFrom100ns) * 100;
        const GstClockTime keyFrame = KeyFrameAtOrBefore(path, info, asked, record.video.frameDuration);
        record.videoKeepFrom = keyFrame;
        if (encode) {
            // Decoded from the key frame, written from the asked picture on.
            record.audioKeepFrom = asked;
            record.trimFrom = asked - keyFrame;
            from = asked;
        } else {
            record.audioKeepFrom = keyFrame;
            result.keyFrameLead100ns = static_cast<int64_t>((asked - keyFrame) / 100);
            from = keyFrame;
        }
    }
    return static_cast<double>(end - std::min(end, from)) / GST_SECOND;
}

// One record's branch: file, demuxer and (when its pictures are coded anew) decoder, ending on
// the next input of the output's joiners. The inputs are requested in record order, because
// concat plays them in that order; the demuxer's pads are linked as they appear.
bool LinkRecord(GstElement* bin, const std::string& path, Output& out, bool withAudio, bool encode, RecordLinks& record,
                std::string& error)
{
    std::string missing;
    GstElement* source = Make(bin, "filesrc", missing);
    GstElement* demux = Make(bin, "avidemux", missing);
    GstElement* decoder = encode ? Make(bin, "vxdec", missing) : nullptr;
    if (!missing.empty() || !gst_element_link(source, demux)) {
        error = BuildFailure(missing);
        return false;
    }
    g_object_set(source, "location", path.c_str(), nullptr);
    GstPad* videoOut = out.videoConcat != nullptr ? gst_element_request_pad_simple(out.videoConcat, "sink_%u")
                                                  : gst_element_get_static_pad(out.videoEntry, "sink");
    if (encode) {
        record.videoTarget = gst_element_get_static_pad(decoder, "sink");
        GstPad* decoded = gst_element_get_static_pad(decoder, "src");
        gst_pad_add_probe(decoded, GST_PAD_PROBE_TYPE_BUFFER, TrimDecoded, &record, nullptr);
        const bool linked = gst_pad_link(decoded, videoOut) == GST_PAD_LINK_OK;
        gst_object_unref(decoded);
        gst_object_unref(videoOut);
        if (!linked) {
            error = BuildFailure({});
            return false;
        }
    } else {
        record.videoTarget = videoOut;
    }
    if (withAudio)
        record.audioTarget = out.audioConcat != nullptr ? gst_element_request_pad_simple(out.audioConcat, "sink_%u")
                                                        : gst_element_get_static_pad(out.audioEntry, "sink");
    g_signal_connect(demux, "pad-added", G_CALLBACK(OnPadAdded), &record);
    return true;
}

// Runs the pipeline to its end. A failed or cancelled export leaves no partial file behind.
bool RunExport(GstElement* bin, GstElement* mux, double totalSeconds, const ExportProgress& progress,
               const std::vector<std::unique_ptr<RecordLinks>>& links, const std::string& partial, ExportResult& result)
{
    if (gst_element_set_state(bin, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_element_set_state(bin, GST_STATE_NULL);
        std::filesystem::remove(partial);
        result.error = "cannot start the export pipeline";
        return false;
    }
    bool cancelled = false;
    RunPipeline(bin, mux, totalSeconds, progress, links, result.error, cancelled);
    gst_element_set_state(bin, GST_STATE_NULL);
    if (cancelled || !result.error.empty()) {
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        if (cancelled)
            result.error = "export cancelled";
        return false;
    }
    return true;
}

// The file takes its name only when whole, and its SHA-256 sum goes beside it, so that a copy
// handed on can be shown to be unchanged.
bool DeliverExport(const std::string& partial, const std::string& output, ExportResult& result)
{
    std::error_code failed;
    std::filesystem::rename(partial, output, failed);
    if (failed) {
        std::filesystem::remove(partial, failed);
        result.error = "cannot write " + output;
        return false;
    }
    result.sha256Hex = Sha256OfFile(output);
    if (result.sha256Hex.empty() || !WriteSumFile(output, result.sha256Hex, result.sumPath)) {
        result.error = "cannot write the sum file of " + output;
        return false;
    }
    return true;
}

} // namespace

std::string Sha256OfFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return {};
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    char block[65536];
    while (file) {
        file.read(block, sizeof block);
        if (file.gcount() > 0)
            g_checksum_update(checksum, reinterpret_cast<const guchar*>(block), static_cast<gssize>(file.gcount()));
    }
    const bool readAll = file.eof();
    std::string hex = readAll ? g_checksum_get_string(checksum) : "";
    g_checksum_free(checksum);
    return hex;
}

ExportCut CutOfSpan(int32_t firstStart, int32_t lastStart, int32_t lastEnd, int32_t from, int32_t to)
{
    ExportCut cut;
    if (from > firstStart)
        cut.firstFrom100ns = static_cast<int64_t>(from - firstStart) * 10'000'000;
    if (to < lastEnd && to > lastStart)
        cut.lastTo100ns = static_cast<int64_t>(to - lastStart) * 10'000'000;
    return cut;
}

ExportResult ExportRecordToMp4(const std::string& record, const std::string& output, const ExportProgress& progress)
{
    return ExportRecordsToMp4({ record }, output, progress);
}

ExportResult ExportRecordsToMp4(const std::vector<std::string>& records, const std::string& output,
                                const ExportProgress& progress, const ExportCut& cut)
{
    ExportResult result;
    SourceSet set;
    if (!ReadSources(records, set, result.error))
        return result;

    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    plugins::registerBundledPlugins();

    // Our own pictures have no player outside the programs: they are coded anew as H.264.
    const bool encode = set.video == common::AviVideoCodec::H263;
    result.reencoded = encode;
    const std::string partial = output + ".part";
    ElementPtr pipeline(gst_pipeline_new("export"));
    GstElement* bin = pipeline.get();
    std::string missing;
    Output out;
    if (!BuildOutput(bin, set, records.size(), partial, records.front(), out, missing)) {
        result.error = BuildFailure(missing);
        return result;
    }

    double totalSeconds = 0;
    std::vector<std::unique_ptr<RecordLinks>> links;
    for (size_t i = 0; i < records.size(); ++i) {
        auto record = std::make_unique<RecordLinks>();
        record->video = RecordVideoRate(set.infos[i]);
        record->video.restatedAs = encode              ? "video/x-vx01"
            : set.video == common::AviVideoCodec::H265 ? "video/x-h265,stream-format=byte-stream,alignment=au"
                                                       : nullptr;
        record->countDecoded = encode;
        totalSeconds += PlanRecordSpan(*record, records[i], set.infos[i], i == 0, i + 1 == records.size(), cut, encode, result);
        if (!LinkRecord(bin, records[i], out, set.withAudio, encode, *record, result.error))
            return result;
        links.push_back(std::move(record));
    }
    // After the parser too, which leaves durations out when it knows no rate; without them the
    // muxer's edit list cuts the last picture. The muxer times every other picture by the next
    // one's start: the last record's rate is the one that counts.
    GstPad* parsed = gst_element_get_static_pad(out.parse, "src");
    AddDurationStampProbe(parsed, &links.back()->video);
    gst_object_unref(parsed);

    if (!RunExport(bin, out.mux, totalSeconds, progress, links, partial, result) || !DeliverExport(partial, output, result))
        return result;
    for (const auto& record : links)
        result.videoFrames += record->videoFrames;
    if (progress)
        progress(100);
    result.ok = true;
    return result;
}

} // namespace vantry::player
