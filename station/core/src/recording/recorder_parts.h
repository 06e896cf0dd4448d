// What the recorder's three parts share. Private to the recording room.
#pragma once

#include <cstdio>
#include <string>

namespace vantry::station::recorder_detail {

// "CH01 - ": how the text log names a camera.
inline std::string cameraPrefix(int cameraIndex)
{
    char text[32];
    std::snprintf(text, sizeof text, "CH%02d - ", cameraIndex + 1);
    return text;
}

} // namespace vantry::station::recorder_detail
