// The filters against false alarms on small synthetic pictures: what a light change is, how
// big an object is, how many pictures in a row it takes, and that with every choice off the
// comparison passes untouched.
#include "station/core/motion/change_grid.h"
#include "station/core/motion/motion_detector.h"
#include "station/core/motion/motion_filter.h"
#include "station/core/motion/motion_monitor.h"

#include "test_frames.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vantry::station {
namespace {

constexpr int W = 160;
constexpr int H = 120; // 19200 pixels, a grid of 20 x 15 cells of 8 pixels

using LumaFn = std::function<uint8_t(int, int)>;

// A textured background, so that cells have something to step.
uint8_t texture(int x, int y)
{
    return static_cast<uint8_t>(90 + ((x * 7 + y * 13) % 40));
}

LumaFn scene()
{
    return texture;
}

LumaFn brighter(double gain, int fromX = 0, int toX = W)
{
    return [=](int x, int y) {
        const int v = texture(x, y);
        return static_cast<uint8_t>(x >= fromX && x < toX ? std::min(255, static_cast<int>(16 + (v - 16) * gain)) : v);
    };
}

// A dark, even block on the scene (an even coat: only its edges change when it moves).
LumaFn block(int left, int top, int width, int height, uint8_t value = 10)
{
    return [=](int x, int y) { return x >= left && x < left + width && y >= top && y < top + height ? value : texture(x, y); };
}

// Every n-th pixel bright: scattered changes like rain, snow or night noise.
LumaFn speckled(int every, int phase)
{
    return [=](int x, int y) { return (y * W + x + phase) % every == 0 ? uint8_t(250) : texture(x, y); };
}

struct Step {
    LumaFn picture;
    FilterVerdict verdict;
};

struct FilterCase {
    std::string name;
    MotionFilterSettings choices;
    std::vector<Step> steps; // the first picture only primes the comparison
};

MotionFilterSettings choices(bool light, int objectPercent, int frames)
{
    MotionFilterSettings s;
    s.ignoreLightChange = light;
    s.minObjectPercent = objectPercent;
    s.minEventFrames = frames;
    return s;
}

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, JudgesEachComparison)
{
    const FilterCase& c = GetParam();
    MotionDetector detector;
    detector.setFrameFormat(makeFrameFormat(PixelFormat::I420, W, H));
    detector.setLevelThreshold(DetectionSlot::Live, 40);
    ASSERT_EQ(detector.startSlot(DetectionSlot::Live), 1);
    MotionFilter filter;
    filter.setSettings(c.choices);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const auto frame = test::makeI420(W, H, c.steps[i].picture);
        const bool motion = detector.processFrame(DetectionSlot::Live, frame.data(), frame.size());
        EXPECT_EQ(filter.judge(motion, detector, DetectionSlot::Live), c.steps[i].verdict)
            << c.name << ", picture " << i << " (largest object " << filter.largestObjectHundredths() << "/100 %)";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Choices, FilterTable,
    ::testing::Values(
        FilterCase { "every choice off passes the comparison through",
                     choices(false, 0, 1),
                     { { scene(), FilterVerdict::NoMotion },
                       { brighter(1.6), FilterVerdict::Kept },
                       { brighter(1.6), FilterVerdict::NoMotion },
                       { speckled(97, 0), FilterVerdict::Kept } } },
        FilterCase { "the whole picture brightening is a light change, both ways",
                     choices(true, 0, 1),
                     { { scene(), FilterVerdict::NoMotion },
                       { brighter(1.6), FilterVerdict::LightChange },
                       { scene(), FilterVerdict::LightChange } } },
        FilterCase { "a lamp lighting a third of the picture is no light change",
                     choices(true, 0, 1),
                     { { scene(), FilterVerdict::NoMotion }, { brighter(1.8, 0, W / 3), FilterVerdict::Kept } } },
        FilterCase { "scattered changes make no object of 1 %",
                     choices(false, 1, 1),
                     { { scene(), FilterVerdict::NoMotion },
                       { speckled(97, 0), FilterVerdict::NoObject },
                       { speckled(89, 5), FilterVerdict::NoObject } } },
        FilterCase { "an object of 12 % is kept at 10 % and dropped at 20 %",
                     choices(false, 10, 1),
                     { { scene(), FilterVerdict::NoMotion }, { block(40, 40, 48, 48), FilterVerdict::Kept } } },
        FilterCase { "an object of 12 % is too small for 20 %",
                     choices(false, 20, 1),
                     { { scene(), FilterVerdict::NoMotion }, { block(40, 40, 48, 48), FilterVerdict::NoObject } } },
        // Moving by half its width, an even block changes only two strips of 6 % each; it
        // still is an object of 12 %, because it stands out from the scene behind it.
        FilterCase { "an even object keeps its size while it moves",
                     choices(false, 10, 1),
                     { { scene(), FilterVerdict::NoMotion },
                       { block(16, 40, 48, 48), FilterVerdict::Kept },
                       { block(40, 40, 48, 48), FilterVerdict::Kept },
                       { block(64, 40, 48, 48), FilterVerdict::Kept } } },
        // After a light change the scene is taken anew: a small thing moving next is small,
        // not the whole picture standing out from the scene before the light went on.
        FilterCase { "after a light change a small change is small",
                     choices(true, 10, 1),
                     { { scene(), FilterVerdict::NoMotion },
                       { brighter(1.6), FilterVerdict::LightChange },
                       { [](int x, int y) { return x >= 8 && x < 24 && y >= 8 && y < 24 ? uint8_t(0) : brighter(1.6)(x, y); },
                         FilterVerdict::NoObject } } },
        // The same without ignoring light changes: the light change is motion, but the scene
        // is still taken anew, or rain after it would be one object as large as the picture.
        FilterCase { "a light change that counts still renews the scene",
                     choices(false, 10, 1),
                     { { scene(), FilterVerdict::NoMotion },
                       { brighter(1.6), FilterVerdict::Kept },
                       { [](int x, int y) { return x >= 8 && x < 24 && y >= 8 && y < 24 ? uint8_t(0) : brighter(1.6)(x, y); },
                         FilterVerdict::NoObject } } },
        FilterCase { "three pictures in a row, and a break starts the count again",
                     choices(false, 0, 3),
                     { { scene(), FilterVerdict::NoMotion },
                       { block(0, 0, 32, 32), FilterVerdict::TooShort },
                       { block(32, 0, 32, 32), FilterVerdict::TooShort },
                       { block(64, 0, 32, 32), FilterVerdict::Kept },
                       { block(64, 0, 32, 32), FilterVerdict::NoMotion },
                       { block(96, 0, 32, 32), FilterVerdict::TooShort } } },
        FilterCase {
            "a light change breaks the run of pictures",
            choices(true, 0, 2),
            { { scene(), FilterVerdict::NoMotion },
              { block(0, 0, 32, 32), FilterVerdict::TooShort },
              { brighter(1.6), FilterVerdict::LightChange },
              { [](int x, int y) { return x < 32 && y < 32 ? uint8_t(0) : brighter(1.6)(x, y); }, FilterVerdict::TooShort } } }),
    [](const ::testing::TestParamInfo<FilterCase>& param) {
        std::string name;
        for (char ch : param.param.name)
            if (std::isalnum(static_cast<unsigned char>(ch)))
                name += ch;
        return name;
    });

TEST(ChangeGridTest, CellsFollowThePictureTopDownAndTheMask)
{
    EXPECT_EQ(ChangeGrid::cellSideFor(160, 120), 8);
    EXPECT_EQ(ChangeGrid::cellSideFor(352, 288), 8);
    EXPECT_EQ(ChangeGrid::cellSideFor(640, 480), 16);
    EXPECT_EQ(ChangeGrid::cellSideFor(1920, 1080), 40);

    // Bottom-up bitmaps: bitmap row H-1 is the top of the picture, grid row 0.
    GreyBitmap before(W, H, 100);
    GreyBitmap after = before;
    GreyBitmap difference(W, H, 0);
    for (int x = 0; x < 8; ++x)
        for (int row = H - 8; row < H; ++row) {
            after.at(x, row) = 200;
            difference.at(x, row) = 100;
        }
    // The right half is masked out (and, as the detector does, 0 in both pictures).
    GreyBitmap mask(W, H, 255);
    for (int row = 0; row < H; ++row)
        for (int x = W / 2; x < W; ++x) {
            mask.at(x, row) = 0;
            before.at(x, row) = 0;
            after.at(x, row) = 0;
        }
    ChangeGrid grid;
    grid.build(before, after, difference, &mask, 40);
    ASSERT_EQ(grid.columns(), 20);
    ASSERT_EQ(grid.rows(), 15);
    EXPECT_TRUE(grid.isChangedCell(0, 0));
    EXPECT_FALSE(grid.isChangedCell(0, 14));
    EXPECT_EQ(grid.watchedPixels(), static_cast<uint64_t>(W / 2 * H));
    EXPECT_EQ(grid.cell(15, 3).watched, 0u);
    EXPECT_DOUBLE_EQ(grid.meanStep(), 100.0 * 64 / (W / 2 * H));

    // Masked cells never join a region, even when told to.
    std::vector<uint8_t> everything(static_cast<size_t>(grid.cellCount()), 1);
    const auto& regions = grid.findRegions(&everything);
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].watchedPixels, static_cast<uint64_t>(W / 2 * H));
    EXPECT_TRUE(regions[0].moving);
    EXPECT_EQ(grid.regionOf(15, 3), -1);
}

TEST(MotionFilterTest, ThePreviewShowsKeptAndIgnoredCells)
{
    MotionDetector detector;
    detector.setFrameFormat(makeFrameFormat(PixelFormat::I420, W, H));
    detector.setLevelThreshold(DetectionSlot::Preview, 40);
    ASSERT_EQ(detector.startSlot(DetectionSlot::Preview), 1);
    MotionFilter filter;
    filter.setKeepsGrid(true);
    filter.setSettings(choices(false, 5, 1));
    const auto first = test::makeI420(W, H, scene());
    // A large block on the left and one bright speck far away on the right.
    const auto second = test::makeI420(W, H, [](int x, int y) {
        if (x >= 144 && x < 152 && y >= 100 && y < 108)
            return uint8_t(250);
        return block(8, 8, 48, 48)(x, y);
    });
    detector.processFrame(DetectionSlot::Preview, first.data(), first.size());
    const bool motion = detector.processFrame(DetectionSlot::Preview, second.data(), second.size());
    EXPECT_EQ(filter.judge(motion, detector, DetectionSlot::Preview), FilterVerdict::Kept);
    EXPECT_EQ(filter.cellView(3, 3), CellView::Kept);
    EXPECT_EQ(filter.cellView(18, 12), CellView::Ignored);
    EXPECT_EQ(filter.cellView(12, 12), CellView::Quiet);
}

// The monitor: light changes are noted at most once a minute, and the tamper watch looks at
// the pictures also while detection is off.
class ManualClock final : public Clock {
public:
    int64_t nowSeconds() const override { return now; }
    int64_t now = 5000;
};

class NoteCounter final : public MotionListener {
public:
    void onMotionEvent(int, MotionEvent, uint32_t) override { ++events; }
    void onDetectionNote(int camera, DetectionNote note) override
    {
        EXPECT_EQ(camera, 3);
        EXPECT_EQ(note, DetectionNote::LightChangeIgnored);
        ++notes;
    }
    int events = 0;
    int notes = 0;
};

TEST(MotionMonitorFilters, ALightChangeIsNotedOnceAMinute)
{
    ManualClock clock;
    FrameStore store(clock);
    store.setFormat(makeFrameFormat(PixelFormat::I420, W, H));
    NoteCounter listener;
    MotionMonitor monitor(3, store, &listener);
    monitor.loadSettings(MotionSettings {});
    MotionOptions options = monitor.options();
    options.ignoreLightChange = true;
    ASSERT_EQ(monitor.setOptions(options), 1);
    ASSERT_EQ(monitor.startDetection(), 1);
    const auto dark = test::makeI420(W, H, scene());
    const auto lit = test::makeI420(W, H, brighter(1.9));
    // A lamp flickering every 10 s for two and a half minutes.
    for (int second = 0; second <= 150; second += 10) {
        clock.now = 5000 + second;
        const auto& frame = (second / 10) % 2 ? lit : dark;
        store.deliver(frame.data(), frame.size());
        monitor.tick();
    }
    EXPECT_EQ(listener.notes, 3) << "at 10, 70 and 130 s";
    EXPECT_EQ(listener.events, 0);
}

TEST(MotionMonitorFilters, TheTamperWatchRunsWithoutDetection)
{
    ManualClock clock;
    FrameStore store(clock);
    store.setFormat(makeFrameFormat(PixelFormat::I420, W, H));
    MotionMonitor monitor(0, store, nullptr);
    monitor.loadSettings(MotionSettings {});
    const auto view = test::makeI420(W, H, [](int x, int y) { return static_cast<uint8_t>((x / 6 + y / 6) % 2 ? 60 : 190); });
    const auto covered = test::makeI420(W, H, [](int, int) { return uint8_t(20); });
    const auto feed = [&](const std::vector<uint8_t>& frame, int pictures) {
        for (int i = 0; i < pictures; ++i) {
            clock.now += i % 5 == 0 ? 1 : 0;
            store.deliver(frame.data(), frame.size());
            monitor.tick();
        }
    };
    feed(view, 50);
    EXPECT_FALSE(monitor.isDetectionActive());
    EXPECT_FALSE(monitor.tick()) << "the watch is off: nothing to look at";

    MotionOptions options = monitor.options();
    options.tamper = true;
    ASSERT_EQ(monitor.setOptions(options), 1);
    feed(view, 50);
    feed(covered, 35);
    EXPECT_EQ(monitor.tamperAlarm(), TamperAlarm::Covered);

    // Switched off: forgotten at once, and a later start learns the view anew.
    options.tamper = false;
    ASSERT_EQ(monitor.setOptions(options), 1);
    EXPECT_EQ(monitor.tamperAlarm(), TamperAlarm::None);
    EXPECT_TRUE(monitor.tamperWatch().isLearning());
}

} // namespace
} // namespace vantry::station
