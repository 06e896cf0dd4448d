/*
 * Detects a camera that is covered, turned away or out of focus by comparing each small picture
 * with a learned reference. The reference is kept per pixel in fixed point with eight fraction
 * bits, together with reference measures. Both follow the picture quickly over the first
 * kLearningPictures pictures, then slowly, and only while no alarm stands and the picture looks
 * normal. After learning, classify names a look for each picture; a look becomes the alarm once it
 * has lasted its hold time, and an alarm clears after kNormalAgainSeconds of normal pictures.
 * analyse returns true when the alarm changes.
 */
#include "station/core/motion/tamper_watch.h"

#include <algorithm>

namespace vantry::station {

namespace {

// The reference follows the calm picture by 1/2^shift per analysed picture.
constexpr int kLearningShift = 2;
// Shift 7 moves the reference 1/128 of the way per calm picture.
constexpr int kFollowingShift = 7;
// After learning, the reference edges are redrawn every fifth analysed picture.
constexpr int kReferenceEdgesPictures = 5;

void follow(double& value, double target, int shift)
{
    // Moves value by 1/2^shift of the gap to target: 10 toward 18 with shift 2 gives 12.
    value += (target - value) / static_cast<double>(1 << shift);
}

} // namespace

// With the size back at zero, the next picture counts as a new view and seeds the reference anew.
void TamperWatch::reset()
{
    width_ = 0;
    height_ = 0;
    pictures_ = 0;
    reference_.clear();
    edges_.clear();
    previousEdges_.clear();
    referenceEdges_.clear();
    referenceEdgesAge_ = 0;
    referenceMeasures_ = PictureMeasures {};
    figures_ = Figures {};
    alarm_ = TamperAlarm::None;
    look_ = TamperAlarm::None;
    suspect_ = TamperAlarm::None;
    suspectSince_ = 0;
    normalRun_ = false;
    normalSince_ = 0;
    lastSeconds_ = 0;
}

// None gives 0, but it is only asked for looks other than None.
int64_t TamperWatch::holdFor(TamperAlarm look)
{
    switch (look) {
    case TamperAlarm::Covered:
        return kCoveredSeconds;
    case TamperAlarm::TurnedAway:
        return kTurnedAwaySeconds;
    case TamperAlarm::OutOfFocus:
        return kOutOfFocusSeconds;
    case TamperAlarm::None:
        break;
    }
    return 0;
}

void TamperWatch::learn(const SmallPicture& picture, const PictureMeasures& measures, int shift)
{
    for (size_t i = 0; i < reference_.size(); ++i)
        reference_[i] += ((static_cast<int32_t>(picture.pixels[i]) << 8) - reference_[i]) >> shift;
    follow(referenceMeasures_.mean, measures.mean, shift);
    follow(referenceMeasures_.deviation, measures.deviation, shift);
    follow(referenceMeasures_.sharpness, measures.sharpness, shift);
}

bool TamperWatch::analyse(const SmallPicture& picture, int64_t seconds)
{
    if (picture.isNull())
        return false;
    bool changed = false;
    if (picture.width != width_ || picture.height != height_) {
        // Another picture size is another view: start over, and say so when an alarm stood.
        changed = alarm_ != TamperAlarm::None;
        reset();
        width_ = picture.width;
        height_ = picture.height;
    }
    if (pictures_ > 0 && seconds < lastSeconds_) {
        // The clock was set back: measure from now instead of waiting for the old time.
        suspectSince_ = std::min(suspectSince_, seconds);
        normalSince_ = std::min(normalSince_, seconds);
    }
    lastSeconds_ = seconds;

    const PictureMeasures measures = measurePicture(picture);
    // The first picture becomes the reference outright, so learning starts from the scene rather
    // than from zero.
    if (pictures_ == 0) {
        reference_.resize(picture.pixels.size());
        for (size_t i = 0; i < reference_.size(); ++i)
            reference_[i] = static_cast<int32_t>(picture.pixels[i]) << 8;
        referenceMeasures_ = measures;
    }
    // While learning, edges are drawn so the first classified picture has previous edges to
    // compare with. Nothing is classified here and the alarm cannot change.
    if (pictures_ < kLearningPictures) {
        shrinkPicture(picture, 2, half_);
        edgeMap(half_, edges_);
        learn(picture, measures, kLearningShift);
        ++pictures_;
        figures_.picture = measures;
        figures_.reference = referenceMeasures_;
        return changed;
    }

    // The reference moves by 1/128 a picture at most: its edges are drawn anew once a second.
    if (referenceEdgesAge_ <= 0 || referenceEdges_.empty()) {
        referencePicture_.width = width_;
        referencePicture_.height = height_;
        referencePicture_.pixels.resize(reference_.size());
        for (size_t i = 0; i < reference_.size(); ++i)
            referencePicture_.pixels[i] = static_cast<uint8_t>(std::clamp((reference_[i] + 128) >> 8, 0, 255));
        // Edges on a picture halved once more: a camera shaking by a pixel in the wind keeps
        // its edges where they were, and the noise of a dark picture averages out.
        shrinkPicture(referencePicture_, 2, half_);
        edgeMap(half_, referenceEdges_);
        figures_.referenceEdgeDeviation = deviationOf(referenceEdges_);
        referenceEdgesAge_ = kReferenceEdgesPictures;
    }
    --referenceEdgesAge_;
    // The swap keeps the last picture's edges for the steadiness test.
    edges_.swap(previousEdges_);
    shrinkPicture(picture, 2, half_);
    edgeMap(half_, edges_);

    figures_.picture = measures;
    figures_.reference = referenceMeasures_;
    figures_.edgeCorrelation = correlation(edges_, referenceEdges_);
    figures_.steadyCorrelation = previousEdges_.size() == edges_.size() ? correlation(edges_, previousEdges_) : 0.0;
    look_ = classify();

    // Without an alarm, only calm pictures teach the reference, so a tampered view is not learned
    // while its hold runs.
    if (alarm_ == TamperAlarm::None) {
        if (look_ == TamperAlarm::None) {
            suspect_ = TamperAlarm::None;
            learn(picture, measures, kFollowingShift);
        } else {
            if (look_ != suspect_) {
                suspect_ = look_;
                suspectSince_ = seconds;
            }
            // A look that changes restarts the count: Covered seen at 10 and 11 seconds, then
            // TurnedAway at 12, starts TurnedAway's hold at 12.
            if (seconds - suspectSince_ >= holdFor(look_)) {
                alarm_ = look_;
                normalRun_ = false;
                changed = true;
            }
        }
        return changed;
    }

    // An alarm stands: the reference stays as it was before, until the picture is normal
    // again for long enough.
    if (look_ == TamperAlarm::None) {
        suspect_ = TamperAlarm::None;
        if (!normalRun_) {
            normalRun_ = true;
            normalSince_ = seconds;
        }
        if (seconds - normalSince_ >= kNormalAgainSeconds) {
            alarm_ = TamperAlarm::None;
            normalRun_ = false;
            changed = true;
        }
        return changed;
    }
    normalRun_ = false;
    // The standing look keeps the alarm. Setting suspect_ means a later, different look starts its
    // own hold afresh.
    if (look_ == alarm_) {
        suspect_ = look_;
        return changed;
    }
    // A different tamper look replaces the standing alarm once it has lasted its own hold.
    if (look_ != suspect_) {
        suspect_ = look_;
        suspectSince_ = seconds;
    }
    if (seconds - suspectSince_ >= holdFor(look_)) {
        alarm_ = look_;
        changed = true;
    }
    return changed;
}

// Tests run in order, so a covered picture is never reported as blurred or turned. Covered means
// the picture went flat while the reference had structure, or went dark or bright by a jump.
// OutOfFocus means sharpness fell below a share of a structured reference's. TurnedAway means
// edges no longer match the reference yet match the previous picture, so the view has settled
// rather than moving.
TamperAlarm TamperWatch::classify() const
{
    const PictureMeasures& now = figures_.picture;
    const PictureMeasures& before = figures_.reference;
    const bool uniform = now.deviation < kUniformDeviation && before.deviation >= kStructuredDeviation;
    const bool black = now.mean < kDarkMean && before.mean - now.mean >= kBrightnessJump;
    const bool white = now.mean > kBrightMean && now.mean - before.mean >= kBrightnessJump;
    if (uniform || black || white)
        return TamperAlarm::Covered;
    if (before.deviation >= kMinDeviationForFocus && before.sharpness > 0.0 && now.sharpness < kSharpnessKept * before.sharpness)
        return TamperAlarm::OutOfFocus;
    if (figures_.referenceEdgeDeviation >= kMinEdgeDeviation && figures_.edgeCorrelation < kEdgeCorrelationKept
        && figures_.steadyCorrelation >= kSteadyCorrelation)
        return TamperAlarm::TurnedAway;
    return TamperAlarm::None;
}

} // namespace vantry::station
