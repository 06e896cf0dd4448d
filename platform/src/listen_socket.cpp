/*
 * Opens listening TCP sockets on IPv4 or, on request, IPv6, and turns socket errors into text.
 * listenTcp fills a sockaddr_storage, then creates, binds and listens, reporting any failure as
 * the name of the failed call with its errno. socketErrorName and describeSocketFailure format
 * such a pair, and isTcpPortFree probes a port by listening on it through listenTcp.
 */
#include "platform/listen_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace vantry::platform {

namespace {

ListenResult failure(const char* call, int error)
{
    ListenResult result;
    result.failedCall = call;
    result.error = error;
    return result;
}

} // namespace

ListenResult listenTcp(const ListenRequest& request)
{
    // Port 0 passes, so the system picks a free port and getsockname below reports it; an
    // out-of-range port fails with an empty call name and EINVAL.
    if (request.port < 0 || request.port > 65535)
        return failure("", EINVAL);
    const auto port = htons(static_cast<uint16_t>(request.port));
    sockaddr_storage where {};
    socklen_t length = sizeof(sockaddr_in);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&where);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4->sin_port = port;
    // An empty address listens on every IPv4 address; for example "::1" fails here as IPv4 and is
    // taken as IPv6 only when acceptIpv6Address is set.
    if (!request.address.empty() && ::inet_pton(AF_INET, request.address.c_str(), &v4->sin_addr) != 1) {
        in6_addr v6address {};
        // A mistyped address must not widen listening to every address.
        if (!request.acceptIpv6Address || ::inet_pton(AF_INET6, request.address.c_str(), &v6address) != 1)
            return failure("", EINVAL);
        where = {};
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&where);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = v6address;
        v6->sin6_port = port;
        length = sizeof(sockaddr_in6);
    }
    const int family = where.ss_family;

    const int type = SOCK_STREAM | SOCK_CLOEXEC | (request.nonBlocking ? SOCK_NONBLOCK : 0);
    UniqueFd socket(::socket(family, type, 0));
    if (!socket)
        return failure("socket", errno);
    const int one = 1;
    // A server that restarts takes its port back at once, whatever connections of its
    // previous run still wait out their time.
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The IPv6 socket takes IPv6 traffic only, leaving the same port free for a separate IPv4
    // socket.
    if (family == AF_INET6)
        ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    bool addressPresent = true;
    int bound = ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&where), length);
    // With acceptAbsentAddress, an address not yet configured on any interface is bound anyway
    // through IP_FREEBIND, and addressPresent reports false.
    if (bound != 0 && errno == EADDRNOTAVAIL && request.acceptAbsentAddress) {
        addressPresent = false;
        ::setsockopt(socket.get(), IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
        bound = ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&where), length);
    }
    if (bound != 0)
        return failure("bind", errno);
    if (::listen(socket.get(), request.backlog) != 0)
        return failure("listen", errno);

    ListenResult result;
    result.addressPresent = addressPresent;
    socklen_t boundLength = sizeof where;
    // If getsockname fails, result.port stays as ListenResult initialises it while the socket is
    // still returned.
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&where), &boundLength) == 0)
        result.port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&where)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&where)->sin_port);
    result.socket = std::move(socket);
    return result;
}

const char* socketErrorName(int error)
{
    switch (error) {
    case EACCES:
        return "EACCES";
    case EADDRINUSE:
        return "EADDRINUSE";
    case EADDRNOTAVAIL:
        return "EADDRNOTAVAIL";
    case EMFILE:
        return "EMFILE";
    case ENFILE:
        return "ENFILE";
    default:
        return "";
    }
}

std::string describeSocketFailure(const char* call, int error)
{
    std::string text = std::string(call) + " failed: " + std::strerror(error);
    // The name is appended only for the errors socketErrorName knows; for example EADDRINUSE from
    // bind gives "bind failed: <strerror text> (EADDRINUSE)".
    if (*socketErrorName(error))
        text += std::string(" (") + socketErrorName(error) + ")";
    return text;
}

bool isTcpPortFree(int port, std::string* reason)
{
    if (port < 1 || port > 65535) {
        if (reason)
            *reason = std::strerror(EINVAL);
        return false;
    }
    ListenRequest request;
    request.port = port;
    // The probe socket closes when probe goes out of scope, so the port is free again on return;
    // unlike listenTcp, port 0 is rejected here.
    const ListenResult probe = listenTcp(request);
    if (!probe && reason)
        *reason = std::strerror(probe.error);
    return static_cast<bool>(probe);
}

} // namespace vantry::platform
