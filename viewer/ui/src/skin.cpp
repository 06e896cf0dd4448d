/*
 * Loads a window skin from the ui_r folder under the program folder and turns its frame masks into
 * a window shape. The constructor reads eight bitmap masks once, one for each corner and edge.
 * windowRegion() starts from the full window rectangle and subtracts the black pixels of each
 * mask. It stretches the edge masks along their sides and places the corner masks at their own
 * size. picture() loads other skin images from the same folder on demand.
 */
#include "viewer_ui/skin.h"

#include <algorithm>

namespace vantry::viewer_ui {

Skin::Skin(const QString& programFolder)
    : programFolder_(programFolder)
    , folder_(programFolder + "/ui_r")
{
    // This order fixes the masks_ indices that windowRegion() uses: 0 top-left, 1 top, 2
    // top-right, 3 left, 4 right, 5 bottom-left, 6 bottom, 7 bottom-right.
    static const char* const names[] = {
        "Left_Top", "Top", "Right_Top", "Left", "Right", "Left_Bottom", "Bottom", "Right_Bottom"
    };
    for (size_t i = 0; i < masks_.size(); ++i) {
        QImage mask;
        // A missing or unreadable file leaves that slot a null image, which cutAway() treats as
        // nothing to remove. Converting to RGB32 lets the rows be read as QRgb words.
        if (mask.load(folder_ + "/Mask/" + names[i] + ".bmp"))
            masks_[i] = mask.convertToFormat(QImage::Format_RGB32);
    }
}

namespace {

// The black pixels of a mask placed on area (stretched to it), as runs per row.
QRegion cutAway(const QImage& mask, const QRect& area)
{
    QRegion cut;
    if (mask.isNull() || area.isEmpty())
        return cut;
    // Fast scaling keeps the mask's edges hard instead of blending them into grey.
    const QImage fitted =
        mask.size() == area.size() ? mask : mask.scaled(area.size(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
    for (int y = 0; y < fitted.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(fitted.constScanLine(y));
        int runStart = -1;
        // Letting x run one past the last pixel closes a run that reaches the right edge. If
        // pixels 3 to 5 of row y are black, the run is flushed at x = 6 as a 3-pixel rect starting
        // at area.x() + 3.
        for (int x = 0; x <= fitted.width(); ++x) {
            const bool black = x < fitted.width() && qGray(row[x]) < 128;
            if (black && runStart < 0)
                runStart = x;
            else if (!black && runStart >= 0) {
                cut += QRect(area.x() + runStart, area.y() + y, x - runStart, 1);
                runStart = -1;
            }
        }
    }
    return cut;
}

} // namespace

QRegion Skin::windowRegion(const QSize& size) const
{
    QRegion region(QRect(QPoint(0, 0), size));
    const int w = size.width();
    const int h = size.height();
    // Margins as the frame pieces give them: the corners' own sizes.
    const QSize topLeft = masks_[0].size();
    const QSize topRight = masks_[2].size();
    const QSize bottomLeft = masks_[5].size();
    const QSize bottomRight = masks_[7].size();
    // With no edge mask, the margin comes from the larger neighbouring corner: corners 20 and 24
    // pixels high give a top band 24 pixels high.
    const int top = masks_[1].isNull() ? std::max(topLeft.height(), topRight.height()) : masks_[1].height();
    const int bottom = masks_[6].isNull() ? std::max(bottomLeft.height(), bottomRight.height()) : masks_[6].height();
    const int left = masks_[3].isNull() ? std::max(topLeft.width(), bottomLeft.width()) : masks_[3].width();
    const int right = masks_[4].isNull() ? std::max(topRight.width(), bottomRight.width()) : masks_[4].width();
    region -= cutAway(masks_[1], QRect(left, 0, w - left - right, top));
    region -= cutAway(masks_[6], QRect(left, h - bottom, w - left - right, bottom));
    region -= cutAway(masks_[3], QRect(0, top, left, h - top - bottom));
    region -= cutAway(masks_[4], QRect(w - right, top, right, h - top - bottom));
    // The corners are cut last, at their native size, over the ends of the edge bands, so they are
    // never stretched.
    region -= cutAway(masks_[0], QRect(QPoint(0, 0), topLeft));
    region -= cutAway(masks_[2], QRect(QPoint(w - topRight.width(), 0), topRight));
    region -= cutAway(masks_[5], QRect(QPoint(0, h - bottomLeft.height()), bottomLeft));
    region -= cutAway(masks_[7], QRect(QPoint(w - bottomRight.width(), h - bottomRight.height()), bottomRight));
    return region;
}

QPixmap Skin::picture(const QString& relativePath) const
{
    // A failed load returns a null pixmap rather than an error.
    QPixmap pixmap;
    pixmap.load(folder_ + "/" + relativePath);
    return pixmap;
}

} // namespace vantry::viewer_ui
