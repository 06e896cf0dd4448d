// Servers for the tests: a scripted mail server for the protocol's edge cases, and real ones
// run by Python scripts that print the port they listen on (aiosmtpd, pyftpdlib).
#pragma once

#include "common/jpeg_encoder.h"
#include "common/picture.h"
#include "test_support/free_port.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantry::station::services::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the peers leave behind: files, the JSON of a received mail, the size of a JPEG.
inline std::string readText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

inline std::string jsonValue(const std::string& json, const std::string& key)
{
    const size_t at = json.find("\"" + key + "\": \"");
    if (at == std::string::npos)
        return {};
    const size_t start = at + key.size() + 5;
    return json.substr(start, json.find('"', start) - start);
}

// Width and height from a JPEG's start-of-frame segment.
inline std::pair<int, int> jpegSize(const std::string& jpeg)
{
    for (size_t i = 2; i + 9 < jpeg.size();) {
        if (static_cast<uint8_t>(jpeg[i]) != 0xFF)
            return {};
        const auto marker = static_cast<uint8_t>(jpeg[i + 1]);
        const size_t length = (static_cast<uint8_t>(jpeg[i + 2]) << 8) | static_cast<uint8_t>(jpeg[i + 3]);
        if (marker == 0xC0) {
            const int height = (static_cast<uint8_t>(jpeg[i + 5]) << 8) | static_cast<uint8_t>(jpeg[i + 6]);
            const int width = (static_cast<uint8_t>(jpeg[i + 7]) << 8) | static_cast<uint8_t>(jpeg[i + 8]);
            return { width, height };
        }
        i += 2 + length;
    }
    return {};
}

// A port nobody listens on: one the system just gave out and took back.
inline int freeLoopbackPort()
{
    return vantry::test::freePort();
}

// ----- a scripted server ------------------------------------------------------------------

// Accepts connections one after the other, greets each, and answers each command line with
// what the script returns for it (nothing: stays silent). The script is also called with
// kConnected (its answer unused) when a connection starts, so that it can forget the last one.
// Mail text after DATA is collected up to the lone period and then answered as the line "." is.
// Replies are written in two pieces, split inside a line, so that the client must put a reply
// together.
class ScriptedServer {
public:
    using Script = std::function<std::string(const std::string& line)>;
    static constexpr const char* kConnected = "<connected>";

    ScriptedServer(std::string greeting, Script script)
        : greeting_(std::move(greeting))
        , script_(std::move(script))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedServer()
    {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::string mailText() const
    {
        std::lock_guard lock(mutex_);
        return mail_;
    }
    int connections() const { return connections_; }
    // Waits until the client hung up (or a second passed).
    void waitForHangUp() const
    {
        const auto until = Clock::now() + 5s;
        while (!hungUp_ && Clock::now() < until)
            std::this_thread::sleep_for(5ms);
    }

private:
    bool readable(int fd)
    {
        pollfd entry { fd, POLLIN, 0 };
        return ::poll(&entry, 1, 20) > 0;
    }

    void reply(int fd, const std::string& text)
    {
        if (text.empty())
            return;
        const size_t half = text.size() / 2;
        ::send(fd, text.data(), half, MSG_NOSIGNAL);
        std::this_thread::sleep_for(10ms);
        ::send(fd, text.data() + half, text.size() - half, MSG_NOSIGNAL);
    }

    void run()
    {
        while (!stop_) {
            if (!readable(listener_))
                continue;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0)
                continue;
            ++connections_;
            script_(kConnected);
            serve(fd);
            hungUp_ = true;
            ::close(fd);
        }
    }

    void serve(int fd)
    {
        reply(fd, greeting_);
        std::string buffer;
        bool inData = false;
        while (!stop_) {
            if (!readable(fd))
                continue;
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return;
            buffer.append(chunk, static_cast<size_t>(n));
            for (;;) {
                if (inData) {
                    const size_t end = buffer.find("\r\n.\r\n");
                    if (end == std::string::npos)
                        break;
                    {
                        std::lock_guard lock(mutex_);
                        mail_ = buffer.substr(0, end + 2);
                        lines_.push_back(".");
                    }
                    buffer.erase(0, end + 5);
                    inData = false;
                    reply(fd, script_("."));
                    continue;
                }
                const size_t end = buffer.find("\r\n");
                if (end == std::string::npos)
                    break;
                const std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(line);
                }
                const std::string answer = script_(line);
                if (line == "DATA" && answer.rfind("354", 0) == 0)
                    inData = true;
                reply(fd, answer);
            }
        }
    }

    std::string greeting_;
    Script script_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_ { false };
    std::atomic<bool> hungUp_ { false };
    std::atomic<int> connections_ { 0 };
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::string mail_;
};

class MailServerPeer {
public:
    MailServerPeer(const std::filesystem::path& folder, std::vector<std::string> arguments,
                   const std::string& script = "smtp_peer.py")
    {
        int input[2], output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> argv { "/usr/bin/python3", "-W",
                                        "ignore",           VANTRY_SOURCE_DIR "/tests/station_services/" + script,
                                        "--folder",         folder.string() };
        argv.insert(argv.end(), arguments.begin(), arguments.end());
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
        std::string text;
        const auto until = Clock::now() + 30s;
        while (Clock::now() < until && text.find('\n') == std::string::npos) {
            pollfd entry { fromPeer_, POLLIN, 0 };
            if (::poll(&entry, 1, 200) <= 0)
                continue;
            char c[64];
            const ssize_t n = ::read(fromPeer_, c, sizeof c);
            if (n <= 0)
                break;
            text.append(c, static_cast<size_t>(n));
        }
        if (text.rfind("PORT ", 0) == 0)
            port_ = std::atoi(text.c_str() + 5);
    }
    ~MailServerPeer()
    {
        if (toPeer_ >= 0)
            ::close(toPeer_);
        if (fromPeer_ >= 0)
            ::close(fromPeer_);
        if (pid_ > 0) {
            const auto until = Clock::now() + 10s;
            int status = 0;
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (Clock::now() > until) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(20ms);
            }
        }
    }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    int toPeer_ = -1;
    int fromPeer_ = -1;
    int port_ = 0;
};

// A camera of one size and one grey level, as the station's picture source hands it out:
// scaled to the size asked for (0 x 0: as captured) and encoded with the caller's encoder.
// `available`, when given, is asked first and says whether the camera has a frame.
inline common::CameraJpegSource flatCamera(int width, int height, uint8_t level, std::function<bool(int camera)> available = {})
{
    return [=](int camera, int w, int h, common::JpegEncoder& encoder, std::vector<uint8_t>& jpeg, std::time_t& taken) {
        if (available && !available(camera))
            return false;
        common::Picture picture = common::makePicture(width, height, std::time(nullptr));
        std::fill(picture.pixels.begin(), picture.pixels.end(), level);
        taken = picture.captureTime;
        if (w <= 0 || h <= 0)
            return encoder.encode(picture, 80, jpeg);
        common::Picture scaled;
        return common::scalePicture(picture, w, h, scaled) && encoder.encode(scaled, 80, jpeg);
    };
}

} // namespace vantry::station::services::test
