#pragma once

#include "station/core/capture/frame_store.h"
#include "station/core/motion/motion_detector.h"
#include "station/core/motion/motion_events.h"
#include "station/core/motion/motion_filter.h"
#include "station/core/motion/motion_tracker.h"
#include "station/core/motion/small_picture.h"
#include "station/core/motion/tamper_watch.h"

#include <array>
#include <functional>
#include <vector>

namespace vantry::station {

// Motion analysis of one camera: takes the newest frame from the camera's frame store at
// each tick of the hub's 200 ms timer, runs the detector on it, lets the filters drop what
// is no intruder and runs the tracker on the rest. With the tamper watch on, the same frames
// (also while detection is off or paused) tell whether the camera was covered, turned away
// or put out of focus.
class MotionMonitor {
public:
    static constexpr int kTickIntervalMs = 200;
    static constexpr int64_t kLightNoteSpacingSeconds = 60;

    // Called for every frame a slot processed, for the mask editor and the options dialog.
    using FrameObserver = std::function<void(DetectionSlot slot, bool motion)>;

    MotionMonitor(int cameraIndex, FrameStore& store, MotionListener* listener);

    MotionDetector& detector() { return detector_; }
    const MotionDetector& detector() const { return detector_; }
    MotionTracker& tracker() { return tracker_; }
    const MotionTracker& tracker() const { return tracker_; }
    // The filters of each slot: the live one follows the settings, the preview one the
    // choices being tried in the options dialog.
    MotionFilter& filter(DetectionSlot slot) { return filters_[static_cast<size_t>(slot)]; }
    const MotionFilter& filter(DetectionSlot slot) const { return filters_[static_cast<size_t>(slot)]; }

    // Start detection: hands the detector the store's current format and arms the live slot;
    // 1 on success (also when already active), 0 when no picture format is known yet.
    int startDetection(DetectionSlot slot = DetectionSlot::Live);
    // Stop detection: an open motion period ends at once.
    void stopDetection(DetectionSlot slot = DetectionSlot::Live);
    bool isDetectionActive(DetectionSlot slot = DetectionSlot::Live) const { return detector_.isActive(slot); }

    // One tick: never waits for a frame (the hub's thread must not block); a frame already
    // processed is not processed again. Returns true when a frame was processed.
    bool tick(DetectionSlot slot = DetectionSlot::Live);

    // Options exchange; writing also refreshes the tracker's ignore-short copies, the live
    // filter and the tamper watch.
    MotionOptions options() const { return detector_.options(); }
    int setOptions(const MotionOptions& options);
    void loadSettings(const MotionSettings& settings);

    // The tamper watch: on with the camera's setting; its alarm is what the health checks read.
    bool isTamperWatched() const { return detector_.settings().tamper; }
    TamperAlarm tamperAlarm() const { return isTamperWatched() ? tamper_.alarm() : TamperAlarm::None; }
    const TamperWatch& tamperWatch() const { return tamper_; }

    void setFrameObserver(FrameObserver observer) { observer_ = std::move(observer); }

private:
    void applyChoices();
    void noteLightChange(int64_t frameSeconds);

    int cameraIndex_;
    FrameStore& store_;
    MotionListener* listener_;
    MotionDetector detector_;
    MotionTracker tracker_;
    std::array<MotionFilter, 2> filters_ {};
    TamperWatch tamper_;
    SmallPicture wholeView_;
    bool lightNoted_ = false;
    int64_t lightNotedAt_ = 0;
    FrameObserver observer_;
    FrameStamp lastStamp_[2];
    std::vector<uint8_t> frame_;
};

} // namespace vantry::station
