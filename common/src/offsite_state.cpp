/*
 * Builds a one-line status sentence from an OffsiteQueueState about the queue of copies going off
 * site. Times appear in local time. A time on the same local day as now shows only the clock time,
 * and any other shows the date as well. Counts get singular or plural wording.
 */
#include "common/offsite_state.h"

namespace vantry::common {

namespace {

std::string momentText(int64_t moment, std::time_t now)
{
    const std::time_t at = static_cast<std::time_t>(moment);
    std::tm then {}, today {};
    ::localtime_r(&at, &then);
    ::localtime_r(&now, &today);
    const bool sameDay = then.tm_year == today.tm_year && then.tm_yday == today.tm_yday;
    char text[32];
    std::strftime(text, sizeof text, sameDay ? "%H:%M" : "%Y-%m-%d %H:%M", &then);
    return text;
}

std::string copies(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " copy" : " copies");
}

} // namespace

std::string offsiteStateText(const OffsiteQueueState& state, std::time_t now)
{
    std::string text;
    // When copies are off, only the waiting count is reported; the problem and the aborting count
    // are left out.
    if (!state.on) {
        text = "Copies are off.";
        if (state.waiting > 0)
            text += " " + copies(state.waiting) + (state.waiting == 1 ? " waits" : " wait") + " until they are on again.";
        return text;
    }
    const std::string oldest = state.waiting > 0 ? ", the oldest since " + momentText(state.oldestQueuedAt, now) : "";
    // Example: copies on, 2 waiting since 09:15 today and no problem give "Copies go out; 2
    // waiting, the oldest since 09:15."
    if (state.problem.empty()) {
        text = state.waiting == 0 ? "Copies go out; nothing waits."
                                  : "Copies go out; " + std::to_string(state.waiting) + " waiting" + oldest + ".";
    } else {
        text = state.waiting == 0 ? "Nothing waits."
                                  : copies(state.waiting) + (state.waiting == 1 ? " waits" : " wait") + oldest + ".";
        std::string problem = state.problem;
        // A trailing period is dropped from the problem so that it does not double the period
        // added below: "disk full." ends up as ": disk full.".
        if (!problem.empty() && problem.back() == '.')
            problem.pop_back();
        text += " Last problem, since " + momentText(state.problemSince, now) + ": " + problem + ".";
    }
    if (state.aborting > 0)
        text += " " + std::to_string(state.aborting)
            + (state.aborting == 1 ? " unfinished upload is still to be aborted on the store."
                                   : " unfinished uploads are still to be aborted on the store.");
    return text;
}

} // namespace vantry::common
