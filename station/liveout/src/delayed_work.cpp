/*
 * Runs jobs on one worker thread, in the order of their due times. after() adds a job and wakes
 * the thread. run() sleeps until the earliest job is due, then runs it without holding the lock,
 * so a job may schedule another. The destructor drops pending jobs and joins the thread.
 */
#include "delayed_work.h"

namespace vantry::liveout {

DelayedWork& DelayedWork::shared()
{
    // Created on first use.
    static DelayedWork work;
    return work;
}

DelayedWork::DelayedWork()
    : thread_([this] { run(); })
{
}

DelayedWork::~DelayedWork()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    thread_.join();
}

void DelayedWork::after(std::chrono::milliseconds delay, std::function<void()> job)
{
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        // A multimap keeps every job due at the same instant, each after those added earlier.
        jobs_.emplace(std::chrono::steady_clock::now() + delay, std::move(job));
    }
    wake_.notify_all();
}

void DelayedWork::run()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (jobs_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const auto due = jobs_.begin()->first;
        if (std::chrono::steady_clock::now() < due) {
            // After any wake the loop checks again, so a job added with an earlier due time is
            // taken first.
            wake_.wait_until(lock, due);
            continue;
        }
        auto job = std::move(jobs_.begin()->second);
        jobs_.erase(jobs_.begin());
        lock.unlock();
        job();
        job = nullptr; // what it held goes outside the lock too
        lock.lock();
    }
}

} // namespace vantry::liveout
