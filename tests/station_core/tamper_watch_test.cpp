// The tamper watch's timing on small synthetic pictures: how long a change must last, how long
// the picture must be normal again, what counts when the camera starts covered, and what a
// clock set back or a new picture size do.
#include "station/core/motion/small_picture.h"
#include "station/core/motion/tamper_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantry::station {
namespace {

// The pictures are 176 by 144, and five come per second. Watcher::now() divides the picture count
// by kRate, so each whole second of test time is five pictures that share one timestamp.
constexpr int W = 176;
constexpr int H = 144;
constexpr int kRate = 5;

// Mixes the two coordinates into one deterministic value. Every call of view() with the same pan
// therefore builds the same picture, and neighbouring blocks or pixels get values that do not line
// up.
uint32_t hash(uint32_t x, uint32_t y)
{
    uint32_t h = x * 0x9E3779B1u ^ y * 0x85EBCA77u;
    h ^= h >> 13;
    h *= 0xC2B2AE3Du;
    return h ^ (h >> 16);
}

// A view with blocks and fine grain, seen `pan` pixels further right.
SmallPicture view(int pan = 0)
{
    SmallPicture p;
    p.width = W;
    p.height = H;
    p.pixels.resize(static_cast<size_t>(W * H));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // Pixel x of view(pan) shows what pixel x + pan of view() shows. With view(40), the
            // whole scene moves 40 pixels to the left, as if the camera had turned right.
            const int u = x + pan;
            // blockValue is constant over each 11 by 9 block and lies in 0..119. Grain is 0..20
            // per pixel. The sum 60 + block + grain therefore stays in 60..199, which fits a byte
            // and stays apart from flat(20) and flat(240).
            const int blockValue = static_cast<int>(hash(static_cast<uint32_t>(u / 11), static_cast<uint32_t>(y / 9)) % 120);
            const int grain = static_cast<int>(hash(static_cast<uint32_t>(u), static_cast<uint32_t>(y)) % 21);
            p.pixels[static_cast<size_t>(y * W + x)] = static_cast<uint8_t>(60 + blockValue + grain);
        }
    return p;
}

// A picture with no edges or texture at all. The tests use value 20 for a covered lens and 240 for
// a lens blinded white.
SmallPicture flat(uint8_t value)
{
    SmallPicture p;
    p.width = W;
    p.height = H;
    p.pixels.assign(static_cast<size_t>(W * H), value);
    return p;
}

// Takes a 7 by 7 box mean of view(). The result keeps the overall brightness and the layout of the
// blocks but loses the fine grain, so mainly the sharpness differs from the normal view.
SmallPicture blurred()
{
    const SmallPicture sharp = view();
    // The copy supplies the width and height. The sums read only from sharp, never from p, so
    // pixels that are already blurred never feed the ones computed after them.
    SmallPicture p = sharp;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            int sum = 0, count = 0;
            for (int dy = -3; dy <= 3; ++dy)
                for (int dx = -3; dx <= 3; ++dx) {
                    const int sx = x + dx, sy = y + dy;
                    // Near the borders only neighbours inside the picture are counted, so count is
                    // never zero. For example, at (0,0) only dx and dy in 0..3 qualify, giving 16
                    // pixels, and the mean divides by 16 rather than 49.
                    if (sx >= 0 && sy >= 0 && sx < W && sy < H) {
                        sum += sharp.at(sx, sy);
                        ++count;
                    }
                }
            p.pixels[static_cast<size_t>(y * W + x)] = static_cast<uint8_t>(sum / count);
        }
    return p;
}

// Drives a TamperWatch one picture at a time. Each time analyse() reports a change, it records the
// new alarm as "code@seconds since start". The picture counter carries across feed() calls, so
// time runs on from one feed to the next.
struct Watcher {
    TamperWatch watch;
    int picture = 0;
    int64_t start = 1000;
    std::vector<std::string> changes; // "alarm@second"

    // Example: picture 127 gives 1000 + 127 / 5, which is 1025, so changes() records it as second
    // 25.
    int64_t now() const { return start + picture / kRate; }
    void feed(const SmallPicture& p, double seconds)
    {
        // The count of pictures is truncated. For example, 8.0 seconds at 5 per second gives 40
        // pictures.
        const int pictures = static_cast<int>(seconds * kRate);
        for (int i = 0; i < pictures; ++i, ++picture)
            if (watch.analyse(p, now()))
                changes.push_back(std::to_string(static_cast<int>(watch.alarm())) + "@" + std::to_string(now() - start));
    }
};

// Builds the same "code@second" text that Watcher records, so the expected and recorded lists
// compare as plain strings.
std::string at(TamperAlarm alarm, int64_t second)
{
    return std::to_string(static_cast<int>(alarm)) + "@" + std::to_string(second);
}

struct TimingCase {
    std::string name;
    SmallPicture changed;
    double changedSeconds;
    std::vector<std::string> changes; // after 20 s of the normal view, then 30 s of it again
};

// Trace of the covered case: the normal view fills seconds 0..19, covering fills 20..27, and the
// normal view returns at 28. Covered at 25 is 5 seconds after covering began, and None at 38 is 10
// seconds after the view came back. Turned and blurred need 10 seconds: a change from 20 to 34
// raises at 30 and clears at 45. Three seconds of covering, or eight of turning, end before their
// threshold.
TEST(TamperWatchTest, ChangesMustLastAndTheNormalPictureMustLastToo)
{
    const std::vector<TimingCase> cases = {
        { "covered for 3 s: nothing", flat(20), 3.0, {} },
        { "covered for 8 s: raised after 5 s, cleared 10 s after the hand went",
          flat(20),
          8.0,
          { at(TamperAlarm::Covered, 25), at(TamperAlarm::None, 38) } },
        { "blinded white", flat(240), 8.0, { at(TamperAlarm::Covered, 25), at(TamperAlarm::None, 38) } },
        { "turned for 8 s: nothing", view(40), 8.0, {} },
        { "turned for 15 s", view(40), 15.0, { at(TamperAlarm::TurnedAway, 30), at(TamperAlarm::None, 45) } },
        { "blurred for 15 s", blurred(), 15.0, { at(TamperAlarm::OutOfFocus, 30), at(TamperAlarm::None, 45) } },
    };
    // Each case gets a fresh Watcher, so no learned view, alarm or picture count carries over into
    // the next case.
    for (const TimingCase& c : cases) {
        Watcher w;
        w.feed(view(), 20.0);
        w.feed(c.changed, c.changedSeconds);
        w.feed(view(), 30.0);
        EXPECT_EQ(w.changes, c.changes) << c.name;
    }
}

// Covering raises Covered at second 25. The view that returns at 28..31 lasts 4 seconds, short of
// the 10 needed to clear. Covering resumes at 32, so the alarm stays and the only recorded change
// is the one raise.
TEST(TamperWatchTest, ABriefNormalPictureDoesNotClearTheAlarm)
{
    Watcher w;
    w.feed(view(), 20.0);
    w.feed(flat(20), 8.0);
    w.feed(view(), 4.0); // the hand lifted for a moment
    w.feed(flat(20), 6.0);
    EXPECT_EQ(w.watch.alarm(), TamperAlarm::Covered);
    EXPECT_EQ(w.changes, std::vector<std::string> { at(TamperAlarm::Covered, 25) });
}

// For the first 20 seconds the only picture ever seen is the covered one, and no change is
// recorded. After 60 seconds of the real view, 6 seconds of covering raise Covered, so by then the
// real view has been taken as normal.
TEST(TamperWatchTest, ACameraThatStartsCoveredRaisesNothingAndLearnsTheViewLater)
{
    Watcher w;
    w.feed(flat(20), 20.0);
    w.feed(view(), 60.0);
    EXPECT_TRUE(w.changes.empty());
    // Once the view is learned, covering it counts.
    w.feed(flat(20), 6.0);
    EXPECT_EQ(w.watch.alarm(), TamperAlarm::Covered);
}

// Covered is raised at 25. The turned view starts at 28 and raises TurnedAway at 38, 10 seconds
// later. No None entry appears between the two.
TEST(TamperWatchTest, AnotherKindOfTamperingFollowsTheFirst)
{
    Watcher w;
    w.feed(view(), 20.0);
    w.feed(flat(20), 8.0);
    w.feed(view(40), 12.0);
    EXPECT_EQ(w.changes, (std::vector<std::string> { at(TamperAlarm::Covered, 25), at(TamperAlarm::TurnedAway, 38) }));
}

// Three covered seconds (20..22) are followed by a clock moved back by an hour, and then six more
// covered seconds. The alarm is Covered by the end, even though the later timestamps lie far
// before the earlier ones.
TEST(TamperWatchTest, AClockSetBackDoesNotStretchTheWait)
{
    Watcher w;
    w.feed(view(), 20.0);
    w.feed(flat(20), 3.0);
    w.start -= 3600; // an hour back while the lens is covered
    w.feed(flat(20), 6.0);
    EXPECT_EQ(w.watch.alarm(), TamperAlarm::Covered);
}

TEST(TamperWatchTest, ANewPictureSizeStartsOverAndEndsTheAlarm)
{
    Watcher w;
    w.feed(view(), 20.0);
    w.feed(flat(20), 8.0);
    ASSERT_EQ(w.watch.alarm(), TamperAlarm::Covered);
    SmallPicture smaller = flat(20);
    // Halves the width and shrinks the pixel vector to match, which gives 88 * 144 = 12672 pixels.
    smaller.width = W / 2;
    smaller.pixels.resize(static_cast<size_t>(W / 2 * H));
    EXPECT_TRUE(w.watch.analyse(smaller, w.now()));
    EXPECT_EQ(w.watch.alarm(), TamperAlarm::None);
    EXPECT_TRUE(w.watch.isLearning());
    // Pictures too small for any edge or sharpness are judged without harm.
    SmallPicture tiny = flat(20);
    tiny.width = 2;
    tiny.height = 2;
    tiny.pixels.resize(4);
    // A hundred 2 by 2 pictures, one second apart. After all of them the alarm must still be None.
    for (int i = 0; i < 100; ++i)
        w.watch.analyse(tiny, w.now() + i);
    EXPECT_EQ(w.watch.alarm(), TamperAlarm::None);
}

// The expected factors are 1, 2, 4 and 11 for the four sizes. The shrinking part uses a 350 by 287
// bitmap with factor 2, whose odd row count leaves one bitmap row out.
TEST(SmallPictureTest, ShrinksBlocksTopRowFirst)
{
    EXPECT_EQ(shrinkFactorFor(160, 120), 1);
    EXPECT_EQ(shrinkFactorFor(352, 288), 2);
    EXPECT_EQ(shrinkFactorFor(640, 480), 4);
    EXPECT_EQ(shrinkFactorFor(1920, 1080), 11);

    // 2x2 blocks; the odd bottom row is left out.
    GreyBitmap bitmap(350, 287, 0);
    // GreyBitmap rows count from the bottom, so rows 0 and 1 are the bottom two and row 286 is the
    // top.
    for (int x = 0; x < 350; ++x)
        for (int row = 0; row < 2; ++row)
            bitmap.at(x, row) = 200; // the bottom two rows
    bitmap.at(0, 286) = 100;         // the top-left pixel
    SmallPicture small;
    shrinkPicture(bitmap, small);
    // 350 / 2 = 175 columns and 287 / 2 = 143 rows. Small pictures count their rows from the top.
    ASSERT_EQ(small.width, 175);
    ASSERT_EQ(small.height, 143);
    // Small row 142 averages bitmap rows 1 and 2, because bottom row 0 is left out. Rows 1 and 2
    // hold 200 and 0, so the block of four pixels averages (200 + 200 + 0 + 0) / 4 = 100.
    EXPECT_EQ(small.at(0, 142), 100) << "one of its two rows is the second row from the bottom";
    // Small row 0 averages bitmap rows 285 and 286. For the first block that is (100 + 0 + 0 + 0)
    // / 4 = 25; the next block is all zero.
    EXPECT_EQ(small.at(0, 0), 25);
    EXPECT_EQ(small.at(1, 0), 0);
}

} // namespace
} // namespace vantry::station
