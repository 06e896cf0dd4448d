// Events as the page lists them: one per stretch of activity, also across the station's file
// changes, and an event record without periods as an event of its own.
#include "footage/footage_events.h"

#include "common/log_texts.h"

#include <gtest/gtest.h>

namespace vantry::footage {
namespace {

RecordActivity Record(int32_t start, int32_t end, std::vector<common::MotionPeriod> periods, uint32_t kind = 0)
{
    RecordActivity record;
    record.id = { 1, start };
    record.start = start;
    record.end = end;
    record.kind = kind;
    record.periods = std::move(periods);
    return record;
}

struct Expected {
    int32_t start;
    int32_t end;
    EventKind kind;
    std::vector<int32_t> pieceRecords; // starts of the records holding its pieces
};

struct Case {
    const char* name;
    std::vector<RecordActivity> records;
    std::vector<Expected> events;
};

TEST(FootageEvents, AssemblesStretchesOfActivity)
{
    const std::vector<Case> cases = {
        { "periods of one record stay apart",
          { Record(1000, 1300, { { 0, 1010, 1020 }, { 0, 1100, 1130 } }) },
          { { 1010, 1020, EventKind::Motion, { 1000 } }, { 1100, 1130, EventKind::Motion, { 1000 } } } },
        { "a motion split at a file change is one event",
          { Record(1000, 1300, { { 0, 1250, 1300 } }), Record(1300, 1600, { { 0, 1300, 1340 } }) },
          { { 1250, 1340, EventKind::Motion, { 1000, 1300 } } } },
        { "the station's second of slack at the change still joins",
          { Record(1000, 1300, { { 0, 1250, 1299 } }), Record(1301, 1600, { { 0, 1302, 1340 } }) },
          { { 1250, 1340, EventKind::Motion, { 1000, 1301 } } } },
        { "a gap between the records keeps them apart",
          { Record(1000, 1300, { { 0, 1250, 1300 } }), Record(1400, 1600, { { 0, 1400, 1440 } }) },
          { { 1250, 1300, EventKind::Motion, { 1000 } }, { 1400, 1440, EventKind::Motion, { 1400 } } } },
        { "a motion that ended before the change is not continued",
          { Record(1000, 1300, { { 0, 1200, 1250 } }), Record(1300, 1600, { { 0, 1300, 1340 } }) },
          { { 1200, 1250, EventKind::Motion, { 1000 } }, { 1300, 1340, EventKind::Motion, { 1300 } } } },
        { "a manual span and a motion side by side are two events",
          { Record(1000, 1300, { { 0, 1010, 1300 }, { kManualPeriodKind, 1020, 1300 } }),
            Record(1300, 1600, { { kManualPeriodKind, 1300, 1305 } }) },
          { { 1010, 1300, EventKind::Motion, { 1000 } }, { 1020, 1305, EventKind::Manual, { 1000, 1300 } } } },
        { "an event record without periods is the event",
          { Record(1000, 1010, {}, 1), Record(1010, 1300, {}, 0) },
          { { 1000, 1010, EventKind::Recorded, { 1000 } } } },
        { "an event that runs through three records",
          { Record(0, 300, { { 0, 290, 300 } }), Record(300, 600, { { 0, 300, 600 } }), Record(600, 900, { { 0, 600, 610 } }) },
          { { 290, 610, EventKind::Motion, { 0, 300, 600 } } } },
    };
    for (const Case& c : cases) {
        const std::vector<FootageEvent> events = AssembleEvents(c.records);
        ASSERT_EQ(events.size(), c.events.size()) << c.name;
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].start, c.events[i].start) << c.name;
            EXPECT_EQ(events[i].end, c.events[i].end) << c.name;
            EXPECT_EQ(events[i].kind, c.events[i].kind) << c.name;
            std::vector<int32_t> holders;
            for (const EventPiece& piece : events[i].pieces)
                holders.push_back(piece.record.start);
            EXPECT_EQ(holders, c.events[i].pieceRecords) << c.name;
        }
    }
}

// The station writes a trigger's span like a motion period; its log says when the trigger was
// pressed, and that is what makes the event manual, across a file change too.
TEST(FootageEvents, AnEventThatBeganWithTheManualTriggerIsManual)
{
    using common::LogEntryType;
    const std::string manual(common::logtext::kManualEvent);
    const std::vector<common::LogRecord> log {
        { 1101, static_cast<int32_t>(LogEntryType::Event), 0, manual },
        { 1015, static_cast<int32_t>(LogEntryType::Event), 0, manual },
        { 900, static_cast<int32_t>(LogEntryType::Event), 0, std::string(common::logtext::kMotionEvent) },
        { 950, static_cast<int32_t>(LogEntryType::Operation), 0, manual },
        { 960, static_cast<int32_t>(LogEntryType::Event), common::kSystemCamera, manual },
        { 970, static_cast<int32_t>(LogEntryType::Event), 2, manual },
    };
    const std::map<int, std::vector<int32_t>> triggers = ManualTriggers(log);
    EXPECT_EQ(triggers, (std::map<int, std::vector<int32_t>> { { 1, { 1015, 1101 } }, { 3, { 970 } } }));

    // A motion under way before a trigger stays a motion; the trigger's span, carried on into
    // the next record, is one manual event.
    const std::vector<FootageEvent> events = AssembleEvents(
        { Record(1000, 1300, { { 0, 1010, 1020 }, { 0, 1100, 1300 } }), Record(1300, 1600, { { 0, 1300, 1305 } }) },
        triggers.at(1));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, EventKind::Motion);
    EXPECT_EQ(events[1].kind, EventKind::Manual);
    EXPECT_EQ(events[1].start, 1100);
    EXPECT_EQ(events[1].end, 1305);
    EXPECT_EQ(events[1].pieces.size(), 2u);
    // Without the log every period is a motion.
    EXPECT_EQ(AssembleEvents({ Record(1000, 1300, { { 0, 1100, 1300 } }) }).front().kind, EventKind::Motion);
}

} // namespace
} // namespace vantry::footage
