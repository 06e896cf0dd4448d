#pragma once

#include "station/core/web_server_control.h"

namespace vantry::station::notify {

// The newest frame of a camera converted to a 24-bit picture, whatever layout its device
// delivers; for the web server's picture files and live video and for the event mail's
// snapshots (called on their threads).
CameraPictureSource cameraPicturesOf(StationHub& hub);

} // namespace vantry::station::notify
