// The names by which the Vantry programs find each other's message endpoints. A program
// registers under its class name; gateray is found by its title.
#pragma once

namespace vantry::common::endpoint {

inline constexpr const char* kStationClass = "VYWatch";
inline constexpr const char* kServerClass = "VYVServer";
inline constexpr const char* kViewerClass = "VYRemote";
inline constexpr const char* kPlayerClass = "VYPlayer";
inline constexpr const char* kGaterayTitle = "Gateray";

} // namespace vantry::common::endpoint
