#pragma once

#include "station/core/capture/video_format.h"

#include <cstdint>

namespace vantry::common {
class StationSettings;
} // namespace vantry::common

namespace vantry::station {

// What the stream server asks of one camera's link (32792, 32799, 32800, 32801), once the hub
// has checked the message and its camera.
struct ServerRequest {
    enum class Kind { Registers, WantsCamera, ReleasesCamera, PtzCommand };
    Kind kind = Kind::WantsCamera;
    uint16_t ptzOperation = 0; // PtzCommand: the operation the viewer asked for
    uint32_t server = 0;       // Registers: the endpoint of the program that says it is the server
};

// The four frame links to the stream server (shared memory and the server's messages), as
// the hub drives them. Implemented by the frame-link side; every call comes on the hub's
// thread.
class FrameLinkControl {
public:
    virtual ~FrameLinkControl() = default;

    // The stream server's request for one camera's link (camera already checked to be 0..3);
    // a registration comes to all four links.
    virtual void serverRequest(int cameraIndex, const ServerRequest& request) = 0;
    // A camera's capture graph has this picture format.
    virtual void frameFormat(int cameraIndex, const FrameFormat& format) = 0;
    // A camera's event began (true) or ended (false).
    virtual void eventState(int cameraIndex, bool inEvent) = 0;
    // Command 32860: serving was switched; the server gets the settings again.
    virtual void servingChanged(bool serving) = 0;
    // The site name changed: only the name goes to the server.
    virtual void siteNameChanged() {}
};

// Whether two settings differ in what the stream server is given: serving, port, connection
// limit, password check, password, and the cameras offered to viewers.
bool streamServerSettingsDiffer(const common::StationSettings& a, const common::StationSettings& b);

} // namespace vantry::station
