// Listening on a TCP port, the way every server of the programs does it (the stream server,
// the web server): IPv4 (IPv6 where the server allows it), the address reusable at once after
// a restart, and a failure that
// names the call that failed and why, so that the user is told more than "cannot listen".
// Also the question a settings dialog asks before it takes a port: is anybody listening there?
#pragma once

#include "platform/unique_fd.h"

#include <cstdint>
#include <string>

namespace vantry::platform {

struct ListenRequest {
    int port = 0;        // 0..65535; 0: a free port the system chooses
    std::string address; // dotted IPv4 address to listen on; empty: every IPv4 address
    // An IPv6 address in `address` is listened on (IPv6 only, so that the same port stays free
    // for IPv4) instead of refused; for a server whose users may name one (the web server).
    bool acceptIpv6Address = false;
    int backlog = 5;
    // An address the computer does not have (yet) is listened on all the same (IP_FREEBIND):
    // a box that starts before its network is up serves once the address is there.
    bool acceptAbsentAddress = false;
    bool nonBlocking = false;
};

struct ListenResult {
    UniqueFd socket;             // the listening socket; empty on failure
    const char* failedCall = ""; // "socket", "bind" or "listen"; "" for a request that cannot be
                                 // tried (see error)
    int error = 0;               // errno of the failed call; EINVAL for a bad port or address
    bool addressPresent = true;  // false when bound to an address the computer does not have
    uint16_t port = 0;           // the port listened on (the one the system chose for port 0)

    explicit operator bool() const { return socket.valid(); }
};

ListenResult listenTcp(const ListenRequest& request);

// The symbolic name of the errno values a listen failure comes with ("EADDRINUSE",
// "EACCES", "EADDRNOTAVAIL", "EMFILE", "ENFILE"), "" for others.
const char* socketErrorName(int error);
// "bind failed: Address already in use (EADDRINUSE)".
std::string describeSocketFailure(const char* call, int error);

// True when a server of ours could listen on port on every address right now: a socket is
// bound and listening for a moment, with the same address reuse as listenTcp, then closed.
// A port out of 1..65535 is never free. reason: why not, for the user (strerror text).
bool isTcpPortFree(int port, std::string* reason = nullptr);

} // namespace vantry::platform
