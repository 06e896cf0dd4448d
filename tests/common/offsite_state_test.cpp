// The line of the Off-site Copies dialog about what the copies are doing: each state a user
// meets, in the exact words the README gives.
#include "common/offsite_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

namespace vantry::common {
namespace {

// Builds a local time through mktime. tm_isdst = -1 lets the library decide whether summer time
// applies, so the hour and minute read back in the expected texts are the ones given here.
std::time_t localMoment(int year, int month, int day, int hour, int minute)
{
    std::tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// The defaults describe a queue that is off, empty and has no problem, so each case names only
// what it needs.
OffsiteQueueState State(bool on, std::size_t waiting = 0, std::size_t aborting = 0, int64_t oldest = 0, std::string problem = {},
                        int64_t since = 0)
{
    OffsiteQueueState state;
    state.on = on;
    state.waiting = waiting;
    state.aborting = aborting;
    state.oldestQueuedAt = oldest;
    state.problem = std::move(problem);
    state.problemSince = since;
    return state;
}

TEST(OffsiteStateText, SaysWhatWaitsSinceWhenAndWhy)
{
    const std::time_t now = localMoment(2026, 12, 14, 15, 30);
    const int64_t morning = localMoment(2026, 12, 14, 9, 5);
    const int64_t yesterday = localMoment(2026, 12, 13, 23, 50);
    struct Case {
        OffsiteQueueState state;
        const char* text;
    };
    // When copies are off, only waiting copies are mentioned and unfinished aborts are not. A time
    // on the same day as now shows as HH:MM, and one on an earlier day also shows its date. "copy"
    // and "copies" follow the count. A problem replaces the "Copies go out" opening and adds its
    // message without doubling a final full stop. An abort sentence is added only while copies are
    // on.
    const Case cases[] = {
        { State(false), "Copies are off." },
        { State(false, 1), "Copies are off. 1 copy waits until they are on again." },
        { State(false, 4, 1), "Copies are off. 4 copies wait until they are on again." },
        { State(true), "Copies go out; nothing waits." },
        { State(true, 2, 0, morning), "Copies go out; 2 waiting, the oldest since 09:05." },
        { State(true, 1, 0, yesterday, "the store cannot be reached: Connection refused", morning),
          "1 copy waits, the oldest since 2026-12-13 23:50. Last problem, since 09:05: the store cannot be reached: "
          "Connection refused." },
        { State(true, 3, 0, morning, "access denied.", morning),
          "3 copies wait, the oldest since 09:05. Last problem, since 09:05: access denied." },
        { State(true, 0, 0, 0, "the bucket does not exist", yesterday),
          "Nothing waits. Last problem, since 2026-12-13 23:50: the bucket does not exist." },
        { State(true, 0, 1), "Copies go out; nothing waits. 1 unfinished upload is still to be aborted on the store." },
        { State(true, 1, 2, morning),
          "Copies go out; 1 waiting, the oldest since 09:05. 2 unfinished uploads are still to be aborted on the store." },
    };
    for (const Case& c : cases)
        EXPECT_EQ(offsiteStateText(c.state, now), c.text);
}

} // namespace
} // namespace vantry::common
