// One background thread of the room that runs small jobs after a delay (stopping an encoder
// nobody watches any more), so that no streaming thread ever stops a pipeline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace vantry::liveout {

class DelayedWork {
public:
    static DelayedWork& shared();

    DelayedWork();
    ~DelayedWork();
    DelayedWork(const DelayedWork&) = delete;
    DelayedWork& operator=(const DelayedWork&) = delete;

    // Runs `job` on the worker thread once `delay` has passed. Jobs hold weak references to
    // what they touch: one left over at the end of the program is dropped.
    void after(std::chrono::milliseconds delay, std::function<void()> job);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace vantry::liveout
