// Restarting the computer from this process: logind's Reboot over the system bus. The
// request comes from the calling process itself, not from a program it starts, so that the
// system's policy can grant the restart to exactly this process (a service's main process)
// and to nothing else its user runs.
#pragma once

#include <string>

namespace vantry::platform {

// How long logind may take to answer (it asks polkit first).
inline constexpr int kRebootCallTimeoutMs = 15000;

// True when logind accepted the restart; otherwise *error says why (no system bus, no
// logind, the policy refused).
bool requestReboot(std::string* error);

} // namespace vantry::platform
