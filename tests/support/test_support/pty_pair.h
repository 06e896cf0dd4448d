// A pair of pseudo-terminals joined by socat, as a serial line with a device at each end:
// "near" is the port a program under test opens, "far" is the device's end, which the test
// holds open and reads.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vantry::test {

class PtyPair {
public:
    explicit PtyPair(const std::string& folder)
        : near_(folder + "/ptz-near")
        , far_(folder + "/ptz-far")
    {
        const std::string a = "pty,raw,echo=0,link=" + near_;
        const std::string b = "pty,raw,echo=0,link=" + far_;
        const char* argv[] = { "socat", a.c_str(), b.c_str(), nullptr };
        if (::posix_spawnp(&pid_, "socat", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
            pid_ = -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::exists(near_) && std::filesystem::exists(far_)) {
                farFd_ = ::open(far_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
                if (farFd_ >= 0)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~PtyPair()
    {
        if (farFd_ >= 0)
            ::close(farFd_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return farFd_ >= 0; }
    const std::string& near() const { return near_; }

    // Reads exactly count bytes from the far end, or fewer when they do not come in time.
    std::vector<uint8_t> read(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::vector<uint8_t> out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                break;
            pollfd p { farFd_, POLLIN, 0 };
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            uint8_t buffer[256];
            const ssize_t n = ::read(farFd_, buffer, std::min(sizeof buffer, count - out.size()));
            if (n > 0)
                out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }

private:
    std::string near_;
    std::string far_;
    pid_t pid_ = -1;
    int farFd_ = -1;
};

} // namespace vantry::test
