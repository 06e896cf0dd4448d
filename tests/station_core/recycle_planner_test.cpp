#include "station/core/recording/recycle_planner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vantry::station {
namespace {

constexpr uint64_t kMB = 1048576;

struct PlanCase {
    const char* name;
    std::vector<RecycleCamera> cameras;
    uint64_t needed;
    bool makesRoom;
    std::vector<std::pair<int, int32_t>> victims; // camera, start
};

// Hourly records of one camera from a start hour, 100 MB each.
RecycleCamera hours(int camera, int firstHour, int count, bool allowed = true)
{
    RecycleCamera c;
    c.cameraIndex = camera;
    c.recycleAllowed = allowed;
    for (int h = 0; h < count; ++h)
        c.records.push_back({ (firstHour + h) * 3600, 100 * kMB });
    return c;
}

// The same, with the records of the listed starts still waiting for their off-site copy.
RecycleCamera awaiting(RecycleCamera camera, std::vector<int32_t> starts)
{
    for (RecycleRecord& record : camera.records)
        record.awaitingCopy = std::find(starts.begin(), starts.end(), record.start) != starts.end();
    return camera;
}

class RecyclePlanner : public ::testing::TestWithParam<PlanCase> {};

TEST_P(RecyclePlanner, Plan)
{
    const PlanCase& c = GetParam();
    const RecyclePlan plan = PlanRecycling(c.cameras, c.needed);
    EXPECT_EQ(plan.makesRoom, c.makesRoom);
    std::vector<std::pair<int, int32_t>> got;
    for (const RecycleVictim& v : plan.victims)
        got.emplace_back(v.cameraIndex, v.start);
    EXPECT_EQ(got, c.victims);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecyclePlanner,
    ::testing::Values(
        PlanCase { "NothingNeeded", { hours(0, 1, 3) }, 0, true, {} },
        // One byte short takes one record, not an hour's worth nor a camera's worth.
        PlanCase { "OneByteTakesTheOldestRecord", { hours(0, 1, 3) }, 1, true, { { 0, 3600 } } },
        PlanCase { "ExactlyOneRecord", { hours(0, 1, 3) }, 100 * kMB, true, { { 0, 3600 } } },
        PlanCase { "JustOverOneRecord", { hours(0, 1, 3) }, 100 * kMB + 1, true, { { 0, 3600 }, { 0, 7200 } } },
        // Camera 2's records are older than camera 1's: camera 1 does not pay first.
        PlanCase { "OldestAcrossCameras", { hours(0, 10, 3), hours(1, 2, 3) }, 150 * kMB, true, { { 1, 7200 }, { 1, 10800 } } },
        PlanCase { "InterleavedCameras",
                   { hours(0, 1, 3), hours(1, 1, 3), hours(2, 2, 2) },
                   350 * kMB,
                   true,
                   { { 0, 3600 }, { 1, 3600 }, { 0, 7200 }, { 1, 7200 } } },
        // Every camera keeps its newest finished record.
        PlanCase { "NewestRecordsStay", { hours(0, 1, 2), hours(1, 1, 2) }, 200 * kMB, true, { { 0, 3600 }, { 1, 3600 } } },
        PlanCase { "CannotMakeRoomDeletesNothing", { hours(0, 1, 2), hours(1, 1, 2) }, 200 * kMB + 1, false, {} },
        PlanCase { "SingleRecordCamerasKeepIt", { hours(0, 1, 1), hours(1, 1, 1) }, 1, false, {} },
        PlanCase { "NoRecords", { RecycleCamera {} }, 1, false, {} },
        // A camera that does not allow recycling keeps everything; the others still pay.
        PlanCase {
            "RecyclingOffIsSkipped", { hours(0, 1, 3, false), hours(1, 5, 3) }, 150 * kMB, true, { { 1, 18000 }, { 1, 21600 } } },
        // Records in any order: the newest is found by its start, not its position.
        PlanCase { "UnorderedInput",
                   { RecycleCamera { 0, true, { { 7200, 10 }, { 3600, 10 }, { 10800, 10 } } } },
                   15,
                   true,
                   { { 0, 3600 }, { 0, 7200 } } },
        // Records whose off-site copy is still awaited go last: a newer copied record goes
        // before an older one that exists nowhere else, across cameras too.
        PlanCase { "CopiedRecordsGoFirst", { awaiting(hours(0, 1, 4), { 3600 }) }, 100 * kMB, true, { { 0, 7200 } } },
        PlanCase { "CopiedFirstAcrossCameras",
                   { awaiting(hours(0, 1, 3), { 3600, 7200 }), hours(1, 5, 3) },
                   150 * kMB,
                   true,
                   { { 1, 18000 }, { 1, 21600 } } },
        // Without the choice the awaited records go too, the oldest first, after the copied ones.
        PlanCase { "AwaitedGoWhenNothingElseIsLeft",
                   { awaiting(hours(0, 1, 4), { 3600, 7200 }) },
                   250 * kMB,
                   true,
                   { { 0, 10800 }, { 0, 3600 }, { 0, 7200 } } },
        // The newest record stays even when it is the only one copied.
        PlanCase { "NewestStaysEvenWhenCopied", { awaiting(hours(0, 1, 3), { 3600, 7200 }) }, 1, true, { { 0, 3600 } } }),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace vantry::station
