#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>

namespace vantry::test {

// A TCP port for a test's server that nobody else will take before the server binds it.
//
// A port the kernel hands out for port 0 lies in the range it also uses for the source port
// of every outgoing connection, so a test that opens hundreds of connections beside us could
// take it in the moment between choosing and binding. The port is therefore chosen below that
// range, and claimed with a lock file for as long as this process lives, so that two tests
// running side by side never choose the same one.
inline uint16_t freePort()
{
    constexpr int kFirst = 20000;
    constexpr int kCount = 12000; // below the kernel's default 32768 for outgoing connections
    static const std::string folder = [] {
        const std::string path = "/tmp/vantry-test-ports";
        ::mkdir(path.c_str(), 01777);
        ::chmod(path.c_str(), 01777);
        return path;
    }();
    static std::mt19937 random { std::random_device {}() ^ static_cast<unsigned>(::getpid()) };
    const int start = static_cast<int>(random() % kCount);
    for (int i = 0; i < kCount; ++i) {
        const int port = kFirst + (start + i) % kCount;
        const std::string claim = folder + "/" + std::to_string(port);
        const int lock = ::open(claim.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock < 0)
            continue;
        if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
            ::close(lock);
            continue;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0)
            ::close(fd);
        if (free)
            return static_cast<uint16_t>(port); // the lock stays held until the process ends
        ::close(lock);
    }
    return 0;
}

} // namespace vantry::test
