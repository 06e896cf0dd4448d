/*
 * Plays an alarm file through a GStreamer playbin held in pipeline_. Each play stops the previous
 * sound first, and stop or destruction sets the pipeline to NULL and releases it.
 */
#include "viewer/alarm_sound.h"

#include "plugins/gst_ref.h"

#include <gst/gst.h>

#include <filesystem>

namespace vantry::viewer {

AlarmSound::~AlarmSound()
{
    stop();
}

// Returns false for an empty name, a path that is not a regular file (a filesystem error counts as
// not), or any failing GStreamer step. Every false return leaves pipeline_ null.
bool AlarmSound::play(const std::string& file)
{
    stop();
    std::error_code ec;
    if (file.empty() || !std::filesystem::is_regular_file(file, ec))
        return false;
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    plugins::GstObjectRef<GstElement> playbin(gst_element_factory_make("playbin", nullptr));
    if (!playbin)
        return false;
    const plugins::GCharRef uri(gst_filename_to_uri(file.c_str(), nullptr));
    if (!uri)
        return false;
    g_object_set(playbin.get(), "uri", uri.get(), nullptr);
    // A box without a sound card still raises its alarm on screen: no audio sink, no sound.
    if (gst_element_set_state(playbin.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_element_set_state(playbin.get(), GST_STATE_NULL);
        return false;
    }
    // The guard hands the element over only after PLAYING was accepted; until then the guard
    // releases it on each early return.
    pipeline_ = playbin.release();
    return true;
}

void AlarmSound::stop()
{
    if (!pipeline_)
        return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
}

} // namespace vantry::viewer
