/*
 * Tests FrameStore, which keeps the newest captured frame for readers on other threads. deliver
 * copies a frame, optionally with a new format, and stamps it with the clock's second and a
 * counter that restarts with each second. getNewest copies the bytes out only when their stamp
 * differs from the stamp the caller last saw, updates that stamp, and waits up to the given time
 * for a fresh frame. reset, release and users keep a count that never goes below zero. ManualClock
 * lets the tests choose the stamps' seconds.
 */
#include "station/core/capture/frame_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vantry::station {
namespace {

using namespace std::chrono_literals;

// The time is atomic because, in the waiting test, deliver reads the clock on the producer thread.
// It starts at second 5000.
class ManualClock final : public Clock {
public:
    int64_t nowSeconds() const override { return now.load(); }
    std::atomic<int64_t> now { 5000 };
};

std::vector<uint8_t> frameOf(size_t size, uint8_t value)
{
    return std::vector<uint8_t>(size, value);
}

// A stamp pairs the clock second with the frame's index within that second. The index goes 0, 1,
// and back to 0 once the clock moves to 5001.
TEST(FrameStore, StampsCountFramesWithinTheirSecond)
{
    ManualClock clock;
    FrameStore store(clock);
    const auto a = frameOf(100, 1);
    store.deliver(a.data(), a.size());
    EXPECT_EQ(store.newestStamp(), (FrameStamp { 5000, 0 }));
    store.deliver(a.data(), a.size());
    EXPECT_EQ(store.newestStamp(), (FrameStamp { 5000, 1 }));
    clock.now = 5001;
    store.deliver(a.data(), a.size());
    EXPECT_EQ(store.newestStamp(), (FrameStamp { 5001, 0 }));
}

TEST(FrameStore, GetNewestHandsOutEachFrameOnceWithItsBytes)
{
    ManualClock clock;
    FrameStore store(clock);
    // getNewest writes the stamp it hands out into seen. A second call with that same stamp then
    // returns 0.
    FrameStamp seen;
    std::vector<uint8_t> copy;
    EXPECT_EQ(store.getNewest(&copy, seen, 0ms), 0u) << "nothing stored yet";

    const auto small = frameOf(10, 7);
    store.deliver(small.data(), small.size());
    EXPECT_EQ(store.getNewest(&copy, seen, 0ms), 10u);
    EXPECT_EQ(copy, small);
    EXPECT_EQ(store.getNewest(&copy, seen, 0ms), 0u) << "same stamp as last seen";

    const auto large = frameOf(5000, 9); // the store grows for a larger frame
    store.deliver(large.data(), large.size());
    // Passing nullptr returns only the length and advances only the copy of the stamp. The next
    // call with seen still gets the 5000 bytes.
    FrameStamp stampsOnly = seen;
    EXPECT_EQ(store.getNewest(nullptr, stampsOnly, 0ms), 5000u);
    EXPECT_EQ(store.getNewest(&copy, seen, 0ms), 5000u);
    EXPECT_EQ(copy, large);

    // The format travels with its frame. After the 5000-byte frame, size() and the returned length
    // both report the new 10-byte frame, not the larger earlier one.
    const FrameFormat tiny = makeFrameFormat(PixelFormat::Yuy2, 2, 2); // a new format arrives with its first frame
    store.deliver(small.data(), small.size(), &tiny);
    FrameFormat format;
    EXPECT_EQ(store.getNewest(&copy, seen, 0ms, &format), 10u) << "a smaller frame reports its own length";
    EXPECT_EQ(format, tiny) << "the format comes with its frame";
    EXPECT_EQ(store.format(), tiny);
    EXPECT_EQ(store.size(), 10u);
}

// After reset, a wait with the current stamp runs its full 100 ms and returns 0. The 90 ms bound
// leaves room for timer slack.
TEST(FrameStore, WaitsForAFreshFrameAfterResetButNoLongerThanAsked)
{
    ManualClock clock;
    FrameStore store(clock);
    const auto frame = frameOf(64, 3);
    store.deliver(frame.data(), frame.size());
    store.reset();
    EXPECT_EQ(store.users(), 1);

    FrameStamp seen = store.newestStamp();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(store.getNewest(nullptr, seen, 100ms), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 90ms);

    // The frame arrives after about 50 ms. A return well inside 1500 ms shows that the delivery,
    // not the timeout, ended the wait.
    std::thread producer([&] {
        std::this_thread::sleep_for(50ms);
        store.deliver(frame.data(), frame.size());
    });
    const auto waitBegin = std::chrono::steady_clock::now();
    EXPECT_EQ(store.getNewest(nullptr, seen, FrameStore::kDefaultWait), 64u);
    EXPECT_LT(std::chrono::steady_clock::now() - waitBegin, 1500ms) << "woken by the frame, not by the timeout";
    producer.join();

    store.release();
    store.release();
    EXPECT_EQ(store.users(), 0) << "never below zero";
}

// The store here uses its default clock. The 640x480 two-byte frames are 614,400 bytes each,
// delivered about every 2 ms for 600 ms, while the consumer sleeps 100 ms after each frame it
// takes.
TEST(FrameStore, ASlowConsumerNeverDelaysCapture)
{
    FrameStore store;
    const auto frame = frameOf(640 * 480 * 2, 0x80);
    std::atomic<bool> stop { false };
    std::atomic<int> consumed { 0 };
    std::thread consumer([&] {
        FrameStamp seen;
        std::vector<uint8_t> copy;
        // The 50 ms wait lets the consumer see stop soon after it is set.
        while (!stop) {
            if (store.getNewest(&copy, seen, 50ms) > 0) {
                ++consumed;
                std::this_thread::sleep_for(100ms); // analysis far slower than capture
            }
        }
    });

    auto worst = std::chrono::steady_clock::duration::zero();
    int delivered = 0;
    const auto end = std::chrono::steady_clock::now() + 600ms;
    while (std::chrono::steady_clock::now() < end) {
        const auto begin = std::chrono::steady_clock::now();
        store.deliver(frame.data(), frame.size());
        worst = std::max(worst, std::chrono::steady_clock::now() - begin);
        ++delivered;
        std::this_thread::sleep_for(2ms);
    }
    stop = true;
    consumer.join();

    EXPECT_GT(consumed.load(), 0);
    // In 600 ms the consumer can take at most about six frames, while capture delivers far more.
    // If deliver waited for the consumer, the two counts would come close.
    EXPECT_GT(delivered, 10 * consumed.load()) << "capture ran at its own pace";
    EXPECT_LT(worst, 50ms) << "a delivery waited only for a copy, never for the consumer's work";
}

} // namespace
} // namespace vantry::station
