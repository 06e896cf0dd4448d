// The station's off-site copies as the station's core reaches them: an event listener (the
// pictures of each event, the settings saved, the closing) and the recorder's record copies,
// with what the health watch asks of them.
#pragma once

#include "station/core/hub/station_event_listener.h"
#include "station/core/recording/record_copies.h"

#include "common/offsite_state.h"

#include <cstdint>
#include <string>

namespace vantry::station {

class OffsiteLink : public StationEventListener, public RecordCopies {
public:
    // Seconds the oldest waiting copy has waited; 0 when none waits.
    virtual int64_t oldestWaitingUploadSeconds() const = 0;
    // Why the last try failed, empty when none failed since the last success.
    virtual std::string uploadProblem() const = 0;
    // What the copies are doing, for the Off-site Copies dialog.
    virtual common::OffsiteQueueState offsiteState() const = 0;
};

} // namespace vantry::station
