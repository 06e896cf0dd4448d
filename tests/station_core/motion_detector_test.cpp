/*
 * Checks the motion detector and the monitor that feeds it. Table cases prime the Live slot with
 * one I420 frame, compare a second frame, and assert the motion verdict and changed-pixel count
 * for given volume, level and mask settings. Further tests cover how the volume percentage becomes
 * a pixel count that follows the frame format, the two-decimal changed share, bad frames,
 * out-of-range options, and mask editing on a grid. The monitor tests feed a FrameStore by hand
 * under a fixed clock and check that each delivered frame is processed once and that the listener
 * hears the start and end of motion.
 */
#include "station/core/motion/motion_detector.h"
#include "station/core/motion/motion_monitor.h"

#include "test_frames.h"

#include <gtest/gtest.h>

#include <string>

namespace vantry::station {
namespace {

using LumaFn = std::function<uint8_t(int, int)>;

// Selects which mask makeMask builds for a case; None leaves the detector with no mask at all.
enum class MaskKind { None, AllZero, LeftHalfZeroAtHalfSize, TopRowZero };

// One row of the detection table: picture size, the Live slot's volume percentage and level
// threshold, the mask, the luma of the priming and compared frames, and the expected verdict and
// count.
struct DetectionCase {
    std::string name;
    int width;
    int height;
    unsigned volumePercent;
    int level;
    MaskKind mask;
    LumaFn first;
    LumaFn second;
    bool motion;
    // Expected changedPixels after the second frame; it is reported even when it does not exceed
    // the volume, as the Volume10CountEqualToV case shows with 7680 changed but no motion.
    uint64_t changed;
};

// n pixels (in reading order from the top-left) changed from 0 to `to`.
LumaFn changedPixels(int width, int n, uint8_t to)
{
    // With n equal to width exactly row y = 0 changes, which MaskRowsAreBottomUp uses; n = 7681 at
    // width 320 covers 24 full rows plus one pixel.
    return [=](int x, int y) { return static_cast<uint8_t>(y * width + x < n ? to : 0); };
}

// Same luma everywhere, so two flat frames differ by the same amount at every pixel.
LumaFn flat(uint8_t v)
{
    return [=](int, int) { return v; };
}

// Judging by ZeroMaskSeesNothing and the rescale cases, 0 marks a pixel as unwatched and 255 as
// watched.
std::optional<GreyBitmap> makeMask(MaskKind kind, int width, int height)
{
    switch (kind) {
    case MaskKind::None:
        return std::nullopt;
    case MaskKind::AllZero:
        return GreyBitmap(width, height, 0);
    case MaskKind::LeftHalfZeroAtHalfSize: {
        // Drawn for a picture half the size: the detector must rescale it.
        GreyBitmap mask(width / 2, height / 2, 255);
        // At 320 x 240 the mask is 160 x 120 and columns 0..79 are zeroed; scaled back up by two
        // they cover x below 160, the left half of the frame.
        for (int row = 0; row < height / 2; ++row)
            for (int x = 0; x < width / 4; ++x)
                mask.at(x, row) = 0;
        return mask;
    }
    case MaskKind::TopRowZero: {
        GreyBitmap mask(width, height, 255);
        // Only the last bitmap row is zeroed, so a change confined to picture row y = 0 must be
        // hidden.
        for (int x = 0; x < width; ++x)
            mask.at(x, height - 1) = 0; // bitmaps are bottom-up: the last row is the top
        return mask;
    }
    }
    // Reached only for a value outside the enum; treated as no mask.
    return std::nullopt;
}

class DetectionTable : public ::testing::TestWithParam<DetectionCase> {};

// Each setter and startSlot returns 1 on success; the first frame only primes the comparison, so
// only the second frame's verdict and count are checked.
TEST_P(DetectionTable, CountsChangedPixelsAgainstThresholds)
{
    const DetectionCase& c = GetParam();
    MotionDetector detector;
    detector.setFrameFormat(makeFrameFormat(PixelFormat::I420, c.width, c.height));
    detector.setMask(makeMask(c.mask, c.width, c.height));
    // The accepted ranges are checked in VolumeIsPercentOfPixels below; a refused value returns 0.
    ASSERT_EQ(detector.setVolumeThreshold(DetectionSlot::Live, c.volumePercent), 1);
    ASSERT_EQ(detector.setLevelThreshold(DetectionSlot::Live, c.level), 1);
    ASSERT_EQ(detector.startSlot(DetectionSlot::Live), 1);

    const auto a = test::makeI420(c.width, c.height, c.first);
    const auto b = test::makeI420(c.width, c.height, c.second);
    EXPECT_FALSE(detector.processFrame(DetectionSlot::Live, a.data(), a.size())) << "the first frame only primes";
    EXPECT_EQ(detector.processFrame(DetectionSlot::Live, b.data(), b.size()), c.motion);
    // The count is checked apart from the verdict because it is kept even when it does not reach
    // the volume.
    EXPECT_EQ(detector.changedPixels(DetectionSlot::Live), c.changed);
}

// 320 x 240 gives 76800 pixels; 10 % of that is 7680, the volume the Volume10 cases sit on and
// just above.
const int W = 320;
const int H = 240;

// A difference equal to the level does not count, only one above it, so level 255 can never count;
// at volume 0 one changed pixel is motion, and at volume 10 a count of 7680 is not motion while
// 7681 is.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetectionTable,
    ::testing::Values(
        DetectionCase { "IdenticalFramesVolume0", W, H, 0, 0, MaskKind::None, flat(90), flat(90), false, 0 },
        DetectionCase { "IdenticalFramesDefaults", W, H, 0, 80, MaskKind::None, flat(90), flat(90), false, 0 },
        DetectionCase { "OnePixelIsEnoughAtVolume0", W, H, 0, 80, MaskKind::None, flat(0), changedPixels(W, 1, 200), true, 1 },
        DetectionCase { "Level255NeverCounts", W, H, 0, 255, MaskKind::None, flat(0), flat(255), false, 0 },
        DetectionCase { "DifferenceEqualToLevelIsNotAChange", W, H, 0, 80, MaskKind::None, flat(0), flat(80), false, 0 },
        DetectionCase { "DifferenceAboveLevelIsAChange", W, H, 0, 80, MaskKind::None, flat(0), changedPixels(W, 5, 81), true, 5 },
        DetectionCase { "ZeroMaskSeesNothing", W, H, 0, 0, MaskKind::AllZero, flat(0), flat(255), false, 0 },
        DetectionCase { "Volume10CountEqualToVIsNoMotion", W, H, 10, 80, MaskKind::None, flat(0), changedPixels(W, 7680, 255),
                        false, 7680 },
        DetectionCase { "Volume10CountAboveVIsMotion", W, H, 10, 80, MaskKind::None, flat(0), changedPixels(W, 7681, 255), true,
                        7681 },
        DetectionCase { "RescaledMaskHidesLeftHalf", W, H, 0, 80, MaskKind::LeftHalfZeroAtHalfSize, flat(0),
                        [](int x, int) { return static_cast<uint8_t>(x < W / 2 ? 255 : 0); }, false, 0 },
        DetectionCase { "RescaledMaskWatchesRightHalf", W, H, 0, 80, MaskKind::LeftHalfZeroAtHalfSize, flat(0),
                        [](int x, int y) { return static_cast<uint8_t>(x >= W / 2 && y == 0 ? 255 : 0); }, true, W / 2 },
        DetectionCase { "MaskRowsAreBottomUp", W, H, 0, 80, MaskKind::TopRowZero, flat(0), changedPixels(W, W, 255), false, 0 }),
    [](const auto& row) { return row.param.name; });

// The volume is kept as a percentage and turned into pixels against the current format: 10 % of
// 320 x 240 is 7680, and after switching to 640 x 480 it is 30720 without setting it again.
TEST(MotionDetector, VolumeIsPercentOfPixelsAndFollowsTheFormat)
{
    MotionDetector detector;
    detector.setFrameFormat(makeFrameFormat(PixelFormat::Yuy2, 320, 240));
    ASSERT_EQ(detector.setVolumeThreshold(DetectionSlot::Live, 10), 1);
    EXPECT_EQ(detector.volumePixels(DetectionSlot::Live), 7680u);
    detector.setFrameFormat(makeFrameFormat(PixelFormat::Yuy2, 640, 480));
    EXPECT_EQ(detector.volumePixels(DetectionSlot::Live), 30720u);
    // A refused volume of 101 leaves the earlier 10 % in place; levels outside 0..255 are refused
    // the same way.
    EXPECT_EQ(detector.setVolumeThreshold(DetectionSlot::Live, 101), 0);
    EXPECT_EQ(detector.volumeThresholdPercent(DetectionSlot::Live), 10u);
    EXPECT_EQ(detector.setLevelThreshold(DetectionSlot::Live, 256), 0);
    EXPECT_EQ(detector.setLevelThreshold(DetectionSlot::Live, -1), 0);
}

// The changed share is changed pixels over all pixels, split into whole percent and hundredths;
// the Preview slot runs without the Live slot being started.
TEST(MotionDetector, ChangedShareHasTwoDecimals)
{
    MotionDetector detector;
    detector.setFrameFormat(makeFrameFormat(PixelFormat::I420, W, H));
    ASSERT_EQ(detector.startSlot(DetectionSlot::Preview), 1);
    const auto a = test::makeI420(W, H, flat(0));
    const auto b = test::makeI420(W, H, changedPixels(W, 1000, 255)); // 1000 / 76800 = 1.30 %
    detector.processFrame(DetectionSlot::Preview, a.data(), a.size());
    detector.processFrame(DetectionSlot::Preview, b.data(), b.size());
    EXPECT_EQ(detector.changedShare(DetectionSlot::Preview).percent, 1);
    EXPECT_EQ(detector.changedShare(DetectionSlot::Preview).hundredths, 30);
    // Flat 0 against 255 gives the largest possible difference.
    EXPECT_EQ(detector.largestDifference(DetectionSlot::Preview), 255);
    EXPECT_FALSE(detector.isActive(DetectionSlot::Live)) << "the preview slot is independent";
}

// A frame sent before start, or one shorter than the format's image size, returns false and does
// not replace the stored frame, so the next full frame is still compared with frame a.
TEST(MotionDetector, BadFramesAreNoMotionAndLeaveTheComparisonIntact)
{
    MotionDetector detector;
    detector.setFrameFormat(makeFrameFormat(PixelFormat::I420, W, H));
    EXPECT_FALSE(detector.processFrame(DetectionSlot::Live, nullptr, 0)) << "inactive slot";
    ASSERT_EQ(detector.startSlot(DetectionSlot::Live), 1);
    const auto a = test::makeI420(W, H, flat(0));
    const auto b = test::makeI420(W, H, flat(200));
    detector.processFrame(DetectionSlot::Live, a.data(), a.size());
    EXPECT_FALSE(detector.processFrame(DetectionSlot::Live, b.data(), 100)) << "short frame";
    EXPECT_TRUE(detector.processFrame(DetectionSlot::Live, b.data(), b.size())) << "still compared with frame a";

    MotionDetector unknown;
    // With PixelFormat::Unknown no picture can be made, so startSlot returns 0.
    unknown.setFrameFormat(FrameFormat { PixelFormat::Unknown, W, H, 12, 0, 0 });
    EXPECT_EQ(unknown.startSlot(DetectionSlot::Live), 0) << "no picture for an unknown format";
}

// setOptions applies the whole set or nothing; options() reports the volume both as a percentage
// and as volumePixels, 10 % of 76800 = 7680.
TEST(MotionDetector, OptionsExchangeRefusesOutOfRangeAndUpdatesTheLiveSlot)
{
    MotionDetector detector;
    detector.setFrameFormat(makeFrameFormat(PixelFormat::I420, W, H));
    MotionOptions options = detector.options();
    options.levelThreshold = 30;
    options.volumeThresholdPercent = 10;
    options.ignoreShortMotion = true;
    options.shortMotionLengthSeconds = 3;
    ASSERT_EQ(detector.setOptions(options), 1);
    const MotionOptions read = detector.options();
    EXPECT_EQ(read.levelThreshold, 30);
    EXPECT_EQ(read.volumePixels, 7680u);
    EXPECT_TRUE(read.ignoreShortMotion);
    EXPECT_EQ(detector.levelThreshold(DetectionSlot::Live), 30);

    // Each literal holds a value outside the accepted ranges, such as level 256, volume 101 or a
    // short length of 0 or 61 with short motion ignored.
    for (auto broken : { MotionOptions { 256, 0, 0, false, 1 }, MotionOptions { 0, 101, 0, false, 1 },
                         MotionOptions { 0, 0, 0, true, 0 }, MotionOptions { 0, 0, 0, true, 61 } })
        EXPECT_EQ(detector.setOptions(broken), 0);
    // Every refusal must leave all fields as they were read above.
    EXPECT_EQ(detector.options(), read);
}

// markCell sets the whole grid cell that holds the point to unwatched (0) or watched (255),
// clipped at the picture's edges. The first unwatched mark creates a mask filled with 255, and
// once every pixel is watched again the mask is dropped.
TEST(MotionDetector, MaskCellsAreGridAlignedAndAnAllWatchedMaskIsDropped)
{
    MotionDetector detector;
    detector.setFrameFormat(makeFrameFormat(PixelFormat::I420, 100, 50));
    detector.setEditorSettings(true, true, 40);
    detector.markCell(10, 10, true);
    EXPECT_FALSE(detector.mask()) << "marking watched without a mask does nothing";

    detector.markCell(85, 45, false); // the cell at x 80..99, y 40..49, clipped at the edges
    ASSERT_TRUE(detector.mask());
    const GreyBitmap& mask = *detector.mask();
    // y 40..49 are the picture's last ten rows, so they sit in bitmap rows 0..9; bitmap row 10 is
    // picture row 39, outside the cell, and column 79 lies just left of it.
    EXPECT_EQ(mask.pixels()[0 * mask.stride() + 80], 0) << "bottom-up: row 0 is the picture's last row";
    EXPECT_EQ(mask.pixels()[9 * mask.stride() + 99], 0);
    EXPECT_EQ(mask.pixels()[10 * mask.stride() + 80], 255);
    EXPECT_EQ(mask.pixels()[0 * mask.stride() + 79], 255);

    detector.markCell(99, 49, true);
    EXPECT_FALSE(detector.mask()) << "all watched again: no mask";
    // maskEverything creates a mask with every pixel 0, so nothing is watched.
    detector.maskEverything();
    ASSERT_TRUE(detector.mask());
    EXPECT_TRUE(detector.mask()->allPixelsEqual(0));
}

// A frame store fed by hand and a monitor reading it: the frame feed of the motion timer.
class ManualClock final : public Clock {
public:
    // Time moves only when a test assigns now.
    int64_t nowSeconds() const override { return now; }
    int64_t now = 1000;
};

// Keeps every event in order of arrival, together with the camera number given to the monitor.
class RecordingListener final : public MotionListener {
public:
    void onMotionEvent(int camera, MotionEvent event, uint32_t value) override { events.push_back({ camera, event, value }); }
    struct Entry {
        int camera;
        MotionEvent event;
        uint32_t value;
    };
    std::vector<Entry> events;
};

// tick processes a frame only when the store holds a new one and returns true when it did.
// Starting detection adds one user of the store and stopping removes it, ends the open period and
// posts EventEnd. MotionStarted carries 1000, which is the clock's time here.
TEST(MotionMonitor, AFrameServedTwiceIsProcessedOnce)
{
    ManualClock clock;
    FrameStore store(clock);
    store.setFormat(makeFrameFormat(PixelFormat::I420, W, H));
    RecordingListener listener;
    MotionMonitor monitor(2, store, &listener);
    int processed = 0;
    monitor.setFrameObserver([&](DetectionSlot, bool) { ++processed; });
    ASSERT_EQ(monitor.startDetection(), 1);
    EXPECT_EQ(store.users(), 1);

    const auto a = test::makeI420(W, H, flat(0));
    const auto b = test::makeI420(W, H, flat(200));
    store.deliver(a.data(), a.size());
    EXPECT_TRUE(monitor.tick());
    EXPECT_FALSE(monitor.tick()) << "same stamp: nothing to do";
    EXPECT_EQ(processed, 1);

    store.deliver(b.data(), b.size());
    EXPECT_TRUE(monitor.tick());
    EXPECT_EQ(processed, 2);
    ASSERT_FALSE(listener.events.empty());
    EXPECT_EQ(listener.events.front().camera, 2);
    EXPECT_EQ(listener.events.front().event, MotionEvent::MotionStarted);
    EXPECT_EQ(listener.events.front().value, 1000u);

    monitor.stopDetection();
    EXPECT_EQ(store.users(), 0);
    EXPECT_FALSE(monitor.tracker().inMotion()) << "stopping ends the open period";
    EXPECT_EQ(listener.events.back().event, MotionEvent::EventEnd);
    EXPECT_FALSE(monitor.tick());
}

// startDetection returns 0 while the store has no format; once detection runs, a format change on
// the store reaches the detector at the next tick and resizes the Live picture.
TEST(MotionMonitor, StartNeedsAKnownFormatAndFollowsFormatChanges)
{
    ManualClock clock;
    FrameStore store(clock);
    MotionMonitor monitor(0, store, nullptr);
    EXPECT_EQ(monitor.startDetection(), 0) << "no graph, no format";
    store.setFormat(makeFrameFormat(PixelFormat::I420, 160, 120));
    ASSERT_EQ(monitor.startDetection(), 1);

    store.setFormat(makeFrameFormat(PixelFormat::Yuy2, 320, 240));
    // Sized from the Yuy2 format's imageSize so the frame passes the length check.
    const auto frame = test::randomBytes(makeFrameFormat(PixelFormat::Yuy2, 320, 240).imageSize, 3);
    store.deliver(frame.data(), frame.size());
    EXPECT_TRUE(monitor.tick());
    EXPECT_EQ(monitor.detector().frameFormat().width, 320);
    EXPECT_EQ(monitor.detector().currentPicture(DetectionSlot::Live).width(), 320);
}

} // namespace
} // namespace vantry::station
