// The gateray program against the test gateway, with the test playing the station.
#include "common/endpoint_names.h"
#include "common/link_packet.h"
#include "common/mapping_record.h"
#include "common/station_messages.h"
#include "gateray_test_support.h"
#include "test_support/child_process.h"
#include "platform/endpoint.h"
#include "test_support/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace vantry::gateray {
namespace {

namespace msg = common::msg;
using test::TestGateway;
using test::waitFor;
using namespace std::chrono_literals;

// One packet as the fake station received it, together with the endpoint handle that sent it.
struct Received {
    uint32_t kind;
    uint32_t value;
    platform::WindowHandle sender;
};

// An endpoint that keeps every link packet it gets.
class FakeStation {
public:
    // The handler answers 0 to anything but copy data. Copy data is parsed with gateray's magic
    // and the message's data type, and only packets that parse are kept, yet any copy data is
    // answered with 1.
    explicit FakeStation(const char* className)
    {
        endpoint_ = platform::Endpoint::create(className, "", [this](const platform::Message& message) -> int32_t {
            if (message.msg != platform::kMsgCopyData)
                return 0;
            const auto packet = common::parseLinkPacket(message.copyData, common::kGaterayLinkMagic, message.copyDataType);
            if (packet)
                received.push_back({ packet->kind, packet->value, message.sender });
            return 1;
        });
    }
    // False when the endpoint could not be created.
    bool ok() const { return endpoint_ != nullptr; }
    // The first packet received with this kind, in order of arrival. Leaving the value out matches
    // any value.
    std::optional<Received> first(uint32_t kind, std::optional<uint32_t> value = {}) const
    {
        for (const Received& r : received)
            if (r.kind == kind && (!value || r.value == *value))
                return r;
        return std::nullopt;
    }
    // Filled by the endpoint handler; tests read it directly and count over it.
    std::vector<Received> received;

private:
    std::unique_ptr<platform::Endpoint> endpoint_;
};

// Builds a mapping request with the external and internal port equal, wrapped in a link packet.
// The kind parameter lets the same builder make edit requests, or requests whose kind differs from
// the message type they are sent with.
std::vector<uint8_t> addRequest(uint32_t slot, int port, const char* description, const char* client = "192.168.1.20",
                                uint32_t kind = msg::kGaterayAddMapping)
{
    common::MappingRecord record;
    record.externalPort = port;
    record.internalPort = port;
    record.internalClient = client;
    record.description = description;
    return common::buildLinkPacket(common::kGaterayLinkMagic, kind, slot, common::buildMappingRecord(record));
}

class GaterayProgramTest : public ::testing::Test {
protected:
    // Each test gets fresh folders and a fresh test gateway. The ini names that gateway's
    // description URL before gateray is started.
    void SetUp() override
    {
        test::application();
        ASSERT_TRUE(gateway.running());
        folders.write("vantry.ini", "[Gateray]\nsGatewayURL=" + gateway.descriptionUrl() + "\n");
    }
    // Starts the built gateray with Qt's offscreen platform and VANTRY_SHOW=hide, as the station
    // starts it.
    std::unique_ptr<vantry::test::ChildProcess> startGateray()
    {
        return std::make_unique<vantry::test::ChildProcess>(
            std::vector<std::string> { vantry::test::builtProgram("gateray") },
            std::vector<std::string> { "QT_QPA_PLATFORM=offscreen", "VANTRY_SHOW=hide" });
    }
    // Members are built in declaration order, so the folders exist before the gateway is handed
    // their root.
    vantry::test::PrivateFolders folders;
    TestGateway gateway { folders.root() };
};

TEST_F(GaterayProgramTest, ServesTheStationAndCleansUpWhenClosed)
{
    FakeStation station(common::endpoint::kStationClass);
    ASSERT_TRUE(station.ok());
    auto gateray = startGateray();
    ASSERT_TRUE(waitFor([&] { return station.first(msg::kGaterayHello).has_value(); }, 15s));
    const Received hello = *station.first(msg::kGaterayHello);
    // The hello's value carries gateray's own handle, and it must equal the sender.
    EXPECT_EQ(hello.value, hello.sender) << "the hello names gateray's own endpoint";
    EXPECT_EQ(platform::findWindowByTitle(common::endpoint::kGaterayTitle), hello.sender);
    // A Found answer with value 1 comes from the query gateray makes at start-up.
    ASSERT_TRUE(waitFor([&] { return station.first(msg::kGaterayFound, 1).has_value(); }, 15s))
        << "the start-up device query finds the gateway";

    ASSERT_TRUE(platform::sendCopyData(hello.sender, msg::kGaterayAddMapping, addRequest(0, 81, "Vantry(Video Server)")));
    ASSERT_TRUE(waitFor([&] { return station.first(msg::kGaterayAddResult).has_value(); }, 15s));
    // An add result of 1 comes back, and the test gateway then holds exactly one mapping with that
    // description.
    EXPECT_EQ(station.first(msg::kGaterayAddResult)->value, 1u);
    EXPECT_EQ(gateway.count("Vantry(Video Server)"), 1);

    // The station closes gateray: delete both, then close at once.
    const auto deleteBoth = common::buildLinkPacket(common::kGaterayLinkMagic, msg::kGaterayDeleteBoth, 0);
    ASSERT_TRUE(platform::sendCopyData(hello.sender, msg::kGaterayDeleteBoth, deleteBoth));
    ASSERT_TRUE(platform::postMessage(hello.sender, platform::kMsgClose, 0, 0));
    EXPECT_EQ(gateray->wait(20s), 0);
    EXPECT_EQ(gateway.count("Vantry"), 0) << "the mapping went before gateray ended";
}

TEST_F(GaterayProgramTest, RequestWithoutAStationRunsUnanswered)
{
    // An endpoint of another class, so gateray has no station to greet or answer.
    FakeStation other("SomeOtherProgram");
    ASSERT_TRUE(other.ok());
    auto gateray = startGateray();
    platform::WindowHandle utility = platform::kNoWindow;
    // Without a station there is no hello carrying gateray's handle, so it is found by its title.
    ASSERT_TRUE(waitFor(
        [&] {
            utility = platform::findWindowByTitle(common::endpoint::kGaterayTitle);
            return utility != platform::kNoWindow;
        },
        15s));
    // A packet that fails the check is not carried out.
    auto wrongMagic = addRequest(0, 82, "wrong magic");
    // Overwrites the byte at offset 4 so this packet fails gateray's check and must add nothing.
    wrongMagic[4] = 0xD4; // 724
    ASSERT_TRUE(platform::sendCopyData(utility, msg::kGaterayAddMapping, wrongMagic));
    // A packet of kind add sent as a delete message, so its kind differs from its message type.
    ASSERT_TRUE(platform::sendCopyData(utility, msg::kGaterayDeleteMapping, addRequest(0, 83, "kind differs")));
    ASSERT_TRUE(platform::sendCopyData(utility, msg::kGaterayAddMapping, addRequest(0, 81, "Vantry(Video Server)")));
    // Waiting for the valid add shows gateray is handling requests; the extra 500 ms gives any
    // stray packet time to reach the other endpoint.
    ASSERT_TRUE(waitFor([&] { return gateway.count("Vantry(Video Server)") == 1; }, 15s));
    vantry::test::pumpEvents(500ms);
    // Gateray sent nothing to an endpoint of another class, and neither rejected packet became a
    // mapping.
    EXPECT_TRUE(other.received.empty());
    EXPECT_EQ(gateway.count("wrong magic"), 0);
    EXPECT_EQ(gateway.count("kind differs"), 0);
    EXPECT_EQ(gateray->stop(SIGTERM), 0);
}

// Started hidden, as the station starts it: what libraries print goes into gateray.Log, each
// text once, and a gateway that does not answer is told once however often it is asked for.
TEST_F(GaterayProgramTest, StartedHiddenItsOutputGoesIntoItsOwnLog)
{
    // Points gateray at a free loopback port, so its gateway query is refused with a connection
    // error.
    folders.write("vantry.ini",
                  "[Gateray]\nsGatewayURL=http://127.0.0.1:" + std::to_string(station::services::test::freeLoopbackPort())
                      + "/rootDesc.xml\n");
    FakeStation station(common::endpoint::kStationClass);
    ASSERT_TRUE(station.ok());
    // The child's printed output goes into output.txt, so it can be checked apart from
    // gateray.Log.
    const std::string output = folders.root() + "/output.txt";
    vantry::test::ChildProcess gateray({ vantry::test::builtProgram("gateray") },
                                       { "QT_QPA_PLATFORM=offscreen", "VANTRY_SHOW=hide" }, output);
    ASSERT_TRUE(waitFor([&] { return station.first(msg::kGaterayHello).has_value(); }, 15s));
    const platform::WindowHandle utility = station.first(msg::kGaterayHello)->value;
    // Counts every Found answer, whatever its value.
    const auto answers = [&] {
        return std::count_if(station.received.begin(), station.received.end(),
                             [](const Received& r) { return r.kind == msg::kGaterayFound; });
    };
    // Asked three times more, as the station does at the hello and at its checks.
    const auto query = common::buildLinkPacket(common::kGaterayLinkMagic, msg::kGaterayQueryGateway, 0);
    // Each query must bring one new Found answer before the next is sent, so all three were
    // handled.
    for (int i = 0; i < 3; ++i) {
        const auto before = answers();
        ASSERT_TRUE(platform::sendCopyData(utility, msg::kGaterayQueryGateway, query));
        ASSERT_TRUE(waitFor([&] { return answers() > before; }, 15s));
    }
    ASSERT_TRUE(platform::postMessage(utility, platform::kMsgClose, 0, 0));
    EXPECT_EQ(gateray.wait(20s), 0);

    const std::string log = folders.read("gateray.Log");
    // True only if the text occurs and its first and last occurrences are the same, meaning
    // exactly once.
    const auto once = [&](const std::string& text) {
        const auto first = log.find(text);
        return first != std::string::npos && first == log.rfind(text);
    };
    // Despite the start-up query and three more, the missing gateway and miniupnpc's connect error
    // each appear in the log just once.
    EXPECT_TRUE(once("No UPnP gateway (yet)")) << log;
    EXPECT_TRUE(once("connect: Connection refused")) << "miniupnpc's own report\n" << log;
    const std::string printed = station::services::test::readText(output);
    // Nothing about connect reaches the printed output.
    EXPECT_EQ(printed.find("connect"), std::string::npos) << printed;
}

// Debian's miniupnpd in a network namespace of the test's own (root only): the real gateway
// software of many routers, reached by gateray inside that namespace while the test plays the
// station over the endpoint sockets, which are files and so cross namespaces.
TEST_F(GaterayProgramTest, AgainstMiniupnpdInANetworkNamespace)
{
    // Skips rather than fails when root, a needed tool, or a new network namespace is unavailable.
    if (::geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root";
    for (const char* tool : { "miniupnpd", "nft", "unshare", "nsenter", "curl", "ip" })
        if (vantry::test::runCommand(std::string("command -v ") + tool) != 0)
            GTEST_SKIP() << tool << " is not installed (scripts/setup-deps installs it)";
    if (vantry::test::runCommand("unshare --net true") != 0)
        GTEST_SKIP() << "this machine does not allow new network namespaces";

    const std::string work = folders.root();
    folders.write("vantry.ini", "[Gateray]\nsGatewayURL=http://192.168.77.1:5555/rootDesc.xml\n");
    FakeStation station(common::endpoint::kStationClass);
    ASSERT_TRUE(station.ok());
    // gateray runs in a new network namespace through the script, which gets the work folder and
    // the gateray path. The fake station is reached through the endpoint sockets.
    vantry::test::ChildProcess gateray({ "/usr/bin/unshare", "--net", "/bin/sh",
                                         VANTRY_SOURCE_DIR "/tests/gateray/miniupnpd_gateway.sh", work,
                                         vantry::test::builtProgram("gateray") },
                                       { "QT_QPA_PLATFORM=offscreen", "VANTRY_SHOW=hide" });
    // On timeout the miniupnpd log is printed.
    ASSERT_TRUE(waitFor([&] { return station.first(msg::kGaterayHello).has_value(); }, 30s))
        << station::services::test::readText(work + "/miniupnpd.log");
    const platform::WindowHandle utility = station.first(msg::kGaterayHello)->value;
    ASSERT_TRUE(waitFor([&] { return station.first(msg::kGaterayFound, 1).has_value(); }, 30s));
    // The gateway's external address comes along.
    ASSERT_TRUE(waitFor([&] { return station.first(msg::kGaterayChange, 0).has_value(); }, 30s));

    // What the gateway holds, asked from inside the namespace.
    const auto entry = [&](int index) {
        std::string out;
        vantry::test::runCommand(
            "nsenter -t " + std::to_string(gateray.pid()) + " -n curl -s -H "
                + vantry::test::shellQuote(
                    "SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:2#GetGenericPortMappingEntry\"")
                + " --data "
                + vantry::test::shellQuote(
                    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                    "<u:GetGenericPortMappingEntry xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:2\">"
                    "<NewPortMappingIndex>"
                    + std::to_string(index) + "</NewPortMappingIndex></u:GetGenericPortMappingEntry></s:Body></s:Envelope>")
                + " http://192.168.77.1:5555/ctl/IPConn",
            &out);
        return out;
    };
    // Counts the packets of this kind with exactly this value.
    const auto answers = [&](uint32_t kind, uint32_t value) {
        return std::count_if(station.received.begin(), station.received.end(),
                             [&](const Received& r) { return r.kind == kind && r.value == value; });
    };

    ASSERT_TRUE(
        platform::sendCopyData(utility, msg::kGaterayAddMapping, addRequest(0, 8081, "Vantry(Video Server)", "192.168.77.1")));
    // Exactly one successful add result, then entry 0 must show the description and port 8081.
    ASSERT_TRUE(waitFor([&] { return answers(msg::kGaterayAddResult, 1) == 1; }, 30s))
        << station::services::test::readText(work + "/miniupnpd.log");
    EXPECT_NE(entry(0).find("<NewPortMappingDescription>Vantry(Video Server)</NewPortMappingDescription>"), std::string::npos)
        << entry(0);
    EXPECT_NE(entry(0).find("<NewExternalPort>8081</NewExternalPort>"), std::string::npos);

    // Renewed on another port: the old entry is replaced.
    ASSERT_TRUE(platform::sendCopyData(utility, msg::kGaterayEditMapping,
                                       addRequest(0, 8082, "Vantry(Video Server)", "192.168.77.1", msg::kGaterayEditMapping)));
    ASSERT_TRUE(waitFor([&] { return answers(msg::kGaterayEditResult, 1) == 1; }, 30s));
    EXPECT_NE(entry(0).find("<NewExternalPort>8082</NewExternalPort>"), std::string::npos) << entry(0);
    EXPECT_EQ(entry(1).find("<NewExternalPort>"), std::string::npos) << "one entry only: " << entry(1);

    // A delete of slot 0; after a result of 1, entry 0 must be empty.
    const auto deleteSlot = common::buildLinkPacket(common::kGaterayLinkMagic, msg::kGaterayDeleteMapping, 0);
    ASSERT_TRUE(platform::sendCopyData(utility, msg::kGaterayDeleteMapping, deleteSlot));
    ASSERT_TRUE(waitFor([&] { return answers(msg::kGaterayDeleteResult, 1) == 1; }, 30s));
    EXPECT_EQ(entry(0).find("<NewExternalPort>"), std::string::npos) << entry(0);
    // Deleting what is gone: this miniupnpd answers success all the same (its nftables rule
    // cache), so only the answer itself and the empty list are certain here; the refusal a
    // gateway gives is covered against the gateway written in the tests.
    ASSERT_TRUE(platform::sendCopyData(utility, msg::kGaterayDeleteMapping, deleteSlot));
    // Either result value is accepted for the second delete, so the two delete results together
    // must number two.
    ASSERT_TRUE(waitFor([&] { return answers(msg::kGaterayDeleteResult, 0) + answers(msg::kGaterayDeleteResult, 1) == 2; }, 30s));
    EXPECT_EQ(entry(0).find("<NewExternalPort>"), std::string::npos) << entry(0);

    // Closing through the window message must end gateray with exit code 0 within 30 seconds.
    ASSERT_TRUE(platform::postMessage(utility, platform::kMsgClose, 0, 0));
    EXPECT_EQ(gateray.wait(30s), 0);
}

} // namespace
} // namespace vantry::gateray
