// Network cameras made by the tests themselves, on the loopback: an RTSP camera on GStreamer's
// RTSP server library that serves coded pictures the test knows byte for byte, and an HTTP
// MJPEG camera. Also used by the fake-camera program that tests kill and start again, and by
// the benchmark.
#pragma once

#include "platform/unique_fd.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vantry::test {

enum class FakeCodec { H264, H265, Jpeg };

struct CodedUnit {
    std::vector<uint8_t> bytes;
    bool keyFrame = false;
};

// Encodes a moving test picture (a ball on a pattern) into coded pictures: H.264 with x264
// (no B-frames, a key frame every `keyInterval` pictures, parameter sets before every key
// frame), H.265 with x265, or JPEG pictures.
// `pattern` is a videotestsrc pattern with its options ("ball", "smpte horizontal-speed=4").
std::vector<CodedUnit> makeClip(FakeCodec codec, int width, int height, int rate, int pictures, int keyInterval,
                                int bitrateKbps = 0, const std::string& pattern = "ball");

// Saves and loads a clip (for the benchmark, whose 1080p clip takes a while to encode).
bool saveClip(const std::string& path, const std::vector<CodedUnit>& clip);
bool loadClip(const std::string& path, std::vector<CodedUnit>& clip);

// A clip into an MP4 file with gst-launch's help (for file:// sources).
bool writeMp4(const std::string& path, int width, int height, int rate, int pictures);

struct FakeStream {
    std::string mount = "/main";
    FakeCodec codec = FakeCodec::H264;
    std::vector<CodedUnit> clip; // played in a loop
    int rate = 25;
    int sessionPictures = 0; // > 0: each session ends (end of stream) after this many pictures
    bool withSound = false;  // a tone beside the video: G.711 A-law, or AAC when `aacSound`
    bool aacSound = false;
    bool garbage = false; // random bytes in place of coded pictures
};

class FakeRtspCamera {
public:
    // A camera on 127.0.0.1:port (0: any free port); user and password empty: no authentication.
    FakeRtspCamera(int port, std::string user, std::string password);
    ~FakeRtspCamera();
    FakeRtspCamera(const FakeRtspCamera&) = delete;
    FakeRtspCamera& operator=(const FakeRtspCamera&) = delete;

    void addStream(FakeStream stream); // before start()
    enum class Auth { BasicAndDigest, BasicOnly, DigestOnly };
    void setAuth(Auth auth) { auth_ = auth; } // before start()
    void setSessionTimeout(int seconds) { sessionTimeoutSeconds_ = seconds; } // before start(); 0: the library's 60 s
    bool start();
    int port() const { return port_; }
    // rtsp://[user:password@]127.0.0.1:port/mount
    std::string url(const std::string& mount, bool withCredentials = true) const;
    int sessionsStarted() const { return sessions_.load(); }

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    std::string user_;
    std::string password_;
    std::atomic<int> sessions_ { 0 };
    Auth auth_ = Auth::BasicAndDigest;
    int sessionTimeoutSeconds_ = 0;
};

// An HTTP camera sending JPEG pictures as multipart/x-mixed-replace at `rate` per second on
// /video; Basic authentication when a user is given.
class FakeMjpegCamera {
public:
    FakeMjpegCamera(std::vector<CodedUnit> jpegs, int rate, std::string user, std::string password);
    ~FakeMjpegCamera();
    FakeMjpegCamera(const FakeMjpegCamera&) = delete;
    FakeMjpegCamera& operator=(const FakeMjpegCamera&) = delete;
    bool start();
    int port() const { return port_; }
    std::string url(const std::string& path = "/video", bool withCredentials = true) const;
    int clients() const { return clients_.load(); }

private:
    void serve(int client);

    std::vector<CodedUnit> jpegs_;
    int rate_;
    std::string user_;
    std::string password_;
    platform::UniqueFd listenFd_;
    int port_ = 0;
    std::atomic<bool> stopping_ { false };
    std::atomic<int> clients_ { 0 };
    std::thread acceptor_;
    std::vector<std::thread> servers_;
};

// The NAL units of a byte-stream access unit without their start codes (00 00 01 or 00 00 00 01
// are the same to a decoder), for comparing what a camera sent with what arrived.
std::vector<std::vector<uint8_t>> nalUnits(const uint8_t* data, size_t size);

} // namespace vantry::test
