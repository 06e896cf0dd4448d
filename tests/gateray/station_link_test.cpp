/*
 * Tests StationLink, which sits between the station and a PortForwardEngine on the test gateway.
 * FakePort stands in for the window and message layer. deliver() hands a packet to onCopyData,
 * then runs the requests the link posted through the port, first in first out, as the message loop
 * would. Engine notices are queued onto the Qt application and reach link.onNotice only as that
 * loop runs. Each answer the link sends is parsed back and stored in FakePort::answers. linkTick
 * looks for the station and sends hello plus the found flag when a new station window appears.
 */
#include "gateray/station_link.h"

#include "common/link_packet.h"
#include "common/mapping_record.h"
#include "common/station_messages.h"
#include "gateray_test_support.h"

#include <gtest/gtest.h>

#include <deque>

namespace vantry::gateray {
namespace {

namespace msg = common::msg;
using test::TestGateway;
using test::waitFor;

// kOwn is this utility's window handle and comes back as the hello's value. kStation is the fake
// station's handle.
constexpr platform::WindowHandle kOwn = 77;
constexpr platform::WindowHandle kStation = 1234;

struct Answer {
    uint32_t kind;
    uint32_t value;
    std::string text;
};

// Fields are public so that tests can steer station and read what the link sent, posted and
// logged.
class FakePort : public StationLinkPort {
public:
    platform::WindowHandle station = kStation;
    std::vector<Answer> answers;
    std::deque<std::pair<uint32_t, uint32_t>> requests;
    int toggles = 0;
    std::vector<std::string> lines;

    platform::WindowHandle findStation() override { return station; }
    bool sendToStation(platform::WindowHandle to, uint32_t kind, const std::vector<uint8_t>& packet) override
    {
        // Every packet must be addressed to the station the port currently reports.
        EXPECT_EQ(to, station);
        // Parses with the window-message kind as the expected kind, so a packet whose header
        // disagrees with it fails here.
        const auto parsed = common::parseLinkPacket(packet, common::kGaterayLinkMagic, kind);
        EXPECT_TRUE(parsed.has_value());
        if (parsed) {
            std::string text(parsed->payload.begin(), parsed->payload.end());
            // c_str() cuts the text at the first NUL, so zero padding after the text is dropped.
            answers.push_back({ kind, parsed->value, text.c_str() });
        }
        // Sending never fails in these tests.
        return true;
    }
    // Only queued here; deliver() runs each request through link.execute.
    void postRequest(uint32_t kind, uint32_t slot) override { requests.emplace_back(kind, slot); }
    void toggleWindow() override { ++toggles; }
    void log(const std::string& text) override { lines.push_back(text); }

    // Returns the first answer of this kind in the order it was sent.
    std::optional<Answer> answerOf(uint32_t kind) const
    {
        for (const Answer& a : answers)
            if (a.kind == kind)
                return a;
        return std::nullopt;
    }
};

// Without a record the payload is empty, as for queries, deletes and toggles.
std::vector<uint8_t> request(uint32_t kind, uint32_t value, const std::optional<common::MappingRecord>& record = {})
{
    std::vector<uint8_t> payload;
    if (record)
        payload = common::buildMappingRecord(*record);
    return common::buildLinkPacket(common::kGaterayLinkMagic, kind, value, payload);
}

// Uses the same port for external and internal, so the gateway counts an edited port twice.
common::MappingRecord record(int port, const std::string& description)
{
    common::MappingRecord r;
    r.externalPort = port;
    r.internalPort = port;
    r.internalClient = "192.168.1.20";
    r.description = description;
    return r;
}

class StationLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::application();
        ASSERT_TRUE(gateway.running());
        // Notices reach the link on the main thread, as the program's posts do.
        engine.setNoticeSink([this](uint32_t code, int32_t value) {
            QMetaObject::invokeMethod(
                &test::application(), [this, code, value] { link.onNotice(code, value); }, Qt::QueuedConnection);
        });
    }
    // Delivers a copy-data block and runs what it queued; 1 when it was taken.
    int32_t deliver(const std::vector<uint8_t>& bytes, uint32_t dwData)
    {
        // onCopyData returns 1 when it accepted the packet and 0 when it refused it.
        const int32_t taken = link.onCopyData(dwData, bytes);
        // Each request is popped before it runs, so a request posted while another runs goes to
        // the back and is still executed.
        while (!port.requests.empty()) {
            const auto [kind, slot] = port.requests.front();
            port.requests.pop_front();
            link.execute(kind, slot);
        }
        return taken;
    }
    // Any matching answer counts, including ones sent before this call, which is why some tests
    // clear answers first.
    bool answered(uint32_t kind, uint32_t value)
    {
        return waitFor(
            [&] {
                for (const Answer& a : port.answers)
                    if (a.kind == kind && a.value == value)
                        return true;
                return false;
            },
            std::chrono::seconds(15));
    }

    vantry::test::PrivateFolders folders;
    TestGateway gateway { folders.root() };
    PortForwardEngine engine { gateway.descriptionUrl() };
    FakePort port;
    // Constructed last, since it holds references to engine and port.
    StationLink link { engine, port, kOwn };
};

TEST_F(StationLinkTest, IgnoresPacketsThatDoNotCheckOut)
{
    // The tick gives the link a station; its hello and found answers are then cleared so that only
    // answers to the cases remain.
    link.linkTick();
    port.answers.clear();
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t dwData;
    };
    // Built with a magic other than kGaterayLinkMagic.
    auto wrongMagic = common::buildLinkPacket(724, msg::kGaterayToggleWindow, 0);
    const Case cases[] = {
        { "wrong magic", wrongMagic, msg::kGaterayToggleWindow },
        { "kind differs from dwData", request(msg::kGaterayToggleWindow, 0), msg::kGaterayQueryGateway },
        { "a kind the utility does not know", request(0x10000040, 0), 0x10000040 },
        { "an answer kind sent back", request(msg::kGaterayHello, 0), msg::kGaterayHello },
        { "slot 2", request(msg::kGaterayDeleteMapping, 2), msg::kGaterayDeleteMapping },
        { "header only", std::vector<uint8_t>(15, 0), msg::kGaterayToggleWindow },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(deliver(c.bytes, c.dwData), 0) << c.name;
    }
    EXPECT_EQ(port.toggles, 0);
    EXPECT_TRUE(port.answers.empty());

    // An add without a whole mapping record is refused with a failed answer, so that the
    // station does not wait for one forever.
    auto cut = request(msg::kGaterayAddMapping, 0, record(81, "Vantry(Video Server)"));
    // Truncated to 100 bytes so that the mapping record is incomplete.
    cut.resize(100);
    cut[0] = 100;
    EXPECT_EQ(deliver(cut, msg::kGaterayAddMapping), 0);
    ASSERT_EQ(port.answers.size(), 1u);
    EXPECT_EQ(port.answers[0].kind, msg::kGaterayAddResult);
    // A value of 0 means failure, and 1 means success in the result kinds.
    EXPECT_EQ(port.answers[0].value, 0u);
    EXPECT_EQ(gateway.count("Vantry"), 0);
}

TEST_F(StationLinkTest, StationRequestsAndTheirAnswers)
{
    link.linkTick();
    // The first tick with a station sends exactly two answers: hello with kOwn, and found with 0,
    // since no device has been read yet.
    ASSERT_EQ(port.answers.size(), 2u);
    EXPECT_EQ(port.answers[0].kind, msg::kGaterayHello);
    EXPECT_EQ(port.answers[0].value, kOwn);
    EXPECT_EQ(port.answers[1].kind, msg::kGaterayFound);
    EXPECT_EQ(port.answers[1].value, 0u);

    // Ready state: the device query answers 8 with the flag and tells the external address.
    EXPECT_EQ(deliver(request(msg::kGaterayQueryGateway, 0), msg::kGaterayQueryGateway), 1);
    ASSERT_TRUE(answered(msg::kGaterayFound, 1));
    ASSERT_TRUE(waitFor([&] { return port.answerOf(msg::kGaterayChange).has_value(); }));
    EXPECT_EQ(port.answerOf(msg::kGaterayChange)->value, 0u);
    EXPECT_EQ(port.answerOf(msg::kGaterayChange)->text, "198.51.100.20");

    // Add into both slots: the web server's waits until the stream server's add has ended.
    EXPECT_EQ(deliver(request(msg::kGaterayAddMapping, 0, record(81, "Vantry(Video Server)")), msg::kGaterayAddMapping), 1);
    EXPECT_EQ(deliver(request(msg::kGaterayAddMapping, 1, record(80, "Vantry(Web Server)")), msg::kGaterayAddMapping), 1);
    ASSERT_TRUE(waitFor(
        [&] {
            int results = 0;
            for (const Answer& a : port.answers)
                results += a.kind == msg::kGaterayAddResult && a.value == 1;
            return results == 2;
        },
        std::chrono::seconds(15)));
    EXPECT_EQ(gateway.count("Vantry(Video Server)"), 1);
    EXPECT_EQ(gateway.count("Vantry(Web Server)"), 1);

    // Renew with another port: the slot's previous mapping is replaced.
    EXPECT_EQ(deliver(request(msg::kGaterayEditMapping, 0, record(8081, "Vantry(Video Server)")), msg::kGaterayEditMapping), 1);
    ASSERT_TRUE(answered(msg::kGaterayEditResult, 1));
    EXPECT_EQ(gateway.count("\"81\""), 0);
    // Two hits: the external and internal port of the slot's new mapping.
    EXPECT_EQ(gateway.count("\"8081\""), 2);

    // Delete, then delete again: the gateway no longer has it.
    EXPECT_EQ(deliver(request(msg::kGaterayDeleteMapping, 1), msg::kGaterayDeleteMapping), 1);
    ASSERT_TRUE(answered(msg::kGaterayDeleteResult, 1));
    EXPECT_EQ(gateway.count("Vantry(Web Server)"), 0);
    // Cleared so that only the second delete's answer can match.
    port.answers.clear();
    EXPECT_EQ(deliver(request(msg::kGaterayDeleteMapping, 1), msg::kGaterayDeleteMapping), 1);
    // Still answered, with 0, so the station is never left waiting.
    ASSERT_TRUE(answered(msg::kGaterayDeleteResult, 0));

    // Closing: both slots' mappings go.
    EXPECT_EQ(deliver(request(msg::kGaterayDeleteBoth, 0), msg::kGaterayDeleteBoth), 1);
    ASSERT_TRUE(waitFor([&] { return gateway.count("Vantry") == 0; }, std::chrono::seconds(15)));

    EXPECT_EQ(deliver(request(msg::kGaterayToggleWindow, 0), msg::kGaterayToggleWindow), 1);
    EXPECT_EQ(port.toggles, 1);
}

TEST_F(StationLinkTest, WithoutAStationRequestsRunButAreNotAnswered)
{
    // With no station window, the tick switches to the shorter absent period.
    port.station = platform::kNoWindow;
    link.linkTick();
    EXPECT_EQ(link.linkPeriodMs(), StationLink::kStationAbsentPeriodMs);
    EXPECT_EQ(deliver(request(msg::kGaterayAddMapping, 0, record(81, "Vantry(Video Server)")), msg::kGaterayAddMapping), 1);
    ASSERT_TRUE(waitFor([&] { return gateway.count("Vantry(Video Server)") == 1; }, std::chrono::seconds(15)));
    ASSERT_TRUE(waitFor([&] { return !engine.isBusy(); }));
    // Waits until the engine is idle and pumps events, so that an answer sent late would have
    // shown up.
    vantry::test::pumpEvents(std::chrono::milliseconds(200));
    EXPECT_TRUE(port.answers.empty());

    // A station appears: hello and the flag, and the slower period.
    port.station = kStation;
    link.linkTick();
    EXPECT_EQ(link.linkPeriodMs(), StationLink::kStationPresentPeriodMs);
    ASSERT_EQ(port.answers.size(), 2u);
    EXPECT_EQ(port.answers[0].kind, msg::kGaterayHello);
    // The same station again: nothing new. Another one (the station restarted): hello again.
    link.linkTick();
    EXPECT_EQ(port.answers.size(), 2u);
    port.station = kStation + 1;
    link.linkTick();
    // Four answers: a new station handle triggers another hello and found pair.
    EXPECT_EQ(port.answers.size(), 4u);
}

} // namespace
} // namespace vantry::gateray
