/*
 * Drives motion detection for one camera. Each tick takes the newest frame from the FrameStore,
 * lets the detector compare it in a slot, and passes the result to that slot's filter. For the
 * Live slot, the verdict also goes to the tracker and to the light-change note. Tamper watching
 * for Live works from the shrunk whole view, even when no slot is comparing. Settings pass through
 * the detector first and are then spread to the tracker, the Live filter and the tamper watcher by
 * applyChoices.
 */
#include "station/core/motion/motion_monitor.h"

namespace vantry::station {

MotionMonitor::MotionMonitor(int cameraIndex, FrameStore& store, MotionListener* listener)
    : cameraIndex_(cameraIndex)
    , store_(store)
    , listener_(listener)
    , tracker_(cameraIndex, listener)
{
    // The preview draws what is kept and what is ignored even with every choice off.
    filters_[static_cast<size_t>(DetectionSlot::Preview)].setKeepsGrid(true);
}

// Returns 1 when the slot is already running. Otherwise the detector is brought to the store's
// format before the slot starts, since startSlot fails without a valid format.
int MotionMonitor::startDetection(DetectionSlot slot)
{
    if (detector_.isActive(slot))
        return 1;
    const FrameFormat format = store_.format();
    if (format != detector_.frameFormat())
        detector_.setFrameFormat(format);
    if (!detector_.startSlot(slot))
        return 0;
    store_.reset();
    filter(slot).reset();
    lastStamp_[static_cast<int>(slot)] = FrameStamp {};
    return 1;
}

void MotionMonitor::stopDetection(DetectionSlot slot)
{
    if (!detector_.isActive(slot))
        return;
    detector_.stopSlot(slot);
    store_.release();
    filter(slot).reset();
    // Only the Live slot feeds the tracker, so only stopping it stops the tracker.
    if (slot == DetectionSlot::Live)
        tracker_.stop();
}

bool MotionMonitor::tick(DetectionSlot slot)
{
    const bool comparing = detector_.isActive(slot);
    // Tamper watching applies to the Live slot alone. When that slot is not comparing, shrinkFrame
    // still supplies the whole view.
    const bool watching = slot == DetectionSlot::Live && isTamperWatched();
    if (!comparing && !watching)
        return false;
    FrameStamp& last = lastStamp_[static_cast<int>(slot)];
    FrameFormat format;
    const size_t bytes = store_.getNewest(&frame_, last, std::chrono::milliseconds(0), &format);
    if (bytes == 0)
        return false;
    if (format != detector_.frameFormat())
        detector_.setFrameFormat(format);

    // Marks the whole view stale; the detector fills it again when it takes the frame.
    wholeView_.width = 0;
    wholeView_.height = 0;
    bool motion = false;
    if (comparing) {
        const bool compared = detector_.processFrame(slot, frame_.data(), bytes, watching ? &wholeView_ : nullptr);
        const FilterVerdict verdict = filter(slot).judge(compared, detector_, slot);
        // Only a Kept verdict counts as motion. Light changes, missing objects and too-short runs
        // do not.
        motion = verdict == FilterVerdict::Kept;
        if (slot == DetectionSlot::Live) {
            if (verdict == FilterVerdict::LightChange)
                noteLightChange(last.second);
            tracker_.onFrame(motion, last.second);
        }
    } else {
        detector_.shrinkFrame(frame_.data(), bytes, wholeView_);
    }
    if (watching && !wholeView_.isNull())
        tamper_.analyse(wholeView_, last.second);
    if (observer_ && comparing)
        observer_(slot, motion);
    return true;
}

void MotionMonitor::noteLightChange(int64_t frameSeconds)
{
    // A flickering lamp must not fill the log: one note a minute says enough.
    if (lightNoted_ && frameSeconds >= lightNotedAt_ && frameSeconds - lightNotedAt_ < kLightNoteSpacingSeconds)
        return;
    lightNoted_ = true;
    lightNotedAt_ = frameSeconds;
    if (listener_)
        listener_->onDetectionNote(cameraIndex_, DetectionNote::LightChangeIgnored);
}

void MotionMonitor::applyChoices()
{
    const MotionSettings& s = detector_.settings();
    tracker_.setShortMotion(s.ignoreShortMotion, s.shortMotionLengthSeconds);
    MotionFilterSettings choices;
    choices.ignoreLightChange = s.ignoreLightChange;
    choices.minObjectPercent = s.minObjectPercent;
    choices.minEventFrames = s.minEventFrames;
    // Only the Live filter takes these choices. The Preview filter keeps its own.
    filter(DetectionSlot::Live).setSettings(choices);
    if (!s.tamper)
        tamper_.reset();
}

int MotionMonitor::setOptions(const MotionOptions& options)
{
    // Choices are spread only after the detector has accepted every field.
    if (!detector_.setOptions(options))
        return 0;
    applyChoices();
    return 1;
}

void MotionMonitor::loadSettings(const MotionSettings& settings)
{
    // The detector clamps the settings first, and applyChoices then reads those clamped values.
    detector_.loadSettings(settings);
    applyChoices();
}

} // namespace vantry::station
