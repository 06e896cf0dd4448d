/*
 * Tests listenTcp, describeSocketFailure and isTcpPortFree by binding real TCP sockets, mostly on
 * 127.0.0.1. A ListenResult converts to true on success. On failure it carries the failing call's
 * name and errno, and the call name is empty for requests refused before any socket exists. The
 * tests cover both kinds of failure and the options for absent and IPv6 addresses.
 */
#include "platform/listen_socket.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vantry::platform {
namespace {

// Port 0 lets the system pick a free port, which the result reports in port.
ListenResult listenOnLoopback(int port)
{
    ListenRequest request;
    request.port = port;
    request.address = "127.0.0.1";
    return listenTcp(request);
}

TEST(ListenSocket, TakenPortNamesTheCallAndTheReason)
{
    const ListenResult first = listenOnLoopback(0);
    ASSERT_TRUE(first) << describeSocketFailure(first.failedCall, first.error);
    ASSERT_NE(first.port, 0);

    // Binding the port that first already holds must fail in bind with EADDRINUSE, and the message
    // joins the call, the error text and the errno name.
    const ListenResult second = listenOnLoopback(first.port);
    EXPECT_FALSE(second);
    EXPECT_STREQ(second.failedCall, "bind");
    EXPECT_EQ(second.error, EADDRINUSE);
    EXPECT_EQ(describeSocketFailure(second.failedCall, second.error), "bind failed: Address already in use (EADDRINUSE)");
}

TEST(ListenSocket, RequestsThatCannotBeTriedAreRefusedBeforeAnySocket)
{
    struct Case {
        int port;
        const char* address;
    };
    // Out-of-range ports, an invalid octet, a host name and an IPv6 address without
    // acceptIpv6Address are each refused before any socket, with EINVAL.
    for (const Case& c :
         { Case { -1, "" }, Case { 65536, "" }, Case { 0, "127.0.0.256" }, Case { 0, "localhost" }, Case { 0, "::1" } }) {
        ListenRequest request;
        request.port = c.port;
        request.address = c.address;
        const ListenResult result = listenTcp(request);
        EXPECT_FALSE(result) << c.port << " " << c.address;
        EXPECT_STREQ(result.failedCall, "") << c.address;
        EXPECT_EQ(result.error, EINVAL) << c.address;
    }
}

// 192.0.2.1 is a documentation address no computer of ours has: bound only when asked to.
TEST(ListenSocket, AbsentAddressIsListenedOnOnlyWhenAccepted)
{
    ListenRequest request;
    request.address = "192.0.2.1";
    const ListenResult refused = listenTcp(request);
    EXPECT_FALSE(refused);
    // Without acceptAbsentAddress, an address no interface has fails with EADDRNOTAVAIL.
    EXPECT_EQ(refused.error, EADDRNOTAVAIL);

    request.acceptAbsentAddress = true;
    const ListenResult accepted = listenTcp(request);
    ASSERT_TRUE(accepted) << describeSocketFailure(accepted.failedCall, accepted.error);
    // Once accepted, the listen succeeds and addressPresent reports that the address is missing.
    EXPECT_FALSE(accepted.addressPresent);
}

// The web server may be told an IPv6 address; it takes only that family, so that the port of
// an IPv4 listener beside it is not reported taken.
TEST(ListenSocket, Ipv6AddressWhenAcceptedLeavesIpv4Free)
{
    ListenRequest request;
    request.address = "::1";
    request.acceptIpv6Address = true;
    const ListenResult v6 = listenTcp(request);
    // A host without IPv6 support or an IPv6 loopback skips the test.
    if (!v6 && (v6.error == EAFNOSUPPORT || v6.error == EADDRNOTAVAIL))
        GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(v6) << describeSocketFailure(v6.failedCall, v6.error);
    ASSERT_NE(v6.port, 0);
    // The same port on IPv4 loopback must bind, showing the IPv6 socket took only its own family.
    const ListenResult v4 = listenOnLoopback(v6.port);
    EXPECT_TRUE(v4) << describeSocketFailure(v4.failedCall, v4.error);

    // Malformed IPv6 text is refused before any socket, so the call name stays empty.
    request.address = "::1::";
    const ListenResult bad = listenTcp(request);
    EXPECT_FALSE(bad);
    EXPECT_STREQ(bad.failedCall, "");
}

TEST(ListenSocket, PortProbeSeesListenersAndRefusesNonsense)
{
    ListenRequest request;
    // A request with its defaults listens and yields a port the probe must report as taken.
    ListenResult taken = listenTcp(request);
    ASSERT_TRUE(taken);
    std::string reason;
    EXPECT_FALSE(isTcpPortFree(taken.port, &reason));
    EXPECT_EQ(reason, "Address already in use");

    const int port = taken.port;
    // Closing the socket frees the port again, while ports 0 and 65536 are never reported free.
    taken.socket.reset();
    EXPECT_TRUE(isTcpPortFree(port));
    EXPECT_FALSE(isTcpPortFree(0));
    EXPECT_FALSE(isTcpPortFree(65536));
}

} // namespace
} // namespace vantry::platform
