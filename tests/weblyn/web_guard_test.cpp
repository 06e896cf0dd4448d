// The web server's judgements without sockets: Digest headers and nonces, Host names, and
// who gets a connection slot.
#include "weblyn/connection_slots.h"
#include "weblyn/digest_auth.h"
#include "weblyn/host_names.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vantry::weblyn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(DigestHeader, ParsesWhatClientsSendAndRefusesWhatIsAmbiguous)
{
    const auto parsed =
        parseDigestAuthorization(R"(Digest username="a \"quoted\" name", realm="Vantry", nonce="n1", uri="/live/1.mjpg?x=1", )"
                                 R"(algorithm=SHA-256, response="ABCD", qop=auth, nc=0000000a, cnonce="c", opaque="o")");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->username, "a \"quoted\" name");
    EXPECT_EQ(parsed->uri, "/live/1.mjpg?x=1");
    EXPECT_EQ(parsed->qop, "auth");
    EXPECT_EQ(algorithmOf(*parsed), DigestAlgorithm::Sha256);
    EXPECT_EQ(nonceCountOf(parsed->nc), 10u);

    const std::string tooLong = "Digest username=\"" + std::string(kMaxAuthorizationBytes, 'x') + "\"";
    for (const std::string& bad :
         { std::string("Basic dXNlcjpwdw=="), std::string("Digestusername=\"x\""), std::string("Digest username=\"x"),
           std::string("Digest username=\"x\" realm=\"y\""), std::string("Digest username=\"x\", username=\"y\""),
           std::string("Digest =x"), std::string("Digest nonce=\"a\rb\""), tooLong })
        EXPECT_FALSE(parseDigestAuthorization(bad)) << bad.substr(0, 60);

    DigestCredentials other;
    for (const auto& [name, expected] : std::vector<std::pair<std::string, bool>> {
             { "", true }, { "md5", true }, { "MD5", true }, { "sha-256", true }, { "MD5-sess", false }, { "SHA-512", false } }) {
        other.algorithm = name;
        EXPECT_EQ(algorithmOf(other).has_value(), expected) << name;
    }
    for (const char* nc : { "1", "0000001", "000000001", "0000000g", "-0000001" })
        EXPECT_FALSE(nonceCountOf(nc)) << nc;
}

TEST(DigestHeader, TheResponseMatchesTheRfcExample)
{
    // RFC 7616, section 3.9.1: the same request answered with MD5 and with SHA-256.
    DigestCredentials c;
    c.username = "Mufasa";
    c.realm = "http-auth@example.org";
    c.nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
    c.uri = "/dir/index.html";
    c.qop = "auth";
    c.nc = "00000001";
    c.cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
    EXPECT_EQ(expectedDigestResponse(DigestAlgorithm::Md5, c, "GET", "Circle of Life"), "8ca523f5e9506fed4657c9700eebdbec");
    EXPECT_EQ(expectedDigestResponse(DigestAlgorithm::Sha256, c, "GET", "Circle of Life"),
              "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
}

TEST(DigestNonceTable, EachCountOnceForItsOwnAddressWhileAlive)
{
    DigestNonces::Limits limits;
    limits.lifetime = 300s;
    DigestNonces nonces(limits);
    const auto t0 = Clock::now();
    const std::string nonce = nonces.issue("10.0.0.1", t0);
    EXPECT_EQ(nonce.size(), 32u);
    EXPECT_NE(nonce, nonces.issue("10.0.0.1", t0)) << "random, not derived from the time";

    using Use = DigestNonces::Use;
    struct Step {
        const char* what;
        std::string address;
        uint32_t count;
        Clock::duration after;
        Use expected;
    };
    const Step steps[] = {
        { "first use", "10.0.0.1", 1, 0s, Use::Fresh },
        { "the same count again", "10.0.0.1", 1, 0s, Use::Replayed },
        { "from another address", "10.0.0.2", 2, 0s, Use::Unknown },
        { "a parallel request ahead", "10.0.0.1", 4, 0s, Use::Fresh },
        { "the one that fell behind", "10.0.0.1", 3, 0s, Use::Fresh },
        { "and again", "10.0.0.1", 3, 0s, Use::Replayed },
        { "below the first", "10.0.0.1", 1, 0s, Use::Replayed },
        { "count zero", "10.0.0.1", 0, 0s, Use::Replayed },
        { "far ahead", "10.0.0.1", 500, 0s, Use::Fresh },
        { "out of reach behind it", "10.0.0.1", 5, 0s, Use::Replayed },
        { "expired", "10.0.0.1", 501, 301s, Use::Unknown },
    };
    for (const Step& step : steps)
        EXPECT_EQ(nonces.use(nonce, step.address, step.count, t0 + step.after), step.expected) << step.what;
    EXPECT_EQ(nonces.use("feedfacefeedfacefeedfacefeedface", "10.0.0.1", 1, t0), Use::Unknown) << "never issued";
}

TEST(DigestNonceTable, AFloodPushesOutOnlyTheFloodersOwnNonces)
{
    DigestNonces::Limits limits;
    limits.perAddress = 8;
    limits.total = 64;
    DigestNonces nonces(limits);
    const auto t0 = Clock::now();
    const std::string browser = nonces.issue("192.168.1.20", t0);
    for (int i = 0; i < 10000; ++i)
        nonces.issue("203.0.113.9", t0);
    EXPECT_LE(nonces.size(), 9u);
    EXPECT_TRUE(nonces.knows(browser, "192.168.1.20", t0));
    EXPECT_EQ(nonces.use(browser, "192.168.1.20", 1, t0), DigestNonces::Use::Fresh);
    // Many addresses at once can fill the whole table; then the oldest goes, and the browser
    // is asked again (stale), which is never a wrong password.
    for (int i = 0; i < 200; ++i)
        nonces.issue("198.51.100." + std::to_string(i), t0);
    EXPECT_LE(nonces.size(), 64u);
    EXPECT_EQ(nonces.use(browser, "192.168.1.20", 2, t0), DigestNonces::Use::Unknown);
}

TEST(HostHeader, NamesAndAddressesAsABrowserSendsThem)
{
    struct Case {
        const char* header;
        const char* host; // nullptr: refused
    };
    const Case cases[] = {
        { "Station.LAN:8443", "station.lan" },
        { "station.lan.", "station.lan" },
        { "192.168.1.20", "192.168.1.20" },
        { "[::1]:80", "::1" },
        { "[0:0::1]", "::1" },
        { " cam ", "cam" },
        { "[::1", nullptr },
        { "::1", nullptr },
        { "host:99999", nullptr },
        { "host:", nullptr },
        { "a b", nullptr },
        { "user@host", nullptr },
        { "host/path", nullptr },
        { "", nullptr },
        { "[fe80::1%eth0]", nullptr },
    };
    for (const Case& c : cases) {
        const auto host = hostOfHeader(c.header);
        if (c.host)
            EXPECT_EQ(host.value_or("(refused)"), c.host) << c.header;
        else
            EXPECT_FALSE(host) << c.header;
    }
    HostNames names;
    names.setNames({ "cam.example.org", "203.0.113.7" });
    for (const char* allowed : { "localhost", "cam.example.org", "203.0.113.7", "127.0.0.5", "[::1]", "10.1.2.3" })
        EXPECT_TRUE(names.allows(*hostOfHeader(allowed), "10.1.2.3")) << allowed;
    for (const char* refused : { "evil.example", "cam.example.org.evil.example", "203.0.113.8", "10.1.2.4" })
        EXPECT_FALSE(names.allows(*hostOfHeader(refused), "10.1.2.3")) << refused;
}

TEST(ConnectionSlots, StrangersThatWaitMakeRoomAndTrustedAddressesKeepTheirShare)
{
    SlotLimits limits;
    limits.connections = 4;
    limits.perAddress = 2;
    limits.reservedForTrusted = 1;
    limits.minimumWaitBeforeEviction = 500ms;
    const auto now = Clock::now();
    const auto open = [now](const char* address, bool trusted, bool waiting, Clock::duration waited) {
        return OpenConnection { address, trusted, waiting, now - waited };
    };
    struct Case {
        const char* what;
        std::vector<OpenConnection> table;
        std::string address;
        bool trusted;
        bool reserve;
        bool admit;
        std::optional<size_t> evict;
        bool mayMakeRoom = true;
    };
    const Case cases[] = {
        { "room left", { open("a", false, true, 5s) }, "b", false, true, true, std::nullopt },
        { "strangers may not take the trusted share",
          { open("a", false, false, 0s), open("b", false, false, 0s), open("c", false, false, 0s) },
          "d",
          false,
          true,
          false,
          std::nullopt },
        { "without a password nobody is trusted and every slot is open",
          { open("a", false, false, 0s), open("b", false, false, 0s), open("c", false, false, 0s) },
          "d",
          false,
          false,
          true,
          std::nullopt },
        { "a trusted address takes the reserved slot",
          { open("a", false, false, 0s), open("b", false, false, 0s), open("c", false, false, 0s) },
          "t",
          true,
          true,
          true,
          std::nullopt },
        { "full: the stranger that waited longest goes",
          { open("a", false, true, 2s), open("b", false, true, 9s), open("t", true, true, 20s), open("c", false, false, 30s) },
          "d",
          false,
          true,
          true,
          1 },
        { "a stranger that just connected is left alone",
          { open("a", false, true, 100ms), open("b", false, true, 200ms), open("t", true, false, 0s),
            open("c", false, false, 0s) },
          "d",
          false,
          true,
          false,
          std::nullopt },
        { "a trusted newcomer does not wait for that",
          { open("a", false, true, 100ms), open("b", false, true, 200ms), open("t", true, false, 0s),
            open("c", false, false, 0s) },
          "u",
          true,
          true,
          true,
          1 },
        { "nobody closes a trusted connection for a stranger",
          { open("t1", true, true, 50s), open("t2", true, true, 50s), open("t3", true, true, 50s), open("t4", true, true, 50s) },
          "d",
          false,
          true,
          false,
          std::nullopt },
        { "an address at its limit gives up its own idle one",
          { open("a", false, true, 3s), open("a", false, false, 0s) },
          "a",
          false,
          true,
          true,
          0 },
        { "an address at its limit with both busy is refused",
          { open("a", false, false, 0s), open("a", false, false, 0s) },
          "a",
          false,
          true,
          false,
          std::nullopt },
        { "a pushy address's connection may go however young",
          { OpenConnection { "a", false, true, now - 100ms, false }, OpenConnection { "b", false, true, now - 50ms, true },
            open("t", true, false, 0s), open("c", false, false, 0s) },
          "d",
          false,
          true,
          true,
          1 },
        { "a stranger whose connection was closed for room lately waits its turn",
          { open("a", false, true, 2s), open("b", false, true, 9s), open("t", true, true, 20s), open("c", false, false, 30s) },
          "d",
          false,
          true,
          false,
          std::nullopt,
          false },
    };
    for (const Case& c : cases) {
        const SlotDecision decision = decideAdmission(c.table, c.address, c.trusted, c.reserve, c.mayMakeRoom, now, limits);
        EXPECT_EQ(decision.admit, c.admit) << c.what;
        EXPECT_EQ(decision.evict, c.evict) << c.what;
    }
}

} // namespace
} // namespace vantry::weblyn
