// Camera answers come from anyone on the network: a discovery match, a profile list, a fault.
// Whatever arrives, the reader must stay inside its input and its limits, and what it hands on
// (addresses, sizes) must be what the station can use.
#include "netcam/camera_url.h"
#include "netcam/onvif_media.h"
#include "netcam/soap_xml.h"
#include "netcam/ws_discovery.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

size_t countElements(const vantry::netcam::XmlElement& element, int depth)
{
    if (depth > 64)
        std::abort();
    size_t count = 1;
    for (const auto& child : element.children)
        count += countElements(child, depth + 1);
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace vantry::netcam;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (const auto root = parseXml(input)) {
        if (countElements(*root, 1) > XmlLimits {}.maxElements)
            std::abort();
        (void)root->find("Body");
        (void)root->path("Header/RelatesTo");
    }
    for (const DiscoveredCamera& camera : parseProbeMatches(input)) {
        if (camera.serviceUrls.empty())
            std::abort();
        for (const std::string& url : camera.serviceUrls)
            if (!parseCameraUrl(url))
                std::abort();
    }
    for (const OnvifProfile& profile : parseProfiles(input)) {
        if (profile.token.empty() || profile.width < 0 || profile.height < 0 || profile.rate < 0)
            std::abort();
    }
    if (const std::string uri = parseStreamUri(input); !uri.empty() && !parseCameraUrl(uri))
        std::abort();
    if (const std::string address = parseMediaAddress(input); !address.empty() && !parseCameraUrl(address))
        std::abort();
    (void)parseSoapFault(input);
    (void)parseCameraTime(input);
    return 0;
}
