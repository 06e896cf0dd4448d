/*
 * Talks to a UPnP Internet gateway through miniupnpc and turns its answers into text rows for
 * display. open() must succeed first: it finds the gateway, either from a given description URL or
 * by SSDP discovery, and fills the shared State with the gateway's URLs, service data and local
 * address. Each later call checks State::opened and then sends its request to the first WAN
 * service's control URL. Failures go into error_ and lastCode_ for the caller to read.
 * parseDeviceDescription() reads the root device's fields from the description XML that
 * deviceInfo() downloads.
 */
#include "gateray/upnp_gateway.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/miniwget.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <miniupnpc/upnpreplyparse.h>

#include <cstdlib>
#include <cstring>

namespace vantry::gateray {

namespace {

// Milliseconds upnpDiscover waits for SSDP answers before it returns the devices heard so far.
constexpr int kDiscoveryDelayMs = 2000;

// Values go into a SOAP body as they are: a description typed by the user may hold '<' or '&'.
std::string xmlEscape(const std::string& text)
{
    // Each of the five predefined XML characters becomes its entity; every other byte is copied
    // unchanged, so "a<b" becomes "a&lt;b".
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

// Reverses xmlEscape for the five predefined entities only: "R&amp;D" gives "R&D", while an '&'
// that starts no known entity, as in "&#38;", is copied as it stands.
std::string xmlUnescape(const std::string& text)
{
    static const std::pair<const char*, char> entities[] = {
        { "&amp;", '&' }, { "&lt;", '<' }, { "&gt;", '>' }, { "&quot;", '"' }, { "&apos;", '\'' }
    };
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [name, value] : entities) {
                // Near the end of the text, compare() clamps the length to what is left, so a
                // cut-off entity such as a trailing "&am" never matches.
                if (text.compare(i, std::strlen(name), name) == 0) {
                    out.push_back(value);
                    i += std::strlen(name);
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced)
            out.push_back(text[i++]);
    }
    return out;
}

// Strips blanks, tabs, CR and LF from both ends; empty or all-blank text gives an empty string.
std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    // For "  ab \n", first is 2 and last is 3, so substr(2, 2) gives "ab".
    return text.substr(first, last - first + 1);
}

// The local name of a tag ("s:Envelope" -> "Envelope").
std::string localName(const std::string& name)
{
    const auto colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

} // namespace

// Holds what miniupnpc filled in; opened tells the destructor whether urls holds anything for
// FreeUPNPUrls to release.
struct UpnpGateway::State {
    UPNPUrls urls {};
    IGDdatas data {};
    char lanAddress[64] = {};
    bool opened = false;
    ~State()
    {
        if (opened)
            FreeUPNPUrls(&urls);
    }
};

UpnpGateway::UpnpGateway()
    : state_(std::make_unique<State>())
{
}
UpnpGateway::~UpnpGateway() = default;

// Returns 1 on success and 0 on failure with error_ set; error_ and lastCode_ are cleared first so
// that they only describe this attempt.
int UpnpGateway::open(const std::string& descriptionUrl)
{
    error_.clear();
    lastCode_ = 0;
    if (!descriptionUrl.empty()) {
        if (UPNP_GetIGDFromUrl(descriptionUrl.c_str(), &state_->urls, &state_->data, state_->lanAddress,
                               sizeof state_->lanAddress)
            != 1) {
            error_ = "No Internet gateway answers at " + descriptionUrl;
            return 0;
        }
        // Set before the controlURL check, so the destructor still frees the URLs that were filled
        // in even when the device has no WAN connection service.
        state_->opened = true;
        if (!state_->urls.controlURL || !*state_->urls.controlURL) {
            error_ = "The device at " + descriptionUrl + " offers no WAN connection service";
            return 0;
        }
        return 1;
    }
    int discoverError = 0;
    // No multicast interface, no minissdpd socket, any local port, IPv4 only, and a multicast TTL
    // of 2.
    UPNPDev* devices = upnpDiscover(kDiscoveryDelayMs, nullptr, nullptr, 0, 0, 2, &discoverError);
    if (!devices) {
        error_ = "No UPnP Internet gateway was found on the network";
        return 0;
    }
    // Any nonzero result counts as a gateway found.
    const int found = UPNP_GetValidIGD(devices, &state_->urls, &state_->data, state_->lanAddress, sizeof state_->lanAddress);
    // The device list is only needed for the choice; urls and data hold what later calls use.
    freeUPNPDevlist(devices);
    if (found == 0) {
        error_ = "No UPnP Internet gateway was found on the network";
        return 0;
    }
    state_->opened = true;
    return 1;
}

// Empty when not opened or when miniupnpc gave no root description URL.
std::string UpnpGateway::descriptionUrl() const
{
    return state_->opened && state_->urls.rootdescURL ? state_->urls.rootdescURL : "";
}

// -1 both when not opened and when the request fails; neither error_ nor lastCode_ is set here.
int UpnpGateway::mappingCount()
{
    if (!state_->opened)
        return -1;
    unsigned int count = 0;
    if (UPNP_GetPortMappingNumberOfEntries(state_->urls.controlURL, state_->data.first.servicetype, &count) != 0)
        return -1;
    return static_cast<int>(count);
}

// Returns 1 with row filled, or 0. A nonzero miniupnpc result, such as a gateway's answer for an
// index past its last entry, goes into lastCode_ while error_ is left as it was.
int UpnpGateway::mappingAt(int index, MappingRow& row)
{
    if (!state_->opened)
        return 0;
    char extPort[6] = {}, intClient[16] = {}, intPort[6] = {}, protocol[4] = {}, desc[80] = {}, enabled[6] = {},
         remoteHost[64] = {}, duration[16] = {};
    const std::string indexText = std::to_string(index);
    const int result =
        UPNP_GetGenericPortMappingEntry(state_->urls.controlURL, state_->data.first.servicetype, indexText.c_str(), extPort,
                                        intClient, intPort, protocol, desc, enabled, remoteHost, duration);
    if (result != 0) {
        lastCode_ = result;
        return 0;
    }
    row.externalAddress = remoteHost;
    row.externalPort = extPort;
    row.internalPort = intPort;
    row.protocol = protocol;
    row.internalClient = intClient;
    // Only exactly "0" reads as disabled; any other text, including an empty one, shows "Yes".
    row.enabled = std::strcmp(enabled, "0") == 0 ? "No" : "Yes";
    row.description = xmlUnescape(desc);
    return 1;
}

// Builds the AddPortMapping request by hand so that NewEnabled follows the row. The args array
// points into the escaped strings, so those strings must live until simpleUPnPcommand returns; the
// null pair ends the list. A lease duration of 0 asks for a mapping without expiry.
int UpnpGateway::addMapping(const MappingRow& row)
{
    if (!state_->opened)
        return 0;
    // miniupnpc's own AddPortMapping always maps enabled; the utility keeps the row's state.
    const std::string remote = xmlEscape(row.externalAddress), ext = xmlEscape(row.externalPort), proto = xmlEscape(row.protocol),
                      in = xmlEscape(row.internalPort), client = xmlEscape(row.internalClient), desc = xmlEscape(row.description);
    UPNParg args[] = { { "NewRemoteHost", remote.c_str() },
                       { "NewExternalPort", ext.c_str() },
                       { "NewProtocol", proto.c_str() },
                       { "NewInternalPort", in.c_str() },
                       { "NewInternalClient", client.c_str() },
                       { "NewEnabled", row.enabled == "No" ? "0" : "1" },
                       { "NewPortMappingDescription", desc.c_str() },
                       { "NewLeaseDuration", "0" },
                       { nullptr, nullptr } };
    int size = 0;
    char* reply = simpleUPnPcommand(-1, state_->urls.controlURL, state_->data.first.servicetype, "AddPortMapping", args, &size);
    // No reply means the request got no HTTP answer at all, which is reported as
    // UPNPCOMMAND_HTTP_ERROR.
    if (!reply) {
        lastCode_ = UPNPCOMMAND_HTTP_ERROR;
        error_ = "The gateway did not answer AddPortMapping";
        return 0;
    }
    NameValueParserData parsed {};
    ParseNameValue(reply, size, &parsed);
    std::free(reply);
    // Success is the absence of an errorCode element in the reply. For an errorCode of 718,
    // lastCode_ becomes 718 and error_ reads "AddPortMapping failed: 718 " followed by the
    // errorDescription when one is given.
    const char* code = GetValueFromNameValueList(&parsed, "errorCode");
    if (code) {
        lastCode_ = std::atoi(code);
        const char* description = GetValueFromNameValueList(&parsed, "errorDescription");
        error_ = "AddPortMapping failed: " + std::to_string(lastCode_) + " " + (description ? description : "");
    }
    // After the list is cleared, code is only tested for null and never read.
    ClearNameValueList(&parsed);
    return code ? 0 : 1;
}

int UpnpGateway::deleteMapping(const std::string& externalPort, const std::string& protocol)
{
    if (!state_->opened)
        return 0;
    // A null remote host deletes the mapping for any remote host.
    const int result = UPNP_DeletePortMapping(state_->urls.controlURL, state_->data.first.servicetype, externalPort.c_str(),
                                              protocol.c_str(), nullptr);
    if (result != 0) {
        lastCode_ = result;
        error_ = std::string("DeletePortMapping failed: ") + std::to_string(result) + " " + strupnperror(result);
        return 0;
    }
    return 1;
}

int UpnpGateway::externalAddress(std::string& address)
{
    if (!state_->opened)
        return 0;
    char text[40] = {};
    const int result = UPNP_GetExternalIPAddress(state_->urls.controlURL, state_->data.first.servicetype, text);
    // An empty address counts as a failure even when the call returns 0; lastCode_ is then 0.
    if (result != 0 || !*text) {
        lastCode_ = result;
        error_ = "The gateway did not give its external address";
        return 0;
    }
    address = text;
    return 1;
}

// Downloads the root description, parses it, then adds the external address, service type and
// local address rows. Returns 0 without touching info when not opened or when the download fails.
int UpnpGateway::deviceInfo(DeviceInfo& info)
{
    if (!state_->opened || !state_->urls.rootdescURL)
        return 0;
    int size = 0;
    int status = 0;
    char* body = static_cast<char*>(miniwget(state_->urls.rootdescURL, &size, 0, &status));
    if (!body || size <= 0) {
        // Frees whatever miniwget returned; free of a null pointer does nothing.
        std::free(body);
        error_ = "The gateway's description could not be read";
        return 0;
    }
    const std::string xml(body, static_cast<std::size_t>(size));
    std::free(body);
    info = parseDeviceDescription(xml, state_->urls.rootdescURL);
    std::string external;
    // When this lookup fails, error_ is set but deviceInfo still returns 1, and externalAddress
    // keeps the value parseDeviceDescription left there.
    if (externalAddress(external))
        info.externalAddress = external;
    info.texts.emplace_back("Connection Service: %s", state_->data.first.servicetype);
    info.texts.emplace_back("External IP Address: %s", info.externalAddress);
    info.texts.emplace_back("Local Address: %s", state_->lanAddress);
    return 1;
}

// The stack holds the open element names, so root/device/<field> is a stack of size 3 with
// "device" at index 1. Text gathers between tags and is cleared at every tag, so only a leaf
// element's own text is kept. For <root><device><friendlyName>Box</friendlyName>, the closing tag
// sees the stack [root, device, friendlyName] and the text "Box". The first value found for a
// field wins.
DeviceInfo parseDeviceDescription(const std::string& xml, const std::string& descriptionUrl)
{
    // Only the root device's own elements, its service list and its child devices matter, so
    // a walk over the tags with a stack of element names does; no DTDs or entities beyond the
    // five predefined ones appear in device descriptions.
    static const char* const fields[] = { "friendlyName", "manufacturer", "manufacturerURL",
                                          "modelName",    "modelNumber",  "modelDescription",
                                          "modelURL",     "UPC",          "serialNumber",
                                          "UDN",          "deviceType",   "presentationURL" };
    std::vector<std::string> values(std::size(fields));
    std::vector<std::string> stack;
    int services = 0;
    int children = 0;
    std::string text;
    std::size_t pos = 0;
    while (pos < xml.size()) {
        const auto open = xml.find('<', pos);
        if (open == std::string::npos)
            break;
        text += xml.substr(pos, open - pos);
        const auto close = xml.find('>', open);
        if (close == std::string::npos)
            break;
        std::string tag = xml.substr(open + 1, close - open - 1);
        pos = close + 1;
        // Processing instructions, comments and declarations are skipped without being pushed.
        if (tag.empty() || tag[0] == '?' || tag[0] == '!')
            continue;
        const bool selfClosing = tag.back() == '/';
        if (tag[0] == '/') {
            // The closing name is not checked against the top of the stack; the top is popped
            // whatever it is.
            const std::string name = localName(trim(tag.substr(1)));
            // Root device fields sit at root/device/<field>.
            if (stack.size() == 3 && stack[1] == "device") {
                for (std::size_t i = 0; i < std::size(fields); ++i)
                    if (name == fields[i] && values[i].empty())
                        values[i] = xmlUnescape(trim(text));
            }
            if (!stack.empty())
                stack.pop_back();
            text.clear();
            continue;
        }
        // The name ends at the first blank or '/', and any namespace prefix is dropped.
        std::string name = tag.substr(0, tag.find_first_of(" \t\r\n/"));
        name = localName(name);
        text.clear();
        // Only services and devices directly under the root device's lists are counted; those of
        // nested devices sit deeper and are not.
        if (stack.size() == 3 && stack[1] == "device" && stack[2] == "serviceList" && name == "service")
            ++services;
        if (stack.size() == 3 && stack[1] == "device" && stack[2] == "deviceList" && name == "device")
            ++children;
        if (!selfClosing)
            stack.push_back(name);
        // Parsing stops here, and the fields found so far are still returned.
        if (stack.size() > 64)
            break; // nothing sensible nests that deep
    }

    DeviceInfo info;
    // Returns a copy of the field's value, or an empty string for a name that is not in fields.
    const auto value = [&](const char* field) {
        for (std::size_t i = 0; i < std::size(fields); ++i)
            if (std::strcmp(fields[i], field) == 0)
                return values[i];
        return std::string();
    };
    info.friendlyName = value("friendlyName");
    // A description counts as identified when any one of these four fields has a value.
    info.identified =
        !value("friendlyName").empty() || !value("manufacturer").empty() || !value("modelName").empty() || !value("UDN").empty();
    // Each row is a format with one %s and its value; "Parent" is fixed because only the root
    // device is read.
    info.texts = {
        { "Friendly Name: %s", value("friendlyName") },
        { "Manufacturer: %s", value("manufacturer") },
        { "Manufacturer URL: %s", value("manufacturerURL") },
        { "Model Name: %s", value("modelName") },
        { "Model Number: %s", value("modelNumber") },
        { "Model Description: %s", value("modelDescription") },
        { "Model URL: %s", value("modelURL") },
        { "UPC: %s", value("UPC") },
        { "Serial Number: %s", value("serialNumber") },
        { "Unique Device Name: %s", value("UDN") },
        { "Device Type: %s", value("deviceType") },
        { "Presentation URL: %s", value("presentationURL") },
        { "Description URL: %s", descriptionUrl },
        { "Services: %s",
          services == 0       ? std::string("No: Zero services")
              : services == 1 ? std::string("Yes: One service")
                              : "Yes: " + std::to_string(services) + " services" },
        { "Children: %s",
          children == 0       ? std::string("No: Zero children")
              : children == 1 ? std::string("Yes: One child")
                              : "Yes: " + std::to_string(children) + " children" },
        { "Parent: %s", "This is a topmost device" },
    };
    return info;
}

} // namespace vantry::gateray
