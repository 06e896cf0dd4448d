/*
 * Sends encoded requests to a socket from one background thread, so callers of push never wait on
 * the network. begin starts the thread. push encodes a request and appends it under the mutex,
 * then wakes the thread. run pops one record at a time and writes it with the lock released. end
 * stops the thread, drops whatever is still queued and joins. Each record carries the socket it
 * was queued for, which lets a broken connection purge all of its records at once.
 */
#include "viewer/send_queue.h"

#include "common/stream_protocol.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace vantry::viewer {

SendQueue::~SendQueue()
{
    // end also works when begin never ran or failed, because an unstarted thread is not joinable.
    end();
}

bool SendQueue::begin(int socketFd)
{
    // begin holds the lock while the thread is created, so run cannot look at the queue until
    // running_ is set.
    std::lock_guard lock(mutex_);
    if (running_ || socketFd < 0)
        return false;
    socketFd_ = socketFd;
    stop_ = false;
    records_.clear();
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        return false;
    }
    running_ = true;
    return true;
}

void SendQueue::end()
{
    {
        std::lock_guard lock(mutex_);
        // Clearing under the lock means that records still queued are dropped, not sent, once end
        // starts.
        stop_ = true;
        records_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    std::lock_guard lock(mutex_);
    running_ = false;
    socketFd_ = -1;
}

bool SendQueue::push(uint32_t code, const uint8_t* payload, size_t payloadBytes)
{
    {
        std::lock_guard lock(mutex_);
        // A full queue of kCapacity records refuses the request instead of growing, and the caller
        // sees false.
        if (!running_ || stop_ || records_.size() >= kCapacity)
            return false;
        records_.push_back(Record { socketFd_, stream::encodeRequest(code, std::span<const uint8_t>(payload, payloadBytes)) });
    }
    wake_.notify_one();
    return true;
}

bool SendQueue::running() const
{
    std::lock_guard lock(mutex_);
    return running_;
}

size_t SendQueue::queued() const
{
    std::lock_guard lock(mutex_);
    return records_.size();
}

bool SendQueue::writeAll(int fd, const uint8_t* data, size_t size, int& error)
{
    size_t done = 0;
    while (done < size) {
        {
            std::lock_guard lock(mutex_);
            // Checking stop_ between partial sends lets end join within about one poll period,
            // even on a stalled socket.
            if (stop_)
                return false;
        }
        // MSG_NOSIGNAL makes a closed peer return EPIPE instead of raising SIGPIPE in the process.
        const ssize_t sent = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (sent > 0) {
            done += static_cast<size_t>(sent);
            continue;
        }
        // A full send buffer or an interrupted call waits up to 100 ms for the socket to become
        // writable, then tries again.
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd p { fd, POLLOUT, 0 };
            ::poll(&p, 1, 100);
            continue;
        }
        // A send that returns zero bytes is treated as the peer having gone and is reported as
        // ECONNRESET.
        error = sent < 0 ? errno : ECONNRESET;
        return false;
    }
    return true;
}

void SendQueue::run()
{
    std::unique_lock lock(mutex_);
    while (!stop_) {
        wake_.wait(lock, [this] { return stop_ || !records_.empty(); });
        while (!stop_ && !records_.empty()) {
            Record record = std::move(records_.front());
            records_.pop_front();
            // The lock is released while writing, so push and end are not held up by a slow
            // socket.
            lock.unlock();
            int error = 0;
            const bool ok = writeAll(record.socketFd, record.bytes.data(), record.bytes.size(), error);
            lock.lock();
            // A connection that broke takes every record queued for it; other errors only
            // the record being written.
            if (!ok && (error == ECONNABORTED || error == ECONNRESET || error == EPIPE || error == ETIMEDOUT)) {
                std::erase_if(records_, [&](const Record& r) { return r.socketFd == record.socketFd; });
            }
        }
    }
}

} // namespace vantry::viewer
