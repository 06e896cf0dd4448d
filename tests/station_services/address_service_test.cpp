/*
 * Tests the address-service helpers that need no station running. Pure functions are checked with
 * case tables: picking the router address out of a lookup answer, classifying private and shared
 * ranges, building the registration form and joining service URLs. The fixture then starts a local
 * peer script whose answers can be changed through files in its folder. The peer records every
 * request it gets in requests.jsonl, so the tests can check headers and bodies as they were sent.
 */
#include "station/services/address_service.h"

#include "mail_test_peers.h"
#include "test_support/temp_folder.h"

#include <gtest/gtest.h>

namespace vantry::station::services {
namespace {

using test::MailServerPeer;
using test::readText;

TEST(AddressService, RouterAddressFromAnswer)
{
    struct Case {
        const char* answer;
        const char* address; // null: nothing adopted
    };
    const Case cases[] = {
        { "#203.0.113.7#", "203.0.113.7" },
        { "<html>Your address: #198.51.100.2# thanks</html>", "198.51.100.2" },
        { "#10.0.0.1#second#", "10.0.0.1" },
        { "203.0.113.7", nullptr },
        { "#203.0.113.7", nullptr },
        { "##", nullptr },
        { "#localhost#", nullptr },
        { "#1.2.3#", nullptr },
        { "#999.1.1.1#", nullptr },
        { "#1.2.3.4\nX-Injected: yes#", nullptr },
        { "", nullptr },
    };
    for (const Case& c : cases) {
        const auto address = routerAddressFromAnswer(c.answer);
        if (c.address)
            EXPECT_EQ(address.value_or("<none>"), c.address) << c.answer;
        else
            EXPECT_FALSE(address.has_value()) << c.answer;
    }
}

TEST(AddressService, PrivateAndSharedAddresses)
{
    struct Case {
        const char* address;
        bool inside;
    };
    // The cases sit on both sides of each range edge: 10/8, 172.16 to 172.31, 192.168/16 and the
    // shared 100.64 to 100.127 block. Any input that does not parse counts as outside.
    const Case cases[] = {
        { "10.1.2.3", true },        { "172.16.0.1", true },      { "172.31.255.255", true },  { "172.32.0.1", false },
        { "172.15.0.1", false },     { "192.168.1.1", true },     { "192.169.0.1", false },    { "100.64.1.2", true },
        { "100.127.255.254", true }, { "100.128.0.1", false },    { "100.63.255.255", false }, { "203.0.113.7", false },
        { "0.0.0.0", false },        { "not an address", false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(isPrivateOrSharedAddress(c.address), c.inside) << c.address;
}

TEST(AddressService, FormBodies)
{
    // Fields always come in this order, and the body ends with CRLF.
    EXPECT_EQ(registrationBody(1, "shop-7", 81, 80), "CONBYID=1&CONID=shop-7&VSTCPPort=81&WSTCPPort=80&Submit=Submit\r\n");
    // An ID cannot add fields of its own to the form.
    EXPECT_EQ(registrationBody(0, "a&CONBYID=1 +", 81, 80),
              "CONBYID=0&CONID=a%26CONBYID%3D1%20%2B&VSTCPPort=81&WSTCPPort=80&Submit=Submit\r\n");
    // A slash is added only when the base lacks one, so both bases end up with a single slash
    // before the path.
    EXPECT_EQ(serviceUrl("http://h/base/", kLookupPath), "http://h/base/getip.php");
    EXPECT_EQ(serviceUrl("http://h/base", kLookupPath), "http://h/base/getip.php");
}

class AddressServicePeer : public ::testing::Test {
protected:
    vantry::test::TempFolder folder;
    // Port 0 or below means the peer did not start, which is why each test asserts on the port
    // first.
    MailServerPeer peer { folder.path(), {}, "address_peer.py" };
    std::string base() const { return "http://127.0.0.1:" + std::to_string(peer.port()); }
    std::string requests() const { return readText(std::filesystem::path(folder.path()) / "requests.jsonl"); }
};

TEST_F(AddressServicePeer, RequestRules)
{
    ASSERT_GT(peer.port(), 0);
    // With no lookup.txt in the folder, the peer gives this default answer.
    const ServiceAnswer lookup = requestAddressService(serviceUrl(base(), kLookupPath), nullptr);
    ASSERT_TRUE(lookup.answered) << lookup.error;
    EXPECT_EQ(lookup.text, "#203.0.113.7#");
    const std::string seen = requests();
    EXPECT_NE(seen.find("\"user-agent\": \"Orvendal\""), std::string::npos) << seen;
    EXPECT_NE(seen.find("\"accept\": \"text/*\""), std::string::npos) << seen;
    EXPECT_NE(seen.find("\"cache-control\": \"no-cache\""), std::string::npos) << seen;

    struct Case {
        const char* path;
        bool answered;
        std::size_t size;
    };
    // "long" is still answered but is cut to kAddressAnswerLimit bytes. An empty body or a refused
    // status gives answered false and empty text.
    const Case cases[] = {
        { "long", true, kAddressAnswerLimit }, // cut at the limit
        { "nolength", true, 14 },
        { "empty", false, 0 },   // a length of 0 is no answer
        { "missing", false, 0 }, // a refused status is no answer
    };
    for (const Case& c : cases) {
        const ServiceAnswer answer = requestAddressService(serviceUrl(base(), c.path), nullptr);
        EXPECT_EQ(answer.answered, c.answered) << c.path << ": " << answer.error;
        EXPECT_EQ(answer.text.size(), c.size) << c.path;
    }
    // Nothing listens on a free port, so the request fails with a non-empty error instead of an
    // empty answer.
    const ServiceAnswer refused =
        requestAddressService("http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/getip.php", nullptr);
    EXPECT_FALSE(refused.answered);
    EXPECT_FALSE(refused.error.empty());
    const ServiceAnswer notHttp = requestAddressService("file:///etc/passwd", nullptr);
    EXPECT_FALSE(notHttp.answered);
}

TEST_F(AddressServicePeer, CheckAndRegister)
{
    ASSERT_GT(peer.port(), 0);
    // The result is 1 for taken, 0 for free and -1 when the service cannot be reached.
    EXPECT_EQ(checkConnectionId(base(), "taken"), 1);
    EXPECT_EQ(checkConnectionId(base(), "free-one"), 0);
    EXPECT_EQ(registerConnectionId(base(), 1, "shop", 8081, 8080), 1);
    const std::string seen = requests();
    EXPECT_NE(seen.find("\"body\": \"CONBYID=1&CONID=shop&VSTCPPort=8081&WSTCPPort=8080&Submit=Submit\\r\\n\""),
              std::string::npos)
        << seen;
    EXPECT_NE(seen.find("\"content-type\": \"application/x-www-form-urlencoded\""), std::string::npos);
    // The peer now answers registration with this text, and any reply that is not a success yields
    // 0.
    std::ofstream(std::filesystem::path(folder.path()) / "register.txt") << "Error: try later";
    EXPECT_EQ(registerConnectionId(base(), 0, "shop", 81, 80), 0);
    // No service: no answer, and nothing is sent anywhere.
    EXPECT_EQ(registerConnectionId("", 0, "shop", 81, 80), -1);
    EXPECT_EQ(checkConnectionId("http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()), "x"), -1);
}

} // namespace
} // namespace vantry::station::services
