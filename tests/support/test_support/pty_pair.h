// A pair of pseudo-terminals joined by socat, as a serial line with a device at each end:
// "near" is the port a program under test opens, "far" is the device's end, which the test
// holds open and reads.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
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
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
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

// A serial port whose line takes nothing: a pseudo-terminal whose other end the test holds and
// reads only when it chooses. fill() stops the line up, as a camera line does whose far end
// hangs; drain() takes what the port sent since.
class HeldPort {
public:
    HeldPort()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            return;
        char name[128] = {};
        if (::ptsname_r(master_, name, sizeof name) != 0)
            return;
        path_ = name;
        // The test's own opening keeps the line up while the program under test opens and
        // closes it for every send.
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (slave_ >= 0) {
            termios tio {};
            ::tcgetattr(slave_, &tio);
            ::cfmakeraw(&tio);
            ::tcsetattr(slave_, TCSANOW, &tio);
        }
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~HeldPort()
    {
        if (slave_ >= 0)
            ::close(slave_);
        if (master_ >= 0)
            ::close(master_);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    bool ready() const { return slave_ >= 0; }
    const std::string& path() const { return path_; }

    // Writes filler bytes into the port until the line takes no more; returns how many. The
    // kernel moves bytes on between its buffers a moment later, which makes room again, so
    // filling goes on until a pause no longer frees any.
    std::size_t fill(uint8_t filler = 0xAA)
    {
        std::vector<uint8_t> block(512, filler);
        std::size_t total = 0;
        for (int quietRounds = 0; quietRounds < 3;) {
            std::size_t round = 0;
            // Large blocks first, then single bytes: the kernel may refuse a block while it
            // still has room for a short command.
            for (const std::size_t size : { block.size(), std::size_t { 1 } })
                for (;;) {
                    const ssize_t n = ::write(slave_, block.data(), size);
                    if (n <= 0)
                        break;
                    round += static_cast<std::size_t>(n);
                }
            total += round;
            quietRounds = round == 0 ? quietRounds + 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return total;
    }

    // Everything the port sent that arrives within the time (reading ends after a quiet spell).
    std::vector<uint8_t> drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(300))
    {
        std::vector<uint8_t> out;
        for (;;) {
            pollfd p { master_, POLLIN, 0 };
            if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0)
                break;
            uint8_t buffer[4096];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

} // namespace vantry::test
