// The station's alarm: one sound at a time on a GStreamer playbin (any format GStreamer
// plays), looping until stopped when asked. A new alarm always replaces the one playing, also
// when the same camera raises it again, so that no sound is ever left that cannot be stopped.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

typedef struct _GstElement GstElement;

namespace vantry::station::services {

class AlarmPlayer {
public:
    // audioSink: a launch description for the sound output (tests give "fakesink sync=true");
    // empty: GStreamer's automatic choice.
    explicit AlarmPlayer(std::string audioSink = {});
    ~AlarmPlayer();
    AlarmPlayer(const AlarmPlayer&) = delete;
    AlarmPlayer& operator=(const AlarmPlayer&) = delete;

    // Stops any alarm, then plays file for camera; false (and no sound) when the file is
    // missing or cannot be played, with the reason in errorText.
    bool start(int camera, const std::string& file, bool loop, std::string* errorText = nullptr);
    // Stops the alarm, whichever camera started it.
    void stop();

    // False once a sound that does not loop has played to its end.
    bool isPlaying();
    // The camera whose alarm plays, -1 when none.
    int camera();
    // How often the sound started over (tests).
    int repeats() const { return repeats_; }

private:
    static void onAboutToFinish(GstElement* playbin, void* self);
    void stopLocked();

    std::string audioSink_;
    std::mutex mutex_;
    GstElement* playbin_ = nullptr;
    std::string uri_;
    int camera_ = -1;
    std::atomic<bool> loop_ { false };
    std::atomic<int> repeats_ { 0 };
};

// Writes a default alarm sound (a short two-tone WAV made here, no file from elsewhere) to
// path when no file is there. True when the file is there afterwards.
bool ensureDefaultAlarmSound(const std::string& path);

} // namespace vantry::station::services
