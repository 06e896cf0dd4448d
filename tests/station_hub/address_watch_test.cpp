/*
 * Tests AddressWatch against FakeHub and FakePort. The areas covered are the router-address lookup
 * over HTTP from a local peer script, the gateray link handshake, the mapping pump that sends one
 * add, edit or delete and then waits for its result, the refusal to map without a password, and
 * the connection-information and report texts. A test builds the watch with make() before start().
 * The link is ready only after a hello naming kUtility and then a gateway-found message. Hub posts
 * and pump sends happen on the Qt event loop, so checks wait or pump events before looking.
 */
#include "station/core/network/address_watch.h"

#include "common/link_packet.h"
#include "common/mapping_record.h"
#include "common/station_messages.h"
#include "../station_services/mail_test_peers.h"
#include "address_watch_fakes.h"
#include "hub_test_support.h"
#include "test_support/temp_folder.h"

#include <gtest/gtest.h>

namespace vantry::station {
namespace {

namespace msg = common::msg;
using namespace std::chrono_literals;
using test::FakeHub;
using test::FakePort;
using test::Sent;
using test::fromUtility;

// By default, SetUp serves the stream server on port 81, allows mapping and requires a password
// that is set, so the stream server may be mapped. Tests change settingsValue before make(), or
// through apply() afterwards.
class AddressWatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The Qt application must exist before FakeHub::post queues any work onto it.
        test::application();
        hub.settingsValue.videoServerEnabled = 1;
        hub.settingsValue.videoServerPort = 81;
        // The user allows mapping, and viewers need a password.
        hub.settingsValue.gaterayEnabled = 1;
        hub.settingsValue.videoServerPasswordCheck = 1;
        hub.settingsValue.videoServerPassword = "pw";
    }
    // Applies a change as the Remote Viewing Options dialog does.
    void apply(const std::function<void(common::StationSettings&)>& change)
    {
        // The copy taken before the change lets settingsChanged compare the old values with the
        // new ones.
        const common::StationSettings before = hub.settingsValue;
        change(hub.settingsValue);
        watch->settingsChanged(before);
    }
    // Points the settings file into the private folder, which is where stop() saves the addresses.
    // It also sets hub.watch, so queued posts reach this watch.
    void make(const std::string& lookupUrl, const std::string& registrationUrl = {})
    {
        AddressWatch::Options options;
        options.settingsPath = folders.file("vantry.ini");
        options.lookupUrl = lookupUrl;
        options.registrationUrl = registrationUrl;
        options.mail = [this](const std::string& text) { mails.push_back(text); };
        options.changed = [this](const std::string& external, const std::string&) { externals.push_back(external); };
        watch = std::make_unique<AddressWatch>(hub, port, options);
        hub.watch = watch.get();
    }
    // gateray announces itself and reports that it found the gateway.
    void announceReady()
    {
        // A hello carries the utility's window as its value. A found message with value 1 reports
        // a gateway, and both must be taken (result 1).
        ASSERT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayHello, FakePort::kUtility)), 1);
        ASSERT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayFound, 1)), 1);
    }
    std::size_t sentCount(uint32_t kind) const
    {
        const std::vector<uint32_t> kinds = port.kinds();
        return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), kind));
    }
    // Waits up to 5 seconds, because the pump sends from the event loop. The count covers every
    // packet since port.sent was last cleared, so the second add of a test waits for a count of 2.
    bool sentKind(uint32_t kind, std::size_t count = 1)
    {
        return test::waitFor([&] { return sentCount(kind) >= count; }, 5s);
    }

    test::PrivateFolders folders;
    FakeHub hub;
    FakePort port;
    std::vector<std::string> mails;
    std::vector<std::string> externals; // every change as told to a message broker
    std::unique_ptr<AddressWatch> watch;
};

// Runs address_peer.py in a temporary folder. answer() writes lookup.txt for the peer to serve.
class AddressWatchLookup : public AddressWatchTest {
protected:
    vantry::test::TempFolder peerFolder;
    services::test::MailServerPeer peer { peerFolder.path(), {}, "address_peer.py" };
    std::string base() const { return "http://127.0.0.1:" + std::to_string(peer.port()); }
    void answer(const std::string& text) { std::ofstream(peerFolder.file("lookup.txt")) << text; }
};

// No answer() is written here, and the peer's reply is expected to yield 203.0.113.7. With mapping
// allowed, gateray is started once.
TEST_F(AddressWatchLookup, RouterAddressChangesOnceAndStartsGateray)
{
    ASSERT_GT(peer.port(), 0);
    hub.settingsValue.notifyIPChange = 1;
    hub.settingsValue.siteName = "Shop";
    make(base());
    watch->start();
    ASSERT_TRUE(test::waitFor([&] { return hub.count("The router IP address changed to 203.0.113.7.") == 1; }, 10s));
    EXPECT_EQ(watch->routerAddress(), "203.0.113.7");
    EXPECT_EQ(port.starts, 1);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0], " event report (Shop) - external IP address change to 203.0.113.7");
    // The same answer again: nothing new.
    watch->rescan();
    vantry::test::pumpEvents(500ms);
    EXPECT_EQ(hub.count("The router IP address changed to 203.0.113.7."), 1);
    EXPECT_EQ(mails.size(), 1u);
    // The addresses are saved on stop and read back on the next start.
    watch->stop();
    EXPECT_NE(folders.read("vantry.ini").find("sExternalIPAddress=203.0.113.7"), std::string::npos);
}

TEST_F(AddressWatchLookup, WithMappingOffTheRouterAddressIsStillLookedUp)
{
    ASSERT_GT(peer.port(), 0);
    hub.settingsValue.gaterayEnabled = 0;
    make(base());
    watch->start();
    ASSERT_TRUE(test::waitFor([&] { return hub.count("The router IP address changed to 203.0.113.7."); }, 10s));
    watch->rescan();
    vantry::test::pumpEvents(500ms);
    EXPECT_EQ(port.starts, 0) << "no gateray, so nothing searches the network for a gateway";
    EXPECT_TRUE(port.sent.empty());
    EXPECT_EQ(watch->status(), 2);
    // Without the address-change mail the change is still told, once.
    EXPECT_TRUE(mails.empty());
    // Two lookups find the same address, but the change callback runs only once.
    EXPECT_EQ(std::count(externals.begin(), externals.end(), "203.0.113.7"), 1);
}

TEST_F(AddressWatchLookup, AnswerWithoutTwoHashesChangesNothing)
{
    ASSERT_GT(peer.port(), 0);
    // A bare address, with no '#' around it, is refused. The address stays unknown, gateray is not
    // started and nothing reaches the hub log.
    answer("203.0.113.7");
    make(base());
    watch->start();
    ASSERT_TRUE(test::waitFor([&] { return hub.said("no address between two '#'"); }, 10s));
    EXPECT_EQ(watch->routerAddress(), AddressWatch::kUnknownAddress);
    EXPECT_EQ(port.starts, 0);
    EXPECT_TRUE(hub.log.empty());
}

TEST_F(AddressWatchLookup, FailedLookupClosesTheLink)
{
    // Nothing listens on a free loopback port, so the lookup fails. The ready link then gets a
    // delete-both and is closed, and the utility is forgotten.
    make("http://127.0.0.1:" + std::to_string(services::test::freeLoopbackPort()));
    watch->start();
    announceReady();
    ASSERT_TRUE(test::waitFor([&] { return hub.said("lookup failed"); }, 10s));
    ASSERT_TRUE(test::waitFor([&] { return port.closes == 1; }));
    EXPECT_EQ(port.sent.back().kind, msg::kGaterayDeleteBoth);
    EXPECT_EQ(watch->utility(), platform::kNoWindow);
    EXPECT_FALSE(watch->utilityReady());
}

TEST_F(AddressWatchTest, LinkAndPump)
{
    make("");
    watch->start(); // no lookup URL: the gateway tells the address through gateray
    EXPECT_EQ(port.starts, 1);

    // Packets that fail the check: wrong magic, kind other than dwData, hello naming someone
    // else, and anything from a window that is not the known utility.
    EXPECT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayHello, FakePort::kUtility, FakePort::kUtility, 724)), 0);
    EXPECT_EQ(watch->utilityMessage(
                  fromUtility(msg::kGaterayHello, FakePort::kUtility, FakePort::kUtility, common::kGaterayLinkMagic, 8)),
              0);
    EXPECT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayHello, 77, FakePort::kUtility)), 0);
    EXPECT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayFound, 1)), 0) << "no utility known yet";
    EXPECT_EQ(watch->utility(), platform::kNoWindow);

    // Hello: the ready state is asked for at once and both mappings are renewed.
    ASSERT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayHello, FakePort::kUtility)), 1);
    EXPECT_EQ(port.kinds(), (std::vector<uint32_t> { msg::kGaterayQueryGateway }));
    ASSERT_TRUE(test::waitFor([&] { return watch->queuedRequests() == 1; })) << "the stream server's add";
    EXPECT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayFound, 1, 99)), 0) << "not the utility";
    EXPECT_FALSE(watch->pumpRunning()) << "not ready yet";

    // Ready: the pump sends the add with the mapping record.
    ASSERT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayFound, 1)), 1);
    EXPECT_TRUE(watch->pumpRunning());
    ASSERT_TRUE(sentKind(msg::kGaterayAddMapping));
    const Sent add = port.sent.back();
    EXPECT_EQ(add.value, 0u);
    ASSERT_TRUE(add.record);
    EXPECT_EQ(add.record->externalPort, 81);
    EXPECT_EQ(add.record->internalPort, 81);
    EXPECT_EQ(add.record->internalClient, "192.168.1.20");
    EXPECT_EQ(add.record->enabled, 1);
    EXPECT_EQ(add.record->description, "Vantry(Video Server)");

    // A second add waits for the answer to the first.
    hub.settingsValue.webServerEnabled = 1;
    hub.settingsValue.webServerPort = 8080;
    watch->updateMapping(MappedServer::Web, true, 8080, false);
    vantry::test::pumpEvents(1500ms);
    EXPECT_EQ(sentCount(msg::kGaterayAddMapping), 1u);
    ASSERT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayAddResult, 1)), 1);
    EXPECT_TRUE(watch->isMapped(MappedServer::Stream));
    ASSERT_TRUE(sentKind(msg::kGaterayAddMapping, 2));
    EXPECT_EQ(port.sent.back().record->description, "Vantry(Web Server)");
    ASSERT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayAddResult, 0)), 1);
    EXPECT_FALSE(watch->isMapped(MappedServer::Web));
    EXPECT_TRUE(hub.said("did not map TCP port 8080"));

    // The local address changes while the stream server is mapped: delete, then add anew.
    port.sent.clear();
    port.local = "192.168.1.33";
    watch->rescan();
    ASSERT_TRUE(sentKind(msg::kGaterayDeleteMapping));
    ASSERT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayDeleteResult, 1)), 1);
    ASSERT_TRUE(sentKind(msg::kGaterayAddMapping));
    EXPECT_EQ(port.sent[1].record->internalClient, "192.168.1.33");
    EXPECT_EQ(hub.count("The computer IP address changed to 192.168.1.33."), 1);
    // Kinds 32 and 64 only free the link; unknown kinds are taken and ignored.
    EXPECT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayEditResult, 1)), 1);
    EXPECT_EQ(watch->utilityMessage(fromUtility(0x40000000, 1)), 1);
}

// The web add is the second one, sent after the stream add's result, and carries webHttpsPort on
// both sides.
TEST_F(AddressWatchTest, TheWebMappingNamesTheHttpsPortWhileHttpsIsOn)
{
    // With HTTPS on, the plain port only redirects: the router opens the HTTPS port.
    hub.settingsValue.webServerEnabled = 1;
    hub.settingsValue.webServerPort = 80;
    hub.settingsValue.webHttps = 1;
    hub.settingsValue.webHttpsPort = 8443;
    make("");
    watch->start();
    announceReady();
    ASSERT_TRUE(sentKind(msg::kGaterayAddMapping));
    ASSERT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayAddResult, 1)), 1);
    ASSERT_TRUE(sentKind(msg::kGaterayAddMapping, 2));
    ASSERT_TRUE(port.sent.back().record);
    EXPECT_EQ(port.sent.back().record->description, "Vantry(Web Server)");
    EXPECT_EQ(port.sent.back().record->externalPort, 8443);
    EXPECT_EQ(port.sent.back().record->internalPort, 8443);
}

// Renewing the same port sends an edit. Stopping serving sends a delete, and isMapped turns false
// before the delete's result arrives. After the result nothing more is queued.
TEST_F(AddressWatchTest, ServingSwitchedOffDeletesTheMapping)
{
    make("");
    watch->start();
    announceReady();
    ASSERT_TRUE(sentKind(msg::kGaterayAddMapping));
    ASSERT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayAddResult, 1)), 1);
    // Same port, still serving: a renew.
    watch->updateMapping(MappedServer::Stream, true, 81, false);
    ASSERT_TRUE(sentKind(msg::kGaterayEditMapping));
    ASSERT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayEditResult, 1)), 1);
    watch->updateMapping(MappedServer::Stream, false, 81, false);
    ASSERT_TRUE(sentKind(msg::kGaterayDeleteMapping));
    EXPECT_FALSE(watch->isMapped(MappedServer::Stream));
    ASSERT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayDeleteResult, 1)), 1);
    vantry::test::pumpEvents(1200ms);
    EXPECT_EQ(watch->queuedRequests(), 0u) << "nothing maps a server that does not serve";

    // Switched off while its add is on the way: the mapping that arrives goes again.
    watch->updateMapping(MappedServer::Stream, true, 81, false);
    ASSERT_TRUE(sentKind(msg::kGaterayAddMapping, 2));
    watch->updateMapping(MappedServer::Stream, false, 81, false);
    ASSERT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayAddResult, 1)), 1);
    ASSERT_TRUE(sentKind(msg::kGaterayDeleteMapping, 2));

    // Closing: delete both and close gateray.
    watch->stop();
    EXPECT_EQ(port.sent.back().kind, msg::kGaterayDeleteBoth);
    EXPECT_EQ(port.closes, 1);
}

// With mapping off, start and rescan launch nothing. A hello from a gateray the user started is
// taken (result 1), but the watch keeps no utility, sends no packet and queues no request.
TEST_F(AddressWatchTest, MappingOffStartsNoGaterayAndAsksNothing)
{
    hub.settingsValue.gaterayEnabled = 0;
    make("");
    watch->start();
    watch->rescan(); // as the 30-second check does
    EXPECT_EQ(port.starts, 0);
    EXPECT_TRUE(hub.said("mapping ports on the router is switched off"));
    // A gateray the user started announces itself: it is asked nothing, not even to look for a
    // gateway, and no mapping waits for it.
    EXPECT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayHello, FakePort::kUtility)), 1);
    watch->updateMapping(MappedServer::Stream, true, 81, true);
    watch->reapplyMappings();
    vantry::test::pumpEvents(1200ms);
    EXPECT_TRUE(port.sent.empty());
    EXPECT_EQ(watch->queuedRequests(), 0u);
    EXPECT_EQ(watch->utility(), platform::kNoWindow);
    EXPECT_EQ(watch->status(), 2) << "the local address is still watched";
}

// Switching mapping on at run time starts gateray. Switching it off sends delete-both, closes the
// link, forgets the utility and the mapping, and a later rescan starts nothing.
TEST_F(AddressWatchTest, SwitchedOnAndOffAtRunTime)
{
    hub.settingsValue.gaterayEnabled = 0;
    make("");
    watch->start();
    apply([](common::StationSettings& s) { s.gaterayEnabled = 1; });
    EXPECT_EQ(port.starts, 1);
    announceReady();
    ASSERT_TRUE(sentKind(msg::kGaterayAddMapping));
    ASSERT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayAddResult, 1)), 1);

    // Off: gateray deletes what it mapped and is closed; later checks start nothing.
    apply([](common::StationSettings& s) { s.gaterayEnabled = 0; });
    EXPECT_EQ(port.sent.back().kind, msg::kGaterayDeleteBoth);
    EXPECT_EQ(port.closes, 1);
    EXPECT_EQ(watch->utility(), platform::kNoWindow);
    EXPECT_FALSE(watch->isMapped(MappedServer::Stream));
    watch->rescan();
    EXPECT_EQ(port.starts, 1);

    // On again while a gateray runs already: that one is taken, not a second one started.
    port.running = FakePort::kUtility;
    port.sent.clear();
    apply([](common::StationSettings& s) { s.gaterayEnabled = 1; });
    EXPECT_EQ(port.starts, 1);
    EXPECT_EQ(watch->utility(), FakePort::kUtility);
    ASSERT_FALSE(port.sent.empty());
    EXPECT_EQ(port.sent.front().kind, msg::kGaterayQueryGateway);
}

// Without a password nothing is added. The stream refusal goes once to the log and to the
// diagnostics, and the web refusal to the diagnostics; repeated requests do not repeat them.
TEST_F(AddressWatchTest, NoPortIsMappedWithoutAPassword)
{
    const std::string streamRefused = "The router's port for the stream server is not opened: remote viewing has no "
                                      "password (Verify password before remote viewing).";
    const std::string webRefused = "The router's port for the web server is not opened";
    hub.settingsValue.videoServerPasswordCheck = 0;
    hub.settingsValue.videoServerPassword.clear();
    hub.settingsValue.webServerEnabled = 1;
    hub.settingsValue.webServerPort = 8080;
    make("");
    watch->start();
    announceReady();
    vantry::test::pumpEvents(1200ms);
    EXPECT_EQ(sentCount(msg::kGaterayAddMapping), 0u);
    EXPECT_EQ(hub.count(streamRefused), 1) << "in the Operation log";
    EXPECT_TRUE(hub.said(streamRefused)) << "and in vantry.log";
    EXPECT_TRUE(hub.said(webRefused));
    // Asked again (the next check, gateray announcing anew): still one line each.
    watch->updateMapping(MappedServer::Stream, true, 81, true);
    watch->reapplyMappings();
    EXPECT_EQ(hub.count(streamRefused), 1);
    EXPECT_EQ(hub.saidCount(webRefused), 1);

    // A check without a password is no check either.
    apply([](common::StationSettings& s) { s.videoServerPasswordCheck = 1; });
    vantry::test::pumpEvents(1200ms);
    EXPECT_EQ(sentCount(msg::kGaterayAddMapping), 0u);

    // The password set: both ports are mapped.
    apply([](common::StationSettings& s) { s.videoServerPassword = "pw"; });
    ASSERT_TRUE(sentKind(msg::kGaterayAddMapping));
    ASSERT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayAddResult, 1)), 1);
    ASSERT_TRUE(sentKind(msg::kGaterayAddMapping, 2));
    ASSERT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayAddResult, 1)), 1);
    EXPECT_TRUE(watch->isMapped(MappedServer::Stream));
    EXPECT_TRUE(watch->isMapped(MappedServer::Web));

    // The check switched off again: the mappings go, and the refusal is logged anew.
    apply([](common::StationSettings& s) { s.videoServerPasswordCheck = 0; });
    ASSERT_TRUE(sentKind(msg::kGaterayDeleteMapping));
    ASSERT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayDeleteResult, 1)), 1);
    ASSERT_TRUE(sentKind(msg::kGaterayDeleteMapping, 2));
    EXPECT_FALSE(watch->isMapped(MappedServer::Stream));
    EXPECT_FALSE(watch->isMapped(MappedServer::Web));
    EXPECT_EQ(hub.count(streamRefused), 2);
}

TEST_F(AddressWatchTest, AMissingGatewayIsNotRepeatedInTheStationsLog)
{
    make("");
    watch->start();
    // Repeated "no gateway" answers write nothing to the diagnostics. Only the changes, from none
    // to found and from found to none, are written, once each.
    ASSERT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayHello, FakePort::kUtility)), 1);
    // gateray answers every query (at its hello, at the station's, at each check): gateray.Log
    // says why no gateway answers; the station's log stays quiet.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayFound, 0)), 1);
    EXPECT_EQ(hub.saidCount("UPnP gateway"), 0);
    // What changes is worth one line each.
    ASSERT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayFound, 1)), 1);
    ASSERT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayFound, 1)), 1);
    ASSERT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayFound, 0)), 1);
    ASSERT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayFound, 0)), 1);
    EXPECT_EQ(hub.saidCount("found the UPnP gateway"), 1);
    EXPECT_EQ(hub.saidCount("lost the UPnP gateway"), 1);
}

TEST_F(AddressWatchTest, QueueHoldsAtMost128)
{
    make("");
    watch->start();
    announceReady();
    ASSERT_TRUE(sentKind(msg::kGaterayAddMapping));
    ASSERT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayAddResult, 1)), 1);
    // gateray loses the gateway: renewals pile up.
    ASSERT_EQ(watch->utilityMessage(fromUtility(msg::kGaterayFound, 0)), 1);
    for (int i = 0; i < 200; ++i)
        watch->updateMapping(MappedServer::Stream, true, 81, false);
    EXPECT_EQ(watch->queuedRequests(), AddressWatch::kQueueLimit);
    EXPECT_TRUE(hub.said("128 requests wait"));
}

TEST_F(AddressWatchTest, GatewayAddressAndSecondNat)
{
    make("");
    watch->start();
    announceReady();
    // The address text travels as payload with a closing zero byte. This one is taken as the
    // router address and flagged as a second NAT.
    ASSERT_EQ(watch->utilityMessage(
                  fromUtility(msg::kGaterayChange, 0, FakePort::kUtility, common::kGaterayLinkMagic, {}, "100.64.1.2")),
              1);
    EXPECT_EQ(watch->routerAddress(), "100.64.1.2");
    EXPECT_TRUE(watch->behindSecondNat());
    EXPECT_TRUE(hub.said("behind a second NAT (carrier-grade NAT)"));
    // Something that is not an address is not taken.
    ASSERT_EQ(watch->utilityMessage(
                  fromUtility(msg::kGaterayChange, 0, FakePort::kUtility, common::kGaterayLinkMagic, {}, "evil\nline")),
              1);
    EXPECT_EQ(watch->routerAddress(), "100.64.1.2");
    // gateray ended unasked: said plainly, and forgotten.
    port.alive = false;
    watch->rescan();
    EXPECT_TRUE(hub.said("gateray ended without being asked to"));
    EXPECT_EQ(watch->utility(), platform::kNoWindow);
}

TEST(AddressWatchTexts, MappingNotAllowedIsNotBlamedOnTheRouter)
{
    struct Case {
        const char* what;
        int status;
        const char* router;
        bool mapping, pending, password, lookup;
        const char* says;
    };
    const Case cases[] = {
        { "mapping off", 2, "203.0.113.7", false, false, true, true,
          "The ports are not mapped on the router: \"Map the ports on my router (UPnP)\" is off. To start remote "
          "viewing outside the local network, tick it, or forward TCP ports 81 and 80 on the router to 192.168.1.20 by "
          "hand." },
        { "mapping off, no lookup service", 2, "0.0.0.0", false, false, true, false,
          "The router IP address is not known: it is asked from the router once \"Map the ports on my router (UPnP)\" "
          "is ticked, or from an address lookup service (Gateray/sLookupURL)." },
        { "ticked, not yet applied", 2, "203.0.113.7", true, true, true, true,
          "The ports are mapped on the router once these options are confirmed with OK." },
        { "ticked, not yet applied, no lookup service", 2, "0.0.0.0", true, true, true, false,
          "The router is asked for its IP address once these options are confirmed with OK." },
        { "no password, gateway ready", 1, "203.0.113.7", true, false, false, true,
          "The ports are not mapped on the router while remote viewing has no password" },
        { "no password, no gateway", 2, "203.0.113.7", true, false, false, true,
          "The ports are not mapped on the router while remote viewing has no password" },
    };
    // Every case expects its own phrase, no "Cannot auto-configure" text, no outside-network
    // section and the local instructions.
    for (const Case& c : cases) {
        ConnectionInfoInput in;
        in.status = c.status;
        in.webEnabled = in.streamEnabled = true;
        in.localAddress = "192.168.1.20";
        in.routerAddress = c.router;
        in.mappingEnabled = c.mapping;
        in.mappingPending = c.pending;
        in.passwordCheck = c.password;
        in.lookupConfigured = c.lookup;
        const std::string text = connectionInformation(in);
        EXPECT_NE(text.find(c.says), std::string::npos) << c.what << ":\n" << text;
        EXPECT_EQ(text.find("Cannot auto-configure"), std::string::npos) << c.what;
        EXPECT_EQ(text.find("outside the local network,\r\n"), std::string::npos) << c.what << ": nothing is mapped";
        EXPECT_NE(text.find("Type the IP address \"192.168.1.20\""), std::string::npos) << c.what << ": local lines stay";
    }
}

TEST(AddressWatchTexts, StatusAndReport)
{
    ConnectionInfoInput in;
    in.webEnabled = true;
    in.streamEnabled = true;
    in.localAddress = "192.168.1.20";
    in.routerAddress = "203.0.113.7";
    in.webPort = 80;
    in.streamPort = 81;
    in.connectById = true;
    in.connectId = "shop";

    // Status 0 gives only the no-address text. Status 1 gives the local and outside sections with
    // the ports and the ID.
    in.status = 0;
    EXPECT_EQ(connectionInformation(in),
              "The computer does not have an IP address. \r\nIn order to enable remote viewing "
              "function, the computer  must  connect to a network or to the Internet.  ");
    in.status = 1;
    EXPECT_EQ(
        connectionInformation(in),
        " - To start remote viewing within the local network,\r\n"
        "    In Internet browser - Type the URL \"http://192.168.1.20:80\".\r\n"
        "    In Remote programs - Type the IP address \"192.168.1.20\" and  TCP port  \"81\" in the \"Connect\" dialog box.\r\n"
        "\r\n"
        " - To start remote viewing outside the local network,\r\n"
        "    In Internet browser - Type the URL \"http://203.0.113.7:80\".\r\n"
        "    In Remote programs - Type the IP address \"203.0.113.7\" and  TCP port  \"81\" in the \"Connect\" dialog box.\r\n"
        "    In Remote programs - Type the connection ID \"shop\" in the \"Connect\" dialog box.\r\n"
        "\r\n");
    in.status = 2;
    const std::string two = connectionInformation(in);
    EXPECT_LT(two.find("In Remote programs"), two.find("In Internet browser")) << "remote-program line first";
    EXPECT_NE(two.find("Cannot auto-configure port forwarding in the router. Two possible causes are, \r\n"
                       "1. The router's UPnP capability is not enabled.\r\n"
                       "2. The firewall is blocking TCP port 2869 or UDP port 1900.\r\n"
                       "Please check and solve the causes, or configure the port forwarding in the router manually."),
              std::string::npos);
    in.routerAddress = "0.0.0.0";
    EXPECT_NE(connectionInformation(in).find("Cannot get the router IP address. \r\nThe computer is required to connect "
                                             "to the Internet to support the remote viewing function. "),
              std::string::npos);
    // Status 3 gives only the outside lines, and HTTPS switches the browser URL to https and the
    // HTTPS port.
    in.status = 3;
    in.routerAddress = "203.0.113.7";
    EXPECT_EQ(connectionInformation(in),
              "In Internet browser - Type the URL \"http://203.0.113.7:80\".\r\n"
              "In Remote programs - Type the IP address \"203.0.113.7\" and  TCP port  \"81\" in the \"Connect\" dialog box.\r\n"
              "In Remote programs - Type the connection ID \"shop\" in the \"Connect\" dialog box.\r\n");
    // With HTTPS on, browsers are told the HTTPS address.
    in.webHttps = true;
    in.webPort = 8443;
    EXPECT_EQ(connectionInformation(in).substr(0, 62), "In Internet browser - Type the URL \"https://203.0.113.7:8443\".");
    in.webHttps = false;
    in.webPort = 80;
    // With both servers off, only the disabled text remains.
    in.webEnabled = in.streamEnabled = false;
    EXPECT_EQ(connectionInformation(in), "The remote viewing function is disabled.");
    in.status = 1;
    in.streamEnabled = true;
    in.secondNat = true;
    EXPECT_NE(connectionInformation(in).find("second NAT (carrier-grade NAT)"), std::string::npos);

    struct Report {
        uint32_t which;
        const char* local;
        const char* router;
        const char* text;
    };
    const Report reports[] = {
        { 1, "192.168.1.20", "203.0.113.7", " event report (Shop) - external IP address change to 203.0.113.7" },
        { 0, "192.168.1.20", "203.0.113.7", " event report (Shop) - internal IP address change to 192.168.1.20" },
        { 0, "203.0.113.7", "203.0.113.7", " event report (Shop) - IP address change to 203.0.113.7" },
        { 0, "192.168.1.20", "0.0.0.0", " event report (Shop) - internal IP address change to 192.168.1.20" },
    };
    for (const Report& r : reports)
        EXPECT_EQ(addressReportText("Shop", r.which, r.local, r.router), r.text);
}

} // namespace
} // namespace vantry::station
