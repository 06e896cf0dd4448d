// A network camera for the live-video benchmark: one live H.264 stream on an RTSP server on
// the loopback that every session shares, as a real camera's encoder does, so that the station
// and a player reading the camera directly get each picture at the same moment. The pictures
// are a clip played in a loop; each one's push time is kept, for the delay figures.
#pragma once

#include "fake_camera.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantry::bench {

using Clock = std::chrono::steady_clock;

// A picture's identity across the camera, the station and the players: a hash of its slice
// NAL units (the parameter sets a path may add or drop do not count). 0: no slice in it.
uint64_t sliceHash(const uint8_t* data, size_t size);

class SharedCamera {
public:
    SharedCamera(std::vector<test::CodedUnit> clip, int rate);
    ~SharedCamera();
    SharedCamera(const SharedCamera&) = delete;
    SharedCamera& operator=(const SharedCamera&) = delete;

    // Listens on 127.0.0.1 (any free port) and starts the pictures; false when it cannot listen.
    bool start();
    std::string url() const; // rtsp://127.0.0.1:PORT/cam
    int sessions() const { return sessions_.load(); }

    // The clip index of a picture's slice hash, or -1 for one the clip does not hold.
    int clipIndexOf(uint64_t hash) const;
    // When clip picture `index` was last pushed at or before `moment` (nothing: never).
    bool pushedBefore(int index, Clock::time_point moment, Clock::time_point& pushed) const;

    struct Impl;

private:
    void pushPictures();

    std::unique_ptr<Impl> impl_;
    std::vector<test::CodedUnit> clip_;
    std::vector<uint64_t> hashes_;
    int rate_;
    int port_ = 0;
    std::atomic<bool> stopping_ { false };
    std::atomic<int> sessions_ { 0 };
    std::thread pusher_;
    mutable std::mutex mutex_;
    std::vector<std::vector<Clock::time_point>> pushes_; // per clip index, in time order
};

} // namespace vantry::bench
