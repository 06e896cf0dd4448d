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
    if (request.port < 0 || request.port > 65535)
        return failure("", EINVAL);
    in_addr address {};
    address.s_addr = htonl(INADDR_ANY);
    // A mistyped address must not widen listening to every address.
    if (!request.address.empty() && ::inet_pton(AF_INET, request.address.c_str(), &address) != 1)
        return failure("", EINVAL);

    const int type = SOCK_STREAM | SOCK_CLOEXEC | (request.nonBlocking ? SOCK_NONBLOCK : 0);
    UniqueFd socket(::socket(AF_INET, type, 0));
    if (!socket)
        return failure("socket", errno);
    const int one = 1;
    // A server that restarts takes its port back at once, whatever connections of its
    // previous run still wait out their time.
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in where {};
    where.sin_family = AF_INET;
    where.sin_addr = address;
    where.sin_port = htons(static_cast<uint16_t>(request.port));
    bool addressPresent = true;
    int bound = ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where);
    if (bound != 0 && errno == EADDRNOTAVAIL && request.acceptAbsentAddress) {
        addressPresent = false;
        ::setsockopt(socket.get(), IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
        bound = ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where);
    }
    if (bound != 0)
        return failure("bind", errno);
    if (::listen(socket.get(), request.backlog) != 0)
        return failure("listen", errno);

    ListenResult result;
    result.addressPresent = addressPresent;
    socklen_t length = sizeof where;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&where), &length) == 0)
        result.port = ntohs(where.sin_port);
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
    const ListenResult probe = listenTcp(request);
    if (!probe && reason)
        *reason = std::strerror(probe.error);
    return static_cast<bool>(probe);
}

} // namespace vantry::platform
