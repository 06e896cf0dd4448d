/*
 * Converts motion settings between the in-memory form and the file record, pulling every field
 * into its allowed range in both directions. Reading maps each non-zero integer flag to true and a
 * negative volume to zero, then clamps. Writing clamps first, then turns flags back into 1 or 0.
 * Because clamped does the range work both ways, settings read from a damaged file and a record
 * written from hand-built settings both stay within the limits.
 */
#include "station/core/motion/motion_settings.h"

#include <algorithm>
#include <cstdint>

namespace vantry::station {

// Works on a copy and leaves this object unchanged. A volume of 150 becomes 100 and a level of 300
// becomes 255. The mask size only gets a floor of zero, with no ceiling.
MotionSettings MotionSettings::clamped() const
{
    MotionSettings s = *this;
    s.volumeThresholdPercent = std::min(s.volumeThresholdPercent, 100u);
    s.levelThreshold = std::clamp(s.levelThreshold, 0, 255);
    s.shortMotionLengthSeconds =
        std::clamp(s.shortMotionLengthSeconds, kMinShortMotionLengthSeconds, kMaxShortMotionLengthSeconds);
    s.gridSize = std::clamp(s.gridSize, kMinGridSize, kMaxGridSize);
    if (s.maskFileSize < 0)
        s.maskFileSize = 0;
    s.minObjectPercent = std::clamp(s.minObjectPercent, 0, kMaxMinObjectPercent);
    s.minEventFrames = std::clamp(s.minEventFrames, kMinMinEventFrames, kMaxMinEventFrames);
    return s;
}

MotionSettings motionSettingsFromRecord(const common::MotionSettings& record)
{
    MotionSettings s;
    // A negative percentage in the file must not wrap to a huge unsigned threshold.
    s.volumeThresholdPercent = record.motionVolumeThreshold < 0 ? 0u : static_cast<unsigned>(record.motionVolumeThreshold);
    s.levelThreshold = record.motionValueThreshold;
    // Any non-zero value counts as set, so a stored 2 reads as true and is later written back as
    // 1.
    s.ignoreShortMotion = record.ignoreShortMotion != 0;
    s.shortMotionLengthSeconds = record.shortMotionLengthSeconds;
    s.displayGrid = record.displayGrid != 0;
    s.transparentMask = record.transparentMask != 0;
    s.gridSize = record.gridSize;
    s.maskFileName = record.maskFileName;
    s.maskFileSize = record.maskFileSize;
    s.ignoreLightChange = record.ignoreLightChange != 0;
    s.minObjectPercent = record.minObjectPercent;
    s.minEventFrames = record.minEventFrames;
    s.tamper = record.tamper != 0;
    return s.clamped();
}

common::MotionSettings motionSettingsToRecord(const MotionSettings& settings)
{
    // Clamping first means no out-of-range value reaches the record, whoever built the settings.
    const MotionSettings s = settings.clamped();
    common::MotionSettings record;
    record.motionVolumeThreshold = static_cast<int32_t>(s.volumeThresholdPercent);
    record.motionValueThreshold = s.levelThreshold;
    record.ignoreShortMotion = s.ignoreShortMotion ? 1 : 0;
    record.shortMotionLengthSeconds = s.shortMotionLengthSeconds;
    record.displayGrid = s.displayGrid ? 1 : 0;
    record.transparentMask = s.transparentMask ? 1 : 0;
    record.gridSize = s.gridSize;
    // The file keeps a 32-bit size; a mask is a few hundred kilobytes at most.
    record.maskFileSize = s.maskFileSize > INT32_MAX ? 0 : static_cast<int32_t>(s.maskFileSize);
    record.maskFileName = s.maskFileName;
    record.ignoreLightChange = s.ignoreLightChange ? 1 : 0;
    record.minObjectPercent = s.minObjectPercent;
    record.minEventFrames = s.minEventFrames;
    record.tamper = s.tamper ? 1 : 0;
    return record;
}

} // namespace vantry::station
