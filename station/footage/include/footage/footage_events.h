// The events of a camera as a browser lists them: each stretch of activity (a motion period or
// a manual trigger's span from the record information) once, also when the station split it
// at a file change, with the pieces each record holds of it.
#pragma once

#include "common/event_log.h"
#include "common/record_info.h"
#include "footage/footage_query.h"

#include <cstdint>
#include <map>
#include <vector>

namespace vantry::footage {

// The kind word of a period in the record information: motion periods carry 0, and so does the
// span of a manual trigger as the station writes it now (merged with any motion it overlaps);
// a period marked 1 is a manual trigger's all the same.
inline constexpr uint32_t kManualPeriodKind = 1;

enum class EventKind {
    Motion,
    Manual,
    // An event record whose information holds no period (written before spans were kept, or
    // cut short): the whole record is the event.
    Recorded,
};
const char* EventKindName(EventKind kind);

struct EventPiece {
    RecordId record;
    int32_t start = 0;
    int32_t end = 0;
};

struct FootageEvent {
    int32_t start = 0;
    int32_t end = 0;
    EventKind kind = EventKind::Motion;
    std::vector<EventPiece> pieces; // in time order; pieces.front().record is where it starts
};

// One record with its periods (clamped to the record, in time order).
struct RecordActivity {
    RecordId id;
    int32_t start = 0;
    int32_t end = 0;
    uint32_t kind = 0; // 1: an event was recorded into it
    std::vector<common::MotionPeriod> periods;
};

// A period that reaches this close to its record's end, and one that begins this close to
// the next record's start, with at most this gap between the records, are one event.
inline constexpr int32_t kJoinSeconds = 2;

// The events of records given oldest first, oldest first. manualTriggers: the moments the
// camera's manual trigger was pressed; an event that begins within kJoinSeconds of one is that
// trigger's, since its period alone does not say so. One that was under way before the trigger
// stays what it began as.
std::vector<FootageEvent> AssembleEvents(const std::vector<RecordActivity>& records,
                                         const std::vector<int32_t>& manualTriggers = {});

// The moments each camera's manual trigger was pressed (cameras numbered from 1), oldest first,
// from the entries of the station's event log. The log keeps every trigger (they are not
// subject to its counting switches) until its ring turns over.
std::map<int, std::vector<int32_t>> ManualTriggers(const std::vector<common::LogRecord>& log);

} // namespace vantry::footage
