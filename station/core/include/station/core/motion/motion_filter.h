#pragma once

#include "station/core/motion/change_grid.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace vantry::station {

class MotionDetector;
enum class DetectionSlot;

// The choices against false alarms of one camera. All off is the plain comparison.
struct MotionFilterSettings {
    bool ignoreLightChange = false;
    int minObjectPercent = 0; // 0: no object size needed
    int minEventFrames = 1;   // consecutive analysed frames with motion before it counts
    bool isOff() const { return !ignoreLightChange && minObjectPercent <= 0 && minEventFrames <= 1; }
    friend bool operator==(const MotionFilterSettings&, const MotionFilterSettings&) = default;
};

// What the filter made of one comparison.
enum class FilterVerdict {
    NoMotion,    // the comparison found none
    Kept,        // motion
    LightChange, // the whole picture brightened or darkened at once
    NoObject,    // changes too scattered or too small to be an object
    TooShort,    // an object, but not yet in enough consecutive frames
};

// How the live preview draws one grid cell: part of an object that counts as motion, or with
// changes that do not count.
enum class CellView { Unwatched, Quiet, Kept, Ignored };

namespace detectiontext {
inline constexpr std::string_view kLightChangeIgnored = "Camera %s: a light change was ignored.";
} // namespace detectiontext

// Drops what the plain comparison found when it is no intruder: a light change (changes
// spread over most of the watched picture together with a step of its mean brightness), and
// changes that form no object of the chosen size in enough consecutive frames (rain, snow,
// sensor noise at night). It only ever drops motion, never adds any; with every choice off it
// passes the comparison through untouched and costs nothing.
//
// How big a moving thing is cannot be read from the comparison alone: the inside of an even
// coat looks the same from one picture to the next, so only its front and back edges change.
// The filter therefore keeps the brightness of each grid cell as the empty scene shows it
// (following slow changes within seconds, and taken anew after a light change), and an
// object is a region of cells that changed or stand out from that scene, with at least one
// changed cell in it.
class MotionFilter {
public:
    // A light change moves the mean brightness of the watched picture by this much or more...
    static constexpr double kLightStepLevels = 8.0;
    // ...and moves the brightness of cells covering this share of the watched picture by at
    // least kLitCellLevels. A person close to the lens covers far less than that.
    static constexpr double kLightSpreadShare = 0.6;
    static constexpr double kLitCellLevels = 4.0;
    // A cell stands out from the empty scene when its mean brightness is this far from it:
    // half the level threshold, and never less than a flicker of noise could give.
    static constexpr double kMinStandOutLevels = 10.0;
    // The scene follows a cell by 1/16 per analysed picture (about 3 s at five a second), a
    // cell that stands out by 1/256 (a parked car becomes scene in about a minute).
    static constexpr double kSceneFollowing = 1.0 / 16.0;
    static constexpr double kSceneAbsorbing = 1.0 / 256.0;

    void setSettings(const MotionFilterSettings& settings);
    const MotionFilterSettings& settings() const { return settings_; }
    // The preview shows its cells even with every choice off.
    void setKeepsGrid(bool keep) { keepsGrid_ = keep; }

    // One comparison of the slot: `motion` is what the comparison said.
    FilterVerdict judge(bool motion, const MotionDetector& detector, DetectionSlot slot);
    // Detection started anew: no frame before counts towards the consecutive ones.
    void reset();

    FilterVerdict lastVerdict() const { return lastVerdict_; }
    int consecutiveFrames() const { return consecutive_; }
    // The largest object of the last judged comparison, in hundredths of a percent of the
    // watched area (0 when the grid was not built).
    int largestObjectHundredths() const { return largestHundredths_; }
    double lastMeanStep() const { return lastMeanStep_; }
    const ChangeGrid& grid() const { return grid_; }
    CellView cellView(int column, int row) const;

private:
    bool isLightChange() const;
    bool hasObject() const;
    void markStandingOut(int levelThreshold);
    void followScene(bool takeAnew);

    MotionFilterSettings settings_;
    bool keepsGrid_ = false;
    ChangeGrid grid_;
    FilterVerdict lastVerdict_ = FilterVerdict::NoMotion;
    int consecutive_ = 0;
    int largestHundredths_ = 0;
    int keptRegionMinCells_ = 0;
    uint64_t minObjectPixels_ = 0;
    double lastMeanStep_ = 0.0;
    std::vector<float> scene_;       // per cell: the empty scene's mean brightness
    std::vector<uint8_t> standsOut_; // per cell: 1 when it stands out from the scene
    int sceneColumns_ = 0;
    int sceneRows_ = 0;
};

} // namespace vantry::station
