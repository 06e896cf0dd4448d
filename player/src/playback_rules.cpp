/*
 * Holds the rules behind the player's controls: jumps from event to event within a record, slider
 * positions numbered by frame, display sizes, and a volume scale in hundredths of a decibel mapped
 * to linear gain.
 */
#include "player/playback_rules.h"

#include <algorithm>
#include <cmath>

namespace vantry::player {

RecordTimes RecordTimesFromInfo(const common::RecordInfo& info)
{
    RecordTimes times;
    times.hasInfo = true;
    times.start = info.start;
    times.end = info.end;
    for (const common::MotionPeriod& period : info.periods) {
        EventSpan span { period.start, period.end };
        // Events are clipped so that they start no earlier than the record, and one that ended
        // before it keeps one unit: with record start 1000, period 990-995 becomes 1000-1001.
        if (span.start < times.start)
            span.start = times.start;
        if (span.end < times.start)
            span.end = span.start + 1;
        times.events.push_back(span);
    }
    return times;
}

double ForwardTarget(const RecordTimes& times, double positionSeconds, double durationSeconds)
{
    if (!times.hasInfo || times.events.empty()) {
        const double target = positionSeconds + kPlainJumpSeconds;
        return durationSeconds > 0 ? std::min(target, durationSeconds) : target;
    }
    // Positions become absolute seconds on the record's timeline. With start 1000 and events
    // 1010-1020 and 1050-1060, position 15 is inside the first event and returns 20, position 20
    // returns 50, and anything past 1060 returns the record's end.
    const int32_t t = times.start + static_cast<int32_t>(std::floor(std::max(0.0, positionSeconds)));
    for (size_t i = 0; i < times.events.size(); ++i) {
        const EventSpan& event = times.events[i];
        if (i == 0 && t < event.start)
            return event.start - times.start;
        if (event.start <= t && t < event.end)
            return event.end - times.start;
        // A position exactly at the previous event's end (where the last Forward left it)
        // goes on to this event, not past every later one.
        if (i > 0 && t >= times.events[i - 1].end && t < event.start)
            return event.start - times.start;
    }
    return times.end - times.start;
}

double BackwardTarget(const RecordTimes& times, double positionSeconds)
{
    if (!times.hasInfo || times.events.empty())
        return std::max(0.0, positionSeconds - kPlainJumpSeconds);
    // With the same example, 55 returns 50, 50 returns 20 (the previous event's end), 12 returns
    // 10, and anything up to 10 returns 0.
    const int32_t t = times.start + static_cast<int32_t>(std::floor(std::max(0.0, positionSeconds)));
    if (t <= times.events.front().start)
        return 0;
    for (size_t i = 0; i < times.events.size(); ++i) {
        const EventSpan& event = times.events[i];
        if (event.start < t && t <= event.end)
            return event.start - times.start;
        if (i > 0 && t > times.events[i - 1].end && t <= event.start)
            return times.events[i - 1].end - times.start;
    }
    return times.events.back().end - times.start;
}

std::vector<EventMark> EventMarks(const RecordTimes& times)
{
    constexpr int64_t kUnitsPerSecond = 10'000'000;
    std::vector<EventMark> marks;
    for (const EventSpan& event : times.events) {
        const int64_t start = std::max<int64_t>(0, static_cast<int64_t>(event.start) - times.start);
        const int64_t end = std::max<int64_t>(start, static_cast<int64_t>(event.end) - times.start);
        // Relative seconds times 10^7 give 100-ns units.
        marks.push_back({ start * kUnitsPerSecond, end * kUnitsPerSecond });
    }
    return marks;
}

int64_t SliderPositionOf(int64_t mediaTime100ns, int64_t frameDuration100ns)
{
    if (frameDuration100ns <= 0)
        return 1;
    // Slider positions are 1-based frame numbers: with 400000-unit frames, time 800000 is position
    // 3, and MediaTimeOf(3) gives 800000 back.
    return std::max<int64_t>(0, mediaTime100ns) / frameDuration100ns + 1;
}

int64_t MediaTimeOf(int64_t sliderPosition, int64_t frameDuration100ns)
{
    return std::max<int64_t>(0, sliderPosition - 1) * std::max<int64_t>(0, frameDuration100ns);
}

int64_t FirstSliderPositionAtOrAfter(int64_t mediaTime100ns, int64_t frameDuration100ns)
{
    if (frameDuration100ns <= 0)
        return 1;
    // Rounds up: 800001 gives position 4, while 800000 stays at 3.
    return (std::max<int64_t>(0, mediaTime100ns) + frameDuration100ns - 1) / frameDuration100ns + 1;
}

const RateEntry* RateForCommand(int commandId)
{
    for (const RateEntry& rate : kRates)
        if (rate.commandId == commandId)
            return &rate;
    return nullptr;
}

VideoSize DisplaySize(VideoSize native, bool zoomed)
{
    constexpr int kSmallWidth = 360;
    // A 256x240 picture is shown at 320x240. After that, widths up to 360 count as small and are
    // doubled when zoomed, and larger pictures are halved when not zoomed: 704x576 unzoomed is
    // 352x288.
    if (native.width == 256 && native.height == 240)
        native = { 320, 240 };
    const bool small = native.width <= kSmallWidth;
    if (zoomed)
        return small ? VideoSize { native.width * 2, native.height * 2 } : native;
    return small ? native : VideoSize { native.width / 2, native.height / 2 };
}

int32_t ToggledVolume(int32_t volume)
{
    return volume != 0 ? 0 : -10000;
}

double LinearVolume(int32_t volume)
{
    if (volume <= -10000)
        return 0.0;
    if (volume >= 0)
        return 1.0;
    // -2000 gives a gain of 0.1, and VolumeFromLinear maps that back; gains at or below 0.00001
    // read as -10000.
    return std::pow(10.0, volume / 2000.0);
}

int32_t VolumeFromLinear(double linear)
{
    if (linear <= 0.00001)
        return -10000;
    if (linear >= 1.0)
        return 0;
    return static_cast<int32_t>(std::lround(2000.0 * std::log10(linear)));
}

} // namespace vantry::player
