/*
 * Plays an alarm sound through a GStreamer playbin, one sound per player at a time, and writes a
 * built-in two-tone WAV when the alarm file is missing. start, stop, isPlaying and camera all hold
 * mutex_, and start stops any current sound first, so playbin_ and camera_ always describe a
 * single pipeline. Looping works through the about-to-finish callback, which sets the same URI
 * again. A sound that does not loop only ends when isPlaying is polled and finds an end-of-stream
 * or an error on the bus.
 */
#include "station/services/alarm_player.h"

#include "platform/atomic_file.h"
#include "platform/byte_order.h"

#include <gst/gst.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace vantry::station::services {

namespace {

// Stopping waits this long for the pipeline to settle.
constexpr GstClockTime kStopWait = 500 * GST_MSECOND;

} // namespace

AlarmPlayer::AlarmPlayer(std::string audioSink)
    : audioSink_(std::move(audioSink))
{
    // GStreamer is set up once, by whichever player is made first.
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
}

AlarmPlayer::~AlarmPlayer()
{
    stop();
}

void AlarmPlayer::onAboutToFinish(GstElement* playbin, void* self)
{
    // The same file again, queued before this one ends: a loop without a gap.
    auto* player = static_cast<AlarmPlayer*>(self);
    if (!player->loop_)
        return;
    // repeats_ counts the times the file was queued again; start resets it to zero.
    ++player->repeats_;
    g_object_set(playbin, "uri", player->uri_.c_str(), nullptr);
}

bool AlarmPlayer::start(int camera, const std::string& file, bool loop, std::string* errorText)
{
    std::lock_guard lock(mutex_);
    // Any sound already playing is torn down before the checks below. A failed start therefore
    // still leaves the player silent, with camera() at -1.
    stopLocked();
    const auto fail = [&](const std::string& why) {
        if (errorText)
            *errorText = why;
        return false;
    };
    std::error_code ignored;
    if (file.empty() || !std::filesystem::is_regular_file(file, ignored))
        return fail("no sound file " + file);
    GstElement* playbin = gst_element_factory_make("playbin", nullptr);
    if (!playbin)
        return fail("GStreamer has no playbin");
    // Sound only: a video stream in the file is not shown.
    g_object_set(playbin, "flags", 0x2 /* audio */, nullptr);
    if (!audioSink_.empty()) {
        GError* error = nullptr;
        // The sink description is built as a bin whose unlinked pads get ghost pads, so a pipeline
        // string such as a converter followed by a sink works as one audio sink.
        GstElement* sink = gst_parse_bin_from_description(audioSink_.c_str(), TRUE, &error);
        if (!sink) {
            gst_object_unref(playbin);
            const std::string why = error ? error->message : "unknown";
            g_clear_error(&error);
            return fail("cannot make the sound output: " + why);
        }
        g_object_set(playbin, "audio-sink", sink, nullptr);
    }
    // playbin takes a URI, not a path. Making it from the file name also rejects names that cannot
    // form one.
    gchar* uri = gst_filename_to_uri(file.c_str(), nullptr);
    if (!uri) {
        gst_object_unref(playbin);
        return fail("not a file name: " + file);
    }
    uri_ = uri;
    g_free(uri);
    g_object_set(playbin, "uri", uri_.c_str(), nullptr);
    loop_ = loop;
    repeats_ = 0;
    // The callback gets this as its data, so the player must outlive the pipeline. stopLocked
    // unrefs the pipeline before camera_ is reset.
    g_signal_connect(playbin, "about-to-finish", G_CALLBACK(onAboutToFinish), this);
    if (gst_element_set_state(playbin, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_element_set_state(playbin, GST_STATE_NULL);
        gst_object_unref(playbin);
        return fail("the sound cannot be played: " + file);
    }
    // playbin_ and camera_ are only set once the pipeline accepted PLAYING, so a failed start
    // never leaves a half-made pipeline behind.
    playbin_ = playbin;
    camera_ = camera;
    return true;
}

void AlarmPlayer::stop()
{
    std::lock_guard lock(mutex_);
    stopLocked();
}

void AlarmPlayer::stopLocked()
{
    if (!playbin_)
        return;
    loop_ = false;
    // loop_ is cleared first so an about-to-finish firing during the stop does not queue the file
    // again. The pipeline is paused and given up to kStopWait to settle before it goes to NULL.
    gst_element_set_state(playbin_, GST_STATE_PAUSED);
    gst_element_get_state(playbin_, nullptr, nullptr, kStopWait);
    gst_element_set_state(playbin_, GST_STATE_NULL);
    gst_object_unref(playbin_);
    playbin_ = nullptr;
    camera_ = -1;
}

bool AlarmPlayer::isPlaying()
{
    std::lock_guard lock(mutex_);
    if (!playbin_)
        return false;
    // The end of a sound that does not loop, or a failure while playing, ends the alarm.
    GstBus* bus = gst_element_get_bus(playbin_);
    // Only end-of-stream and error messages are taken, one per call; other messages stay on the
    // bus.
    GstMessage* message = gst_bus_pop_filtered(bus, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    gst_object_unref(bus);
    if (message) {
        gst_message_unref(message);
        stopLocked();
        return false;
    }
    return true;
}

int AlarmPlayer::camera()
{
    std::lock_guard lock(mutex_);
    return camera_;
}

bool ensureDefaultAlarmSound(const std::string& path)
{
    std::error_code ignored;
    // An existing file, whatever it holds, is left alone; only a missing one is written.
    if (std::filesystem::is_regular_file(path, ignored))
        return true;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    // Two tones, 880 Hz and 660 Hz, a quarter second each, twice: 16-bit mono at 22,050 Hz.
    constexpr uint32_t kRate = 22050;
    std::vector<int16_t> samples;
    // Each tone lasts kRate / 4 = 5512 samples, and there are four tones, giving 22048 samples and
    // 44096 data bytes.
    for (int repeat = 0; repeat < 2; ++repeat) {
        for (const double tone : { 880.0, 660.0 }) {
            for (uint32_t i = 0; i < kRate / 4; ++i) {
                // The fade rises linearly over the first 200 samples and falls over the last 200
                // of each tone, so each tone starts and ends at zero, without a jump. Amplitude
                // 12000 stays well inside the 16-bit range.
                const double fade = std::min(1.0, std::min(i, kRate / 4 - i) / 200.0);
                samples.push_back(static_cast<int16_t>(12000.0 * fade * std::sin(2.0 * M_PI * tone * i / kRate)));
            }
        }
    }
    // The RIFF size is the data plus 36 header bytes after the size field. Those are "WAVE" (4),
    // the fmt chunk header and body (8 + 16), and the data chunk header (8).
    const auto dataBytes = static_cast<uint32_t>(samples.size() * 2);
    std::vector<uint8_t> wav { 'R', 'I', 'F', 'F' };
    platform::appendLe32(wav, 36 + dataBytes);
    for (const char c : std::string("WAVEfmt "))
        wav.push_back(static_cast<uint8_t>(c));
    platform::appendLe32(wav, 16);
    platform::appendLe16(wav, 1); // PCM
    platform::appendLe16(wav, 1); // mono
    platform::appendLe32(wav, kRate);
    // The byte rate is kRate times 2 bytes per mono 16-bit frame, and the block align that follows
    // is 2.
    platform::appendLe32(wav, kRate * 2);
    platform::appendLe16(wav, 2);
    platform::appendLe16(wav, 16);
    for (const char c : std::string("data"))
        wav.push_back(static_cast<uint8_t>(c));
    platform::appendLe32(wav, dataBytes);
    for (const int16_t s : samples)
        platform::appendLe16(wav, static_cast<uint16_t>(s));
    // The file is written whole through platform::writeWholeFile; its result is the function's
    // result.
    return platform::writeWholeFile(path, wav, platform::AtomicWriteOptions {});
}

} // namespace vantry::station::services
