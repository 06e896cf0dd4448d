// Which records go when a storage drive runs short: the oldest first across every camera whose
// records share the drive, and no more than the room that is missing. A pure function over the
// cameras' records, so that the choice is tested apart from files and timers.
#pragma once

#include <cstdint>
#include <vector>

namespace vantry::station {

struct RecycleRecord {
    int32_t start = 0;
    uint64_t bytes = 0;
    // Its off-site copy has not been confirmed yet.
    bool awaitingCopy = false;
};

struct RecycleCamera {
    int cameraIndex = 0;
    // fRecycle of the camera: its records may be deleted.
    bool recycleAllowed = true;
    // Its finished records (the one being written is never among them), in any order.
    std::vector<RecycleRecord> records;
};

struct RecycleVictim {
    int cameraIndex = 0;
    int32_t start = 0;
    uint64_t bytes = 0;
};

struct RecyclePlan {
    // In the order they should go: oldest start first, cameras in order on equal starts.
    std::vector<RecycleVictim> victims;
    // True when the victims free at least the bytes asked for.
    bool makesRoom = false;
};

// Plans to free bytesNeeded. Records whose off-site copy is still awaited go only when the
// others do not free enough: while the line is down they may be the only evidence. Never chosen: a camera's newest finished record (what it saw last
// is what the user looks for first) and the records of cameras that do not allow recycling.
// When even every other record would not free enough, the plan is empty and makesRoom false:
// deleting a camera's history without regaining the room would lose records for nothing.
RecyclePlan PlanRecycling(const std::vector<RecycleCamera>& cameras, uint64_t bytesNeeded);

} // namespace vantry::station
