/*
 * Queues encoded messages for one socket up to a byte limit and writes them out without blocking,
 * resuming the front message at frontOffset_ after a partial send. put refuses a message that
 * would take the queue past the limit, and flush sends until the queue empties or the socket would
 * block, reporting Done, Pending or Failed. A mutex guards the queue and the counters.
 * lastProgress_ marks the last send, or the moment an empty queue got data, and stalledFor
 * measures from it. delivery adds the socket's own queued bytes and reads the peer's acknowledged
 * byte count from the kernel.
 */
#include "server/outbox.h"

#include <cerrno>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <linux/tcp.h> // tcp_info with the acknowledged byte count; glibc's copy lacks it
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace vantry::server {

Outbox::Outbox(int socket, size_t limitBytes)
    : socket_(socket)
    , limitBytes_(limitBytes)
{
}

bool Outbox::put(std::vector<uint8_t> message)
{
    std::lock_guard lock(mutex_);
    if (pending_ + message.size() > limitBytes_)
        return false;
    // The stall clock starts only when the queue was empty, so stalledFor measures from the oldest
    // unsent data and not from the newest put.
    if (pending_ == 0)
        lastProgress_ = std::chrono::steady_clock::now();
    pending_ += message.size();
    queue_.push_back(std::move(message));
    return true;
}

Outbox::Flush Outbox::flush()
{
    std::lock_guard lock(mutex_);
    while (!queue_.empty()) {
        const std::vector<uint8_t>& front = queue_.front();
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. MSG_DONTWAIT makes a full send
        // buffer return EAGAIN instead of blocking while the mutex is held.
        const ssize_t n = ::send(socket_, front.data() + frontOffset_, front.size() - frontOffset_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
                return Flush::Pending;
            return Flush::Failed;
        }
        lastProgress_ = std::chrono::steady_clock::now();
        // Partial send: a 1000-byte message with n = 600 leaves frontOffset_ at 600, and the next
        // send starts there with 400 bytes to go.
        frontOffset_ += static_cast<size_t>(n);
        pending_ -= static_cast<size_t>(n);
        sent_ += static_cast<uint64_t>(n);
        if (frontOffset_ == front.size()) {
            queue_.pop_front();
            frontOffset_ = 0;
        }
    }
    return Flush::Done;
}

size_t Outbox::pendingBytes() const
{
    std::lock_guard lock(mutex_);
    return pending_;
}

std::chrono::milliseconds Outbox::stalledFor() const
{
    std::lock_guard lock(mutex_);
    // With nothing waiting, nothing is stalled, however old lastProgress_ is.
    if (pending_ == 0)
        return std::chrono::milliseconds(0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lastProgress_);
}

uint64_t Outbox::bytesSent() const
{
    std::lock_guard lock(mutex_);
    return sent_;
}

Outbox::Delivery Outbox::delivery() const
{
    Delivery result;
    result.waitingBytes = pendingBytes();
    int queued = 0;
    // SIOCOUTQ gives the bytes still in the socket's send queue. If the ioctl fails, only the
    // outbox's own count is used.
    if (::ioctl(socket_, SIOCOUTQ, &queued) == 0 && queued > 0)
        result.waitingBytes += static_cast<size_t>(queued);
    tcp_info info {};
    socklen_t length = sizeof info;
    // The acknowledged count is taken only when the kernel filled tcp_info up to that field.
    // Otherwise ackedBytes keeps the value Delivery gives it.
    if (::getsockopt(socket_, IPPROTO_TCP, TCP_INFO, &info, &length) == 0
        && length >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        result.ackedBytes = info.tcpi_bytes_acked;
    return result;
}

} // namespace vantry::server
