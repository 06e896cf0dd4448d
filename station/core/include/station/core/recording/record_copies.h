// Whoever keeps copies of the records somewhere else (the off-site copies), as the recorder
// reaches it: told of every record as soon as it is finished and of every record recycling
// deletes, and asked which records still wait for their copy, so that recycling can take the
// ones already copied first. Every call comes on the hub's thread and returns without waiting
// for the network.
#pragma once

#include "common/record_info.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vantry::station {

struct FinishedRecord {
    int cameraIndex = 0;
    std::string path; // its final path
    int32_t start = 0;
    int32_t end = 0;
    bool event = false; // it holds event video
    // A crash or a power cut ended it, and the next start repaired it: whether it held an event
    // may not have reached the disk, and such an end is itself worth a copy.
    bool cutShort = false;
    std::vector<common::MotionPeriod> periods;
};

class RecordCopies {
public:
    virtual ~RecordCopies() = default;

    // Whether records are copied at all now (false: nothing need be looked for on their behalf).
    virtual bool copying() const { return true; }
    virtual void recordFinished(const FinishedRecord& record) = 0;
    // True while the record's copy has not been confirmed.
    virtual bool awaitsCopy(const std::string& path) const = 0;
    // Recycling deleted the record.
    virtual void recordRecycled(int cameraIndex, const std::string& path) = 0;
};

} // namespace vantry::station
