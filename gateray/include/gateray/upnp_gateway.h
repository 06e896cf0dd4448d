// The UPnP Internet gateway as the utility uses it: found by discovery or from its description
// URL, its static port mappings listed, added and removed, its external address and its device
// description read. Blocking calls; one object per worker thread.
#pragma once

#include "gateray/mapping_row.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vantry::gateray {

// The gateway's device description as label and value pairs, in the order the device dialog
// shows them.
struct DeviceInfo {
    std::vector<std::pair<std::string, std::string>> texts;
    // At least one of the texts that name the device (friendly name, manufacturer, model
    // name, unique device name) is not empty.
    bool identified = false;
    std::string friendlyName;
    std::string externalAddress;
};

class UpnpGateway {
public:
    UpnpGateway();
    ~UpnpGateway();
    UpnpGateway(const UpnpGateway&) = delete;
    UpnpGateway& operator=(const UpnpGateway&) = delete;

    // Opens the gateway from its description URL, or by SSDP discovery when the URL is empty.
    // 1 on success; 0 with the reason in error().
    int open(const std::string& descriptionUrl);
    // The description URL of the opened gateway (to skip discovery next time).
    std::string descriptionUrl() const;

    // The number of entries, or -1 when the gateway does not tell it.
    int mappingCount();
    // 1 and the row for that index; 0 at the end of the list or on failure.
    int mappingAt(int index, MappingRow& row);
    // 1 on success; 0 with the gateway's error code in lastCode() and the reason in error().
    int addMapping(const MappingRow& row);
    int deleteMapping(const std::string& externalPort, const std::string& protocol);
    int externalAddress(std::string& address);
    int deviceInfo(DeviceInfo& info);

    int lastCode() const { return lastCode_; }
    const std::string& error() const { return error_; }

    // The UPnP error code a gateway gives for a mapping it does not have.
    static constexpr int kNoSuchEntry = 714;

private:
    struct State;
    std::unique_ptr<State> state_;
    int lastCode_ = 0;
    std::string error_;
};

// Parses a root device description (exposed for tests): the texts of the root device and the
// counts of its services and child devices.
DeviceInfo parseDeviceDescription(const std::string& xml, const std::string& descriptionUrl);

} // namespace vantry::gateray
