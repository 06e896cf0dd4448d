// ONVIF: the SOAP reader against hostile and ordinary answers, the signature, the stream lookup
// against a small ONVIF camera of the test's own (Python, on the loopback), and one discovery
// probe inside a network namespace the test makes, so that no probe leaves this machine.
#include "netcam/onvif_media.h"
#include "netcam/soap_xml.h"
#include "netcam/ws_discovery.h"

#include "test_support/child_process.h"
#include "test_support/free_port.h"
#include "test_support/network_namespace.h"
#include "test_support/temp_folder.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

using namespace vantry::netcam;
using namespace vantry::test;
using namespace std::chrono_literals;

namespace {

TEST(SoapXml, ReadsWhatCamerasSend)
{
    const std::string text =
        "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- a camera --><s:Envelope xmlns:s=\"x\"><s:Body>"
        "<m:Answer a='1' b=\"x &amp; y\"><m:Item>one &lt;1&gt;</m:Item><![CDATA[<raw>]]><m:Item>&#x41;&#66;&#x20AC;</m:Item>"
        "<m:Empty/></m:Answer></s:Body></s:Envelope>";
    std::string error;
    const auto root = parseXml(text, &error);
    ASSERT_TRUE(root) << error;
    EXPECT_EQ(root->name, "Envelope");
    EXPECT_EQ(root->prefix, "s");
    const XmlElement* answer = root->path("Body/Answer");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->attribute("b"), "x & y");
    EXPECT_EQ(answer->text, "<raw>");
    const auto items = root->findAll("Item");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->text, "one <1>");
    EXPECT_EQ(items[1]->text, "AB\xE2\x82\xAC");
    EXPECT_TRUE(root->find("Empty"));
    EXPECT_FALSE(root->path("Body/Nothing/Item"));
}

TEST(SoapXml, RefusesWhatNoCameraAnswerNeeds)
{
    std::string deep;
    for (int i = 0; i < 100; ++i)
        deep += "<a>";
    for (int i = 0; i < 100; ++i)
        deep += "</a>";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        { "entity expansion", "<!DOCTYPE x [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]><x>&b;</x>" },
        { "external entity", "<x>&xxe;</x>" },
        { "document type inside", "<x><!DOCTYPE y></x>" },
        { "nested too deep", deep },
        { "mismatched end tag", "<a><b></a></b>" },
        { "prefix changed at the end", "<s:a></t:a>" },
        { "unterminated", "<a><b>text" },
        { "text after the root", "<a/>junk" },
        { "two roots", "<a/><b/>" },
        { "attribute without quotes", "<a b=1/>" },
        { "attributes run together", "<a b='1'c='2'/>" },
        { "'<' in an attribute", "<a b='<'/>" },
        { "character reference zero", "<a>&#0;</a>" },
        { "character reference too large", "<a>&#x110000;</a>" },
        { "surrogate", "<a>&#xD800;</a>" },
        { "broken reference", "<a>&#x;</a>" },
        { "empty", "" },
        { "no element", "just text" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(parseXml(c.text, &error));
        EXPECT_FALSE(error.empty());
    }
    EXPECT_FALSE(parseXml(std::string(2 << 20, ' ') + "<a/>"));
}

TEST(Onvif, PasswordDigestIsTheUsernameTokenOne)
{
    // The worked example that ONVIF clients are checked against.
    std::string nonce;
    const std::string nonceBase64 = "LKqI6G/AikKCQrN0zqZFlg==";
    const unsigned char raw[] = {
        0x2c, 0xaa, 0x88, 0xe8, 0x6f, 0xc0, 0x8a, 0x42, 0x82, 0x42, 0xb3, 0x74, 0xce, 0xa6, 0x45, 0x96
    };
    nonce.assign(reinterpret_cast<const char*>(raw), sizeof raw);
    EXPECT_EQ(base64Encode(nonce), nonceBase64);
    EXPECT_EQ(passwordDigest(nonce, "2010-09-16T07:50:45Z", "userpassword"), "tuOSpGlFlIXsozq4HFNeeGeFLEI=");
    const std::string header = securityHeader("ad<min", "userpassword", nonce, "2010-09-16T07:50:45Z");
    EXPECT_NE(header.find("<wsse:Username>ad&lt;min</wsse:Username>"), std::string::npos);
    EXPECT_NE(header.find(">tuOSpGlFlIXsozq4HFNeeGeFLEI=</wsse:Password>"), std::string::npos);
    EXPECT_NE(header.find(">" + nonceBase64 + "</wsse:Nonce>"), std::string::npos);
    EXPECT_EQ(header.find("userpassword"), std::string::npos);
}

TEST(Onvif, ReadsProbeMatchesProfilesFaultsAndClocks)
{
    const std::string match =
        "<e:Envelope xmlns:e='x'><e:Header><w:RelatesTo>uuid:probe-1</w:RelatesTo></e:Header><e:Body><d:ProbeMatches>"
        "<d:ProbeMatch><w:EndpointReference><w:Address>urn:uuid:cam-1</w:Address></w:EndpointReference>"
        "<d:Scopes> onvif://www.onvif.org/hardware/IPC%20B12 onvif://www.onvif.org/name/Shop+Front"
        " onvif://www.onvif.org/manufacturer/Acme </d:Scopes><d:XAddrs>http://192.168.1.64/onvif/device_service "
        "http://[fe80::1]/onvif/device_service</d:XAddrs></d:ProbeMatch>"
        "<d:ProbeMatch><d:XAddrs>not-an-address</d:XAddrs></d:ProbeMatch>" // nothing to ask: left out
        "</d:ProbeMatches></e:Body></e:Envelope>";
    const auto cameras = parseProbeMatches(match, "uuid:probe-1");
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0].address, "192.168.1.64");
    EXPECT_EQ(cameras[0].serviceUrls.size(), 2u);
    EXPECT_EQ(cameras[0].model, "IPC B12");
    EXPECT_EQ(cameras[0].maker, "Acme");
    EXPECT_EQ(cameras[0].name, "Shop Front");
    EXPECT_EQ(cameras[0].endpoint, "urn:uuid:cam-1");
    EXPECT_TRUE(parseProbeMatches(match, "uuid:another-probe").empty());
    EXPECT_TRUE(parseProbeMatches("<broken", "").empty());

    const std::string profiles =
        "<s:Envelope><s:Body><trt:GetProfilesResponse>"
        "<trt:Profiles token='hd'><tt:Name>HD</tt:Name><tt:VideoEncoderConfiguration><tt:Encoding>H265</tt:Encoding>"
        "<tt:Resolution><tt:Width>2560</tt:Width><tt:Height>1440</tt:Height></tt:Resolution>"
        "<tt:RateControl><tt:FrameRateLimit>20</tt:FrameRateLimit></tt:RateControl></tt:VideoEncoderConfiguration></trt:Profiles>"
        "<trt:Profiles><tt:Name>no token</tt:Name></trt:Profiles>"
        "<trt:Profiles token='odd'><tt:VideoEncoderConfiguration><tt:Resolution><tt:Width>-5</tt:Width><tt:Height>x</tt:Height>"
        "</tt:Resolution></tt:VideoEncoderConfiguration></trt:Profiles>"
        "</trt:GetProfilesResponse></s:Body></s:Envelope>";
    const auto parsed = parseProfiles(profiles);
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0].token, "hd");
    EXPECT_EQ(parsed[0].encoding, "H265");
    EXPECT_EQ(parsed[0].width, 2560);
    EXPECT_EQ(parsed[0].height, 1440);
    EXPECT_EQ(parsed[0].rate, 20);
    EXPECT_EQ(parsed[1].width, 0);
    EXPECT_EQ(parsed[1].height, 0);

    const auto fault = parseSoapFault("<s:Envelope><s:Body><s:Fault><s:Code><s:Value>s:Sender</s:Value><s:Subcode>"
                                      "<s:Value>ter:NotAuthorized</s:Value></s:Subcode></s:Code><s:Reason><s:Text>Sender not "
                                      "Authorized</s:Text></s:Reason></s:Fault></s:Body></s:Envelope>");
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->code, "NotAuthorized");
    EXPECT_EQ(fault->reason, "Sender not Authorized");
    EXPECT_FALSE(parseSoapFault(profiles));

    const std::string time = "<s:Envelope><s:Body><tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:UTCDateTime>"
                             "<tt:Time><tt:Hour>0</tt:Hour><tt:Minute>0</tt:Minute><tt:Second>10</tt:Second></tt:Time>"
                             "<tt:Date><tt:Year>2001</tt:Year><tt:Month>9</tt:Month><tt:Day>9</tt:Day></tt:Date>"
                             "</tt:UTCDateTime></tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse></s:Body></s:Envelope>";
    EXPECT_EQ(*parseCameraTime(time), 999993610);
    EXPECT_FALSE(parseCameraTime("<s:Envelope><s:Body/></s:Envelope>"));
}

TEST(Onvif, MainStreamIsTheLargestProfileAndTheSubstreamTheSmallest)
{
    const struct {
        const char* name;
        std::vector<OnvifProfile> profiles;
        std::string main;
        std::string sub;
    } cases[] = {
        { "usual camera",
          { { "a", "", "H264", 1920, 1080, 25, "rtsp://cam/a" }, { "b", "", "H264", 640, 360, 15, "rtsp://cam/b" } },
          "rtsp://u:p%40ss@cam/a",
          "rtsp://u:p%40ss@cam/b" },
        { "listed small first",
          { { "b", "", "H264", 640, 360, 15, "rtsp://cam/b" }, { "a", "", "H264", 1920, 1080, 25, "rtsp://cam/a" } },
          "rtsp://u:p%40ss@cam/a",
          "rtsp://u:p%40ss@cam/b" },
        { "one profile", { { "a", "", "H264", 1920, 1080, 25, "rtsp://cam/a" } }, "rtsp://u:p%40ss@cam/a", "" },
        { "same size twice",
          { { "a", "", "H264", 1280, 720, 25, "rtsp://cam/a" }, { "b", "", "H264", 1280, 720, 25, "rtsp://cam/b" } },
          "rtsp://u:p%40ss@cam/a",
          "" },
        { "the large one has no address",
          { { "a", "", "H264", 1920, 1080, 25, "" }, { "b", "", "H264", 640, 360, 15, "rtsp://cam/b" } },
          "rtsp://u:p%40ss@cam/b",
          "" },
        { "nothing usable", { { "a", "", "H264", 1920, 1080, 25, "" } }, "", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OnvifStreams streams;
        streams.profiles = c.profiles;
        choosePrimaryStreams(streams, "u", "p@ss");
        EXPECT_EQ(streams.mainUrl, c.main);
        EXPECT_EQ(streams.substreamUrl, c.sub);
    }
}

// The ONVIF camera of the tests, as a process.
class Responder {
public:
    explicit Responder(std::vector<std::string> extra = {})
    {
        std::vector<std::string> arguments {
            "/usr/bin/python3", std::string(VANTRY_SOURCE_DIR) + "/tests/netcam/onvif_responder.py",
            "--user",           "admin",
            "--password",       "p@ss w:rd",
            "--rtsp-port",      "8554"
        };
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        log_ = folder_.path() + "/responder.log";
        process_ = std::make_unique<ChildProcess>(arguments, std::vector<std::string> {}, log_);
        waitFor([&] { return port() != 0; }, 15s);
    }
    int port() const
    {
        std::ifstream in(log_);
        std::string word;
        int port = 0;
        if (in >> word >> port && word == "ready")
            return port;
        return 0;
    }
    std::string deviceUrl() const { return "http://127.0.0.1:" + std::to_string(port()) + "/onvif/device_service"; }

private:
    TempFolder folder_;
    std::string log_;
    std::unique_ptr<ChildProcess> process_;
};

TEST(Onvif, LooksUpMainStreamAndSubstreamSignedWithTheCamerasOwnClock)
{
    // The camera's clock is an hour ahead: a signature made with our clock would be refused.
    Responder camera({ "--clock-offset", "3600" });
    ASSERT_NE(camera.port(), 0);

    std::mutex lock;
    std::optional<OnvifStreams> answer;
    OnvifStreamLookup lookup(camera.deviceUrl(), "admin", "p@ss w:rd", [&](const OnvifStreams& streams) {
        std::lock_guard<std::mutex> g(lock);
        answer = streams;
    });
    ASSERT_TRUE(waitFor(
        [&] {
            std::lock_guard<std::mutex> g(lock);
            return answer.has_value();
        },
        20s));
    std::lock_guard<std::mutex> g(lock);
    ASSERT_TRUE(answer->ok) << problemText(answer->problem) << ": " << answer->detail;
    ASSERT_EQ(answer->profiles.size(), 2u);
    EXPECT_EQ(answer->profiles[0].width, 1920);
    EXPECT_EQ(answer->profiles[1].height, 360);
    EXPECT_EQ(answer->profiles[1].streamUri, "rtsp://127.0.0.1:8554/sub");
    EXPECT_EQ(answer->mainUrl, "rtsp://admin:p%40ss%20w%3Ard@127.0.0.1:8554/main");
    EXPECT_EQ(answer->substreamUrl, "rtsp://admin:p%40ss%20w%3Ard@127.0.0.1:8554/sub");
}

TEST(Onvif, RefusedCredentialsAndAbsentCamerasAreNamed)
{
    Responder camera;
    ASSERT_NE(camera.port(), 0);
    const OnvifStreams refused = lookUpOnvifStreams(camera.deviceUrl(), "admin", "wrong-secret", 3000);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.problem, Problem::Refused) << refused.detail;
    EXPECT_EQ(refused.detail.find("wrong-secret"), std::string::npos);

    const OnvifStreams absent =
        lookUpOnvifStreams("http://127.0.0.1:" + std::to_string(freePort()) + "/onvif/device_service", "admin", "secret", 3000);
    EXPECT_EQ(absent.problem, Problem::CannotReach) << absent.detail;
    EXPECT_EQ(lookUpOnvifStreams("ftp://camera/", "a", "b").problem, Problem::BadAddress);
}

// One probe, sent only when asked, inside a network of the test's own: the camera answers
// twice and a stranger's answer comes too; each camera is listed once.
TEST(Onvif, FindCamerasSendsOneProbeAndListsEachCameraOnce)
{
    const int result = inOwnNetwork({ "ip link set lo multicast on", "ip route add 239.0.0.0/8 dev lo" }, [] {
        Responder camera({ "--discovery-interface", "127.0.0.1" });
        if (camera.port() == 0)
            return 10;
        std::mutex lock;
        std::vector<DiscoveredCamera> found;
        std::string error;
        std::atomic<bool> done { false };
        DiscoveryOptions options;
        options.interfaceAddress = "127.0.0.1";
        options.listenMs = 1500;
        CameraFinder finder(options, [&](const std::vector<DiscoveredCamera>& cameras, const std::string& failure) {
            std::lock_guard<std::mutex> g(lock);
            found = cameras;
            error = failure;
            done = true;
        });
        if (!waitFor([&] { return done.load(); }, 10s))
            return 11;
        std::lock_guard<std::mutex> g(lock);
        if (!error.empty()) {
            std::fprintf(stderr, "discovery: %s\n", error.c_str());
            return 12;
        }
        if (found.size() != 1) {
            std::fprintf(stderr, "discovery found %zu cameras\n", found.size());
            return 13;
        }
        const DiscoveredCamera& c = found[0];
        if (c.address != "127.0.0.1" || c.model != "YardCam 200" || c.maker != "Acme"
            || c.serviceUrls != std::vector<std::string> { camera.deviceUrl() }) {
            std::fprintf(stderr, "discovered %s %s %s %s\n", c.address.c_str(), c.model.c_str(), c.maker.c_str(),
                         c.serviceUrls.empty() ? "" : c.serviceUrls[0].c_str());
            return 14;
        }
        return 0;
    });
    if (result == kNoNetworkNamespace)
        GTEST_SKIP() << "no network namespace of our own (needs root)";
    EXPECT_EQ(result, 0);
}

} // namespace
