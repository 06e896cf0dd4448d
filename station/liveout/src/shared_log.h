// A log function that can be replaced while other threads write to it, and that objects
// outliving their owner (a client closing late) can still hold safely.
#pragma once

#include <mutex>
#include <string>

#include "liveout/live_limits.h"

namespace vantry::liveout {

class SharedLog {
public:
    void set(LogFunction log)
    {
        std::lock_guard lock(mutex_);
        log_ = std::move(log);
    }
    void operator()(const std::string& line) const
    {
        LogFunction log;
        {
            std::lock_guard lock(mutex_);
            log = log_;
        }
        if (log)
            log(line);
    }

private:
    mutable std::mutex mutex_;
    LogFunction log_;
};

} // namespace vantry::liveout
