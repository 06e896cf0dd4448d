// The station's pan-tilt-zoom: the PTZ manager with its serial worker, fed by the hub (panel
// buttons and the PTZ menu of the selected camera), by remote viewers through the stream server,
// and by every camera's saved PTZ settings.
#pragma once

#include "common/camera_word.h"
#include "station/core/hub/station_event_listener.h"
#include "station/core/ptz/ptz_link.h"
#include "station/services/ptz_mgr.h"

#include <array>
#include <cstdint>

namespace vantry::station {

class HubAccess;
class FrameLinks;

// The owner hands it to the hub twice, as its PTZ (setPtz) and as a listener to the cameras'
// applied states (addEventListener), before the channels are built.
class PtzControl final : public PtzLink, public StationEventListener {
public:
    // Starts the serial worker. The hub must outlive this object.
    explicit PtzControl(HubAccess& hub);
    ~PtzControl() override;
    PtzControl(const PtzControl&) = delete;
    PtzControl& operator=(const PtzControl&) = delete;

    services::CZtPTZMgr& manager() { return manager_; }

    // PtzLink. A PTZ operation (5-17, see CZtPTZMgr) for a camera: 1 when handled.
    int operate(int cameraIndex, int operation, int argument = 0) override;
    void command(int cameraIndex, uint32_t commandId) override;
    uint32_t capabilityMask(int cameraIndex) const override { return manager_.capabilityMask(cameraIndex); }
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
    std::array<bool, common::kStationCameraCount> autoFocus_ {};
    FrameLinks* links_ = nullptr;
};

} // namespace vantry::station
