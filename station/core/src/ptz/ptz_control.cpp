/*
 * Bridges panel commands to a PTZ manager that is started when this object is built and stopped
 * when it is destroyed or the station closes. A command id is looked up in a fixed table and
 * becomes an operation with an argument, which is passed to the manager for one camera. Auto-focus
 * state is kept here per camera and flipped on each press. When a camera's settings are applied,
 * its slot is reloaded, and attached FrameLinks hear about it if the camera's capability mask
 * changed.
 */
#include "station/core/ptz/ptz_control.h"

#include "station/core/hub/hub_access.h"
#include "station/core/hub/hub_messages.h"
#include "station/core/serving/frame_links.h"

namespace vantry::station {

namespace {

using Op = services::PtzOperation;

// Panel and PTZ-menu commands and the operation each one performs.
struct PtzCommandRoute {
    uint32_t id;
    Op operation;
    // Preset or custom slot 0..3 for those operations; for AutoFocus, command() replaces it with
    // the toggled state.
    int argument;
};
constexpr PtzCommandRoute kPtzCommandRoutes[] = {
    { cmd::kPtzTiltUp, Op::TiltUp, 0 },
    { cmd::kPtzTiltDown, Op::TiltDown, 0 },
    { cmd::kPtzPanLeft, Op::PanLeft, 0 },
    { cmd::kPtzPanRight, Op::PanRight, 0 },
    { cmd::kPtzZoomIn, Op::ZoomIn, 0 },
    { cmd::kPtzZoomOut, Op::ZoomOut, 0 },
    { cmd::kPtzGoToPreset1, Op::GoToPreset, 0 },
    { cmd::kPtzGoToPreset1 + 1, Op::GoToPreset, 1 },
    { cmd::kPtzGoToPreset1 + 2, Op::GoToPreset, 2 },
    { cmd::kPtzGoToPreset1 + 3, Op::GoToPreset, 3 },
    { cmd::kPtzAutoFocus, Op::AutoFocus, 0 }, // the argument is the camera's new state
    { cmd::kPtzFocusNear, Op::FocusNear, 0 },
    { cmd::kPtzFocusFar, Op::FocusFar, 0 },
    { cmd::kPtzCustom1, Op::Custom, 0 },
    { cmd::kPtzCustom1 + 1, Op::Custom, 1 },
    { cmd::kPtzCustom1 + 2, Op::Custom, 2 },
    { cmd::kPtzCustom1 + 3, Op::Custom, 3 },
    { cmd::kPtzDefinePreset1, Op::SetPreset, 0 },
    { cmd::kPtzDefinePreset1 + 1, Op::SetPreset, 1 },
    { cmd::kPtzDefinePreset1 + 2, Op::SetPreset, 2 },
    { cmd::kPtzDefinePreset1 + 3, Op::SetPreset, 3 },
    { cmd::kPtzStop, Op::Stop, 0 },
};

// Guards every use of autoFocus_ as well as the manager, so an index outside
// 0..kStationCameraCount-1 is ignored.
bool validCamera(int cameraIndex)
{
    return cameraIndex >= 0 && cameraIndex < common::kStationCameraCount;
}

} // namespace

PtzControl::PtzControl(HubAccess& hub)
    : manager_({ hub.folders().dataFolder, hub.settingsPath(), [&hub](const std::string& text) { hub.diagnostic(text); } })
{
    manager_.start();
}

PtzControl::~PtzControl()
{
    manager_.stop();
}

void PtzControl::attach(FrameLinks& links)
{
    links_ = &links;
    links.setPtz(this);
}

void PtzControl::detach()
{
    // Calling detach without attach, or twice, does nothing.
    if (!links_)
        return;
    links_->setPtz(nullptr);
    links_ = nullptr;
}

int PtzControl::operate(int cameraIndex, int operation, int argument)
{
    return manager_.operate(cameraIndex, operation, argument);
}

void PtzControl::command(int cameraIndex, uint32_t commandId)
{
    if (!validCamera(cameraIndex))
        return;
    // The first entry whose id matches is used; an unknown id sends nothing.
    for (const PtzCommandRoute& route : kPtzCommandRoutes) {
        if (route.id != commandId)
            continue;
        int argument = route.argument;
        // Example: with the stored state false, the first press stores true and sends 1, and the
        // next press sends 0. The state is never read back from the camera.
        if (route.operation == Op::AutoFocus) {
            bool& on = autoFocus_[static_cast<std::size_t>(cameraIndex)];
            on = !on;
            argument = on ? 1 : 0;
        }
        operate(cameraIndex, static_cast<int>(route.operation), argument);
        return;
    }
}

bool PtzControl::autoFocusOn(int cameraIndex) const
{
    return validCamera(cameraIndex) && autoFocus_[static_cast<std::size_t>(cameraIndex)];
}

void PtzControl::cameraStateApplied(int cameraIndex, bool /*hasVideoDevice*/, const common::ChannelSettings& camera)
{
    if (!validCamera(cameraIndex))
        return;
    // The serial line is wired apart from the video: a camera whose picture is missing can
    // still be turned, so its slot is loaded either way.
    const uint32_t before = manager_.capabilityMask(cameraIndex);
    manager_.loadSlot(cameraIndex, camera.ptzControlEnabled != 0, camera.serialPort, camera.ptzProtocolId);
    // Links are told only when the mask differs from the one before the reload and links are
    // attached.
    if (manager_.capabilityMask(cameraIndex) != before && links_)
        links_->ptzCapabilityChanged(cameraIndex);
}

void PtzControl::stationClosing()
{
    // A camera still moving gets its stop code before the station ends.
    manager_.stop();
}

} // namespace vantry::station
