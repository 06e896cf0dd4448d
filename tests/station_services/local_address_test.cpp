// The computer's own address: the interface of the default route, in networks the test makes.
#include "station/services/local_address.h"

#include "test_support/network_namespace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantry::station::services {
namespace {

// The table is text in the layout of /proc/net/route. eth0's row is not a default route. Of the
// default-route rows, eth1 wins over wlan0 by its lower metric, 100 against 600, and down0,
// despite metric 1, is passed over because its flags lack the up bit.
TEST(LocalAddress, DefaultRouteInterfaceFromTheRouteTable)
{
    const std::string table = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                              "eth0\t0010A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
                              "wlan0\t00000000\t0100A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                              "eth1\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                              "down0\t00000000\t0101A8C0\t0002\t0\t0\t1\t00000000\t0\t0\t0\n";
    EXPECT_EQ(defaultRouteInterface(table), "eth1");
    // A header with no rows, and empty text, both give no interface.
    EXPECT_EQ(defaultRouteInterface("Iface\tDestination\n"), "");
    EXPECT_EQ(defaultRouteInterface(""), "");
}

TEST(LocalAddress, InANetworkOfTheTestsOwn)
{
    // Interfaces made for the test (veth pairs: kernels without the dummy type have them), so
    // that it needs nothing of the machine's network.
    const std::vector<std::string> lan = { "ip link add lan0 type veth peer name lan1", "ip link set lan1 up",
                                           "ip addr add 10.9.8.7/24 dev lan0", "ip link set lan0 up" };
    const std::vector<std::string> wan = { "ip link add wan0 type veth peer name wan1", "ip link set wan1 up",
                                           "ip addr add 192.168.55.7/24 dev wan0", "ip link set wan0 up" };
    // Each setup builds on the one before: both links, then a default route through wan0, then
    // wan0 taken down.
    std::vector<std::string> both = lan;
    both.insert(both.end(), wan.begin(), wan.end());
    std::vector<std::string> routed = both;
    routed.push_back("ip route add default via 192.168.55.1 dev wan0");
    std::vector<std::string> downed = routed;
    downed.push_back("ip link set wan0 down");
    struct Case {
        const char* what;
        std::vector<std::string> setup;
        const char* expected; // nullptr: no address
    };
    const Case cases[] = {
        { "only the loopback", {}, nullptr },
        { "one interface", lan, "10.9.8.7" },
        { "the interface of the default route, not the first one", routed, "192.168.55.7" },
        { "an interface that is down does not count", downed, "10.9.8.7" },
    };
    for (const Case& c : cases) {
        // The setup and the check run in a network of their own. The check reports 0 for a match
        // and 1 otherwise, and kNoNetworkNamespace comes back when such a network cannot be made.
        const int result = vantry::test::inOwnNetwork(c.setup, [&] {
            // The address starts preset, so the case without an address also proves that it was
            // left untouched.
            std::string address = "0.0.0.0";
            const int found = localIpv4Address(address);
            if (!c.expected)
                return found == 0 && address == "0.0.0.0" ? 0 : 1;
            return found == 1 && address == c.expected ? 0 : 1;
        });
        // GTEST_SKIP ends the whole test, so the remaining cases are skipped as well.
        if (result == vantry::test::kNoNetworkNamespace)
            GTEST_SKIP() << "a network of the test's own needs root";
        EXPECT_EQ(result, 0) << c.what;
    }
}

} // namespace
} // namespace vantry::station::services
