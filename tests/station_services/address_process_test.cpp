// The station as a program watching its addresses: a lookup service and a registration
// service on the loopback, gateray against the test gateway, the address-change mail through
// a real mail server.
#include "../gateray/gateray_test_support.h"
#include "../station_hub/hub_test_support.h"

#include "common/endpoint_names.h"
#include "mail_test_peers.h"
#include "platform/endpoint.h"
#include "station/services/mime_composer.h"
#include "test_support/child_process.h"
#include "test_support/network_namespace.h"
#include "test_support/temp_folder.h"

#include <gtest/gtest.h>

#include <csignal>

namespace vantry::station::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::MailServerPeer;
using test::jsonValue;
using test::readText;
using vantry::test::ChildProcess;
using vantry::test::builtProgram;
using station::test::waitFor;

const char* kRouterChanged = "The router IP address changed to 203.0.113.7.";

// A station at home: a LAN interface with its own address and the default route, in a network
// of this test program's own (as root), so that the address the station watches is a real one
// on any machine, also in the suite's loopback-only namespace.
constexpr const char* kLanAddress = "192.168.77.20";
const bool ownNetwork =
    vantry::test::enterOwnNetwork({ "ip link add lan0 type veth peer name lan1", "ip link set lan1 up",
                                    std::string("ip addr add ") + kLanAddress + "/24 dev lan0", "ip link set lan0 up",
                                    "ip route add default via 192.168.77.1 dev lan0" });

class AddressProcessTest : public ::testing::Test {
protected:
    void SetUp() override { station::test::application(); }
    int logEntries(const std::string& text) const
    {
        return station::test::countEntries(station::test::readLogFile(folders.file("Log.Dat")), text, -1);
    }
    bool textLogSays(const std::string& text) const { return folders.read("vantry.log").find(text) != std::string::npos; }
    // The station's standard output and error go to output.txt.
    std::unique_ptr<ChildProcess> startStation()
    {
        return std::make_unique<ChildProcess>(std::vector<std::string> { builtProgram("vantry"), "--headless", "--demo" },
                                              std::vector<std::string> {}, folders.file("output.txt"));
    }
    // The stream server on a free port, serving with a password (a port is mapped only then).
    static std::string protectedServer()
    {
        return "[VideoServer]\nfEnable=1\nnTCPPort=" + std::to_string(test::freeLoopbackPort()) + "\nfEnablePWCheck=1\nsPW=pw\n";
    }
    bool gaterayRuns() const { return platform::findWindowByTitle(common::endpoint::kGaterayTitle) != platform::kNoWindow; }

    station::test::PrivateFolders folders;
    vantry::test::TempFolder services;
    MailServerPeer addressPeer { services.path(), {}, "address_peer.py" };
    std::string serviceBase() const { return "http://127.0.0.1:" + std::to_string(addressPeer.port()); }
};

TEST_F(AddressProcessTest, RouterAddressMappingMailAndRegistration)
{
    gateray::test::TestGateway gateway(fs::path(folders.root()) / "gateway");
    vantry::test::TempFolder mailFolder;
    MailServerPeer smtp(mailFolder.path(), { "--auth-required" });
    ASSERT_TRUE(gateway.running());
    ASSERT_GT(addressPeer.port(), 0);
    ASSERT_GT(smtp.port(), 0);
    const int streamPort = test::freeLoopbackPort();
    folders.write("vantry.ini",
                  "[Preference]\nsSiteName=SITE\n"
                  "[EmailServer]\nServer="
                      + smtp.address()
                      + "\nUserName=station\nPW=s3cret\nFrom=station@example.com\n"
                        "[Notification]\nIPChangefIPChange=1\nm_sIPChangeTo=guard@example.com\n"
                        "[VideoServer]\nfEnable=1\nnTCPPort="
                      + std::to_string(streamPort)
                      + "\nsConnnectID=shop\n"
                        "fEnablePWCheck=1\nsPW=pw\n"
                        "[Gateray]\nfEnable=1\nsGatewayURL="
                      + gateway.descriptionUrl() + "\nsLookupURL=" + serviceBase() + "\nsRegistrationURL=" + serviceBase()
                      + "/\n");
    auto station = startStation();

    ASSERT_TRUE(waitFor([&] { return logEntries(kRouterChanged) == 1; }, 60s)) << folders.read("vantry.log");
    ASSERT_TRUE(waitFor([&] { return gateway.count("Vantry(Video Server)") == 1; }, 60s))
        << folders.read("vantry.log") << gateway.mappingsJson();
    EXPECT_NE(gateway.mappingsJson().find("\"NewExternalPort\": \"" + std::to_string(streamPort) + "\""), std::string::npos)
        << gateway.mappingsJson();
    if (ownNetwork) {
        EXPECT_NE(gateway.mappingsJson().find(std::string("\"NewInternalClient\": \"") + kLanAddress + "\""), std::string::npos)
            << "forwarded to the station's LAN address: " << gateway.mappingsJson();
    }
    EXPECT_TRUE(gaterayRuns());

    // The address-change mail.
    const fs::path mail = fs::path(mailFolder.path()) / "mail-1.json";
    ASSERT_TRUE(waitFor([&] { return fs::exists(mail); }, 60s)) << folders.read("vantry.log");
    const std::string json = readText(mail);
    EXPECT_NE(json.find("\"rcpt_tos\": [\"guard@example.com\"]"), std::string::npos) << json.substr(0, 300);
    const std::string content = base64Decode(jsonValue(json, "content"));
    EXPECT_NE(content.find("Subject:  event report (SITE) - external IP address change to 203.0.113.7\r\n"), std::string::npos)
        << content.substr(0, 600);

    // The registration of the connection ID.
    ASSERT_TRUE(waitFor([&] { return logEntries("Update connection information (Success).") >= 1; }, 30s));
    const std::string requests = readText(fs::path(services.path()) / "requests.jsonl");
    EXPECT_NE(requests.find("\"path\": \"/vy_ip_reg.php\""), std::string::npos) << requests;
    // A new station serves browsers over HTTPS: its web port is the HTTPS port.
    EXPECT_NE(requests.find("CONBYID=0&CONID=shop&VSTCPPort=" + std::to_string(streamPort) + "&WSTCPPort=8443&Submit=Submit"),
              std::string::npos)
        << requests;
    EXPECT_NE(requests.find("\"user-agent\": \"Orvendal\""), std::string::npos);

    // Serving off: the mapping goes.
    ASSERT_EQ(vantry::test::runCommand(builtProgram("vantry") + " --send serve off"), 0);
    ASSERT_TRUE(waitFor([&] { return gateway.count("Vantry(Video Server)") == 0; }, 30s)) << gateway.mappingsJson();
    ASSERT_EQ(vantry::test::runCommand(builtProgram("vantry") + " --send serve on"), 0);
    ASSERT_TRUE(waitFor([&] { return gateway.count("Vantry(Video Server)") == 1; }, 30s)) << gateway.mappingsJson();

    // Closing: gateray deletes what it mapped and ends; the address is kept for next time.
    EXPECT_EQ(station->stop(SIGTERM, 30s), 0);
    EXPECT_TRUE(waitFor([&] { return !gaterayRuns(); }, 20s));
    EXPECT_EQ(gateway.count("Vantry"), 0) << gateway.mappingsJson();
    EXPECT_EQ(logEntries(kRouterChanged), 1);
    EXPECT_NE(folders.read("vantry.ini").find("sExternalIPAddress=203.0.113.7"), std::string::npos);
}

TEST_F(AddressProcessTest, AnswerWithoutTwoHashesStartsNothing)
{
    ASSERT_GT(addressPeer.port(), 0);
    std::ofstream(fs::path(services.path()) / "lookup.txt") << "203.0.113.7";
    folders.write("vantry.ini", protectedServer() + "[Gateray]\nfEnable=1\nsLookupURL=" + serviceBase() + "\n");
    auto station = startStation();
    ASSERT_TRUE(waitFor([&] { return textLogSays("no address between two '#'"); }, 60s)) << folders.read("vantry.log");
    vantry::test::pumpEvents(1s);
    EXPECT_FALSE(gaterayRuns());
    EXPECT_FALSE(textLogSays("gateray started"));
    EXPECT_EQ(logEntries(kRouterChanged), 0);
    EXPECT_EQ(station->stop(SIGTERM, 30s), 0);
}

TEST_F(AddressProcessTest, GatewayBehindASecondNat)
{
    // No lookup URL: the router address is the gateway's own, here a carrier-grade one.
    gateray::test::TestGateway gateway(fs::path(folders.root()) / "gateway", "100.64.1.2");
    ASSERT_TRUE(gateway.running());
    folders.write("vantry.ini", protectedServer() + "[Gateray]\nfEnable=1\nsGatewayURL=" + gateway.descriptionUrl() + "\n");
    auto station = startStation();
    ASSERT_TRUE(waitFor([&] { return textLogSays("behind a second NAT (carrier-grade NAT)"); }, 60s))
        << folders.read("vantry.log");
    // The gateway may tell its own address before the station adopts it as the router's.
    EXPECT_TRUE(waitFor([&] { return logEntries("The router IP address changed to 100.64.1.2.") == 1; }, 30s))
        << folders.read("vantry.log");
    vantry::test::pumpEvents(1s);
    EXPECT_EQ(logEntries("The router IP address changed to 100.64.1.2."), 1);
    EXPECT_EQ(station->stop(SIGTERM, 30s), 0);
}

// As a station starts unless the user chose otherwise: nothing looks for a router, nothing is
// mapped, yet the local address is watched.
TEST_F(AddressProcessTest, WithoutTheUsersChoiceNoGaterayStartsAndNothingIsMapped)
{
    gateray::test::TestGateway gateway(fs::path(folders.root()) / "gateway");
    ASSERT_TRUE(gateway.running());
    folders.write("vantry.ini", protectedServer() + "[Gateray]\nsGatewayURL=" + gateway.descriptionUrl() + "\n");
    auto station = startStation();
    ASSERT_TRUE(waitFor([&] { return textLogSays("mapping ports on the router is switched off"); }, 60s))
        << folders.read("vantry.log");
    vantry::test::pumpEvents(3s);
    EXPECT_FALSE(gaterayRuns());
    EXPECT_FALSE(textLogSays("gateray started"));
    EXPECT_FALSE(fs::exists(folders.file("gateray.Log"))) << "gateray never ran";
    EXPECT_EQ(gateway.count("Vantry"), 0) << gateway.mappingsJson();
    EXPECT_EQ(station->stop(SIGTERM, 30s), 0);
}

TEST_F(AddressProcessTest, NoPortIsOpenedOnTheRouterWithoutAPassword)
{
    gateray::test::TestGateway gateway(fs::path(folders.root()) / "gateway");
    ASSERT_TRUE(gateway.running());
    folders.write("vantry.ini",
                  "[VideoServer]\nfEnable=1\nnTCPPort=" + std::to_string(test::freeLoopbackPort())
                      + "\n[Gateray]\nfEnable=1\nsGatewayURL=" + gateway.descriptionUrl() + "\n");
    auto station = startStation();
    const std::string refused = "The router's port for the stream server is not opened: remote viewing has no password "
                                "(Verify password before remote viewing).";
    ASSERT_TRUE(waitFor([&] { return textLogSays("gateray found the UPnP gateway"); }, 60s)) << folders.read("vantry.log");
    ASSERT_TRUE(waitFor([&] { return logEntries(refused) == 1; }, 30s)) << folders.read("vantry.log");
    EXPECT_TRUE(textLogSays(refused));
    vantry::test::pumpEvents(2s);
    EXPECT_EQ(gateway.count("Vantry"), 0) << gateway.mappingsJson();
    EXPECT_EQ(station->stop(SIGTERM, 30s), 0);
}

TEST_F(AddressProcessTest, AMissingGatewayIsToldOnceAndOnlyInGateraysLog)
{
    // A gateway address where nothing answers (no discovery on any network).
    folders.write("vantry.ini",
                  protectedServer() + "[Gateray]\nfEnable=1\nsGatewayURL=http://127.0.0.1:"
                      + std::to_string(test::freeLoopbackPort()) + "/rootDesc.xml\n");
    auto station = startStation();
    const auto gaterayLog = [&] { return folders.read("gateray.Log"); };
    ASSERT_TRUE(waitFor([&] { return gaterayLog().find("Station found; saying hello.") != std::string::npos; }, 60s))
        << folders.read("vantry.log");
    ASSERT_TRUE(waitFor([&] { return gaterayLog().find("No UPnP gateway (yet)") != std::string::npos; }, 30s)) << gaterayLog();
    // The station asks at gateray's hello and at its own start; the answers keep coming.
    vantry::test::pumpEvents(3s);
    const std::string log = gaterayLog();
    EXPECT_EQ(log.find("No UPnP gateway (yet)"), log.rfind("No UPnP gateway (yet)")) << log;
    EXPECT_FALSE(textLogSays("UPnP gateway")) << folders.read("vantry.log");
    EXPECT_EQ(station->stop(SIGTERM, 30s), 0);
    EXPECT_TRUE(waitFor([&] { return !gaterayRuns(); }, 20s));
    // The station's own output carries its own lines only.
    const std::string output = folders.read("output.txt");
    EXPECT_EQ(output.find("UPnP"), std::string::npos) << output;
    EXPECT_EQ(output.find("connect"), std::string::npos) << output;
}

// A station that dies leaves gateray (and vyvserver) behind; the test's end takes them too.
TEST_F(AddressProcessTest, AKilledStationsGaterayEndsWithTheTest)
{
    gateray::test::TestGateway gateway(fs::path(folders.root()) / "gateway");
    ASSERT_TRUE(gateway.running());
    folders.write("vantry.ini", protectedServer() + "[Gateray]\nfEnable=1\nsGatewayURL=" + gateway.descriptionUrl() + "\n");
    auto station = startStation();
    ASSERT_TRUE(waitFor([&] { return gaterayRuns(); }, 60s)) << folders.read("vantry.log");
    EXPECT_EQ(station->stop(SIGKILL, 10s), 128 + SIGKILL);
    EXPECT_TRUE(gaterayRuns()) << "gateray outlives its station for a while";
    station.reset();
    EXPECT_TRUE(waitFor([&] { return !gaterayRuns(); }, 5s)) << "and not its test";
}

} // namespace
} // namespace vantry::station::services
