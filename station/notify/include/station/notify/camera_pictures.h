#pragma once

#include "common/picture.h"

namespace vantry::station {
class StationHub;
}

namespace vantry::station::notify {

// The newest frame of a camera as a JPEG, whatever layout its device delivers: for the web
// server's picture files and live video and for the event mail's and FTP's pictures (called on
// their threads, each with its own encoder).
common::CameraJpegSource cameraPicturesOf(StationHub& hub);

} // namespace vantry::station::notify
