#pragma once

#include <thread>

namespace vantry::netcam {

// Ends a one-shot lookup's thread when its owner goes: waits for it, unless the owner is
// being destroyed from that very thread (its own answer callback), where waiting would never
// end; the thread then finishes on its own with the state it shares.
inline void endLookupThread(std::thread& thread)
{
    if (!thread.joinable())
        return;
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

} // namespace vantry::netcam
