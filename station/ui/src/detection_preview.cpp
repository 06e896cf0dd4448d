/*
 * Draws a grey camera picture with the motion filter's grid laid over it, green where a cell's
 * motion was kept and red where it was ignored. show turns the bitmap into a top-down image and
 * rebuilds an overlay of one pixel per grid cell. A marked cell stays for kHoldPictures calls and
 * fades as its age counts down on quiet calls, so a short detection does not flicker. marks_ and
 * ages_ persist from call to call and restart when the grid's size or cell side changes.
 * paintEvent stretches both images over the widget, and verdictText puts the filter's last verdict
 * into words.
 */
#include "station/ui/detection_preview.h"

#include "station/core/motion/grey_bitmap.h"
#include "station/core/motion/motion_filter.h"

#include <QPainter>

#include <algorithm>
#include <cstring>

namespace vantry::station::ui {

const QColor DetectionPreview::kKeptColour(40, 220, 60, 120);
const QColor DetectionPreview::kIgnoredColour(230, 40, 30, 120);

DetectionPreview::DetectionPreview(QWidget* parent)
    : QWidget(parent)
{
    setMinimumSize(176, 144);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

QSize DetectionPreview::sizeHint() const
{
    return QSize(264, 216);
}

void DetectionPreview::show(const GreyBitmap& picture, const MotionFilter& filter)
{
    if (picture.isNull()) {
        picture_ = QImage();
    } else {
        QImage image(picture.width(), picture.height(), QImage::Format_Grayscale8);
        // Bitmaps keep the bottom row first.
        for (int y = 0; y < picture.height(); ++y)
            std::memcpy(image.scanLine(y), picture.pixels() + static_cast<size_t>(picture.height() - 1 - y) * picture.stride(),
                        static_cast<size_t>(picture.width()));
        picture_ = std::move(image);
    }
    const ChangeGrid& grid = filter.grid();
    kept_ = 0;
    ignored_ = 0;
    // A grid with no cells still gives a 1 by 1 overlay and buffers of one cell.
    const int columns = std::max(grid.columns(), 1);
    const int rows = std::max(grid.rows(), 1);
    const size_t cells = static_cast<size_t>(columns * rows);
    // Compared with the previous overlay before it is replaced below; a changed grid starts with
    // every cell unmarked.
    if (grid.cellSide() != cellSide_ || overlay_.width() != columns || overlay_.height() != rows) {
        cellSide_ = grid.cellSide();
        marks_.assign(cells, 0);
        ages_.assign(cells, 0);
    }
    overlay_ = QImage(columns, rows, QImage::Format_ARGB32);
    overlay_.fill(Qt::transparent);
    for (int row = 0; row < grid.rows(); ++row)
        for (int column = 0; column < grid.columns(); ++column) {
            // The row width is the clamped count, which equals grid.columns() whenever the grid
            // has cells.
            const size_t i = static_cast<size_t>(row * columns + column);
            switch (filter.cellView(column, row)) {
            case CellView::Kept:
                marks_[i] = 1;
                ages_[i] = kHoldPictures;
                ++kept_;
                break;
            case CellView::Ignored:
                marks_[i] = 2;
                ages_[i] = kHoldPictures;
                ++ignored_;
                break;
            case CellView::Quiet:
            case CellView::Unwatched:
                // A quiet or unwatched cell keeps its last mark and ages by one each call, down to
                // 0.
                if (ages_[i] > 0)
                    --ages_[i];
                break;
            }
            // Cells never marked, or whose age ran out, stay transparent.
            if (ages_[i] == 0 || marks_[i] == 0)
                continue;
            QColor colour = marks_[i] == 1 ? kKeptColour : kIgnoredColour;
            // Alpha scales with the age left: a cell at half its hold draws at 60 instead of 120.
            colour.setAlpha(colour.alpha() * ages_[i] / kHoldPictures);
            overlay_.setPixelColor(column, row, colour);
        }
    update();
}

void DetectionPreview::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (picture_.isNull()) {
        painter.fillRect(rect(), Qt::black);
        return;
    }
    painter.drawImage(rect(), picture_);
    if (overlay_.isNull())
        return;
    // The grid covers whole cells, a little more than the picture at its right and bottom.
    const double sx = double(width()) / picture_.width();
    const double sy = double(height()) / picture_.height();
    const QRectF target(0, 0, overlay_.width() * cellSide_ * sx, overlay_.height() * cellSide_ * sy);
    painter.drawImage(target, overlay_);
}

QPixmap DetectionPreview::swatch(const QColor& colour)
{
    QPixmap pixmap(14, 14);
    // The swatch drops the colour's alpha and is filled opaque.
    pixmap.fill(QColor(colour.red(), colour.green(), colour.blue()));
    return pixmap;
}

QString verdictText(const MotionFilter& filter)
{
    // Hundredths of a percent: 1234 becomes 12.34.
    const double object = filter.largestObjectHundredths() / 100.0;
    switch (filter.lastVerdict()) {
    case FilterVerdict::NoMotion:
        return QStringLiteral("No motion.");
    case FilterVerdict::Kept:
        // The object's size is only mentioned while a minimum object size is set.
        return filter.settings().minObjectPercent > 0 ? QStringLiteral("Motion: an object of %1 %.").arg(object, 0, 'f', 2)
                                                      : QStringLiteral("Motion.");
    case FilterVerdict::LightChange:
        return QStringLiteral("Ignored: a light change.");
    case FilterVerdict::NoObject:
        return QStringLiteral("Ignored: no object of %1 % (the largest: %2 %).")
            .arg(filter.settings().minObjectPercent)
            .arg(object, 0, 'f', 2);
    case FilterVerdict::TooShort:
        return QStringLiteral("Not yet: %1 of %2 pictures in a row.")
            .arg(filter.consecutiveFrames())
            .arg(filter.settings().minEventFrames);
    }
    // Reached only by a verdict none of the cases above names.
    return {};
}

} // namespace vantry::station::ui
