// The signing of every request, checked against the published Signature Version 4 examples for
// S3: the probe sends their requests with the clock fixed at their moment (libfaketime), and
// the Authorization headers that arrive here must carry the published signatures.
#include "platform/listen_socket.h"
#include "platform/unique_fd.h"
#include "test_support/child_process.h"
#include "test_support/free_port.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace vantry::station::offsite {
namespace {

constexpr const char* kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// Answers each request with an empty 200 and keeps its Authorization header.
class CaptureServer {
public:
    CaptureServer()
    {
        platform::ListenRequest request;
        request.port = vantry::test::freePort();
        request.address = "127.0.0.1";
        request.backlog = 8;
        platform::ListenResult listening = platform::listenTcp(request);
        listener_ = std::move(listening.socket);
        port_ = listening.port;
        thread_ = std::thread([this] { run(); });
    }
    ~CaptureServer()
    {
        stop_ = true;
        thread_.join();
    }
    int port() const { return port_; }
    std::vector<std::string> authorizations() const { return authorizations_; }

private:
    void run()
    {
        while (!stop_) {
            pollfd entry { listener_.get(), POLLIN, 0 };
            if (::poll(&entry, 1, 50) <= 0)
                continue;
            const platform::UniqueFd connection(::accept(listener_.get(), nullptr, nullptr));
            const int fd = connection.get();
            std::string request;
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd readable { fd, POLLIN, 0 };
                if (::poll(&readable, 1, 5000) <= 0)
                    break;
                char chunk[4096];
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0)
                    break;
                request.append(chunk, static_cast<size_t>(n));
            }
            const size_t at = request.find("Authorization: ");
            authorizations_.push_back(at == std::string::npos ? "" : request.substr(at, request.find("\r\n", at) - at));
            const char* answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            ::send(fd, answer, std::strlen(answer), MSG_NOSIGNAL);
        }
    }

    platform::UniqueFd listener_;
    int port_ = 0;
    std::atomic<bool> stop_ { false };
    std::thread thread_;
    std::vector<std::string> authorizations_;
};

TEST(SigV4, PublishedS3ExamplesAreSignedAlike)
{
    if (!std::filesystem::exists(kFakeTime))
        GTEST_SKIP() << "libfaketime is missing: run scripts/setup-deps";
    CaptureServer server;
    vantry::test::ChildProcess probe({ VANTRY_TEST_BIN_DIR "/offsite_sign_probe", std::to_string(server.port()) },
                                     { std::string("LD_PRELOAD=") + kFakeTime, "FAKETIME=@2013-05-24 00:00:00",
                                       "FAKETIME_DONT_FAKE_MONOTONIC=1", "ASAN_OPTIONS=verify_asan_link_order=0" });
    ASSERT_EQ(probe.wait(std::chrono::seconds(30)), 0);
    const std::string scope = "Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request";
    const std::vector<std::pair<std::string, std::string>> expected = {
        { "host;range;x-amz-content-sha256;x-amz-date", "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41" },
        { "host;x-amz-content-sha256;x-amz-date", "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543" },
        { "host;x-amz-content-sha256;x-amz-date", "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7" },
    };
    const auto seen = server.authorizations();
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(seen[i],
                  "Authorization: AWS4-HMAC-SHA256 " + scope + ", SignedHeaders=" + expected[i].first
                      + ", Signature=" + expected[i].second);
    }
}

} // namespace
} // namespace vantry::station::offsite
