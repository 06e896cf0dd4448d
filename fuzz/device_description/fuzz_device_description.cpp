// A gateway's device description comes from whatever answers on the network: the parser must
// take any bytes without reading past them, and give the texts the device dialog expects.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gateray/upnp_gateway.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string xml(reinterpret_cast<const char*>(data), size);
    const vantry::gateray::DeviceInfo info = vantry::gateray::parseDeviceDescription(xml, "http://gw/rootDesc.xml");
    if (info.texts.size() != 16)
        std::abort();
    for (const auto& [label, value] : info.texts)
        if (value.size() > size + 64)
            std::abort();
    return 0;
}
