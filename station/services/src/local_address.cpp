/*
 * Finds the IPv4 address this machine most likely uses for outgoing traffic. defaultRouteInterface
 * reads the text of the kernel routing table and names the interface of the best default route.
 * localIpv4Address then walks the interface list from getifaddrs, preferring an address on that
 * interface and otherwise taking the first IPv4 address that is up and not loopback.
 */
#include "station/services/local_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fstream>
#include <sstream>

namespace vantry::station::services {

std::string defaultRouteInterface(const std::string& routeTable)
{
    // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...; hexadecimal
    // addresses. The default route has destination and mask 0; the lowest metric wins.
    std::istringstream lines(routeTable);
    std::string line;
    // The first line holds column titles, so it is read and dropped before the loop; on empty text
    // getline fails, the loop never runs and the result stays empty.
    std::getline(lines, line); // the column titles
    std::string best;
    long bestMetric = -1;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, refCount, use, metric, mask;
        // Lines with fewer than eight fields are skipped.
        if (!(fields >> name >> destination >> gateway >> flags >> refCount >> use >> metric >> mask))
            continue;
        const unsigned long flagBits = std::strtoul(flags.c_str(), nullptr, 16);
        constexpr unsigned long kRouteUp = 0x1;
        if (destination != "00000000" || mask != "00000000" || !(flagBits & kRouteUp))
            continue;
        const long m = std::strtol(metric.c_str(), nullptr, 10);
        // A bestMetric of -1 marks that nothing has matched yet; with default routes of metric 100
        // and 600, the 100 one is kept, and on a tie the earlier line stays.
        if (bestMetric < 0 || m < bestMetric) {
            best = name;
            bestMetric = m;
        }
    }
    return best;
}

int localIpv4Address(std::string& address)
{
    std::string routeInterface;
    {
        // An unreadable route file yields empty text, so routeInterface stays empty and only the
        // first-address fallback applies.
        std::ifstream routes("/proc/net/route");
        std::stringstream text;
        text << routes.rdbuf();
        routeInterface = defaultRouteInterface(text.str());
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return 0;
    std::string routed;
    std::string first;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !(entry->ifa_flags & IFF_UP)
            || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
            continue;
        // Only the first address found on the routed interface is kept.
        if (routed.empty() && !routeInterface.empty() && routeInterface == entry->ifa_name)
            routed = text;
        if (first.empty())
            first = text;
    }
    ::freeifaddrs(list);
    // Returns 1 and writes address on success; returns 0 and leaves address untouched when
    // getifaddrs fails or no address qualifies.
    const std::string& chosen = routed.empty() ? first : routed;
    if (chosen.empty())
        return 0;
    address = chosen;
    return 1;
}

} // namespace vantry::station::services
