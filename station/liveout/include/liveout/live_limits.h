// What one live-video viewer may hold, and the log function every part of the room writes
// its refusals and stops to. One struct, so that tests can shorten the times.
#pragma once

#include <functional>
#include <string>

namespace vantry::liveout {

// One line for the station's text log (refusals, lock-outs, sessions ended and why).
using LogFunction = std::function<void(const std::string& line)>;

struct LiveLimits {
    int maxSessions = 16;                 // RTSP sessions, and WebRTC sessions, each
    int idleTimeoutSeconds = 30;          // a session (or a connection without one) that sends nothing is ended
    int failuresBeforeLockOut = 5;        // wrong passwords from one address ...
    int failureWindowSeconds = 60;        // ... within this window ...
    int lockOutSeconds = 60;              // ... shut that address out this long
    int refusalLogSeconds = 60;           // one log line per refused address in this period
    int maxConnections = 32;              // open RTSP connections, with or without a session
    int queuedPictures = 30;              // pictures waiting for one viewer; beyond, it skips to the next key frame
    int queuedSoundBuffers = 50;          // the same for sound, dropped one by one
    int firstPictureSeconds = 10;         // a new viewer gets no answer when no key frame comes this long
    int encoderLingerMilliseconds = 2000; // a shared encoder keeps running this long after its last viewer
    int gatheringMilliseconds = 5000;     // longest wait for a WebRTC answer's candidates
    int maxOfferBytes = 65536;            // largest SDP offer taken
};

} // namespace vantry::liveout
