#include "weblyn/web_server.h"

#include "test_support/child_process.h"
#include "test_support/http_client.h"
#include "test_support/temp_folder.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace vantry::weblyn {
namespace {

using test::httpRequest;
using test::HttpOptions;
using test::rawRequest;

constexpr const char* kSecret = "SECRET-OUTSIDE-THE-WEB-FOLDER";

void writeFile(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class WebServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        web_ = folder_ / "Web";
        writeFile(web_ + "/Index.html", "<html>start page</html>");
        writeFile(web_ + "/logo.jpg", "LOGO");
        writeFile(web_ + "/Cam01.jpg", "CAMERA-ONE");
        writeFile(web_ + "/css/page.css", "body{}");
        writeFile(web_ + "/.hidden", kSecret);
        writeFile(folder_ / "secret.txt", kSecret);
        writeFile(folder_ / "Webshadow/x.txt", kSecret);
        std::filesystem::create_symlink("../secret.txt", web_ + "/escape.txt");
        std::filesystem::create_symlink("..", web_ + "/up");
        server_.SetCallBackFunction([this](int channel, const std::string& command, const std::string& argument,
                                           std::string& reply) {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::to_string(channel) + "|" + command + "|" + argument);
            reply = "Result: \"" + command + "\"";
            return channel;
        });
        server_.SetNotifyWindow([this] { ++notified_; });
        server_.setLogFunction([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            log_.push_back(line);
        });
    }

    int enable(const std::string& password = {})
    {
        server_.SetAccessPassword(password);
        EXPECT_EQ(server_.Start(), 1);
        EXPECT_EQ(server_.EnableService(1, web_, "Index.html", 0), 1) << server_.lastError();
        return server_.boundPort();
    }

    std::vector<std::string> calls()
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    bool logged(const std::string& part)
    {
        std::lock_guard lock(mutex_);
        for (const auto& line : log_)
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }

    // A normal client, from its own loopback address so that the per-address limit that a
    // hostile one exhausts does not hide whether the server still serves others.
    bool servesNormalClient(int port)
    {
        const auto start = std::chrono::steady_clock::now();
        const std::string answer = rawRequest(port, "GET /Index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                              "127.0.0.2", std::chrono::milliseconds(1000));
        const auto took = std::chrono::steady_clock::now() - start;
        return test::statusOf(answer) == 200 && answer.find("start page") != std::string::npos
            && took < std::chrono::milliseconds(1500);
    }

    static WebServerLimits quickLimits()
    {
        WebServerLimits limits;
        limits.headerTimeoutSeconds = 1;
        return limits;
    }

    test::TempFolder folder_;
    std::string web_;
    WebServer server_ { quickLimits() };
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::string> log_;
    std::atomic<int> notified_ { 0 };
};

TEST_F(WebServerTest, ServesTheStartPageFilesAndFreshPictures)
{
    const int port = enable();
    auto page = httpRequest(port, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<html>start page</html>");
    EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
    EXPECT_EQ(httpRequest(port, "/Index.html").body, page.body);
    EXPECT_EQ(httpRequest(port, "/css/page.css").contentType, "text/css; charset=utf-8");

    const auto picture = httpRequest(port, "/Cam01.jpg");
    EXPECT_EQ(picture.body, "CAMERA-ONE");
    EXPECT_EQ(picture.contentType, "image/jpeg");
    EXPECT_NE(picture.headers.find("Cache-Control: no-store"), std::string::npos) << picture.headers;
    EXPECT_TRUE(test::waitFor([this] { return notified_.load() >= 1; }));
    // A camera whose picture is not written yet shows the placeholder, not a broken image.
    EXPECT_EQ(httpRequest(port, "/Cam03.jpg").body, "LOGO");
    EXPECT_EQ(httpRequest(port, "/missing.html").status, 404);
    EXPECT_EQ(rawRequest(port, "DELETE /Index.html HTTP/1.1\r\nHost: x\r\n\r\n").substr(0, 12), "HTTP/1.1 405");

    // The first load of the start page from an address is a connection report; the next one
    // within ten minutes is not.
    const auto reports = calls();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "-1|Inf_Connection|127.0.0.1");

    WebServerStatistics statistics;
    EXPECT_EQ(server_.GetConnectionStatus(&statistics), 1);
    server_.EnableService(0, {}, {}, 0);
    EXPECT_EQ(server_.GetConnectionStatus(&statistics), 0);
    EXPECT_EQ(server_.boundPort(), 0);
}

TEST_F(WebServerTest, TraversalCorpusReadsNothingOutsideTheWebFolder)
{
    const int port = enable();
    const char* corpus[] = {
        "/../secret.txt", "/..%2fsecret.txt", "/%2e%2e/secret.txt", "/%2e%2e%2fsecret.txt", "/%2E%2E%2Fsecret.txt",
        "/..%5csecret.txt", "/%2e%2e%5csecret.txt", "/..\\secret.txt", "/.%2e/secret.txt", "/%2e./secret.txt",
        "/css/../../secret.txt", "/css/..%2f..%2fsecret.txt", "/css/%2e%2e/%2e%2e/secret.txt", "//secret.txt",
        "/%2fetc%2fpasswd", "//etc/passwd", "/%252e%252e/secret.txt", "/..%252fsecret.txt", "/escape.txt",
        "/up/secret.txt", "/up/Webshadow/x.txt", "/%2e%2e/Webshadow/x.txt", "/../Webshadow/x.txt",
        "/.hidden", "/%2ehidden", "/..;/secret.txt", "/..%00/secret.txt", "/secret.txt%00.html",
        "/....//secret.txt", "/..%c0%afsecret.txt", "/%c0%ae%c0%ae/secret.txt", "/../../../../../../etc/passwd",
        "/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd", "/.%00./secret.txt", "/css/..\\..\\secret.txt",
        "http://127.0.0.1/../secret.txt", "/Index.html/../../secret.txt", "/..%u2216secret.txt",
        "/%5c..%5csecret.txt", "/css/.%2e/.%2e/secret.txt",
    };
    ASSERT_GE(std::size(corpus), 30u);
    for (const char* path : corpus) {
        const std::string answer = rawRequest(port, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                              "127.0.0.1", std::chrono::milliseconds(800));
        EXPECT_EQ(answer.find(kSecret), std::string::npos) << path;
        EXPECT_EQ(answer.find("root:"), std::string::npos) << path;
        EXPECT_NE(test::statusOf(answer), 200) << path;
    }
    EXPECT_TRUE(logged("refused a path outside the web folder"));
    EXPECT_TRUE(servesNormalClient(port));
}

TEST_F(WebServerTest, CommandsAnswerJsonAndReportTheRealAddress)
{
    const int port = enable();
    auto answer = httpRequest(port, "/command", test::postForm("channel=2&command=Ask_Record_State&password=pw%20x"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentType, "application/json");
    EXPECT_EQ(answer.body, "{\"result\": 2, \"reply\": \"Result: \\\"Ask_Record_State\\\"\"}");
    // A page cannot claim another address for a connection report, nor a channel out of range.
    answer = httpRequest(port, "/command", test::postForm("channel=9&command=Inf_Connection&password=10.9.9.9"));
    EXPECT_EQ(answer.body.substr(0, 13), "{\"result\": -1");
    const auto seen = calls();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "2|Ask_Record_State|pw x");
    EXPECT_EQ(seen[1], "-1|Inf_Connection|127.0.0.1");
    EXPECT_EQ(httpRequest(port, "/command", test::postForm("command=%zz")).status, 400);
    EXPECT_EQ(httpRequest(port, "/other", test::postForm("a=b")).status, 404);
}

TEST_F(WebServerTest, LargeBodiesAreRefusedWithoutReadingThem)
{
    const int port = enable();
    const std::string fields = "command=x&password=" + std::string(4096, 'a');
    EXPECT_EQ(httpRequest(port, "/command", test::postForm(fields)).status, 413);
    // Ten megabytes announced and sent: refused at once, and the server goes on serving.
    const int fd = test::connectLoopback(port);
    ASSERT_GE(fd, 0);
    const std::string head = "POST /command HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: 10485760\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string chunk(64 * 1024, 'z');
    for (int i = 0; i < 160; ++i)
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0)
            break;
    const std::string answer = test::readAll(fd, std::chrono::milliseconds(1500));
    ::close(fd);
    EXPECT_EQ(test::statusOf(answer), 413);
    // Without a length (chunked), the limit holds as the body arrives: the connection closes.
    const std::string chunked = "POST /command HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2000\r\n"
        + std::string(0x2000, 'q') + "\r\n0\r\n\r\n";
    EXPECT_NE(test::statusOf(rawRequest(port, chunked)), 200);
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(logged("refused a request body"));
    EXPECT_TRUE(servesNormalClient(port));
}

TEST_F(WebServerTest, DigestAuthenticationGuardsEveryRouteAndLocksOutGuessers)
{
    const int port = enable("s3cret");
    // Without credentials: a challenge for each algorithm, nothing served.
    const auto refused = httpRequest(port, "/Index.html");
    EXPECT_EQ(refused.status, 401);
    EXPECT_NE(refused.headers.find("algorithm=sha-256"), std::string::npos) << refused.headers;
    EXPECT_NE(refused.headers.find("algorithm=md5"), std::string::npos) << refused.headers;
    EXPECT_NE(refused.headers.find("realm=\"Vantry\""), std::string::npos);
    EXPECT_EQ(refused.body.find("start page"), std::string::npos);
    EXPECT_EQ(httpRequest(port, "/Cam01.jpg").status, 401);
    EXPECT_EQ(httpRequest(port, "/command", test::postForm("command=Ask_Record_State")).status, 401);
    EXPECT_TRUE(calls().empty());

    // Any user name with the password.
    auto page = httpRequest(port, "/Index.html", test::withDigest("s3cret", "anyone"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<html>start page</html>");
    EXPECT_EQ(httpRequest(port, "/command", test::postForm("channel=1&command=x&password=p", "s3cret")).status, 200);

    // Five wrong answers within a minute lock the address out, also for the right password;
    // another address is not affected.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(httpRequest(port, "/Index.html", test::withDigest("guess" + std::to_string(i))).status, 401);
    EXPECT_EQ(httpRequest(port, "/Index.html", test::withDigest("s3cret")).status, 403);
    EXPECT_TRUE(logged("locked out"));
    const std::string other = rawRequest(port, "GET /Index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "127.0.0.3");
    EXPECT_EQ(test::statusOf(other), 401);
}

TEST_F(WebServerTest, Sha256DigestIsAccepted)
{
    const int port = enable("s3cret");
    // Answer the SHA-256 challenge by hand, as a browser that prefers it would.
    const std::string challenge = rawRequest(port, "GET /Index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const size_t at = challenge.find("algorithm=sha-256");
    ASSERT_NE(at, std::string::npos) << challenge;
    const size_t lineStart = challenge.rfind("\r\n", at) + 2;
    const std::string line = challenge.substr(lineStart, challenge.find("\r\n", at) - lineStart);
    const auto field = [&line](const std::string& name) {
        const size_t begin = line.find(name + "=\"");
        if (begin == std::string::npos)
            return std::string();
        const size_t start = begin + name.size() + 2;
        return line.substr(start, line.find('"', start) - start);
    };
    const std::string nonce = field("nonce");
    ASSERT_FALSE(nonce.empty()) << line;
    const auto sha = [](const std::string& text) {
        std::string out;
        const std::string command = "printf %s " + test::shellQuote(text) + " | sha256sum";
        FILE* pipe = ::popen(command.c_str(), "r");
        char buffer[128] = {};
        if (pipe && std::fgets(buffer, sizeof buffer, pipe))
            out.assign(buffer, 64);
        if (pipe)
            ::pclose(pipe);
        return out;
    };
    const std::string ha1 = sha("who:Vantry:s3cret");
    const std::string ha2 = sha("GET:/Index.html");
    const std::string response = sha(ha1 + ":" + nonce + ":00000001:abcdef:auth:" + ha2);
    const std::string request = "GET /Index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Digest "
        "username=\"who\", realm=\"Vantry\", nonce=\"" + nonce + "\", uri=\"/Index.html\", algorithm=SHA-256, "
        "response=\"" + response + "\", opaque=\"" + field("opaque") + "\", qop=auth, nc=00000001, cnonce=\"abcdef\"\r\n\r\n";
    const std::string answer = rawRequest(port, request);
    EXPECT_EQ(test::statusOf(answer), 200) << answer;
    EXPECT_NE(answer.find("start page"), std::string::npos);
}

TEST_F(WebServerTest, FloodsAndSlowClientsLeaveOthersServed)
{
    const int port = enable();
    // 200 connections at once from one address: most are turned away by the limits.
    std::vector<int> flood;
    for (int i = 0; i < 200; ++i) {
        const int fd = test::connectLoopback(port);
        if (fd >= 0)
            flood.push_back(fd);
    }
    EXPECT_TRUE(servesNormalClient(port));
    for (const int fd : flood)
        ::close(fd);

    // Slow-drip headers: a byte at a time, never finished. The header deadline closes them.
    std::vector<int> drips;
    for (int i = 0; i < 4; ++i) {
        const int fd = test::connectLoopback(port, "127.0.0.4");
        ASSERT_GE(fd, 0);
        ::send(fd, "GET /", 5, MSG_NOSIGNAL);
        drips.push_back(fd);
    }
    EXPECT_TRUE(servesNormalClient(port));
    const auto closedByServer = [&drips] {
        for (const int fd : drips) {
            ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            char byte;
            const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
            if (got != 0 && !(got < 0 && errno != EAGAIN))
                return false;
        }
        return true;
    };
    EXPECT_TRUE(test::waitFor(closedByServer, std::chrono::seconds(8)));
    for (const int fd : drips)
        ::close(fd);
    EXPECT_TRUE(logged("did not send their request"));

    // Garbage in place of a request.
    for (const char* garbage : { "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", "HELLO\r\n\r\n",
                                 "GET\r\n\r\n", "GET / HTTP/9.9\r\n\r\n", "\r\n\r\n\r\n",
                                 "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n" })
        rawRequest(port, garbage, "127.0.0.5", std::chrono::milliseconds(300));
    EXPECT_TRUE(servesNormalClient(port));
}

TEST_F(WebServerTest, LiveVideoStreamsPicturesOnlyForServedCameras)
{
    std::atomic<int> fetched { 0 };
    server_.setLivePictureSource([&fetched](int camera, std::vector<uint8_t>& jpeg) {
        if (camera != 0)
            return false;
        ++fetched;
        jpeg.assign({ 0xFF, 0xD8, 'p', 'i', 'c', 0xFF, 0xD9 });
        return true;
    });
    const int port = enable();
    EXPECT_EQ(fetched.load(), 0); // nobody watches, nothing is made
    const auto live = httpRequest(port, "/live/1.mjpg", test::withTimeout(2000));
    EXPECT_EQ(live.contentType, "multipart/x-mixed-replace; boundary=vantryframe");
    size_t parts = 0;
    for (size_t at = live.body.find("--vantryframe\r\n"); at != std::string::npos; at = live.body.find("--vantryframe\r\n", at + 1))
        ++parts;
    // Two seconds at ten pictures a second; a loaded machine may lose a few.
    EXPECT_GE(parts, 10u);
    EXPECT_LE(parts, 22u);
    EXPECT_NE(live.body.find("Content-Type: image/jpeg\r\nContent-Length: 7\r\n\r\n\xFF\xD8pic\xFF\xD9\r\n"), std::string::npos);
    EXPECT_EQ(httpRequest(port, "/live/2.mjpg").status, 404);
    EXPECT_EQ(httpRequest(port, "/live/9.mjpg").status, 404);
}

TEST_F(WebServerTest, APortInUseIsRefusedWithItsReason)
{
    const int port = enable();
    WebServer second;
    second.setLogFunction([this](const std::string& line) {
        std::lock_guard lock(mutex_);
        log_.push_back(line);
    });
    EXPECT_EQ(second.EnableService(1, web_, "Index.html", port), 0); // not started
    second.Start();
    EXPECT_EQ(second.EnableService(1, web_, "Index.html", port), 0);
    EXPECT_NE(second.lastError().find("Address already in use"), std::string::npos) << second.lastError();
    EXPECT_TRUE(logged("cannot listen on TCP port " + std::to_string(port)));
    EXPECT_EQ(second.IsRunning(), 1);
    second.Stop();
    EXPECT_EQ(second.IsRunning(), 0);
}

} // namespace
} // namespace vantry::weblyn
