// What the live-video tests share: a camera made in the test (a GStreamer pipeline whose
// pictures, raw or H.264, and sound go into a LiveFeed, as the station's cameras will), a
// player that reads an RTSP mount with GStreamer's rtspsrc, and a log that tests can read.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "liveout/live_feed.h"
#include "liveout/live_limits.h"

namespace vantry::liveout::test {

// Log lines written by the code under test, readable from the test's thread.
class LogBook {
public:
    LogFunction function()
    {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        };
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    int count(const std::string& part) const
    {
        std::lock_guard lock(mutex_);
        int found = 0;
        for (const auto& line : lines_)
            if (line.find(part) != std::string::npos)
                ++found;
        return found;
    }
    std::string all() const
    {
        std::string text;
        for (const auto& line : lines())
            text += line + "\n";
        return text;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

enum class CameraKind { Raw, H264 };
enum class CameraSound { None, Alaw, Aac };

struct CameraShape {
    CameraKind kind = CameraKind::Raw;
    int width = 320;
    int height = 240;
    int rate = 25;
    CameraSound sound = CameraSound::None;
    int keyFrameInterval = 0; // pictures; 0: two seconds' worth (H.264 cameras)
    int bitrateKbps = 0;      // 0: the encoder's default (H.264 cameras)
};

// A camera of the test: videotestsrc (a moving ball) at the shape's size and rate, encoded
// to H.264 by the camera itself for CameraKind::H264; every picture goes into the feed. Keeps
// the H.264 access units it sent when asked to.
class TestCamera {
public:
    TestCamera(std::shared_ptr<LiveFeed> feed, CameraShape shape, bool keepSentUnits = false);
    ~TestCamera();
    bool start();
    void stop();
    int picturesSent() const { return picturesSent_.load(); }
    std::vector<std::vector<uint8_t>> sentUnits() const;

private:
    static GstFlowReturn onVideo(GstAppSink* sink, gpointer data);
    static GstFlowReturn onSound(GstAppSink* sink, gpointer data);

    std::shared_ptr<LiveFeed> feed_;
    CameraShape shape_;
    bool keepSentUnits_;
    GstElement* pipeline_ = nullptr;
    std::atomic<int> picturesSent_ { 0 };
    mutable std::mutex mutex_;
    std::vector<std::vector<uint8_t>> sentUnits_;
};

// A player built on rtspsrc: depayloaded H.264 access units into an appsink, counted with
// their arrival times; the caps say the picture size (through h264parse).
class RtspPlayer {
public:
    // transport "tcp" or "udp"; user and password may be empty.
    RtspPlayer(const std::string& url, const std::string& transport = "tcp", const std::string& user = {},
               const std::string& password = {}, bool keepUnits = false);
    ~RtspPlayer();
    bool start();
    // Pictures that arrived, and those that arrived within [from, to) after the first one.
    int pictures() const { return pictures_.load(); }
    int picturesBetween(std::chrono::milliseconds from, std::chrono::milliseconds to) const;
    int width() const { return width_.load(); }
    int height() const { return height_.load(); }
    bool soundArrived() const { return soundBuffers_.load() > 0; }
    // The error the pipeline reported, or empty.
    std::string error() const;
    std::vector<std::vector<uint8_t>> units() const;

private:
    static GstFlowReturn onPicture(GstAppSink* sink, gpointer data);
    static GstFlowReturn onSound(GstAppSink* sink, gpointer data);
    static void onPadAdded(GstElement* source, GstPad* pad, gpointer data);

    std::string url_;
    std::string transport_;
    std::string user_;
    std::string password_;
    bool keepUnits_;
    GstElement* pipeline_ = nullptr;
    std::atomic<int> pictures_ { 0 };
    std::atomic<int> soundBuffers_ { 0 };
    std::atomic<int> width_ { 0 };
    std::atomic<int> height_ { 0 };
    mutable std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
    std::vector<std::vector<uint8_t>> units_;
};

// A browser stand-in: webrtcbin making a receive-only offer (H.264 in packetization mode 1,
// and sound when asked), taking the answer, and counting the pictures (depayloaded access
// units) and sound packets it gets.
class WhepViewer {
public:
    struct Options {
        std::string videoCaps = "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102,"
                                "packetization-mode=(string)1,profile-level-id=(string)42e01f";
        std::string soundCaps; // e.g. "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=111"
        bool keepUnits = false;
    };
    explicit WhepViewer(Options options);
    ~WhepViewer();
    // The offer with its candidates, or empty when it could not be made.
    std::string makeOffer();
    bool takeAnswer(const std::string& answer);
    void stop();
    int pictures() const { return pictures_.load(); }
    int picturesBetween(std::chrono::milliseconds from, std::chrono::milliseconds to) const;
    bool soundArrived() const { return soundBuffers_.load() > 0; }
    std::vector<std::vector<uint8_t>> units() const;

private:
    static void onPadAdded(GstElement* webrtc, GstPad* pad, gpointer data);
    static GstFlowReturn onPicture(GstAppSink* sink, gpointer data);
    static GstFlowReturn onSound(GstAppSink* sink, gpointer data);

    Options options_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    std::atomic<int> pictures_ { 0 };
    std::atomic<int> soundBuffers_ { 0 };
    mutable std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
    std::vector<std::vector<uint8_t>> units_;
};

// gst_init once, with the build's plug-ins found (x264enc and friends are the system's).
void initGStreamer();

} // namespace vantry::liveout::test
