// Which Host names the web server answers to. A browser sends the name it was given in the
// Host header; a page of another site that points its own name at the station (DNS
// rebinding) sends that name. The server answers only the station's own names: its
// addresses, localhost, the computer's name, the names its certificate holds and the names
// the station was told.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vantry::weblyn {

// The host part of a Host header in lower case ("Cam.Example:8080" -> "cam.example",
// "[::1]:80" -> "::1"), or nothing when the header is not a plain name or address with an
// optional port.
std::optional<std::string> hostOfHeader(std::string_view header);

// Whether text is an IPv4 or IPv6 address literal (as hostOfHeader gives it).
bool isAddressLiteral(std::string_view text);

class HostNames {
public:
    HostNames();

    // Names (or address literals) the station answers to besides its own addresses; cleared
    // and set whole. Each entry is taken as hostOfHeader takes a header.
    void setNames(const std::vector<std::string>& names);
    // Whether a host (as hostOfHeader gives it) is the station's. `localAddress` is the
    // address the request arrived on, always the station's own.
    bool allows(const std::string& host, const std::string& localAddress);

private:
    bool isLocalAddress(const std::string& host);

    std::mutex mutex_;
    std::set<std::string> names_;
    std::set<std::string> interfaceAddresses_;
    std::chrono::steady_clock::time_point interfacesRead_ {};
};

} // namespace vantry::weblyn
