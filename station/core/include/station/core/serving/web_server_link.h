// What the hub asks of the web server's control (remote viewing in a browser). Called on the
// hub's thread.
#pragma once

#include "common/station_settings.h"

#include <string>

namespace vantry::station {

class WebServerLink {
public:
    virtual ~WebServerLink() = default;
    // A browser asked for pictures (message 32868): the picture threads start unless they run,
    // and a service that should run but does not is started again.
    virtual void picturesWanted() = 0;
    // "Enable Remote Viewing on Internet Browser" (32859).
    virtual void toggleServing() = 0;
    // The Remote Viewing Options were confirmed; `before` holds the settings they replaced.
    virtual void optionsApplied(const common::StationSettings& before) = 0;
    // A capture device is reconfigured: the service stops until resume.
    virtual void pauseForDeviceChange() = 0;
    virtual void resumeAfterDeviceChange() = 0;
    virtual bool isServing() const = 0;
    // Before the channels go: the pictures threads end and the service stops.
    virtual void stationClosing() = 0;
    // A camera's recording or detection, or another state the start page shows, changed.
    virtual void stationStateChanged() {}
    // The SHA-256 fingerprint of the certificate HTTPS uses ("AB:CD:..."), empty without one.
    virtual std::string certificateFingerprint() const { return {}; }
};

// The port browsers use to reach the station: the HTTPS port while HTTPS is on (the plain
// port then only redirects there), else the plain port. The router maps this one.
inline int webPublicPort(const common::StationSettings& settings)
{
    if (settings.webHttps != 0)
        return settings.webHttpsPort > 0 ? settings.webHttpsPort : 8443;
    return settings.webServerPort > 0 ? settings.webServerPort : 80;
}

} // namespace vantry::station
