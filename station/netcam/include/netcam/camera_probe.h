// The "Test" of a network camera: one connection attempt that answers within a time limit
// with the codec, picture size and rate, or with the reason it failed. Runs on a thread of its
// own and reports once through a callback; the caller never waits for the network.
#pragma once

#include "netcam/network_source.h"

#include <functional>
#include <memory>
#include <string>

namespace vantry::netcam {

struct ProbeResult {
    bool ok = false;
    StreamInfo info; // codec, width, height, rate (0 when the stream did not say it in time), sound
    Problem problem = Problem::None;
    std::string detail; // passwords hidden
    int elapsedMs = 0;

    // One line for a dialog or a log: "H.264 1920x1080 at 25 pictures/s, sound AAC" or the reason.
    std::string summary() const;
};

class CameraProbe {
public:
    // Starts at once. `done` is called exactly once, on the probe's thread, within `limitMs`.
    CameraProbe(std::string url, Transport transport, std::function<void(const ProbeResult&)> done, int limitMs = 10000);
    // Cancels a probe still running (its callback then does not come) and waits for its thread,
    // which ends within a fraction of a second.
    ~CameraProbe();
    CameraProbe(const CameraProbe&) = delete;
    CameraProbe& operator=(const CameraProbe&) = delete;

    bool finished() const;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace vantry::netcam
