// The one HTTP client: bodies from memory and from a slice of a file, answers in memory (bounded)
// and into files (whole or not at all), status codes, time limits, cancellation, the pace hook,
// and certificates, which are always checked and may be trusted through the user's CA file.
#include "common/http_client.h"

#include "../station_services/mail_test_peers.h"
#include "test_support/child_process.h"
#include "test_support/temp_folder.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace vantry::common {
namespace {

using station::services::test::MailServerPeer;

// Runs the http_peer.py script through MailServerPeer with the given extra arguments and builds
// URLs that point at its port. The tests check that port() is above 0 before using it.
class HttpPeer {
public:
    explicit HttpPeer(const std::string& folder, std::vector<std::string> arguments = {})
        : peer_(folder, std::move(arguments), "../common/http_peer.py")
    {
    }
    std::string url(const std::string& path, const std::string& host = "127.0.0.1", const char* scheme = "http") const
    {
        return std::string(scheme) + "://" + host + ":" + std::to_string(peer_.port()) + path;
    }
    int port() const { return peer_.port(); }

private:
    MailServerPeer peer_;
};

// Hex SHA-256, for comparing with the echo answer "length hash". Each snprintf of size 3 writes
// two digits and a NUL that the next pair overwrites, leaving 64 digits and one final NUL.
std::string sha256Hex(const std::string& bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    char hex[65];
    for (int i = 0; i < 32; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

TEST(HttpClient, BodiesAnswersAndStatus)
{
    vantry::test::TempFolder folder;
    HttpPeer peer(folder.path());
    ASSERT_GT(peer.port(), 0);
    // The last slice must end exactly at the file's end, at 3 MiB plus 17 bytes. Each byte depends
    // on its position, so a slice read from the wrong offset gives a different hash.
    std::string file(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<char>(i * 131 + (i >> 11));
    std::ofstream(folder / "body.bin", std::ios::binary) << file;

    HttpClient client;
    // A slice of a file goes as it is, over a reused connection.
    for (const auto& [offset, length] :
         std::vector<std::pair<uint64_t, uint64_t>> { { 0, 1 }, { 1000, 2 * 1024 * 1024 }, { 3 * 1024 * 1024, 17 } }) {
        HttpRequest put;
        put.method = HttpMethod::Put;
        put.url = peer.url("/echo");
        put.bodyFile = folder / "body.bin";
        put.bodyOffset = offset;
        put.bodyLength = length;
        const HttpResponse answer = client.perform(put);
        ASSERT_TRUE(answer.ok()) << answer.error;
        EXPECT_EQ(answer.body, std::to_string(length) + " " + sha256Hex(file.substr(offset, length)));
        EXPECT_EQ(answer.bytesSent, length);
    }
    HttpRequest post;
    post.method = HttpMethod::Post;
    post.url = peer.url("/echo");
    post.body = "a=1&b=2";
    EXPECT_EQ(client.perform(post).body, "7 " + sha256Hex("a=1&b=2"));

    // A slice beyond the file's end is refused before anything is sent.
    HttpRequest beyond;
    beyond.method = HttpMethod::Put;
    beyond.url = peer.url("/echo");
    beyond.bodyFile = folder / "body.bin";
    // An offset of size - 5 with a length of 10 runs 5 bytes past the end of the file.
    beyond.bodyOffset = file.size() - 5;
    beyond.bodyLength = 10;
    EXPECT_EQ(client.perform(beyond).failure, HttpFailure::LocalFile);

    struct Case {
        const char* path;
        std::size_t limit;
        HttpOverflow overflow;
        HttpFailure failure;
        long status;
        std::size_t kept;
    };
    // With Fail, an answer over the limit is marked TooLarge yet keeps its first 4096 bytes. With
    // Cut it keeps 4096 bytes and no failure. 404, 503 and 302 all fail as Status, with the code
    // in the error text.
    const Case cases[] = {
        { "/bytes/1000", 4096, HttpOverflow::Fail, HttpFailure::None, 200, 1000 },
        { "/bytes/10000", 4096, HttpOverflow::Cut, HttpFailure::None, 200, 4096 },
        { "/bytes/10000", 4096, HttpOverflow::Fail, HttpFailure::TooLarge, 200, 4096 },
        { "/status/404", 4096, HttpOverflow::Fail, HttpFailure::Status, 404, 12 },
        { "/status/503", 4096, HttpOverflow::Fail, HttpFailure::Status, 503, 12 },
        { "/status/302", 4096, HttpOverflow::Fail, HttpFailure::Status, 302, 12 },
    };
    for (const Case& c : cases) {
        HttpRequest get;
        get.url = peer.url(c.path);
        get.answerLimit = c.limit;
        get.overflow = c.overflow;
        const HttpResponse answer = client.perform(get);
        EXPECT_EQ(answer.failure, c.failure) << c.path << ": " << answer.error;
        EXPECT_EQ(answer.status, c.status) << c.path;
        EXPECT_EQ(answer.body.size(), c.kept) << c.path;
        if (c.failure == HttpFailure::Status) {
            EXPECT_NE(answer.error.find(std::to_string(c.status)), std::string::npos) << answer.error;
        }
    }
    // DELETE and HEAD to an arbitrary path must both succeed against the peer.
    for (const HttpMethod method : { HttpMethod::Delete, HttpMethod::Head }) {
        HttpRequest request;
        request.method = method;
        request.url = peer.url("/any");
        EXPECT_TRUE(client.perform(request).ok());
    }
}

TEST(HttpClient, CredentialsGoOnlyWithTheRequestThatCarriesThem)
{
    vantry::test::TempFolder folder;
    HttpPeer peer(folder.path());
    ASSERT_GT(peer.port(), 0);
    HttpClient client;
    struct Case {
        const char* user;
        const char* password;
        long status;
    };
    // The reused handle must not carry the previous request's user into the next one.
    const Case cases[] = { { "cam", "pa:ss", 200 }, { "", "", 401 }, { "cam", "wrong", 401 }, { "cam", "pa:ss", 200 } };
    for (const Case& c : cases) {
        HttpRequest get;
        get.url = peer.url("/guarded");
        get.authUser = c.user;
        get.authPassword = c.password;
        const HttpResponse answer = client.perform(get);
        EXPECT_EQ(answer.status, c.status) << c.user << " / " << c.password << ": " << answer.error;
        EXPECT_EQ(answer.ok(), c.status == 200);
    }
}

TEST(HttpClient, AnswerFilesAreWholeOrNotThere)
{
    vantry::test::TempFolder folder;
    HttpPeer peer(folder.path());
    ASSERT_GT(peer.port(), 0);
    HttpRequest get;
    get.url = peer.url("/bytes/5000000");
    get.answerFile = folder / "fetched";
    get.answerLimit = 10; // the limit is for answers in memory
    // The whole 5,000,000-byte answer goes to the file despite the 10-byte limit.
    ASSERT_TRUE(performHttp(get).ok());
    EXPECT_EQ(std::filesystem::file_size(folder / "fetched"), 5000000u);
    get.url = peer.url("/status/404");
    get.answerFile = folder / "refused";
    EXPECT_EQ(performHttp(get).failure, HttpFailure::Status);
    get.url = peer.url("/stall");
    get.answerFile = folder / "stalled";
    // /stall sends nothing, so a one-second stall limit ends this request as a timeout.
    get.stallTimeoutMs = 1000;
    EXPECT_EQ(performHttp(get).failure, HttpFailure::Timeout);
    // The refused and stalled downloads leave neither the answer file nor its .part file behind.
    for (const char* name : { "refused", "refused.part", "stalled", "stalled.part" })
        EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
}

TEST(HttpClient, LimitsCancellationAndPace)
{
    vantry::test::TempFolder folder;
    HttpPeer peer(folder.path());
    ASSERT_GT(peer.port(), 0);
    const auto started = std::chrono::steady_clock::now();
    HttpRequest stall;
    stall.url = peer.url("/stall");
    // A 700 ms total limit must end the stalled request well within 5 seconds.
    stall.totalTimeoutMs = 700;
    EXPECT_EQ(performHttp(stall).failure, HttpFailure::Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    // cancel() from another thread ends a request that would wait 30 s.
    HttpClient client;
    stall.totalTimeoutMs = 0;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        client.cancel();
    });
    const auto cancelledAt = std::chrono::steady_clock::now();
    EXPECT_EQ(client.perform(stall).failure, HttpFailure::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, std::chrono::seconds(5));
    canceller.join();
    // The cancel stays in force on this client for later requests until resetCancel is called.
    EXPECT_EQ(client.perform(stall).failure, HttpFailure::Cancelled) << "until the cancel is taken back";
    client.resetCancel();

    // The pace hook sees every byte of a body, in the pieces it grants; 0 stops the request.
    std::size_t paced = 0, calls = 0;
    HttpRequest put;
    put.method = HttpMethod::Put;
    put.url = peer.url("/echo");
    put.body = std::string(100000, 'p');
    // Grants at most 1000 bytes per call, so the 100000-byte body takes at least 100 calls, and
    // the grants must add up to the body length.
    put.pace = [&](std::size_t wanted) {
        ++calls;
        const std::size_t granted = std::min<std::size_t>(wanted, 1000);
        paced += granted;
        return granted;
    };
    const HttpResponse answer = client.perform(put);
    ASSERT_TRUE(answer.ok()) << answer.error;
    EXPECT_EQ(paced, 100000u);
    EXPECT_GE(calls, 100u);
    EXPECT_EQ(answer.body, "100000 " + sha256Hex(put.body));
    // A hook that grants 0 bytes ends the request as Cancelled.
    put.pace = [](std::size_t) { return std::size_t { 0 }; };
    EXPECT_EQ(client.perform(put).failure, HttpFailure::Cancelled);

    // The file and ftp schemes are refused as BadRequest, and port 1 on loopback must fail as
    // CannotConnect. Each failure must carry an error text.
    const struct {
        const char* url;
        HttpFailure failure;
    } refused[] = {
        { "file:///etc/passwd", HttpFailure::BadRequest },
        { "ftp://127.0.0.1/x", HttpFailure::BadRequest },
        { "http://127.0.0.1:1/", HttpFailure::CannotConnect },
    };
    for (const auto& r : refused) {
        HttpRequest request;
        request.url = r.url;
        const HttpResponse failed = performHttp(request);
        EXPECT_EQ(failed.failure, r.failure) << r.url << ": " << failed.error;
        EXPECT_FALSE(failed.error.empty());
    }
}

TEST(HttpClient, CertificatesAreCheckedAndTheUsersCaTrustedOnRequest)
{
    vantry::test::TempFolder folder;
    const std::string ca = folder / "ca.pem", caKey = folder / "ca.key", cert = folder / "cert.pem", key = folder / "key.pem",
                      request = folder / "cert.csr", ext = folder / "ext.cnf";
    std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    // Makes a CA, then a key and signing request for localhost, then a certificate signed by that
    // CA whose subjectAltName covers localhost and 127.0.0.1. All are valid for two days.
    const std::string openssl = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=Test-CA -keyout "
        + vantry::test::shellQuote(caKey) + " -out " + vantry::test::shellQuote(ca)
        + " >/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + vantry::test::shellQuote(key)
        + " -out " + vantry::test::shellQuote(request) + " >/dev/null 2>&1 && openssl x509 -req -days 2 -in "
        + vantry::test::shellQuote(request) + " -CA " + vantry::test::shellQuote(ca) + " -CAkey "
        + vantry::test::shellQuote(caKey) + " -CAcreateserial -extfile " + vantry::test::shellQuote(ext) + " -out "
        + vantry::test::shellQuote(cert) + " >/dev/null 2>&1";
    ASSERT_EQ(vantry::test::runCommand(openssl), 0);
    HttpPeer peer(folder.path(), { "--cert", cert, "--key", key });
    ASSERT_GT(peer.port(), 0);
    HttpRequest get;
    get.url = peer.url("/bytes/10", "localhost", "https");
    // Without caFile the freshly made CA is unknown, so the certificate check fails as Tls.
    const HttpResponse untrusted = performHttp(get);
    EXPECT_EQ(untrusted.failure, HttpFailure::Tls) << untrusted.error;
    get.caFile = ca;
    const HttpResponse trusted = performHttp(get);
    EXPECT_TRUE(trusted.ok()) << trusted.error;
    EXPECT_EQ(trusted.body, "xxxxxxxxxx");
    // Trusting the CA does not excuse a name the certificate does not carry.
    get.url = peer.url("/bytes/10", "elsewhere.test", "https");
    // connectTo sends the connection for elsewhere.test to the peer on 127.0.0.1. The peer and the
    // CA stay the same, but the name does not match the certificate.
    get.connectTo = { "elsewhere.test:" + std::to_string(peer.port()) + ":127.0.0.1:" + std::to_string(peer.port()) };
    EXPECT_EQ(performHttp(get).failure, HttpFailure::Tls);
}

} // namespace
} // namespace vantry::common
