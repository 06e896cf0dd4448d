/*
 * Implements the socket helpers: remainingMs turns a deadline into a poll timeout, connectUnix
 * makes a non-blocking connect whose errno tells callers why it failed, and writeAll keeps
 * sending, waiting on poll, until every byte is out or the deadline passes.
 */
#include "socket_io.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vantry::platform::detail {

int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    // Clamped to the int range that poll takes, so a far deadline waits 0x7FFFFFFF ms instead of
    // overflowing.
    return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

bool fitsSocketAddress(const std::string& path)
{
    // The strict < leaves room for the terminating NUL in sun_path.
    return !path.empty() && path.size() < sizeof(sockaddr_un::sun_path);
}

UniqueFd connectUnix(const std::string& path)
{
    if (!fitsSocketAddress(path)) {
        errno = ENAMETOOLONG;
        return UniqueFd();
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return UniqueFd();
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Copies the NUL as well; fitsSocketAddress guarantees that it fits.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // A Unix stream connect completes at once or fails; EAGAIN means the backlog is full.
        const int error = errno;
        // Closing the socket may change errno, so the connect error is saved and restored for
        // callers such as probe, which switch on it.
        fd.reset();
        errno = error;
    }
    return fd;
}

bool writeAll(int fd, const std::uint8_t* bytes, std::size_t size, Clock::time_point deadline)
{
    std::size_t written = 0;
    while (written < size) {
        // MSG_NOSIGNAL makes a closed peer return EPIPE, ending the loop with false, instead of
        // raising SIGPIPE.
        const ssize_t count = ::send(fd, bytes + written, size - written, MSG_NOSIGNAL);
        if (count > 0) {
            written += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd entry { fd, POLLOUT, 0 };
            const int left = remainingMs(deadline);
            if (left == 0)
                return false;
            const int ready = ::poll(&entry, 1, left);
            // An interrupted poll just retries the loop. A socket reported ready through an error
            // or hangup makes the next send fail and return false.
            if (ready < 0 && errno != EINTR)
                return false;
            if (ready == 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

} // namespace vantry::platform::detail
