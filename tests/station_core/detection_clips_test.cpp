// The clips of a yard through the station's motion analysis, as a camera feeds it: which
// clips give motion events with the old choices and with the filters against false alarms,
// and which make the tamper watch raise (and clear) an alarm.
#include "station/core/motion/motion_monitor.h"

#include "scene_clips.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace vantry::station {
namespace {

using test::Clip;

class ManualClock final : public Clock {
public:
    int64_t nowSeconds() const override { return now; }
    int64_t now = 0;
};

constexpr int64_t kClipStart = 1'700'000'000;

using Period = std::pair<int64_t, int64_t>; // event begin and end, seconds from the clip's start

class EventLog final : public MotionListener {
public:
    void onMotionEvent(int, MotionEvent event, uint32_t value) override
    {
        events.push_back(std::to_string(messageOf(event)) + "@" + std::to_string(value));
        if (event == MotionEvent::EventBegin) {
            ++eventsBegun;
            periods.emplace_back(value - kClipStart, -1);
        }
        if (event == MotionEvent::EventEnd && !periods.empty())
            periods.back().second = value - kClipStart;
    }
    void onDetectionNote(int, DetectionNote note) override
    {
        if (note == DetectionNote::LightChangeIgnored)
            ++lightNotes;
    }
    std::vector<std::string> events;
    std::vector<Period> periods;
    int eventsBegun = 0;
    int lightNotes = 0;
};

int64_t frameSecond(int n)
{
    return kClipStart + n / test::kClipRate;
}

struct TamperChange {
    int64_t second; // from the clip's start
    TamperAlarm alarm;
};

struct ClipResult {
    std::vector<std::string> events;
    std::vector<Period> periods;
    int eventsBegun = 0;
    int lightNotes = 0;
    std::vector<TamperChange> tamper;
    std::string trace; // figures of the pictures around each change, to see why
};

const char* nameOf(TamperAlarm alarm)
{
    switch (alarm) {
    case TamperAlarm::None:
        return "none";
    case TamperAlarm::Covered:
        return "covered";
    case TamperAlarm::TurnedAway:
        return "turned away";
    case TamperAlarm::OutOfFocus:
        return "out of focus";
    }
    return "?";
}

const char* nameOf(FilterVerdict verdict)
{
    switch (verdict) {
    case FilterVerdict::NoMotion:
        return "-";
    case FilterVerdict::Kept:
        return "kept";
    case FilterVerdict::LightChange:
        return "light";
    case FilterVerdict::NoObject:
        return "no object";
    case FilterVerdict::TooShort:
        return "too short";
    }
    return "?";
}

// The clip through a monitor with these choices, as the hub's timer would feed it.
ClipResult runThroughMonitor(const Clip& clip, const MotionOptions& options)
{
    ManualClock clock;
    FrameStore store(clock);
    store.setFormat(makeFrameFormat(PixelFormat::I420, test::kClipWidth, test::kClipHeight));
    EventLog log;
    MotionMonitor monitor(0, store, &log);
    MotionSettings settings;
    monitor.loadSettings(settings);
    EXPECT_EQ(monitor.setOptions(options), 1);
    EXPECT_EQ(monitor.startDetection(), 1);
    ClipResult result;
    TamperAlarm shown = TamperAlarm::None;
    std::ostringstream trace;
    for (int n = 0; n < clip.pictures; ++n) {
        clock.now = frameSecond(n);
        const auto frame = test::clipFrame(clip, n);
        store.deliver(frame.data(), frame.size());
        EXPECT_TRUE(monitor.tick());
        const auto& f = monitor.tamperWatch().lastFigures();
        const FilterVerdict verdict = monitor.filter(DetectionSlot::Live).lastVerdict();
        static const bool traceAll = std::getenv("VANTRY_CLIP_TRACE") && std::string(std::getenv("VANTRY_CLIP_TRACE")) == "all";
        if (traceAll || verdict != FilterVerdict::NoMotion || monitor.tamperWatch().lastLook() != TamperAlarm::None)
            trace << "t=" << test::secondsOf(n) << " " << nameOf(verdict)
                  << " object=" << monitor.filter(DetectionSlot::Live).largestObjectHundredths() / 100.0
                  << "% step=" << monitor.filter(DetectionSlot::Live).lastMeanStep()
                  << " look=" << nameOf(monitor.tamperWatch().lastLook()) << " mean=" << f.picture.mean << "/" << f.reference.mean
                  << " dev=" << f.picture.deviation << "/" << f.reference.deviation << " sharp=" << f.picture.sharpness << "/"
                  << f.reference.sharpness << " edges=" << f.edgeCorrelation << " steady=" << f.steadyCorrelation << "\n";
        if (monitor.tamperAlarm() != shown) {
            shown = monitor.tamperAlarm();
            result.tamper.push_back({ clock.now - kClipStart, shown });
        }
    }
    monitor.stopDetection();
    result.events = log.events;
    result.periods = log.periods;
    result.eventsBegun = log.eventsBegun;
    result.lightNotes = log.lightNotes;
    result.trace = trace.str();
    return result;
}

// The plain comparison and the motion periods, without anything added since: the events a
// camera gave before the filters existed.
std::vector<std::string> runThroughComparisonAlone(const Clip& clip, const MotionOptions& options)
{
    EventLog log;
    MotionDetector detector;
    detector.setFrameFormat(makeFrameFormat(PixelFormat::I420, test::kClipWidth, test::kClipHeight));
    detector.setLevelThreshold(DetectionSlot::Live, options.levelThreshold);
    detector.setVolumeThreshold(DetectionSlot::Live, options.volumeThresholdPercent);
    EXPECT_EQ(detector.startSlot(DetectionSlot::Live), 1);
    MotionTracker tracker(0, &log);
    tracker.setShortMotion(options.ignoreShortMotion, options.shortMotionLengthSeconds);
    for (int n = 0; n < clip.pictures; ++n) {
        const auto frame = test::clipFrame(clip, n);
        tracker.onFrame(detector.processFrame(DetectionSlot::Live, frame.data(), frame.size()), frameSecond(n));
    }
    tracker.stop();
    return log.events;
}

MotionOptions oldChoices()
{
    return MotionOptions {}; // what an upgraded station reads: every new choice off
}

MotionOptions newChoices(int minObjectPercent)
{
    MotionOptions o;
    o.ignoreLightChange = true;
    o.minObjectPercent = minObjectPercent;
    o.minEventFrames = 2;
    o.tamper = true;
    return o;
}

std::string describe(const std::vector<TamperChange>& changes)
{
    std::string text;
    for (const auto& c : changes)
        text += std::string(nameOf(c.alarm)) + " at " + std::to_string(c.second) + " s; ";
    return text.empty() ? "no tamper alarm" : text;
}

struct ClipExpectation {
    Clip clip;
    std::vector<Period> oldEvents; // the events the plain comparison gives
    bool eventAtOnePercent;
    bool eventAtTenPercent;
    std::vector<TamperAlarm> tamper; // the alarms in order; each must clear again
};

class DetectionClips : public ::testing::TestWithParam<ClipExpectation> {};

TEST_P(DetectionClips, EventsAndTamperAlarmsPerChoice)
{
    const ClipExpectation& c = GetParam();

    // With the new choices off the monitor gives exactly the events of the plain comparison.
    const ClipResult old = runThroughMonitor(c.clip, oldChoices());
    EXPECT_EQ(old.events, runThroughComparisonAlone(c.clip, oldChoices())) << c.clip.name;
    EXPECT_EQ(old.periods, c.oldEvents) << c.clip.name;
    EXPECT_TRUE(old.tamper.empty()) << "the tamper watch is off: " << describe(old.tamper);
    EXPECT_EQ(old.lightNotes, 0);

    const ClipResult one = runThroughMonitor(c.clip, newChoices(1));
    // For tuning: the figures of every picture that was not plainly calm ("all": of every one).
    if (std::getenv("VANTRY_CLIP_TRACE"))
        std::printf("%s\n%s", c.clip.name.c_str(), one.trace.c_str());
    EXPECT_EQ(one.eventsBegun > 0, c.eventAtOnePercent) << c.clip.name << "\n" << one.trace;
    const ClipResult ten = runThroughMonitor(c.clip, newChoices(10));
    EXPECT_EQ(ten.eventsBegun > 0, c.eventAtTenPercent) << c.clip.name << "\n" << ten.trace;

    // Each tamper alarm is raised and then cleared by a normal picture.
    std::vector<TamperAlarm> got;
    for (const auto& change : one.tamper)
        got.push_back(change.alarm);
    std::vector<TamperAlarm> want;
    for (TamperAlarm alarm : c.tamper) {
        want.push_back(alarm);
        want.push_back(TamperAlarm::None);
    }
    EXPECT_EQ(got, want) << c.clip.name << ": " << describe(one.tamper) << "\n" << one.trace;
}

std::string clipTestName(const ::testing::TestParamInfo<ClipExpectation>& info)
{
    std::string name;
    for (char ch : info.param.clip.name)
        if (std::isalnum(static_cast<unsigned char>(ch)))
            name += ch;
    return name;
}

// Old choices: the events as the plain comparison gives them (level 80, any changed pixel),
// pinned here so that no later change of the comparison goes unnoticed.
INSTANTIATE_TEST_SUITE_P(
    Yard, DetectionClips,
    ::testing::Values(
        //               clip                    old events             1 %    10 %   tamper
        ClipExpectation { test::lightSwitchClip(), { { 4, 8 } }, false, false, {} },
        ClipExpectation { test::sunsetClip(), {}, false, false, {} },
        ClipExpectation { test::infraredClip(), { { 6, 6 } }, false, false, {} },
        ClipExpectation { test::rainClip(), { { 0, 11 } }, false, false, {} },
        ClipExpectation { test::smallFigureClip(), { { 1, 11 } }, true, false, {} },
        ClipExpectation { test::largeFigureClip(), { { 1, 11 } }, true, true, {} },
        ClipExpectation { test::coveredClip(), { { 6, 6 }, { 21, 21 } }, false, false, { TamperAlarm::Covered } },
        ClipExpectation { test::turnedClip(), { { 6, 7 }, { 22, 23 } }, true, false, { TamperAlarm::TurnedAway } },
        ClipExpectation { test::focusClip(), {}, false, false, { TamperAlarm::OutOfFocus } }),
    clipTestName);

} // namespace
} // namespace vantry::station
