/*
 * Plans which records to delete to free bytesNeeded. Each camera that allows recycling and holds
 * two or more records offers every record but its newest. Records awaiting copy come only after
 * all others, each group ordered oldest start first with camera index breaking ties. Victims are
 * taken in that order until the freed bytes reach the need; a need of zero makes room with no
 * victims.
 */
#include "station/core/recording/recycle_planner.h"

#include <algorithm>
#include <tuple>

namespace vantry::station {

RecyclePlan PlanRecycling(const std::vector<RecycleCamera>& cameras, uint64_t bytesNeeded)
{
    RecyclePlan plan;
    if (bytesNeeded == 0) {
        plan.makesRoom = true;
        return plan;
    }
    std::vector<RecycleVictim> eligible;
    std::vector<RecycleVictim> awaitingCopy;
    for (const RecycleCamera& camera : cameras) {
        if (!camera.recycleAllowed || camera.records.size() < 2)
            continue;
        const auto newest = std::max_element(camera.records.begin(), camera.records.end(),
                                             [](const RecycleRecord& a, const RecycleRecord& b) { return a.start < b.start; });
        for (auto it = camera.records.begin(); it != camera.records.end(); ++it)
            if (it != newest)
                (it->awaitingCopy ? awaitingCopy : eligible).push_back({ camera.cameraIndex, it->start, it->bytes });
    }
    const auto oldestFirst = [](const RecycleVictim& a, const RecycleVictim& b) {
        return std::tie(a.start, a.cameraIndex) < std::tie(b.start, b.cameraIndex);
    };
    std::sort(eligible.begin(), eligible.end(), oldestFirst);
    std::sort(awaitingCopy.begin(), awaitingCopy.end(), oldestFirst);
    eligible.insert(eligible.end(), awaitingCopy.begin(), awaitingCopy.end());
    uint64_t freed = 0;
    for (const RecycleVictim& victim : eligible) {
        if (freed >= bytesNeeded)
            break;
        plan.victims.push_back(victim);
        freed += victim.bytes;
    }
    // If every offered record together falls short, the plan is emptied: e.g. a need of 500
    // against victims of 200 and 200 frees only 400, so nothing is deleted and makesRoom is false.
    plan.makesRoom = freed >= bytesNeeded;
    if (!plan.makesRoom)
        plan.victims.clear();
    return plan;
}

} // namespace vantry::station
