/*
 * Turns per-record activity into footage events. Each motion period becomes a piece, or the whole
 * record does for a kind-1 record with no periods. Pieces of consecutive records that touch the
 * boundary within kJoinSeconds join one event of the same kind. After joining, a motion event
 * whose start lies within kJoinSeconds of a manual trigger time becomes manual. ManualTriggers
 * gathers those trigger times per camera from the log.
 */
#include "footage/footage_events.h"

#include "common/log_texts.h"

#include <algorithm>
#include <limits>

namespace vantry::footage {

namespace {

// Marks an open event already taken by a piece of the current record.
constexpr size_t kTaken = static_cast<size_t>(-1);

// Every period kind other than kManualPeriodKind is read as motion.
EventKind KindOfPeriod(uint32_t kind)
{
    return kind == kManualPeriodKind ? EventKind::Manual : EventKind::Motion;
}

} // namespace

const char* EventKindName(EventKind kind)
{
    switch (kind) {
    case EventKind::Motion:
        return "motion";
    case EventKind::Manual:
        return "manual";
    case EventKind::Recorded:
        return "recorded";
    }
    // Reached only for a value outside the listed enumerators.
    return "motion";
}

// Records are expected in start order for one camera, since joining only looks back at the record
// just before.
std::vector<FootageEvent> AssembleEvents(const std::vector<RecordActivity>& records, const std::vector<int32_t>& manualTriggers)
{
    std::vector<FootageEvent> events;
    // Events of the previous record that ran up to its end, by kind: the next record may carry
    // them on.
    std::vector<size_t> open;
    const RecordActivity* previous = nullptr;
    for (const RecordActivity& record : records) {
        std::vector<std::pair<EventKind, EventPiece>> pieces;
        for (const common::MotionPeriod& period : record.periods)
            pieces.emplace_back(KindOfPeriod(period.kind), EventPiece { record.id, period.start, period.end });
        // A record of kind 1 without periods gives one Recorded piece spanning the whole record.
        if (pieces.empty() && record.kind == 1)
            pieces.emplace_back(EventKind::Recorded, EventPiece { record.id, record.start, record.end });

        // Adjacent when this start lies within kJoinSeconds of the previous end on either side.
        // With previous end E, any start from E minus kJoinSeconds to E plus kJoinSeconds
        // qualifies.
        const bool adjacent =
            previous != nullptr && record.start >= previous->end - kJoinSeconds && record.start - previous->end <= kJoinSeconds;
        std::vector<size_t> stillOpen;
        for (auto& [kind, piece] : pieces) {
            size_t target = events.size();
            // Only a piece beginning within kJoinSeconds of its record's start can continue an
            // open event. It takes the first open event of the same kind, and each open event
            // accepts one piece.
            if (adjacent && piece.start - record.start <= kJoinSeconds) {
                for (size_t& index : open)
                    if (index != kTaken && events[index].kind == kind) {
                        target = index;
                        index = kTaken; // one piece carries an event on
                        break;
                    }
            }
            if (target == events.size()) {
                FootageEvent event;
                event.start = piece.start;
                event.end = piece.end;
                event.kind = kind;
                events.push_back(std::move(event));
            }
            FootageEvent& event = events[target];
            // max keeps the later end when a carried piece extends an event.
            event.end = std::max(event.end, piece.end);
            event.pieces.push_back(piece);
            // An event stays open only if this record's piece reaches within kJoinSeconds of the
            // record's end; open is replaced per record, so other events close for good.
            if (record.end - piece.end <= kJoinSeconds)
                stillOpen.push_back(target);
        }
        open = std::move(stillOpen);
        previous = &record;
    }
    // Sorted on a copy, so the caller's vector keeps its order.
    std::vector<int32_t> triggers = manualTriggers;
    std::sort(triggers.begin(), triggers.end());
    for (FootageEvent& event : events) {
        if (event.kind != EventKind::Motion)
            continue;
        // near is the first trigger at or after start minus kJoinSeconds; it counts if it is also
        // at most start plus kJoinSeconds. Only Motion events change, never Recorded.
        const auto near = std::lower_bound(triggers.begin(), triggers.end(), event.start - kJoinSeconds);
        if (near != triggers.end() && *near <= event.start + kJoinSeconds)
            event.kind = EventKind::Manual;
    }
    return events;
}

// Keys are log camera numbers plus one. Only Event entries whose text equals kManualEvent, with a
// nonzero time that fits int32, are taken.
std::map<int, std::vector<int32_t>> ManualTriggers(const std::vector<common::LogRecord>& log)
{
    std::map<int, std::vector<int32_t>> triggers;
    for (const common::LogRecord& entry : log) {
        // The log's cameras count from 0; -1 is the system.
        constexpr int32_t kLast = std::numeric_limits<int32_t>::max();
        if (entry.type != static_cast<int32_t>(common::LogEntryType::Event) || entry.camera < 0 || entry.camera == kLast
            || entry.text != common::logtext::kManualEvent || entry.time == 0 || entry.time > static_cast<uint32_t>(kLast))
            continue;
        triggers[entry.camera + 1].push_back(static_cast<int32_t>(entry.time));
    }
    for (auto& [camera, moments] : triggers)
        std::sort(moments.begin(), moments.end());
    return triggers;
}

} // namespace vantry::footage
