/*
 * Computes on-screen sizes for camera pictures and the split screen, and maps points on a video to
 * PTZ movement directions. displaySize maps a capture size to its display size; cellSize and
 * splitScreenSize build on it to size either one enlarged camera or the four-cell grid. ptzZoneAt
 * finds which edge band or corner a point falls in, and ptzZoneOperations turns that zone into one
 * or two operation codes.
 */
#include "station/ui/display_geometry.h"

#include <algorithm>

namespace vantry::station::ui::geometry {

QSize displaySize(const QSize& capture)
{
    const int w = capture.width();
    const int h = capture.height();
    // Known capture sizes and their halves share one display size, e.g. 640x480 and 320x240 both
    // show as 320x240, and 256x240 is widened to 320x240.
    if ((w == 640 && h == 480) || (w == 320 && h == 240) || (w == 256 && h == 240))
        return { 320, 240 };
    if ((w == 704 && h == 576) || (w == 352 && h == 288))
        return { 352, 288 };
    if ((w == 720 && h == 576) || (w == 360 && h == 288))
        return { 360, 288 };
    if ((w == 720 && h == 480) || (w == 360 && h == 240))
        return { 360, 240 };
    // Other sizes up to 360 wide are shown as captured, wider ones halved, e.g. 800x600 shows as
    // 400x300.
    return w <= 360 ? capture : QSize(w / 2, h / 2);
}

int captionHeight(bool caption, int textHeight, int iconHeight)
{
    // The band fits the taller of text and icon plus 4 pixels; 0 when captions are off.
    return caption ? std::max(textHeight + 4, iconHeight + 4) : 0;
}

QSize cellSize(const std::array<std::optional<QSize>, 4>& captureSizes, const QSize& defaultCell)
{
    QSize cell;
    for (const auto& capture : captureSizes) {
        if (!capture)
            continue;
        const QSize shown = displaySize(*capture);
        // The largest by area: a camera shown wider but lower must not be cut.
        cell = cell.isEmpty() ? shown : cell.expandedTo(shown);
    }
    // With no camera size at all, defaultCell is used.
    return cell.isEmpty() ? defaultCell : cell;
}

QSize splitScreenSize(int layoutMode, const std::array<std::optional<QSize>, 4>& captureSizes, const QSize& defaultCell,
                      int caption)
{
    // A mode of 0..3 shows that camera alone at twice its display size plus 6 pixels and one
    // caption, e.g. 320x240 with caption 20 gives 646x506.
    if (layoutMode >= 0 && layoutMode < 4) {
        const auto& capture = captureSizes[static_cast<size_t>(layoutMode)];
        const QSize shown = capture ? displaySize(*capture) : defaultCell;
        return { 2 * shown.width() + 6, caption + 2 * shown.height() + 6 };
    }
    // Any other mode is the four-cell grid with a caption per row, e.g. cell 360x288 and caption
    // 20 give 728x624.
    const QSize cell = cellSize(captureSizes, defaultCell);
    return { 2 * cell.width() + 8, 2 * (cell.height() + caption) + 8 };
}

PtzZone ptzZoneAt(const QRect& video, const QPoint& point)
{
    if (!video.contains(point))
        return PtzZone::None;
    // Each band is kPtzZoneBand wide inside the video; corners, where two bands overlap, are
    // checked before single edges.
    const bool top = point.y() < video.top() + kPtzZoneBand;
    const bool bottom = point.y() > video.bottom() - kPtzZoneBand;
    const bool left = point.x() < video.left() + kPtzZoneBand;
    const bool right = point.x() > video.right() - kPtzZoneBand;
    if (top && left)
        return PtzZone::TopLeft;
    if (top && right)
        return PtzZone::TopRight;
    if (bottom && left)
        return PtzZone::BottomLeft;
    if (bottom && right)
        return PtzZone::BottomRight;
    if (top)
        return PtzZone::Top;
    if (bottom)
        return PtzZone::Bottom;
    if (left)
        return PtzZone::Left;
    if (right)
        return PtzZone::Right;
    return PtzZone::None;
}

std::vector<int> ptzZoneOperations(PtzZone zone)
{
    // A corner yields both of its directions, vertical first; None yields an empty list.
    constexpr int up = 5, down = 6, left = 7, right = 8;
    switch (zone) {
    case PtzZone::Top:
        return { up };
    case PtzZone::Bottom:
        return { down };
    case PtzZone::Left:
        return { left };
    case PtzZone::Right:
        return { right };
    case PtzZone::TopLeft:
        return { up, left };
    case PtzZone::TopRight:
        return { up, right };
    case PtzZone::BottomLeft:
        return { down, left };
    case PtzZone::BottomRight:
        return { down, right };
    case PtzZone::None:
        break;
    }
    return {};
}

} // namespace vantry::station::ui::geometry
