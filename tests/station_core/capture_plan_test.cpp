/*
 * Checks the planning helpers behind the capture channel with table cases, using only values in
 * and out and no pipeline or device. The cases cover how a devices.ini entry overrides the stored
 * size and rate flag, which damaged ini sections are dropped, and how the frame rate is shared
 * among wide cameras per TV standard. They also cover which picture sizes are offered, and how
 * picture formats and duplicate device choices are rejected with message ids. One test writes and
 * removes a temporary ini file.
 */
#include "station/core/capture/capture_plan.h"
#include "station/core/capture/channel_messages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace vantry::station {
namespace {

TEST(CapturePlan, DevicesIniDecidesSizeAndWhetherTheRateIsSet)
{
    // Two entries share the name USB Cam, so their order decides which one a size mismatch takes.
    const std::vector<DeviceOverride> overrides = {
        { "USB Cam", 640, 480, 15, false },
        { "USB Cam", 320, 240, 30, true },
        { "Grabber", 720, 576, 25, true },
    };
    struct Case {
        const char* name;
        std::string device;
        CaptureSettings settings;
        CaptureRequest expected;
    };
    // A device matches an entry when its name contains the entry's name, as My USB Cam 2 contains
    // USB Cam. In the fourth case a maximum of 15 with control on turns 30 into 15; with control
    // off the same maximum is ignored, and a requested 99 comes out as 30.
    const Case cases[] = {
        { "unlisted device: stored size, rate set", "Other", { 352, 288, 30, 30, false }, { 352, 288, 30, true, false } },
        { "exact entry decides the rate flag", "My USB Cam 2", { 320, 240, 30, 30, false }, { 320, 240, 30, true, true } },
        { "size differs: first matching entry taken over",
          "My USB Cam 2",
          { 352, 288, 30, 30, false },
          { 640, 480, 15, false, true } },
        { "rate control limits the rate", "Other", { 352, 288, 30, 15, true }, { 352, 288, 15, true, false } },
        { "rate control off ignores the maximum", "Other", { 352, 288, 30, 15, false }, { 352, 288, 30, true, false } },
        { "rates are clamped", "Other", { 352, 288, 99, 30, false }, { 352, 288, 30, true, false } },
    };
    for (const auto& c : cases) {
        const CaptureRequest r = planCapture(overrides, c.device, c.settings);
        EXPECT_EQ(r.width, c.expected.width) << c.name;
        EXPECT_EQ(r.height, c.expected.height) << c.name;
        EXPECT_EQ(r.frameRate, c.expected.frameRate) << c.name;
        EXPECT_EQ(r.setFrameRate, c.expected.setFrameRate) << c.name;
        EXPECT_EQ(r.fromOverride, c.expected.fromOverride) << c.name;
    }
}

TEST(CapturePlan, DevicesIniSkipsDamagedSections)
{
    // The pid in the name keeps concurrent runs from sharing the file.
    const auto path = std::filesystem::temp_directory_path() / ("devices-" + std::to_string(::getpid()) + ".ini");
    // Only the first and fifth sections survive. An empty name, a width of 99999 and a rate of 0
    // drop theirs. The fifth shows that section and key names match regardless of case and that 5x
    // reads as 5.
    std::ofstream(path) << "[General]\nNUM_OF_DEVICE=5\n"
                           "[vdevice01]\nname=Good\nwidth=320\nheight=240\nframerate=10\nfSetFrameRate=1\n"
                           "[vdevice02]\nname=\nwidth=320\nheight=240\nframerate=10\n" // empty name would match all
                           "[vdevice03]\nname=Huge\nwidth=99999\nheight=240\nframerate=10\n"
                           "[vdevice04]\nname=NoRate\nwidth=320\nheight=240\nframerate=0\n"
                           "[VDevice05]\nName=Upper\nWidth=176\nHeight=144\nFrameRate=5x\n";
    // The file is removed before the checks, so a failing assert leaves nothing behind.
    const auto overrides = readDevicesIni(path.string());
    std::filesystem::remove(path);
    ASSERT_EQ(overrides.size(), 2u);
    EXPECT_EQ(overrides[0].name, "Good");
    EXPECT_TRUE(overrides[0].setFrameRate);
    EXPECT_EQ(overrides[1].name, "Upper");
    EXPECT_EQ(overrides[1].frameRate, 5);
    // A missing file gives no entries rather than an error.
    EXPECT_TRUE(readDevicesIni("/nonexistent/devices.ini").empty());
}

TEST(CapturePlan, FrameRatePlanSharesTheBusBetweenLargeCameras)
{
    using In = FrameRatePlanInput;
    struct Case {
        const char* name;
        std::array<In, 4> cameras;
        TvStandard standard;
        std::array<int, 4> rates;
    };
    // Cameras 640 or more wide share the rate by the number of cameras marked true: one keeps the
    // full rate, two get 15, three 10 and four 5. Narrower ones, like the 639 camera, keep the
    // standard's full rate, 30 for NTSC and 25 for PAL and SECAM. An unmarked wide camera, the
    // fourth in the second case, still gets the shared 15.
    const Case cases[] = {
        { "one large camera keeps the full rate",
          { In { true, 640 }, In {}, In {}, In {} },
          TvStandard::Ntsc,
          { 30, 30, 30, 30 } },
        { "two cameras: large ones 15",
          { In { true, 640 }, In { true, 320 }, In {}, In { false, 720 } },
          TvStandard::Pal,
          { 15, 25, 25, 15 } },
        { "three cameras: 10",
          { In { true, 720 }, In { true, 640 }, In { true, 352 }, In {} },
          TvStandard::Secam,
          { 10, 10, 25, 25 } },
        { "four cameras: 5",
          { In { true, 640 }, In { true, 640 }, In { true, 640 }, In { true, 639 } },
          TvStandard::Ntsc,
          { 5, 5, 5, 30 } },
    };
    for (const auto& c : cases) {
        const auto plan = planFrameRates(c.cameras, c.standard, true);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(plan[i].maxFrameRate, c.rates[i]) << c.name << " camera " << i + 1;
            EXPECT_TRUE(plan[i].useFrameRateControl);
        }
    }
    // Without rate control, the first camera's entry is not marked for it.
    EXPECT_FALSE(planFrameRates({}, TvStandard::Ntsc, false)[0].useFrameRateControl);
}

TEST(CapturePlan, OfferedPictureSizesAreInRangeSortedAndUnique)
{
    // 160x120 and 1280x720 are left out, the duplicate 320x240 appears once, and the rest come
    // sorted by width and then height.
    const std::vector<PictureSize> device = { { 640, 480 }, { 160, 120 }, { 320, 240 }, { 1280, 720 },
                                              { 352, 288 }, { 320, 240 }, { 320, 180 }, { 250, 200 } };
    const std::vector<PictureSize> expected = { { 250, 200 }, { 320, 180 }, { 320, 240 }, { 352, 288 }, { 640, 480 } };
    EXPECT_EQ(offeredPictureSizes(device, "USB Camera"), expected);
    // This driver name gets a fixed list whatever the device reports, including 720x480, which the
    // device never listed.
    const std::vector<PictureSize> splitCam = { { 320, 240 }, { 352, 288 }, { 640, 480 }, { 720, 480 } };
    EXPECT_EQ(offeredPictureSizes(device, "SplitCam Video Driver"), splitCam);
    EXPECT_TRUE(offeredPictureSizes({}, "USB Camera").empty());
}

TEST(ChannelMessages, PictureFormatAndDeviceChoiceChecks)
{
    // I420 accepts 256 but not 240, Rgb24 accepts up to 720 but not 721, and Uyvy is refused as a
    // colour space.
    EXPECT_EQ(checkPictureFormat(240, PixelFormat::I420), kMsgBadVideoWidth);
    EXPECT_EQ(checkPictureFormat(256, PixelFormat::I420), 0);
    EXPECT_EQ(checkPictureFormat(720, PixelFormat::Rgb24), 0);
    EXPECT_EQ(checkPictureFormat(721, PixelFormat::Rgb24), kMsgBadVideoWidth);
    EXPECT_EQ(checkPictureFormat(320, PixelFormat::Uyvy), kMsgBadColourSpace);

    // Empty choices never count as duplicates, and cameras 1 and 4 sharing a are reported with
    // 1-based numbers.
    const auto same = checkDeviceChoices({ "a", "", "b", "a" }, { "", "", "", "" });
    EXPECT_EQ(same.messageId, kMsgSameVideoDevice);
    EXPECT_EQ(same.firstCamera, 1);
    EXPECT_EQ(same.secondCamera, 4);
    // A microphone is a conflict only when two cameras name the same one.
    EXPECT_EQ(checkDeviceChoices({ "a", "b", "", "" }, { "m", "m", "", "" }).messageId, kMsgSameAudioDevice);
    EXPECT_EQ(checkDeviceChoices({ "a", "b", "", "" }, { "m", "", "", "" }).messageId, 0);
}

} // namespace
} // namespace vantry::station
