#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

#include <array>
#include <optional>
#include <vector>

namespace vantry::station::ui {

// Sizes of the split screen, from the cameras' capture sizes.
namespace geometry {

inline constexpr int kAllCameras = 40; // layout mode; 0..3 shows that camera alone

// The size one camera is shown at in the all-cameras layout.
QSize displaySize(const QSize& captureSize);
// The caption bar's height: the larger of the text height plus 4 and the icon height plus 4,
// or 0 without a caption.
int captionHeight(bool caption, int textHeight, int iconHeight);
// The cell of the all-cameras layout: the largest display size among the cameras with a
// device, or the skin's default when none has one.
QSize cellSize(const std::array<std::optional<QSize>, 4>& captureSizes, const QSize& defaultCell);
// The split-screen window for a layout mode.
QSize splitScreenSize(int layoutMode, const std::array<std::optional<QSize>, 4>& captureSizes, const QSize& defaultCell,
                      int captionHeight);

// The on-screen PTZ control: bands of this width inside the edges of a camera's video, the
// corners where two bands meet.
inline constexpr int kPtzZoneBand = 20;
enum class PtzZone { None, Top, Bottom, Left, Right, TopLeft, TopRight, BottomLeft, BottomRight };
PtzZone ptzZoneAt(const QRect& video, const QPoint& point);
// The PTZ operations a press in the zone sends, in order (a corner: vertical, then horizontal).
std::vector<int> ptzZoneOperations(PtzZone zone);

} // namespace geometry

} // namespace vantry::station::ui
