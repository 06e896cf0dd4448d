// The rules of playback that need no media framework: the record's times and events as the
// slider and the jumps use them, Forward and Backward between events, the rate table, the
// zoom sizes and the mute volume.
#pragma once

#include "common/record_info.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace vantry::player {

// Without record information Forward and Backward move by this much.
inline constexpr int32_t kPlainJumpSeconds = 5;

struct EventSpan {
    int32_t start = 0; // seconds since 1970
    int32_t end = 0;
};

struct RecordTimes {
    bool hasInfo = false; // false: the file carries no record information
    int32_t start = 0;
    int32_t end = 0;
    std::vector<EventSpan> events; // as read, with starts before the record moved to its start
};

// From a file's record information: an event starting before the record starts at the
// record's start; an end before the record's start becomes the event's start + 1 s.
RecordTimes RecordTimesFromInfo(const common::RecordInfo& info);

// Where Forward and Backward go, as seconds from the record's start. position: the current
// position in seconds from the record's start; duration: the playable length (only used to
// keep the 5-second steps of a file without information inside the file).
double ForwardTarget(const RecordTimes& times, double positionSeconds, double durationSeconds);
double BackwardTarget(const RecordTimes& times, double positionSeconds);

// Event marks on the slider: each event's start and end as 100-ns offsets from the record's
// start (never negative).
struct EventMark {
    int64_t start100ns = 0;
    int64_t end100ns = 0;
};
std::vector<EventMark> EventMarks(const RecordTimes& times);

// The slider counts frames from 1: position p stands for media time (p - 1) x frame duration.
// SliderPositionOf gives the picture showing at a media time (it may have begun before it).
int64_t SliderPositionOf(int64_t mediaTime100ns, int64_t frameDuration100ns);
int64_t MediaTimeOf(int64_t sliderPosition, int64_t frameDuration100ns);
// The first picture that begins at or after a media time: where a moment begins on the slider
// (an event's mark), and where a jump to it lands, so that the picture, the slider and the
// time in the status line all lie in the moment's own second, not in the one before.
int64_t FirstSliderPositionAtOrAfter(int64_t mediaTime100ns, int64_t frameDuration100ns);

struct RateEntry {
    int commandId;
    int numerator;
    int denominator;
    const char* text; // shown in the title area
    double value() const { return static_cast<double>(numerator) / denominator; }
};
inline constexpr std::array<RateEntry, 9> kRates { {
    { 32771, 1, 16, " (x1/16)" },
    { 32772, 1, 8, " (x1/8)" },
    { 32773, 1, 4, " (x1/4)" },
    { 32774, 1, 2, " (x1/2)" },
    { 32775, 1, 1, " (x1)" },
    { 32776, 2, 1, " (x2)" },
    { 32777, 4, 1, " (x4)" },
    { 32778, 8, 1, " (x8)" },
    { 32779, 16, 1, " (x16)" },
} };
inline constexpr size_t kNormalRateIndex = 4;
const RateEntry* RateForCommand(int commandId);

struct VideoSize {
    int width = 0;
    int height = 0;
    bool operator==(const VideoSize&) const = default;
};
// 256 x 240 counts as 320 x 240. Not zoomed: up to 360 wide at its size, wider at half size;
// zoomed: up to 360 wide at double size, wider at its size.
VideoSize DisplaySize(VideoSize native, bool zoomed);

// Mute on the player's volume scale (hundredths of a decibel, 0 full, -10000 silent): a volume
// other than 0 becomes 0, and 0 becomes -10000.
int32_t ToggledVolume(int32_t volume);
// That scale on GStreamer's linear volume, and back (-10000 is silence, 0 is 1.0).
double LinearVolume(int32_t volume);
int32_t VolumeFromLinear(double linear);

} // namespace vantry::player
