// The gateray program against the test gateway, with the test playing the station.
#include "common/endpoint_names.h"
#include "common/link_packet.h"
#include "common/mapping_record.h"
#include "common/station_messages.h"
#include "gateray_test_support.h"
#include "platform/endpoint.h"
#include "test_support/child_process.h"

#include <gtest/gtest.h>

#include <csignal>

namespace vantry::gateray {
namespace {

namespace msg = common::msg;
using test::TestGateway;
using test::waitFor;
using namespace std::chrono_literals;

struct Received {
    uint32_t kind;
    uint32_t value;
    platform::WindowHandle sender;
};

// An endpoint that keeps every link packet it gets.
class FakeStation {
public:
    explicit FakeStation(const char* className)
    {
        endpoint_ = platform::Endpoint::create(className, "", [this](const platform::Message& message) -> int32_t {
            if (message.msg != platform::kMsgCopyData)
                return 0;
            const auto packet = common::parseLinkPacket(message.copyData, common::kGaterayLinkMagic, message.copyDataType);
            if (packet)
                received.push_back({packet->kind, packet->value, message.sender});
            return 1;
        });
    }
    bool ok() const { return endpoint_ != nullptr; }
    std::optional<Received> first(uint32_t kind, std::optional<uint32_t> value = {}) const
    {
        for (const Received& r : received)
            if (r.kind == kind && (!value || r.value == *value))
                return r;
        return std::nullopt;
    }
    std::vector<Received> received;

private:
    std::unique_ptr<platform::Endpoint> endpoint_;
};

std::vector<uint8_t> addRequest(uint32_t slot, int port, const char* description)
{
    common::MappingRecord record;
    record.externalPort = port;
    record.internalPort = port;
    record.internalClient = "192.168.1.20";
    record.description = description;
    return common::buildLinkPacket(common::kGaterayLinkMagic, msg::kGaterayAddMapping, slot,
                                   common::buildMappingRecord(record));
}

class GaterayProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::application();
        ASSERT_TRUE(gateway.running());
        folders.write("vantry.ini", "[Gateray]\nsGatewayURL=" + gateway.descriptionUrl() + "\n");
    }
    std::unique_ptr<vantry::test::ChildProcess> startGateray()
    {
        return std::make_unique<vantry::test::ChildProcess>(
            std::vector<std::string> {vantry::test::builtProgram("gateray")},
            std::vector<std::string> {"QT_QPA_PLATFORM=offscreen", "VANTRY_SHOW=hide"});
    }
    vantry::test::PrivateFolders folders;
    TestGateway gateway {folders.root()};
};

TEST_F(GaterayProgramTest, ServesTheStationAndCleansUpWhenClosed)
{
    FakeStation station(common::endpoint::kStationClass);
    ASSERT_TRUE(station.ok());
    auto gateray = startGateray();
    ASSERT_TRUE(waitFor([&] { return station.first(msg::kGaterayHello).has_value(); }, 15s));
    const Received hello = *station.first(msg::kGaterayHello);
    EXPECT_EQ(hello.value, hello.sender) << "the hello names gateray's own endpoint";
    EXPECT_EQ(platform::findWindowByTitle(common::endpoint::kGaterayTitle), hello.sender);
    ASSERT_TRUE(waitFor([&] { return station.first(msg::kGaterayFound, 1).has_value(); }, 15s))
        << "the start-up device query finds the gateway";

    ASSERT_TRUE(platform::sendCopyData(hello.sender, msg::kGaterayAddMapping, addRequest(0, 81, "Vantry(Video Server)")));
    ASSERT_TRUE(waitFor([&] { return station.first(msg::kGaterayAddResult).has_value(); }, 15s));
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
    FakeStation other("SomeOtherProgram");
    ASSERT_TRUE(other.ok());
    auto gateray = startGateray();
    platform::WindowHandle utility = platform::kNoWindow;
    ASSERT_TRUE(waitFor([&] {
        utility = platform::findWindowByTitle(common::endpoint::kGaterayTitle);
        return utility != platform::kNoWindow;
    }, 15s));
    // A packet that fails the check is not carried out.
    auto wrongMagic = addRequest(0, 82, "wrong magic");
    wrongMagic[4] = 0xD4; // 724
    ASSERT_TRUE(platform::sendCopyData(utility, msg::kGaterayAddMapping, wrongMagic));
    ASSERT_TRUE(platform::sendCopyData(utility, msg::kGaterayDeleteMapping, addRequest(0, 83, "kind differs")));
    ASSERT_TRUE(platform::sendCopyData(utility, msg::kGaterayAddMapping, addRequest(0, 81, "Vantry(Video Server)")));
    ASSERT_TRUE(waitFor([&] { return gateway.count("Vantry(Video Server)") == 1; }, 15s));
    vantry::test::pumpEvents(500ms);
    EXPECT_TRUE(other.received.empty());
    EXPECT_EQ(gateway.count("wrong magic"), 0);
    EXPECT_EQ(gateway.count("kind differs"), 0);
    EXPECT_EQ(gateray->stop(SIGTERM), 0);
}

} // namespace
} // namespace vantry::gateray
