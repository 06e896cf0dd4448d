#include "station/ui/detection_preview.h"

#include "station/core/grey_bitmap.h"
#include "station/core/motion_filter.h"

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
    cellSide_ = grid.cellSide();
    overlay_ = QImage(std::max(grid.columns(), 1), std::max(grid.rows(), 1), QImage::Format_ARGB32);
    overlay_.fill(Qt::transparent);
    for (int row = 0; row < grid.rows(); ++row)
        for (int column = 0; column < grid.columns(); ++column) {
            switch (filter.cellView(column, row)) {
            case CellView::Kept:
                overlay_.setPixelColor(column, row, kKeptColour);
                ++kept_;
                break;
            case CellView::Ignored:
                overlay_.setPixelColor(column, row, kIgnoredColour);
                ++ignored_;
                break;
            case CellView::Quiet:
            case CellView::Unwatched:
                break;
            }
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

QString verdictText(const MotionFilter& filter)
{
    const double object = filter.largestObjectHundredths() / 100.0;
    switch (filter.lastVerdict()) {
    case FilterVerdict::NoMotion:
        return QStringLiteral("No motion.");
    case FilterVerdict::Kept:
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
    return {};
}

} // namespace vantry::station::ui
