/*
 * Finds ONVIF video devices on the local network with one WS-Discovery probe sent to a UDP
 * multicast group, then collects the answers. CameraFinder runs the whole exchange on its own
 * thread. It opens the socket, sends the probe under a fresh message id and listens until the
 * deadline, cutting the wait into slices of at most 100 ms so that a cancel is noticed. Each
 * datagram goes through parseProbeMatches, which keeps only answers to this probe. Cameras already
 * found are dropped, and done is called once at the end unless the finder was cancelled.
 */
#include "netcam/ws_discovery.h"
#include "lookup_thread.h"

#include "netcam/camera_url.h"
#include "netcam/soap_xml.h"
#include "platform/unique_fd.h"

#include <openssl/rand.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

namespace vantry::netcam {

namespace {

// Splits on any whitespace, because XAddrs and Scopes hold whitespace-separated lists; empty or
// blank text gives an empty vector.
std::vector<std::string> words(std::string_view text)
{
    std::vector<std::string> out;
    std::istringstream in { std::string(text) };
    std::string word;
    while (in >> word)
        out.push_back(word);
    return out;
}

// The value of an ONVIF scope such as onvif://www.onvif.org/hardware/IPC-123, decoded.
std::string scopeValue(const std::vector<std::string>& scopes, std::string_view category)
{
    // The prefix ends in a slash, so a category matches only whole path segments.
    const std::string prefix = "onvif://www.onvif.org/" + std::string(category) + "/";
    for (const std::string& scope : scopes) {
        // A scope with nothing after the prefix is skipped and the search goes on to the next
        // scope.
        if (scope.size() > prefix.size() && scope.compare(0, prefix.size(), prefix) == 0) {
            std::string decoded;
            // Text that cannot be percent-decoded is kept raw. Example: name/Front%20Door gives
            // "Front Door", and name/Front+Door also gives "Front Door".
            if (!percentDecode(std::string_view(scope).substr(prefix.size()), decoded))
                decoded = scope.substr(prefix.size());
            // Some cameras write spaces as '+' or '_' escapes of their own; keep them readable.
            for (char& c : decoded)
                if (c == '+')
                    c = ' ';
            return decoded;
        }
    }
    return {};
}

} // namespace

// Returns "uuid:" followed by a random UUID in 8-4-4-4-12 hex form, 41 characters in all, which
// fits the 64-byte buffer.
std::string newMessageId()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // The id only pairs answers with our probe; a clock-based one still does that.
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        // Fallback: byte i takes byte i%8 of the clock count, so bytes 8 to 15 repeat bytes 0 to 7
        // before the masks below.
        for (size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>(now >> ((i % 8) * 8));
    }
    // These two masks set the version-4 nibble and the RFC 4122 variant bits.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    char text[64];
    std::snprintf(text, sizeof text, "uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10], bytes[11],
                  bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

// The id is escaped because it goes into XML text; answers to the probe carry it back in
// RelatesTo.
std::string makeProbeMessage(std::string_view messageId)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
           "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
           "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">"
           "<s:Header>"
           "<a:Action s:mustUnderstand=\"1\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>"
           "<a:MessageID>"
        + xmlEscape(messageId)
        + "</a:MessageID>"
          "<a:ReplyTo><a:Address>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:Address></a:ReplyTo>"
          "<a:To s:mustUnderstand=\"1\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>"
          "</s:Header>"
          "<s:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></s:Body>"
          "</s:Envelope>";
}

std::vector<DiscoveredCamera> parseProbeMatches(std::string_view xml, std::string_view messageId)
{
    std::vector<DiscoveredCamera> cameras;
    const std::optional<XmlElement> root = parseXml(xml, nullptr, XmlLimits { 64 * 1024, 32, 2000 });
    if (!root || root->name != "Envelope")
        return cameras;
    // An empty id turns the RelatesTo check off, so answers to any probe are accepted.
    if (!messageId.empty()) {
        const XmlElement* relates = root->path("Header/RelatesTo");
        if (!relates || relates->text != messageId)
            return cameras;
    }
    const XmlElement* matches = root->path("Body/ProbeMatches");
    if (!matches)
        return cameras;
    for (const XmlElement& match : matches->children) {
        if (match.name != "ProbeMatch")
            continue;
        DiscoveredCamera camera;
        if (const XmlElement* address = match.path("EndpointReference/Address"))
            camera.endpoint = address->text;
        // Each address is kept only if parseCameraUrl accepts it.
        if (const XmlElement* xaddrs = match.child("XAddrs"))
            for (const std::string& url : words(xaddrs->text))
                if (parseCameraUrl(url))
                    camera.serviceUrls.push_back(url);
        if (camera.serviceUrls.empty())
            continue; // nothing to ask for its streams
        // The host comes from the first kept URL, which was already parsed successfully above.
        camera.address = parseCameraUrl(camera.serviceUrls.front())->host;
        if (const XmlElement* scopesElement = match.child("Scopes")) {
            const std::vector<std::string> scopes = words(scopesElement->text);
            camera.model = scopeValue(scopes, "hardware");
            camera.name = scopeValue(scopes, "name");
            camera.maker = scopeValue(scopes, "manufacturer");
            // The maker is tried as manufacturer, then mfr, then the device name; without a Scopes
            // element all three stay empty.
            if (camera.maker.empty())
                camera.maker = scopeValue(scopes, "mfr");
            if (camera.maker.empty())
                camera.maker = camera.name;
        }
        cameras.push_back(std::move(camera));
    }
    return cameras;
}

// The thread's lambda holds its own shared_ptr to Impl, so the cancel flag stays valid for as long
// as the thread runs.
class CameraFinder::Impl {
public:
    std::atomic<bool> cancelled { false };
    std::thread thread;
};

CameraFinder::CameraFinder(DiscoveryOptions options,
                           std::function<void(const std::vector<DiscoveredCamera>&, const std::string& error)> done)
    : impl_(std::make_shared<Impl>())
{
    impl_->thread = std::thread([impl = impl_, options = std::move(options), done = std::move(done)] {
        std::vector<DiscoveredCamera> found;
        // Every exit of the thread, whether an error or the normal end, goes through finish. It
        // calls done once, and not at all after cancellation.
        auto finish = [&](const std::string& error) {
            if (!impl->cancelled.load() && done)
                done(found, error);
        };
        platform::UniqueFd socketFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!socketFd)
            return finish("cannot open a UDP socket");
        // One hop: the probe stays on the local network, as discovery is meant to.
        const unsigned char ttl = 1;
        ::setsockopt(socketFd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        // Loopback lets the probe also reach listeners on this host.
        const unsigned char loop = 1;
        ::setsockopt(socketFd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        // With no interface address given, the routing table picks the outgoing interface.
        if (!options.interfaceAddress.empty()) {
            in_addr interface {
            };
            if (::inet_pton(AF_INET, options.interfaceAddress.c_str(), &interface) != 1)
                return finish("not an IPv4 interface address: " + options.interfaceAddress);
            ::setsockopt(socketFd.get(), IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
        }
        sockaddr_in target {};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<uint16_t>(options.port));
        if (::inet_pton(AF_INET, options.group.c_str(), &target.sin_addr) != 1)
            return finish("not an IPv4 group address: " + options.group);
        const std::string messageId = newMessageId();
        const std::string probe = makeProbeMessage(messageId);
        if (::sendto(socketFd.get(), probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target) < 0)
            return finish(std::string("the probe could not be sent: ") + std::strerror(errno));

        // listenMs bounds the whole listening time, counted from just after the send.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.listenMs);
        std::vector<char> buffer(65536);
        while (!impl->cancelled.load()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                break;
            pollfd entry { socketFd.get(), POLLIN, 0 };
            // Example: with 2500 ms left, poll waits 100 ms. A timeout or error just loops back,
            // which checks the cancel flag and the deadline again.
            if (::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 100))) <= 0)
                continue;
            const ssize_t got = ::recv(socketFd.get(), buffer.data(), buffer.size(), 0);
            if (got <= 0)
                continue;
            for (DiscoveredCamera& camera :
                 parseProbeMatches(std::string_view(buffer.data(), static_cast<size_t>(got)), messageId)) {
                // An answer is a duplicate if it has the same non-empty endpoint as one already
                // found, or exactly the same list of service URLs. The first one found is kept.
                const bool known = std::any_of(found.begin(), found.end(), [&](const DiscoveredCamera& other) {
                    return (!camera.endpoint.empty() && other.endpoint == camera.endpoint)
                        || other.serviceUrls == camera.serviceUrls;
                });
                if (!known)
                    found.push_back(std::move(camera));
            }
        }
        // A normal end reports an empty error, even when no camera answered.
        finish({});
    });
}

CameraFinder::~CameraFinder()
{
    // Cancel is set first, so the listening loop leaves within one poll slice and done is not
    // called.
    impl_->cancelled.store(true);
    endLookupThread(impl_->thread);
}

} // namespace vantry::netcam
