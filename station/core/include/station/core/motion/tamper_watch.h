#pragma once

#include "station/core/motion/small_picture.h"

#include <cstdint>
#include <vector>

namespace vantry::station {

// What somebody who wants to go unseen does to a camera first.
enum class TamperAlarm { None, Covered, TurnedAway, OutOfFocus };

// Watches one camera's whole picture for being covered or blinded, turned away or put out of
// focus. Each analysed picture is compared with a reference that follows the calm picture
// slowly (about 25 s at five pictures a second), so a sunset or a parked car becomes part of
// it, while a sudden change is held against the view from before. A change has to last
// before it is an alarm, and an alarm ends only after the picture has looked normal for a
// while, so a person walking past the lens never raises one.
class TamperWatch {
public:
    static constexpr int64_t kCoveredSeconds = 5;
    static constexpr int64_t kTurnedAwaySeconds = 10;
    static constexpr int64_t kOutOfFocusSeconds = 10;
    static constexpr int64_t kNormalAgainSeconds = 10;
    // Pictures that build the first reference, without judging anything.
    static constexpr int kLearningPictures = 10;

    // Covered: almost no contrast left where there was some, or almost black or white after
    // a jump of the brightness.
    static constexpr double kUniformDeviation = 6.0;
    static constexpr double kStructuredDeviation = 15.0;
    static constexpr double kDarkMean = 40.0;
    static constexpr double kBrightMean = 215.0;
    static constexpr double kBrightnessJump = 40.0;
    // Out of focus: sharpness down by more than 60 %.
    static constexpr double kSharpnessKept = 0.4;
    static constexpr double kMinDeviationForFocus = 10.0;
    // Turned away: the edges no longer lie where they lay, and the new view holds still
    // (things moving through the picture change it from one picture to the next; a camera
    // that was turned shows a steady other view).
    static constexpr double kEdgeCorrelationKept = 0.4;
    static constexpr double kMinEdgeDeviation = 2.0;
    static constexpr double kSteadyCorrelation = 0.7;

    // Forget the reference (a new picture size, detection restarted, the watch switched on).
    void reset();

    // One picture of the whole view at `seconds` (the frame time). True when alarm() changed.
    bool analyse(const SmallPicture& picture, int64_t seconds);

    TamperAlarm alarm() const { return alarm_; }
    // What the last picture looked like against the reference, alarm or not yet.
    TamperAlarm lastLook() const { return look_; }
    bool isLearning() const { return pictures_ < kLearningPictures; }

    // The last picture's figures, for diagnostics and the tests.
    struct Figures {
        PictureMeasures picture;
        PictureMeasures reference;
        double edgeCorrelation = 1.0;   // against the reference
        double steadyCorrelation = 1.0; // against the picture before
        double referenceEdgeDeviation = 0.0;
    };
    const Figures& lastFigures() const { return figures_; }

private:
    void learn(const SmallPicture& picture, const PictureMeasures& measures, int shift);
    TamperAlarm classify() const;
    static int64_t holdFor(TamperAlarm look);

    int width_ = 0;
    int height_ = 0;
    int pictures_ = 0;
    std::vector<int32_t> reference_; // brightness x 256
    PictureMeasures referenceMeasures_;
    SmallPicture referencePicture_;
    SmallPicture half_;
    std::vector<int16_t> edges_;
    std::vector<int16_t> previousEdges_;
    std::vector<int16_t> referenceEdges_;
    int referenceEdgesAge_ = 0; // pictures until its edges are drawn anew
    Figures figures_;

    TamperAlarm alarm_ = TamperAlarm::None;
    TamperAlarm look_ = TamperAlarm::None;
    TamperAlarm suspect_ = TamperAlarm::None;
    int64_t suspectSince_ = 0;
    bool normalRun_ = false;
    int64_t normalSince_ = 0;
    int64_t lastSeconds_ = 0;
};

} // namespace vantry::station
