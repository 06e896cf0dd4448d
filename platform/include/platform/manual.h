// The user manual that the build lays beside the programs, and opening it for the Help
// commands of the station and the viewer.
#pragma once

#include "platform/program_launcher.h"

#include <string>

namespace vantry::platform {

// The manual's first page in programFolder: manual/index.html when the build could make HTML,
// else the Markdown pages' manual/index.md. Empty when neither is there.
std::string manualPath(const std::string& programFolder);

// Opens the manual with the desktop's opener (xdg-open). False when there is no manual or the
// opener cannot be started; onExit hears whether the opener found a program to show it.
bool openManual(const std::string& programFolder, ExitHandler onExit = {});

} // namespace vantry::platform
