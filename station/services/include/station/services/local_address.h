// The computer's own IPv4 address as the address watch and the viewer show it.
#pragma once

#include <string>

namespace vantry::station::services {

// Fills address with the dotted IPv4 address of the interface that carries the default route,
// or else of the first interface that is up and not the loopback. Returns 1 on success, 0 when
// the computer has no such address (address is then left as it was).
int localIpv4Address(std::string& address);

// The interface named in the default route of a /proc/net/route text; empty when none.
std::string defaultRouteInterface(const std::string& routeTable);

} // namespace vantry::station::services
