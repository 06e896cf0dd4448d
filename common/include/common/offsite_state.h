// What the station's off-site copies are doing, as the Off-site Copies dialog shows it: how many
// copies wait and since when, the last problem with the store and since when, or that copies
// go out. Read from the running station; times are wall-clock seconds, 0 for none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace vantry::common {

struct OffsiteQueueState {
    bool on = false;            // copying is switched on
    std::size_t waiting = 0;    // copies that wait or go
    std::size_t aborting = 0;   // unfinished uploads still to be aborted on the store
    int64_t oldestQueuedAt = 0; // when the oldest waiting copy was queued
    std::string problem;        // why the last try failed; empty once a copy went again
    int64_t problemSince = 0;   // when that problem was first met
    uint64_t copied = 0;        // copies the store confirmed since the station started
    int64_t lastCopiedAt = 0;
};

// One or two plain sentences for the user; times as "HH:MM" today, else "YYYY-MM-DD HH:MM".
std::string offsiteStateText(const OffsiteQueueState& state, std::time_t now);

} // namespace vantry::common
