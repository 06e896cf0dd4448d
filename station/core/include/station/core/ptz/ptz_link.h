#pragma once

#include <cstdint>

namespace vantry::station {

// The station's pan-tilt-zoom as the hub and the frame links reach it: panel and PTZ-menu
// commands, viewers' operations, and what each camera can do. Implemented by PtzControl; every
// call comes on the hub's thread.
class PtzLink {
public:
    virtual ~PtzLink() = default;

    // A panel or PTZ-menu command id (32801-32806, 32841-32856) for a camera.
    virtual void command(int cameraIndex, uint32_t commandId) = 0;
    // A PTZ operation (5-17) for a camera, as a viewer asks for it: 1 when handled.
    virtual int operate(int cameraIndex, int operation, int argument = 0) = 0;
    // What the camera can do, as viewers and the panel are told (0 without PTZ).
    virtual uint32_t capabilityMask(int cameraIndex) const = 0;
};

} // namespace vantry::station
