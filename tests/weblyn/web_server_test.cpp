#include "weblyn/web_server.h"

#include "weblyn/tls_identity.h"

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

// The hash a reference tool gives (md5sum, sha256sum), in lower-case hex.
std::string referenceHash(const char* tool, const std::string& text)
{
    std::string output;
    test::runCommand("printf %s " + test::shellQuote(text) + " | " + tool, &output);
    return output.substr(0, output.find(' '));
}

// The quoted field of one WWW-Authenticate challenge line.
std::string challengeField(const std::string& line, const std::string& name)
{
    const size_t begin = line.find(name + "=\"");
    if (begin == std::string::npos)
        return {};
    const size_t start = begin + name.size() + 2;
    return line.substr(start, line.find('"', start) - start);
}

// The challenge line of an answer that offers `algorithm` (compared without case).
std::string challengeLine(const std::string& answer, const std::string& algorithm)
{
    std::string lowerAnswer = answer;
    for (char& c : lowerAnswer)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string wanted = "algorithm=" + algorithm;
    for (char& c : wanted)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lowerAnswer.find(wanted);
    if (at == std::string::npos)
        return {};
    const size_t lineStart = answer.rfind("\r\n", at) + 2;
    return answer.substr(lineStart, answer.find("\r\n", at) - lineStart);
}

// A Digest answer made by hand, as a client (or an eavesdropper replaying it) sends it.
struct DigestAnswer {
    std::string nonce;
    std::string opaque;
    std::string method = "GET";
    std::string uri = "/Index.html";
    std::string password = "s3cret";
    std::string algorithm = "MD5";
    unsigned nc = 1;

    std::string header() const
    {
        const char* tool = algorithm == "MD5" ? "md5sum" : "sha256sum";
        char count[16];
        std::snprintf(count, sizeof count, "%08x", nc);
        const std::string ha1 = referenceHash(tool, "who:Vantry:" + password);
        const std::string ha2 = referenceHash(tool, method + ":" + uri);
        const std::string response = referenceHash(tool, ha1 + ":" + nonce + ":" + count + ":c0ffee:auth:" + ha2);
        return "Authorization: Digest username=\"who\", realm=\"Vantry\", nonce=\"" + nonce + "\", uri=\"" + uri
            + "\", algorithm=" + algorithm + ", response=\"" + response + "\", opaque=\"" + opaque + "\", qop=auth, nc=" + count
            + ", cnonce=\"c0ffee\"\r\n";
    }
};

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
        server_.setCallBackFunction([this](const CommandCall& call) {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::to_string(call.channel) + "|" + call.command + "|" + call.argument
                             + (call.access == Access::WatchOnly ? "|watch-only" : ""));
            CommandAnswer answer;
            answer.reply = "Result: \"" + call.command + "\"";
            answer.result = call.channel;
            return answer;
        });
        server_.setNotifyWindow([this] { ++notified_; });
        server_.setLogFunction([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            log_.push_back(line);
        });
    }

    int enable(const std::string& password = {})
    {
        server_.setAccessPassword(password);
        EXPECT_EQ(server_.start(), 1);
        EXPECT_EQ(server_.enableService(1, web_, "Index.html", 0), 1) << server_.lastError();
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
        const std::string answer = rawRequest(port, "GET /Index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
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
    EXPECT_EQ(rawRequest(port, "DELETE /Index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").substr(0, 12), "HTTP/1.1 405");

    // The first load of the start page from an address is a connection report; the next one
    // within ten minutes is not.
    const auto reports = calls();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "-1|Inf_Connection|127.0.0.1");

    WebServerStatistics statistics;
    EXPECT_EQ(server_.getConnectionStatus(&statistics), 1);
    server_.enableService(0, {}, {}, 0);
    EXPECT_EQ(server_.getConnectionStatus(&statistics), 0);
    EXPECT_EQ(server_.boundPort(), 0);
}

TEST_F(WebServerTest, TraversalCorpusReadsNothingOutsideTheWebFolder)
{
    const int port = enable();
    const char* corpus[] = {
        "/../secret.txt",
        "/..%2fsecret.txt",
        "/%2e%2e/secret.txt",
        "/%2e%2e%2fsecret.txt",
        "/%2E%2E%2Fsecret.txt",
        "/..%5csecret.txt",
        "/%2e%2e%5csecret.txt",
        "/..\\secret.txt",
        "/.%2e/secret.txt",
        "/%2e./secret.txt",
        "/css/../../secret.txt",
        "/css/..%2f..%2fsecret.txt",
        "/css/%2e%2e/%2e%2e/secret.txt",
        "//secret.txt",
        "/%2fetc%2fpasswd",
        "//etc/passwd",
        "/%252e%252e/secret.txt",
        "/..%252fsecret.txt",
        "/escape.txt",
        "/up/secret.txt",
        "/up/Webshadow/x.txt",
        "/%2e%2e/Webshadow/x.txt",
        "/../Webshadow/x.txt",
        "/.hidden",
        "/%2ehidden",
        "/..;/secret.txt",
        "/..%00/secret.txt",
        "/secret.txt%00.html",
        "/....//secret.txt",
        "/..%c0%afsecret.txt",
        "/%c0%ae%c0%ae/secret.txt",
        "/../../../../../../etc/passwd",
        "/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
        "/.%00./secret.txt",
        "/css/..\\..\\secret.txt",
        "http://127.0.0.1/../secret.txt",
        "/Index.html/../../secret.txt",
        "/..%u2216secret.txt",
        "/%5c..%5csecret.txt",
        "/css/.%2e/.%2e/secret.txt",
    };
    ASSERT_GE(std::size(corpus), 30u);
    for (const char* path : corpus) {
        const std::string answer =
            rawRequest(port, std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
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
    const std::string head = "POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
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
    const std::string chunked = "POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n2000\r\n"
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
    EXPECT_NE(refused.headers.find("algorithm=SHA-256"), std::string::npos) << refused.headers;
    EXPECT_NE(refused.headers.find("algorithm=MD5"), std::string::npos) << refused.headers;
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
    const std::string other =
        rawRequest(port, "GET /Index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "127.0.0.3");
    EXPECT_EQ(test::statusOf(other), 401);
}

TEST_F(WebServerTest, Sha256DigestIsAccepted)
{
    const int port = enable("s3cret");
    // Answer the SHA-256 challenge by hand, as a browser that prefers it would.
    const std::string challenge = rawRequest(port, "GET /Index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const size_t at = challenge.find("algorithm=SHA-256");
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
    const std::string request = "GET /Index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Digest "
                                "username=\"who\", realm=\"Vantry\", nonce=\""
        + nonce
        + "\", uri=\"/Index.html\", algorithm=SHA-256, "
          "response=\""
        + response + "\", opaque=\"" + field("opaque") + "\", qop=auth, nc=00000001, cnonce=\"abcdef\"\r\n\r\n";
    const std::string answer = rawRequest(port, request);
    EXPECT_EQ(test::statusOf(answer), 200) << answer;
    EXPECT_NE(answer.find("start page"), std::string::npos);
}

TEST_F(WebServerTest, NonceFloodNeitherLocksOutABrowserNorSparesAGuesser)
{
    const int port = enable("s3cret");
    std::atomic<bool> stop { false };
    // Strangers without a password ask for ever new paths as fast as they can, from several
    // addresses, each answer a fresh challenge.
    std::vector<std::thread> strangers;
    for (int n = 0; n < 4; ++n) {
        strangers.emplace_back([&stop, port, n] {
            const std::string source = "127.0.0." + std::to_string(30 + n);
            unsigned serial = 0;
            while (!stop.load()) {
                const int fd = test::connectLoopback(port, source.c_str());
                if (fd < 0)
                    continue;
                std::string batch;
                for (int i = 0; i < 40; ++i)
                    batch += "GET /flood" + std::to_string(n) + "-" + std::to_string(serial++)
                        + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
                ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL);
                test::readAll(fd, std::chrono::milliseconds(50), std::chrono::milliseconds(500));
                ::close(fd);
            }
        });
    }
    // One of them guesses the password.
    HttpOptions guessing = test::withDigest("wrong");
    guessing.source = "127.0.0.40";
    guessing.host = "127.0.0.1";
    std::atomic<long> guesserStatus { 0 };
    std::thread guesser([&] {
        while (!stop.load())
            guesserStatus = httpRequest(port, "/Index.html", guessing).status;
    });
    // A browser keeps its nonce and counts nc up, one request every 50 ms for six seconds.
    HttpOptions browserOptions = test::withDigest("s3cret");
    browserOptions.source = "127.0.0.2";
    browserOptions.host = "127.0.0.1";
    test::HttpSession browser(port, browserOptions);
    std::vector<long> statuses;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (std::chrono::steady_clock::now() < end) {
        statuses.push_back(browser.get("/Index.html").status);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop = true;
    for (auto& thread : strangers)
        thread.join();
    guesser.join();
    ASSERT_GT(statuses.size(), 20u);
    for (size_t i = 0; i < statuses.size(); ++i)
        EXPECT_EQ(statuses[i], 200) << "request " << i << " of the browser";
    EXPECT_EQ(guesserStatus.load(), 403) << "the guesser is locked out";
    EXPECT_TRUE(logged("127.0.0.40 gave a wrong password"));
    EXPECT_FALSE(logged("127.0.0.2 gave a wrong password"));
}

TEST_F(WebServerTest, CapturedDigestAnswersCannotBeReplayed)
{
    const int port = enable("s3cret");
    // What a real client sent, as an eavesdropper on a plain link sees it.
    const auto capture = [port](const std::string& path, const std::string& body) {
        std::string sent;
        CURL* curl = curl_easy_init();
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
        curl_easy_setopt(curl, CURLOPT_USERPWD, "who:s3cret");
        if (!body.empty())
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(
            curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &sent);
        curl_easy_setopt(
            curl, CURLOPT_DEBUGFUNCTION, +[](CURL*, curl_infotype type, char* data, size_t size, void* user) {
                if (type == CURLINFO_HEADER_OUT)
                    static_cast<std::string*>(user)->append(data, size);
                return 0;
            });
        curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(curl);
        const size_t at = sent.rfind("Authorization: Digest ");
        return std::make_pair(status, at == std::string::npos ? std::string() : sent.substr(at, sent.find("\r\n", at) + 2 - at));
    };
    const auto replay = [port](const std::string& authorization, const char* source, const std::string& path,
                               const std::string& body = {}) {
        std::string request = std::string(body.empty() ? "GET " : "POST ") + path
            + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + authorization;
        if (!body.empty())
            request +=
                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        return test::statusOf(rawRequest(port, request + "\r\n" + body, source));
    };
    const auto [status, captured] = capture("/Index.html", {});
    ASSERT_EQ(status, 200);
    ASSERT_FALSE(captured.empty());
    // Someone else asks for the same page in the same second, then replays what they saw,
    // from their own address and from the victim's.
    rawRequest(port, "GET /Index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "127.0.0.6");
    EXPECT_EQ(replay(captured, "127.0.0.6", "/Index.html"), 401);
    EXPECT_EQ(replay(captured, "127.0.0.1", "/Index.html"), 401);
    // Made for one page, it opens no other.
    EXPECT_EQ(replay(captured, "127.0.0.1", "/Cam01.jpg"), 401);

    // A command's answer covers its path but not its body: replayed with another body it is
    // refused all the same.
    const auto [commandStatus, command] = capture("/command", "channel=0&command=Ask_Record_State&password=p");
    ASSERT_EQ(commandStatus, 200);
    const size_t callsBefore = calls().size();
    EXPECT_EQ(replay(command, "127.0.0.6", "/command", "channel=0&command=Cmd_Close&password=p"), 401);
    EXPECT_EQ(replay(command, "127.0.0.1", "/command", "channel=0&command=Cmd_Close&password=p"), 401);
    EXPECT_EQ(calls().size(), callsBefore) << "no replayed command ran";

    // A client that counts on: each count once, one not yet used still welcome.
    DigestAnswer digest;
    const std::string challengeText =
        rawRequest(port, "GET /Index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string line = challengeLine(challengeText, "SHA-256");
    digest.nonce = challengeField(line, "nonce");
    digest.opaque = challengeField(line, "opaque");
    digest.algorithm = "SHA-256";
    const auto send = [port](const DigestAnswer& answer) {
        return test::statusOf(
            rawRequest(port, "GET /Index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + answer.header() + "\r\n"));
    };
    for (const auto& [count, expected] :
         std::vector<std::pair<unsigned, int>> { { 1, 200 }, { 3, 200 }, { 3, 401 }, { 2, 200 }, { 1, 401 }, { 4, 200 } }) {
        digest.nc = count;
        EXPECT_EQ(send(digest), expected) << "nc " << count;
    }
    // None of this is a wrong password: the victim's address is not locked out.
    EXPECT_EQ(httpRequest(port, "/Index.html", test::withDigest("s3cret")).status, 200);
    EXPECT_FALSE(logged("wrong password"));
}

TEST_F(WebServerTest, FfprobeReadsLiveVideoBehindDigest)
{
    const std::string jpegPath = folder_ / "frame.jpg";
    ASSERT_EQ(test::runCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48 -frames:v 1 " + test::shellQuote(jpegPath)), 0);
    std::ifstream in(jpegPath, std::ios::binary);
    const std::vector<uint8_t> jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(jpeg.size(), 100u);
    server_.setLivePictureSource([&jpeg](int camera, std::vector<uint8_t>& out) {
        out = jpeg;
        return camera == 0;
    });
    const int port = enable("s3cret");
    // The challenge names its algorithms as the RFC spells them; ffmpeg compares them exactly.
    const std::string refused = rawRequest(port, "GET /live/1.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_NE(refused.find("algorithm=MD5"), std::string::npos) << refused;
    EXPECT_NE(refused.find("algorithm=SHA-256"), std::string::npos) << refused;
    std::string output;
    const int status = test::runCommand("timeout 20 ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 "
                                        "'http://anyone:s3cret@127.0.0.1:"
                                            + std::to_string(port) + "/live/1.mjpg' 2>&1",
                                        &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("mjpeg,64,48"), std::string::npos) << output;
}

TEST_F(WebServerTest, TheWatchOnlyPasswordWatchesAndTheRemotePasswordKeepsItsRights)
{
    server_.setLivePictureSource([](int camera, std::vector<uint8_t>& jpeg) {
        jpeg.assign({ 0xFF, 0xD8, 'p', 0xFF, 0xD9 });
        return camera == 0;
    });
    server_.setViewerPassword("watch");
    const int port = enable("s3cret");
    for (const char* password : { "watch", "s3cret" }) {
        EXPECT_EQ(httpRequest(port, "/Index.html", test::withDigest(password)).status, 200) << password;
        EXPECT_EQ(httpRequest(port, "/Cam01.jpg", test::withDigest(password)).body, "CAMERA-ONE") << password;
        auto live = test::withDigest(password);
        live.maxBytes = 200;
        EXPECT_NE(httpRequest(port, "/live/1.mjpg", live).body.find("--vantryframe"), std::string::npos) << password;
    }
    // Who sent a command goes with it; the station decides what each may do.
    EXPECT_EQ(httpRequest(port, "/command", test::postForm("channel=0&command=Cmd_Close&password=x", "watch")).status, 200);
    EXPECT_EQ(httpRequest(port, "/command", test::postForm("channel=0&command=Cmd_Close&password=x", "s3cret")).status, 200);
    EXPECT_EQ(calls(), (std::vector<std::string> { "-1|Inf_Connection|127.0.0.1", "0|Cmd_Close|x|watch-only", "0|Cmd_Close|x" }));
    // The same text as the remote password is no watch-only password at all.
    server_.setViewerPassword("s3cret");
    EXPECT_EQ(httpRequest(port, "/command", test::postForm("channel=1&command=Cmd_Close&password=x", "s3cret")).status, 200);
    EXPECT_EQ(calls().back(), "1|Cmd_Close|x");
}

TEST_F(WebServerTest, AnswersCarryTheSecurityHeadersAndOnlyRealCameras)
{
    writeFile(web_ + "/x.txt", "PLAIN-TEXT-FILE");
    const int port = enable();
    for (const std::string path : { "/Index.html", "/missing", "/Cam01.jpg" }) {
        const auto answer = httpRequest(port, path);
        EXPECT_NE(answer.headers.find("X-Content-Type-Options: nosniff"), std::string::npos) << path;
        EXPECT_NE(answer.headers.find("X-Frame-Options: DENY"), std::string::npos) << path;
        EXPECT_NE(answer.headers.find("Content-Security-Policy: default-src 'self'; script-src 'self';"), std::string::npos)
            << path;
        EXPECT_EQ(answer.headers.find("Server:"), std::string::npos) << answer.headers;
        EXPECT_EQ(answer.headers.find("microhttpd"), std::string::npos) << answer.headers;
        EXPECT_EQ(answer.headers.find("Strict-Transport-Security"), std::string::npos) << "not over plain HTTP";
    }
    struct Case {
        const char* path;
        int status;
    };
    // A NUL must not end the name early, and only cameras 1 to 4 have a placeholder.
    for (const Case& c :
         { Case { "/x.txt", 200 }, Case { "/x.txt%00.jpg", 404 }, Case { "/x.txt%00", 404 }, Case { "/Cam04.jpg", 200 },
           Case { "/Cam05.jpg", 404 }, Case { "/Cam99.jpg", 404 }, Case { "/Cam00.jpg", 404 }, Case { "/Cam1.jpg", 404 } }) {
        const auto answer = httpRequest(port, c.path);
        EXPECT_EQ(answer.status, c.status) << c.path;
        if (c.status == 404) {
            EXPECT_EQ(answer.body.find("PLAIN-TEXT-FILE"), std::string::npos) << c.path;
        }
    }
}

TEST_F(WebServerTest, HttpsServesWithItsCertificateAndThePlainPortOnlyRedirects)
{
    ASSERT_TRUE(tlsSupported());
    std::string error;
    const auto identity = makeSelfSignedIdentity({ "localhost" }, { "127.0.0.1", "::1" }, 30, &error);
    ASSERT_TRUE(identity) << error;
    const std::string certificate = folder_ / "cert.pem";
    writeFile(certificate, identity->certificatePem);
    TlsSettings tls;
    tls.enabled = true;
    tls.port = 0;
    tls.certificatePem = identity->certificatePem;
    tls.keyPem = identity->keyPem;
    server_.setTls(tls);
    const int plain = enable("s3cret");
    const int https = server_.boundHttpsPort();
    ASSERT_GT(https, 0);
    ASSERT_NE(https, plain);

    HttpOptions secure = test::withDigest("s3cret");
    secure.scheme = "https";
    secure.caFile = certificate;
    const auto page = httpRequest(https, "/Index.html", secure);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<html>start page</html>");
    EXPECT_NE(page.headers.find("Strict-Transport-Security: max-age="), std::string::npos) << page.headers;
    EXPECT_EQ(httpRequest(https, "/command",
                          [&] {
                              auto options = secure;
                              options.postFields = "channel=0&command=Ask_Record_State&password=pw";
                              return options;
                          }())
                  .status,
              200);
    const size_t commandsBefore = calls().size();

    // The plain port serves nothing but the way to HTTPS, for every path and method.
    const std::string location = "Location: https://127.0.0.1:" + std::to_string(https);
    struct Case {
        std::string request;
        int status;
        std::string target;
    };
    const Case cases[] = {
        { "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(plain) + "\r\n", 301, "/" },
        { "GET /Cam01.jpg?t=5 HTTP/1.1\r\nHost: 127.0.0.1\r\n", 301, "/Cam01.jpg?t=5" },
        { "GET /live/1.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n", 301, "/live/1.mjpg" },
        { "POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
          "Content-Length: 46\r\n\r\nchannel=0&command=Cmd_Close&password=pw&x=123",
          308, "/command" },
    };
    for (const Case& c : cases) {
        const std::string answer = rawRequest(plain, c.request + (c.status == 308 ? "" : "Connection: close\r\n\r\n"));
        EXPECT_EQ(test::statusOf(answer), c.status) << c.request;
        EXPECT_NE(answer.find(location + c.target + "\r\n"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("start page"), std::string::npos);
        EXPECT_EQ(answer.find("CAMERA-ONE"), std::string::npos);
    }
    EXPECT_EQ(calls().size(), commandsBefore) << "no command ran over the plain port";
    EXPECT_EQ(test::statusOf(rawRequest(plain, "GET / HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n")), 421);

    // Another certificate's pin is refused: the client really checks this one.
    auto pinned = secure;
    pinned.pinnedKey = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    EXPECT_EQ(httpRequest(https, "/Index.html", pinned).status, 0);
    // Plain HTTP on the HTTPS port gets no page either.
    EXPECT_EQ(rawRequest(https, "GET /Index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").find("start page"), std::string::npos);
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
    for (const char* garbage :
         { "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", "HELLO\r\n\r\n", "GET\r\n\r\n", "GET / HTTP/9.9\r\n\r\n",
           "\r\n\r\n\r\n", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n" })
        rawRequest(port, garbage, "127.0.0.5", std::chrono::milliseconds(300));
    EXPECT_TRUE(servesNormalClient(port));
}

// A client that drips its request or sits idle holds a slot; such clients from a few or from
// many addresses must not keep a real client out.
TEST(WebServerSlots, HogsFromFewOrManyAddressesLeaveARealClientServed)
{
    struct Case {
        const char* name;
        int addresses;
        int perAddress;
        bool drip; // send a byte of an unfinished request now and then, else stay silent
    };
    for (const Case& hog : { Case { "slow headers from 4 addresses", 4, 4, true },
                             Case { "idle connections from 250 addresses", 250, 1, false } }) {
        SCOPED_TRACE(hog.name);
        test::TempFolder folder;
        const std::string web = folder / "Web";
        writeFile(web + "/Index.html", "<html>start page</html>");
        WebServer server; // the limits of a real station: ten seconds for the headers
        ASSERT_EQ(server.start(), 1);
        ASSERT_EQ(server.enableService(1, web, "Index.html", 0), 1);
        const int port = server.boundPort();

        std::atomic<bool> stop { false };
        std::thread attacker([&] {
            std::vector<std::vector<int>> held(static_cast<size_t>(hog.addresses));
            auto lastDrip = std::chrono::steady_clock::now();
            while (!stop.load()) {
                const bool dripNow = hog.drip && std::chrono::steady_clock::now() - lastDrip > std::chrono::milliseconds(500);
                if (dripNow)
                    lastDrip = std::chrono::steady_clock::now();
                for (int a = 0; a < hog.addresses && !stop.load(); ++a) {
                    auto& fds = held[static_cast<size_t>(a)];
                    // Connections the server closed are opened again at once.
                    for (auto it = fds.begin(); it != fds.end();) {
                        char byte;
                        const ssize_t got = ::recv(*it, &byte, 1, MSG_DONTWAIT);
                        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                            ::close(*it);
                            it = fds.erase(it);
                        } else {
                            if (dripNow)
                                ::send(*it, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                            ++it;
                        }
                    }
                    while (static_cast<int>(fds.size()) < hog.perAddress) {
                        const std::string source = "127.0." + std::to_string(10 + a / 200) + "." + std::to_string(1 + a % 200);
                        const int fd = test::connectLoopback(port, source.c_str());
                        if (fd < 0)
                            break;
                        if (hog.drip)
                            ::send(fd, "GET /Index.html HTTP/1.1\r\nX-", 28, MSG_NOSIGNAL);
                        fds.push_back(fd);
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            for (auto& fds : held)
                for (const int fd : fds)
                    ::close(fd);
        });
        // Let the hogs take every slot first.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        int served = 0;
        const int tries = 10;
        for (int i = 0; i < tries; ++i) {
            const auto start = std::chrono::steady_clock::now();
            bool ok = false;
            while (!ok && std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
                const std::string answer =
                    rawRequest(port, "GET /Index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "127.0.0.2",
                               std::chrono::milliseconds(900));
                ok = test::statusOf(answer) == 200 && std::chrono::steady_clock::now() - start < std::chrono::seconds(1);
            }
            served += ok ? 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        stop = true;
        attacker.join();
        EXPECT_EQ(served, tries) << "requests of the real client served within a second";
        server.stop();
    }
}

TEST_F(WebServerTest, HostNamesThatAreNotTheStationsAreRefused)
{
    // Without a password a page on another site could reach the station through a name that
    // its owner points at 127.0.0.1 (DNS rebinding): only the station's own names are answered.
    const int port = enable();
    const std::string p = ":" + std::to_string(port);
    struct Case {
        std::string host;
        int status;
    };
    for (const Case& c : { Case { "127.0.0.1" + p, 200 }, Case { "127.0.0.1", 200 }, Case { "localhost" + p, 200 },
                           Case { "LocalHost", 200 }, Case { "[::1]" + p, 200 }, Case { "evil.example" + p, 421 },
                           Case { "evil.example", 421 }, Case { "127.0.0.1.evil.example", 421 },
                           Case { "localhost.evil.example" + p, 421 }, Case { "x", 421 }, Case { "127.0.0.1@evil", 421 } }) {
        const std::string answer =
            rawRequest(port, "GET /Index.html HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(test::statusOf(answer), c.status) << c.host;
        if (c.status != 200) {
            EXPECT_EQ(answer.find("start page"), std::string::npos) << c.host;
        }
    }
    EXPECT_TRUE(logged("refused the host name"));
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
    for (size_t at = live.body.find("--vantryframe\r\n"); at != std::string::npos;
         at = live.body.find("--vantryframe\r\n", at + 1))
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
    EXPECT_EQ(second.enableService(1, web_, "Index.html", port), 0); // not started
    second.start();
    EXPECT_EQ(second.enableService(1, web_, "Index.html", port), 0);
    EXPECT_NE(second.lastError().find("Address already in use"), std::string::npos) << second.lastError();
    EXPECT_TRUE(logged("cannot listen on TCP port " + std::to_string(port)));
    EXPECT_EQ(second.isRunning(), 1);
    second.stop();
    EXPECT_EQ(second.isRunning(), 0);
}

} // namespace
} // namespace vantry::weblyn
