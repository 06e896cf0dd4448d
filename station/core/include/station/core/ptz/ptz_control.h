// The station's pan-tilt-zoom: the PTZ manager with its serial worker, fed by the hub (panel
// buttons and the PTZ menu of the selected camera), by remote viewers through the stream server,
// and by every camera's saved PTZ settings.
#pragma once

#include "station/core/hub/station_event_listener.h"
#include "station/services/ptz_mgr.h"

#include <array>
#include <cstdint>

namespace vantry::station {

class StationHub;
class FrameLinks;

class PtzControl final : public StationEventListener {
public:
    // Registers with the hub (camera states, PTZ commands) and starts the serial worker. The
    // hub must outlive this object or be gone before it.
    explicit PtzControl(StationHub& hub);
    ~PtzControl() override;
    PtzControl(const PtzControl&) = delete;
    PtzControl& operator=(const PtzControl&) = delete;

    services::CZtPTZMgr& manager() { return manager_; }

    // A PTZ operation (5-17, see CZtPTZMgr) for a camera: 1 when handled.
    int operate(int cameraIndex, int operation, int argument = 0);
    // A panel or PTZ-menu command id (32801-32806, 32841-32856) for a camera.
    void command(int cameraIndex, uint32_t commandId);
    // What the camera can do, as viewers are told (0 without PTZ).
    uint32_t capabilityMask(int cameraIndex) const { return manager_.CapabilityMask(cameraIndex); }
    bool autoFocusOn(int cameraIndex) const;

    // Joins the stream server's side: remote PTZ commands of viewers (32792) are performed here,
    // and each camera's capability goes to the server (32824), again whenever it changes. The
    // links must stay until this object is gone or detached.
    void attach(FrameLinks& links);
    void detach();

    // StationEventListener
    void cameraStateApplied(int cameraIndex, bool hasVideoDevice, const common::ChannelSettings& camera) override;
    void stationClosing() override;

private:
    services::CZtPTZMgr manager_;
    std::array<bool, services::kPtzCameraCount> autoFocus_ {};
    FrameLinks* links_ = nullptr;
};

} // namespace vantry::station
