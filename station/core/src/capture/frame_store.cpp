/*
 * Holds the newest video frame behind one mutex. Producers write through deliver or deliverFilled,
 * which replace the buffer, stamp it with the clock's second and a per-second counter, and wake
 * waiters. Consumers pass getNewest the stamp they last saw and receive a copy only when a newer
 * frame exists. reset counts a user and clears the signal, and release undoes that count.
 */
#include "station/core/capture/frame_store.h"

#include <cstring>

namespace vantry::station {

FrameStore::FrameStore(const Clock& clock)
    : clock_(clock)
{
}

void FrameStore::setFormat(const FrameFormat& format)
{
    std::lock_guard lock(mutex_);
    format_ = format;
}

FrameFormat FrameStore::format() const
{
    std::lock_guard lock(mutex_);
    return format_;
}

void FrameStore::deliver(const uint8_t* data, size_t size, const FrameFormat* format)
{
    if (data == nullptr || size == 0)
        return;
    // The copy runs inside deliverFilled while the lock is held.
    deliverFilled(size, format, [data, size](uint8_t* out) { std::memcpy(out, data, size); });
}

void FrameStore::deliverFilled(size_t size, const FrameFormat* format, const std::function<void(uint8_t*)>& fill)
{
    if (size == 0 || !fill)
        return;
    const int64_t now = clock_.nowSeconds();
    {
        std::lock_guard lock(mutex_);
        // The buffer only grows, so a smaller frame reuses the storage; size_ records how many
        // bytes are valid.
        if (buffer_.size() < size)
            buffer_.resize(size);
        // fill runs while mutex_ is held, so it must not call back into this store.
        fill(buffer_.data());
        size_ = size;
        if (format)
            format_ = *format;
        // For example, two frames in second 100 are stamped (100,0) and then (100,1), and the next
        // second starts again at 0. Each stamp therefore differs from the one before it.
        if (now == stamp_.second) {
            ++stamp_.counter;
        } else {
            stamp_.second = now;
            stamp_.counter = 0;
        }
        signalled_ = true;
        ++delivered_;
    }
    newFrame_.notify_all();
}

size_t FrameStore::getNewest(std::vector<uint8_t>* dest, FrameStamp& lastSeen, std::chrono::milliseconds wait,
                             FrameFormat* format)
{
    std::unique_lock lock(mutex_);
    // The wait happens only while no frame has been signalled since the last reset. signalled_
    // then stays set until the next reset, so later calls return at once.
    if (!signalled_ && wait.count() > 0)
        newFrame_.wait_for(lock, wait, [this] { return signalled_; });
    // 0 means nothing new: either no frame has arrived yet or lastSeen already equals the newest
    // stamp. dest may be null to just advance lastSeen.
    if (size_ == 0 || stamp_ == lastSeen)
        return 0;
    lastSeen = stamp_;
    if (dest) {
        dest->resize(size_);
        std::memcpy(dest->data(), buffer_.data(), size_);
    }
    if (format)
        *format = format_;
    return size_;
}

size_t FrameStore::size() const
{
    std::lock_guard lock(mutex_);
    return size_;
}

FrameStamp FrameStore::newestStamp() const
{
    std::lock_guard lock(mutex_);
    return stamp_;
}

void FrameStore::reset()
{
    std::lock_guard lock(mutex_);
    signalled_ = false;
    // Each reset counts one more user, and release never takes the count below zero.
    ++users_;
}

void FrameStore::release()
{
    std::lock_guard lock(mutex_);
    if (users_ > 0)
        --users_;
}

int FrameStore::users() const
{
    std::lock_guard lock(mutex_);
    return users_;
}

uint64_t FrameStore::framesDelivered() const
{
    std::lock_guard lock(mutex_);
    return delivered_;
}

} // namespace vantry::station
