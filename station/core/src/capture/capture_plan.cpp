/*
 * Turns a device-override INI file, the user's capture settings and a device's reported sizes into
 * concrete capture choices. readDevicesIni produces validated overrides. planCapture matches those
 * overrides against a device's friendly name to pick width, height and frame rate.
 * offeredPictureSizes filters and orders what a device lists, and planFrameRates lowers the
 * per-camera rate cap for large pictures as more cameras with devices are present. The functions
 * share no state and can be called in any order.
 */
#include "station/core/capture/capture_plan.h"

#include "platform/ini_profile.h"
#include "station/core/capture/video_format.h"

#include <algorithm>
#include <cstdio>

namespace vantry::station {

namespace {

// More sections than this is a damaged file, not a list of devices.
constexpr long long kMaxDeviceSections = 256;

} // namespace

std::vector<DeviceOverride> readDevicesIni(const std::string& path)
{
    std::vector<DeviceOverride> overrides;
    platform::IniDocument ini;
    // A missing or unreadable file gives an empty list, and planCapture then keeps the settings'
    // own size and rate.
    if (!ini.loadFile(path))
        return overrides;
    const auto integer = [&ini](const char* section, const char* key) {
        return static_cast<long long>(ini.readInt(section, key, 0));
    };
    // Sections are numbered from 1. A missing or negative count gives no entries, and anything
    // above kMaxDeviceSections is cut down to it.
    const long long count = std::clamp(integer("general", "num_of_device"), 0LL, kMaxDeviceSections);
    for (long long i = 1; i <= count; ++i) {
        char section[16];
        // The names are zero-padded to two digits: i=3 gives vdevice03 and i=120 gives vdevice120.
        // Sixteen bytes hold any name up to the cap.
        std::snprintf(section, sizeof section, "vdevice%02lld", i);
        DeviceOverride entry;
        entry.name = ini.readString(section, "name", "");
        // Clamping before the cast keeps huge file values inside int. Missing keys read as 0 and
        // are rejected by the check below.
        entry.width = static_cast<int>(std::clamp(integer(section, "width"), -1LL, 100000LL));
        entry.height = static_cast<int>(std::clamp(integer(section, "height"), -1LL, 100000LL));
        entry.frameRate = static_cast<int>(std::clamp(integer(section, "framerate"), -1LL, 100000LL));
        entry.setFrameRate = integer(section, "fSetFrameRate") != 0;
        // An entry that is out of range is dropped, not corrected. Every returned override
        // therefore has a non-empty name and a size and rate inside the format limits.
        if (entry.name.empty() || entry.width <= 0 || entry.height <= 0 || entry.width > kMaxPictureSide
            || entry.height > kMaxPictureSide || entry.frameRate < kMinFrameRate || entry.frameRate > kMaxFrameRate)
            continue;
        overrides.push_back(std::move(entry));
    }
    return overrides;
}

CaptureRequest planCapture(const std::vector<DeviceOverride>& overrides, const std::string& friendlyName,
                           const CaptureSettings& settings)
{
    CaptureRequest request;
    request.width = settings.width;
    request.height = settings.height;
    request.frameRate = std::clamp(settings.frameRate, kMinFrameRate, kMaxFrameRate);

    // The first pass prefers an entry whose name occurs in the friendly name and whose size and
    // rate already equal the request. A device with several entries therefore keeps the user's
    // choice when one of them fits.
    const DeviceOverride* chosen = nullptr;
    for (const auto& entry : overrides) {
        if (friendlyName.find(entry.name) != std::string::npos && entry.width == request.width && entry.height == request.height
            && entry.frameRate == request.frameRate) {
            chosen = &entry;
            break;
        }
    }
    // Otherwise the first entry whose name matches replaces the size and rate outright. For
    // example, settings of 640x480 at 30 with one matching entry of 320x240 at 15 give 320x240 at
    // 15.
    if (!chosen) {
        for (const auto& entry : overrides) {
            if (friendlyName.find(entry.name) != std::string::npos) {
                chosen = &entry;
                request.width = entry.width;
                request.height = entry.height;
                request.frameRate = entry.frameRate;
                break;
            }
        }
    }
    if (chosen) {
        request.setFrameRate = chosen->setFrameRate;
        request.fromOverride = true;
    }
    // The cap is applied after any override, so it can only lower the rate: a request of 30 with
    // maxFrameRate 15 gives 15.
    if (settings.useFrameRateControl)
        request.frameRate = std::min(request.frameRate, std::clamp(settings.maxFrameRate, kMinFrameRate, kMaxFrameRate));
    return request;
}

std::vector<PictureSize> offeredPictureSizes(std::vector<PictureSize> deviceSizes, const std::string& friendlyName)
{
    // A friendly name containing SplitCam gets this fixed list, whatever the device itself
    // reports.
    if (friendlyName.find("SplitCam") != std::string::npos)
        return { { 320, 240 }, { 352, 288 }, { 640, 480 }, { 720, 480 } };
    std::erase_if(deviceSizes, [](const PictureSize& s) {
        return s.width < kMinCaptureWidth || s.width > kMaxCaptureWidth || s.height <= 0 || s.height > kMaxPictureSide;
    });
    // Sorting must come before unique, because unique only removes adjacent duplicates; both steps
    // use PictureSize's ordering and equality.
    std::sort(deviceSizes.begin(), deviceSizes.end());
    deviceSizes.erase(std::unique(deviceSizes.begin(), deviceSizes.end()), deviceSizes.end());
    return deviceSizes;
}

std::array<FrameRatePlanEntry, 4> planFrameRates(const std::array<FrameRatePlanInput, 4>& cameras, TvStandard standard,
                                                 bool autoFrameRateAdjustment)
{
    const int withDevice = static_cast<int>(
        std::count_if(cameras.begin(), cameras.end(), [](const FrameRatePlanInput& c) { return c.hasVideoDevice; }));
    const int fullRate = standard == TvStandard::Ntsc ? 30 : 25;
    // Large pictures from several cameras share one USB 2.0 bus: fewer frames each.
    int largeRate = fullRate;
    // With zero or one camera that has a device, large pictures keep fullRate.
    switch (withDevice) {
    case 2:
        largeRate = 15;
        break;
    case 3:
        largeRate = 10;
        break;
    case 4:
        largeRate = 5;
        break;
    default:
        break;
    }
    std::array<FrameRatePlanEntry, 4> plan {};
    for (size_t i = 0; i < cameras.size(); ++i) {
        // Only pictures at least 640 wide get the shared rate. For example, three cameras with
        // devices on PAL give 10 to a 640-wide camera and 25 to a 320-wide one; slots without a
        // device still get an entry.
        plan[i].maxFrameRate = cameras[i].captureWidth >= 640 ? largeRate : fullRate;
        plan[i].useFrameRateControl = autoFrameRateAdjustment;
    }
    return plan;
}

} // namespace vantry::station
