/*
 * Tests PortForwardEngine against the loopback test gateway. Each fixture gets a private folder, a
 * gateway peer kept in it and an engine pointed at that peer's description URL, with a Notices
 * collector as its sink. An operation returns true when it has been started. Its outcome arrives
 * later as a done notice whose value is 0 or notice::kFailed, and tests wait for that notice
 * before checking engine state or mappings.json. parseDeviceDescription is also checked directly
 * on hand-written XML, including broken input.
 */
#include "gateray/port_forward_engine.h"

#include "gateray_test_support.h"

#include <gtest/gtest.h>

#include <mutex>

namespace vantry::gateray {
namespace {

using test::TestGateway;
using test::waitFor;

// Collects the engine's notices as the program's main thread would see them.
struct Notices {
    // The sink appends while done() and progress() read, so every access to list takes this mutex.
    std::mutex mutex;
    std::vector<std::pair<uint32_t, int32_t>> list;
    PortForwardEngine::NoticeSink sink()
    {
        // Captures this, so the Notices object must outlive every call made through the sink.
        return [this](uint32_t code, int32_t value) {
            std::lock_guard lock(mutex);
            list.emplace_back(code, value);
        };
    }
    // The value of the first done notice with this code, once it came.
    std::optional<int32_t> done(uint32_t code)
    {
        // waitFor polls for up to 15 seconds. If no notice with this code arrives, value stays
        // empty and the comparison against a number fails.
        std::optional<int32_t> value;
        waitFor(
            [&] {
                std::lock_guard lock(mutex);
                for (const auto& [c, v] : list)
                    if (c == code)
                        value = v;
                return value.has_value();
            },
            std::chrono::seconds(15));
        return value;
    }
    // Does not wait, so the steps are complete only once done() has seen the matching end notice.
    // Values come back in arrival order.
    std::vector<int32_t> progress(uint32_t code)
    {
        std::lock_guard lock(mutex);
        std::vector<int32_t> steps;
        for (const auto& [c, v] : list)
            if (c == code)
                steps.push_back(v);
        return steps;
    }
    // Called between operations so that done() cannot match an earlier operation's end notice with
    // the same code.
    void clear()
    {
        std::lock_guard lock(mutex);
        list.clear();
    }
};

// Uses the same port for external and internal, and leaves enabled at its default. This is why the
// gateway counts a quoted port twice.
MappingRow row(const std::string& port, const std::string& client, const std::string& description,
               const std::string& protocol = "TCP")
{
    MappingRow r;
    r.externalPort = port;
    r.internalPort = port;
    r.internalClient = client;
    r.description = description;
    r.protocol = protocol;
    return r;
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Makes sure the Qt application exists before any test starts an engine operation.
        test::application();
        ASSERT_TRUE(gateway.running());
        // The sink must be set before an operation starts; without one, readDeviceInfo refuses to
        // start (see NoGatewayOrNoSink).
        engine.setNoticeSink(notices.sink());
    }
    // Order matters: gateway needs folders.root() and engine needs gateway.descriptionUrl(), so
    // they must be declared in this sequence.
    vantry::test::PrivateFolders folders;
    TestGateway gateway { folders.root() };
    PortForwardEngine engine { gateway.descriptionUrl() };
    Notices notices;
};

TEST_F(EngineTest, EmptyGatewayListsNothingWithCountTakenAsFourForProgress)
{
    ASSERT_TRUE(engine.retrieveMappings());
    EXPECT_EQ(notices.done(notice::kRetrieveDone), 0);
    EXPECT_TRUE(engine.rows().empty());
    // Four steps, 0 to 3, come before any entries, even when there are none.
    EXPECT_EQ(notices.progress(notice::kRetrieveProgress), (std::vector<int32_t> { 0, 1, 2, 3 }));
}

TEST_F(EngineTest, AddListEditDelete)
{
    ASSERT_TRUE(engine.addMapping(row("8081", "192.168.1.20", "Vantry(Video Server)")));
    ASSERT_EQ(notices.done(notice::kAddDone), 0);
    MappingRow udp = row("5000", "192.168.1.21", "a <b> & 'c'", "UDP");
    // enabled is a string and is part of row equality, so the disabled state must come back as
    // "No".
    udp.enabled = "No";
    notices.clear();
    ASSERT_TRUE(engine.addMapping(udp));
    ASSERT_EQ(notices.done(notice::kAddDone), 0);

    notices.clear();
    ASSERT_TRUE(engine.retrieveMappings());
    ASSERT_EQ(notices.done(notice::kRetrieveDone), 0);
    const auto rows = engine.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], row("8081", "192.168.1.20", "Vantry(Video Server)"));
    // Relies on the gateway listing mappings in the order they were added.
    EXPECT_EQ(rows[1], udp) << "disabled state, protocol and a description with markup survive the round trip";
    // Two entries: progress 3 + 7*1/2 and 3 + 7*2/2.
    EXPECT_EQ(notices.progress(notice::kRetrieveProgress), (std::vector<int32_t> { 0, 1, 2, 3, 6, 10 }));

    // An edit may move the mapping to another client and port.
    MappingRow moved = row("8082", "192.168.1.30", "Vantry(Video Server)");
    notices.clear();
    ASSERT_TRUE(engine.editMapping(rows[0], moved));
    ASSERT_EQ(notices.done(notice::kEditDone), 0);
    // The quotes make the match exact: 18081 or 80810 would not count.
    EXPECT_EQ(gateway.count("\"8081\""), 0);
    EXPECT_EQ(gateway.count("192.168.1.30"), 1);

    ASSERT_TRUE(engine.deleteMapping(moved));
    ASSERT_EQ(notices.done(notice::kDeleteDone), 0);
    EXPECT_EQ(gateway.count("192.168.1.30"), 0);
    EXPECT_EQ(gateway.count("\"5000\""), 2) << "external and internal port of the UDP entry";
}

TEST_F(EngineTest, FailuresEndWithTheFailedCode)
{
    // Deleting what the gateway does not have.
    ASSERT_TRUE(engine.deleteMapping(row("9999", "192.168.1.20", "x")));
    // The operation still starts (true); the failure shows only in the done notice. No clear is
    // needed before the next add because it waits on a different code.
    EXPECT_EQ(notices.done(notice::kDeleteDone), notice::kFailed);
    // A port of 0 is a wildcard the gateway refuses.
    ASSERT_TRUE(engine.addMapping(row("0", "192.168.1.20", "x")));
    EXPECT_EQ(notices.done(notice::kAddDone), notice::kFailed);
    // lastError carries the gateway's error text, which is searched for the code as a substring.
    EXPECT_NE(engine.lastError().find("716"), std::string::npos) << engine.lastError();
    // Another client for a taken port.
    notices.clear();
    ASSERT_TRUE(engine.addMapping(row("7000", "192.168.1.20", "x")));
    ASSERT_EQ(notices.done(notice::kAddDone), 0);
    notices.clear();
    ASSERT_TRUE(engine.addMapping(row("7000", "192.168.1.99", "y")));
    EXPECT_EQ(notices.done(notice::kAddDone), notice::kFailed);
}

TEST_F(EngineTest, EditRemakesAMappingTheRouterLost)
{
    // The old mapping was never on the gateway, yet the edit ends with 0 and the new mapping
    // exists.
    ASSERT_TRUE(engine.editMapping(row("8081", "192.168.1.20", "old"), row("8081", "192.168.1.20", "new")));
    EXPECT_EQ(notices.done(notice::kEditDone), 0);
    EXPECT_EQ(gateway.count("new"), 1);
}

TEST_F(EngineTest, DeviceInformation)
{
    // gatewayFound stays false until a device read has completed successfully.
    EXPECT_FALSE(engine.gatewayFound());
    ASSERT_TRUE(engine.readDeviceInfo());
    ASSERT_EQ(notices.done(notice::kDeviceInfoDone), 0);
    EXPECT_TRUE(engine.gatewayFound());
    const DeviceInfo info = engine.deviceInfo();
    EXPECT_EQ(info.friendlyName, "Test Router");
    EXPECT_EQ(info.externalAddress, "198.51.100.20");
    std::map<std::string, std::string> texts(info.texts.begin(), info.texts.end());
    // Copying into a map collapses duplicate format keys, so 19 is the number of distinct keys.
    EXPECT_EQ(texts.size(), 19u);
    EXPECT_EQ(texts["Model Name: %s"], "TR-1");
    EXPECT_EQ(texts["Serial Number: %s"], "0001");
    // The root device's own services and children, not those of the devices below it.
    EXPECT_EQ(texts["Services: %s"], "Yes: One service");
    EXPECT_EQ(texts["Children: %s"], "Yes: One child");
    EXPECT_EQ(texts["Parent: %s"], "This is a topmost device");
}

TEST(Engine, NoGatewayOrNoSink)
{
    test::application();
    // Nothing is expected to listen on port 1 of the loopback, so every request to it fails.
    PortForwardEngine engine("http://127.0.0.1:1/rootDesc.xml");
    // Refused up front, because without a sink the end of the operation could never be reported.
    EXPECT_FALSE(engine.readDeviceInfo()) << "without a sink nobody would hear the end";
    Notices notices;
    engine.setNoticeSink(notices.sink());
    ASSERT_TRUE(engine.readDeviceInfo());
    EXPECT_EQ(notices.done(notice::kDeviceInfoDone), notice::kFailed);
    EXPECT_FALSE(engine.gatewayFound());
    ASSERT_TRUE(engine.addMapping(row("8081", "192.168.1.20", "x")));
    EXPECT_EQ(notices.done(notice::kAddDone), notice::kFailed);
    EXPECT_FALSE(engine.lastError().empty());
}

TEST(Engine, TheGatewaysStateIsLoggedOncePerChangeNotPerQuestion)
{
    test::application();
    test::PrivateFolders folders;
    TestGateway gateway(folders.root());
    ASSERT_TRUE(gateway.running());
    struct Case {
        std::string url;
        const char* line;
    };
    // Each case builds a fresh engine. Three reads must log exactly one line, which starts with
    // the case's prefix.
    const Case cases[] = {
        { "http://127.0.0.1:1/rootDesc.xml", "No UPnP gateway (yet): " },
        { gateway.descriptionUrl(), "UPnP gateway found at http://127.0.0.1:" },
    };
    for (const Case& c : cases) {
        PortForwardEngine engine(c.url);
        std::mutex mutex;
        std::vector<std::string> lines;
        engine.setDiagnostic([&](const std::string& text) {
            std::lock_guard lock(mutex);
            lines.push_back(text);
        });
        Notices notices;
        engine.setNoticeSink(notices.sink());
        // The station asks at gateray's hello, at its own start and at every address check.
        for (int i = 0; i < 3; ++i) {
            notices.clear();
            ASSERT_TRUE(engine.readDeviceInfo());
            ASSERT_TRUE(notices.done(notice::kDeviceInfoDone).has_value());
        }
        std::lock_guard lock(mutex);
        ASSERT_EQ(lines.size(), 1u) << c.url;
        // rfind with start position 0 is a prefix test: it returns 0 only when line begins the
        // text.
        EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
    }
}

TEST(DeviceDescription, CountsAndNames)
{
    struct Case {
        const char* name;
        std::string xml;
        bool identified;
        const char* services;
        const char* children;
    };
    // Broken input (cut short, or 5000 '<' characters) must still give the "No ... Zero" texts
    // rather than failing.
    const Case cases[] = {
        { "bare", "<root><device></device></root>", false, "No: Zero services", "No: Zero children" },
        { "named, with namespaces and entities",
          "<r:root xmlns:r='x'><r:device><r:friendlyName> A &amp; B </r:friendlyName><r:serviceList>"
          "<r:service/><r:service></r:service><r:service/></r:serviceList><r:deviceList><r:device>"
          "<r:friendlyName>child</r:friendlyName><r:deviceList><r:device/></r:deviceList></r:device>"
          "<r:device/></r:deviceList></r:device></r:root>",
          true, "Yes: 3 services", "Yes: 2 children" },
        { "cut short", "<root><device><modelName>M", false, "No: Zero services", "No: Zero children" },
        { "not XML", std::string(5000, '<'), false, "No: Zero services", "No: Zero children" },
    };
    for (const Case& c : cases) {
        // Passing a base URL here, but an empty one at the end, shows that the friendly name does
        // not depend on it.
        const DeviceInfo info = parseDeviceDescription(c.xml, "http://gw/");
        std::map<std::string, std::string> texts(info.texts.begin(), info.texts.end());
        EXPECT_EQ(info.identified, c.identified) << c.name;
        EXPECT_EQ(texts["Services: %s"], c.services) << c.name;
        EXPECT_EQ(texts["Children: %s"], c.children) << c.name;
    }
    // The name is the root device's own, not the child's. It is trimmed of spaces and the entity
    // is decoded, giving "A & B".
    EXPECT_EQ(parseDeviceDescription(cases[1].xml, "").friendlyName, "A & B");
}

} // namespace
} // namespace vantry::gateray
