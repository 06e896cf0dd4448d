// The three kinds of viewer the live-video benchmark puts in front of the station, each as the
// real client would be: a player on GStreamer's rtspsrc over TCP, a browser stand-in on
// webrtcbin (a receive-only offer, as a browser makes it), and a browser reading the MJPEG
// stream. Each counts the pictures and the bytes it received; the RTSP player can also keep
// each picture's arrival time with its slice hash, for the delay figures.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantry::bench {

struct Arrival {
    uint64_t hash = 0;
    std::chrono::steady_clock::time_point at;
};

// Pictures and bytes as they come; read from any thread.
struct ReceiveCount {
    std::atomic<long> pictures { 0 };
    std::atomic<long long> bytes { 0 };
};

// RTP packets counted as they reach the depayloader (header and payload: what the transport
// carried, less its own framing), pictures as depayloaded access units.
class RtspViewer {
public:
    explicit RtspViewer(std::string url);
    ~RtspViewer();
    RtspViewer(const RtspViewer&) = delete;
    RtspViewer& operator=(const RtspViewer&) = delete;
    bool start();
    void stop();
    const ReceiveCount& count() const { return count_; }
    // Arrivals are kept only while recording.
    void setRecording(bool on) { recording_ = on; }
    std::vector<Arrival> arrivals() const;
    std::string error() const; // the pipeline's error, or empty

private:
    static GstFlowReturn onPicture(GstAppSink* sink, gpointer data);
    static void onPadAdded(GstElement* source, GstPad* pad, gpointer data);

    std::string url_;
    GstElement* pipeline_ = nullptr;
    ReceiveCount count_;
    std::atomic<bool> recording_ { false };
    mutable std::mutex mutex_;
    std::vector<Arrival> arrivals_;
};

// A receive-only webrtcbin peer: H.264 in packetization mode 1, constrained baseline, as a
// browser offers it. Bytes are the RTP packets leaving webrtcbin (after SRTP).
class WebRtcViewer {
public:
    WebRtcViewer() = default;
    ~WebRtcViewer();
    WebRtcViewer(const WebRtcViewer&) = delete;
    WebRtcViewer& operator=(const WebRtcViewer&) = delete;
    // The offer with all its candidates, or empty when it could not be made.
    std::string makeOffer();
    bool takeAnswer(const std::string& answer);
    void stop();
    const ReceiveCount& count() const { return count_; }

private:
    static GstFlowReturn onPicture(GstAppSink* sink, gpointer data);
    static void onPadAdded(GstElement* webrtc, GstPad* pad, gpointer data);

    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    ReceiveCount count_;
};

// GET /live/N.mjpg read continuously from a source address of its own (a browser on its own
// computer: the web server lets one address hold only a few connections). Bytes are all the
// response's bytes; pictures are counted by the part boundary.
class MjpegViewer {
public:
    MjpegViewer(std::string url, std::string sourceAddress);
    ~MjpegViewer();
    MjpegViewer(const MjpegViewer&) = delete;
    MjpegViewer& operator=(const MjpegViewer&) = delete;
    void start();
    void stop();
    const ReceiveCount& count() const { return count_; }
    // The first picture's size (from its JPEG frame header), 0x0 before it came.
    std::pair<int, int> pictureSize() const { return { width_.load(), height_.load() }; }
    std::string error() const;

private:
    static size_t onData(char* data, size_t size, size_t count, void* user);

    std::string url_;
    std::string sourceAddress_;
    std::thread thread_;
    std::atomic<bool> stopping_ { false };
    ReceiveCount count_;
    std::string tail_; // the last bytes read, where a boundary or frame header may begin
    std::atomic<int> width_ { 0 };
    std::atomic<int> height_ { 0 };
    mutable std::mutex mutex_;
    std::string error_;
};

// One HTTP request of a WHEP client: status, Location and body (-1: no answer).
struct HttpReply {
    long status = -1;
    std::string location;
    std::string body;
};
HttpReply httpRequest(const std::string& method, const std::string& url, const std::string& sdpBody = {});

} // namespace vantry::bench
