// The S3 store of the off-site tests: s3rver behind the signature-checking proxy of
// s3_peer.py, on a free loopback port, with a folder of its own. Commands take the store away
// and back and set its clock off.
#pragma once

#include "station/offsite/s3_client.h"
#include "test_support/free_port.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace vantry::station::offsite::test {

// Where scripts/setup-deps installs s3rver (VANTRY_S3RVER overrides it).
inline std::string s3rverProgram()
{
    if (const char* path = std::getenv("VANTRY_S3RVER"))
        return path;
    return VANTRY_SOURCE_DIR "/.cache/npm-tools/node_modules/.bin/s3rver";
}

inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

class S3StorePeer {
public:
    S3StorePeer(const std::filesystem::path& folder, std::vector<std::string> buckets, const std::string& secretKey = "S3RVER")
        : folder_(folder)
    {
        int input[2], output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> argv { "/usr/bin/python3", "-W",
                                        "ignore",           VANTRY_SOURCE_DIR "/tests/offsite/s3_peer.py",
                                        "--folder",         folder.string(),
                                        "--s3rver",         s3rverProgram(),
                                        "--secret-key",     secretKey,
                                        "--port",           std::to_string(vantry::test::freePort()),
                                        "--backend-port",   std::to_string(vantry::test::freePort()) };
        for (const std::string& bucket : buckets) {
            argv.push_back("--bucket");
            argv.push_back(bucket);
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(input[0], 0);
            ::dup2(output[1], 1);
            std::vector<char*> raw;
            for (std::string& a : argv)
                raw.push_back(a.data());
            raw.push_back(nullptr);
            ::execv(raw[0], raw.data());
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        toPeer_ = input[1];
        fromPeer_ = output[0];
        const std::string line = readLine(std::chrono::seconds(60));
        if (line.rfind("PORT ", 0) == 0)
            port_ = std::atoi(line.c_str() + 5);
    }
    ~S3StorePeer()
    {
        if (toPeer_ >= 0)
            ::close(toPeer_);
        if (pid_ > 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            int status = 0;
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > until) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (fromPeer_ >= 0)
            ::close(fromPeer_);
    }
    S3StorePeer(const S3StorePeer&) = delete;
    S3StorePeer& operator=(const S3StorePeer&) = delete;

    int port() const { return port_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The store as the station's settings name it; s3rver's own key, or a wrong secret.
    S3Endpoint store(const std::string& bucket = "vault", const std::string& secret = "S3RVER") const
    {
        S3Endpoint e;
        e.endpoint = endpoint();
        e.bucket = bucket;
        e.accessKey = "S3RVER";
        e.secretKey = secret;
        return e;
    }
    // "down", "up", "skew 3600"; true once the store did it.
    bool command(const std::string& text)
    {
        const std::string line = text + "\n";
        if (::write(toPeer_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return false;
        return readLine(std::chrono::seconds(60)) == "OK";
    }
    // One JSON object a line, every request the store got.
    std::vector<std::string> requests() const
    {
        std::vector<std::string> lines;
        std::ifstream in(folder_ / "requests.jsonl");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    std::string readLine(std::chrono::seconds limit)
    {
        std::string text;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            pollfd entry { fromPeer_, POLLIN, 0 };
            if (::poll(&entry, 1, 200) <= 0)
                continue;
            char c = 0;
            if (::read(fromPeer_, &c, 1) != 1)
                break;
            if (c == '\n')
                return text;
            text.push_back(c);
        }
        return text;
    }

    std::filesystem::path folder_;
    pid_t pid_ = -1;
    int toPeer_ = -1;
    int fromPeer_ = -1;
    int port_ = 0;
};

// The value of "key": "value" in one JSON line of the peer (plain values only).
inline std::string jsonField(const std::string& json, const std::string& key)
{
    const std::string marker = "\"" + key + "\": ";
    const std::size_t at = json.find(marker);
    if (at == std::string::npos)
        return {};
    std::size_t start = at + marker.size();
    if (start < json.size() && json[start] == '"') {
        ++start;
        return json.substr(start, json.find('"', start) - start);
    }
    const std::size_t end = json.find_first_of(",}", start);
    return json.substr(start, end - start);
}

} // namespace vantry::station::offsite::test
