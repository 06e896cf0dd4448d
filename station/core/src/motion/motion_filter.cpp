#include "station/core/motion/motion_filter.h"

#include "station/core/motion/motion_detector.h"

#include <algorithm>
#include <cmath>

namespace vantry::station {

namespace {

// Long runs of motion only need to be known as "long enough".
constexpr int kConsecutiveCap = 1 << 20;

} // namespace

void MotionFilter::setSettings(const MotionFilterSettings& settings)
{
    if (settings == settings_)
        return;
    settings_ = settings;
    consecutive_ = 0;
}

void MotionFilter::reset()
{
    scene_.clear();
    standsOut_.clear();
    sceneColumns_ = 0;
    sceneRows_ = 0;
    consecutive_ = 0;
    lastVerdict_ = FilterVerdict::NoMotion;
    largestHundredths_ = 0;
    lastMeanStep_ = 0.0;
    grid_.clear();
}

FilterVerdict MotionFilter::judge(bool motion, const MotionDetector& detector, DetectionSlot slot)
{
    const bool objects = settings_.minObjectPercent > 0;
    largestHundredths_ = 0;
    lastMeanStep_ = 0.0;
    bool light = false;
    // The light filter looks only at motion; the scene behind objects has to follow every
    // picture, motion or not.
    if (keepsGrid_ || objects || (settings_.ignoreLightChange && motion)) {
        const auto& mask = detector.mask();
        grid_.build(detector.previousPicture(slot), detector.currentPicture(slot), detector.differencePicture(slot),
                    mask ? &*mask : nullptr, detector.levelThreshold(slot));
        lastMeanStep_ = grid_.meanStep();
        // A light change takes the scene anew whether or not it is ignored: the scene from
        // before says nothing about what stands out in the new light.
        const bool lightChanged = motion && isLightChange();
        light = lightChanged && settings_.ignoreLightChange;
        if (keepsGrid_ || objects) {
            markStandingOut(detector.levelThreshold(slot));
            uint64_t largest = 0;
            for (const auto& region : grid_.findRegions(&standsOut_))
                if (region.moving)
                    largest = std::max(largest, region.watchedPixels);
            const uint64_t watched = grid_.watchedPixels();
            largestHundredths_ = watched == 0 ? 0 : static_cast<int>(largest * 10000u / watched);
            // At least the chosen share of the watched area, rounded up to whole pixels.
            minObjectPixels_ = (static_cast<uint64_t>(std::max(settings_.minObjectPercent, 0)) * watched + 99u) / 100u;
            followScene(lightChanged);
        }
    } else {
        grid_.clear();
    }

    if (!motion) {
        consecutive_ = 0;
        return lastVerdict_ = FilterVerdict::NoMotion;
    }
    if (light) {
        consecutive_ = 0;
        return lastVerdict_ = FilterVerdict::LightChange;
    }
    if (objects && !hasObject()) {
        consecutive_ = 0;
        return lastVerdict_ = FilterVerdict::NoObject;
    }
    consecutive_ = std::min(consecutive_ + 1, kConsecutiveCap);
    if (consecutive_ < settings_.minEventFrames)
        return lastVerdict_ = FilterVerdict::TooShort;
    return lastVerdict_ = FilterVerdict::Kept;
}

void MotionFilter::markStandingOut(int levelThreshold)
{
    const int cells = grid_.cellCount();
    if (grid_.columns() != sceneColumns_ || grid_.rows() != sceneRows_ || scene_.size() != static_cast<size_t>(cells)) {
        // A new picture size (or the first picture): the scene is what the camera shows now.
        sceneColumns_ = grid_.columns();
        sceneRows_ = grid_.rows();
        scene_.resize(static_cast<size_t>(cells));
        for (int i = 0; i < cells; ++i)
            scene_[static_cast<size_t>(i)] = static_cast<float>(grid_.cellMean(i));
    }
    const double levels = std::max(kMinStandOutLevels, levelThreshold / 2.0);
    standsOut_.assign(static_cast<size_t>(cells), 0);
    uint64_t standingOut = 0;
    for (int i = 0; i < cells; ++i) {
        const bool out = std::abs(grid_.cellMean(i) - scene_[static_cast<size_t>(i)]) >= levels;
        standsOut_[static_cast<size_t>(i)] = out ? 1 : 0;
        if (out)
            standingOut += grid_.cell(i % grid_.columns(), i / grid_.columns()).watched;
    }
    // When most of the picture stands out, the scene is what is out of date (the camera's
    // exposure crept after a light change, the picture came back after a cover), not the
    // picture: take it anew.
    if (grid_.watchedPixels() > 0
        && static_cast<double>(standingOut) >= kLightSpreadShare * static_cast<double>(grid_.watchedPixels())) {
        for (int i = 0; i < cells; ++i)
            scene_[static_cast<size_t>(i)] = static_cast<float>(grid_.cellMean(i));
        std::fill(standsOut_.begin(), standsOut_.end(), 0);
    }
}

void MotionFilter::followScene(bool takeAnew)
{
    for (int i = 0; i < static_cast<int>(scene_.size()); ++i) {
        const double mean = grid_.cellMean(i);
        float& scene = scene_[static_cast<size_t>(i)];
        // After a light change the old scene says nothing about the new one.
        const double rate = takeAnew ? 1.0 : standsOut_[static_cast<size_t>(i)] ? kSceneAbsorbing : kSceneFollowing;
        scene = static_cast<float>(scene + (mean - scene) * rate);
    }
}

bool MotionFilter::isLightChange() const
{
    if (grid_.isEmpty())
        return false;
    return std::abs(lastMeanStep_) >= kLightStepLevels && grid_.shareOfCellsStepping(kLitCellLevels) >= kLightSpreadShare;
}

bool MotionFilter::hasObject() const
{
    if (grid_.isEmpty() || grid_.watchedPixels() == 0)
        return false;
    for (const auto& region : grid_.regions())
        if (region.moving && region.watchedPixels >= minObjectPixels_)
            return true;
    return false;
}

CellView MotionFilter::cellView(int column, int row) const
{
    if (grid_.isEmpty() || column < 0 || row < 0 || column >= grid_.columns() || row >= grid_.rows())
        return CellView::Quiet;
    const ChangeGrid::Cell& cell = grid_.cell(column, row);
    if (cell.watched == 0)
        return CellView::Unwatched;
    const int index = grid_.regionOf(column, row);
    const auto& regions = grid_.regions();
    const bool inObject = index >= 0 && static_cast<size_t>(index) < regions.size() && regions[static_cast<size_t>(index)].moving;
    const bool counted = lastVerdict_ == FilterVerdict::Kept || lastVerdict_ == FilterVerdict::TooShort;
    if (counted && inObject
        && (settings_.minObjectPercent <= 0 || regions[static_cast<size_t>(index)].watchedPixels >= minObjectPixels_))
        return CellView::Kept;
    // Everything else that changed: a light change, scattered pixels, an object too small,
    // changes below the volume threshold.
    return cell.changed > 0 || inObject ? CellView::Ignored : CellView::Quiet;
}

} // namespace vantry::station
