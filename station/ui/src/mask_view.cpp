/*
 * Shows a camera's newest picture in a fixed-size widget and lets the mouse mark mask cells on the
 * channel's motion detector. The constructor makes sure the detector has a frame format, sizes the
 * widget from that format, and starts a 200 ms timer that pulls the newest frame from the frame
 * store. Mouse presses and drags are converted from widget pixels to frame pixels, reported
 * through cursorMoved, and passed to the detector's markCell. paintEvent draws the picture, then
 * covers each cell whose mask byte is zero and optionally draws the grid, all taken from the
 * detector's settings.
 */
#include "station/ui/mask_view.h"

#include "station/core/capture/camera_channel.h"
#include "picture_image.h"

#include <QMouseEvent>
#include <QPainter>

namespace vantry::station::ui {

// Returns the grid cell that holds frame pixel (x, y), clipped at the right and bottom edges. With
// grid 16 and a frame 350 wide, pixel x 345 gives left 336 and width min(16, 14) = 14. A
// non-positive grid or a pixel outside the frame gives an empty rect.
QRect maskCell(int x, int y, int gridSize, const QSize& frame)
{
    if (gridSize <= 0 || x < 0 || y < 0 || x >= frame.width() || y >= frame.height())
        return {};
    const int left = x / gridSize * gridSize;
    const int top = y / gridSize * gridSize;
    return QRect(left, top, std::min(gridSize, frame.width() - left), std::min(gridSize, frame.height() - top));
}

MaskView::MaskView(CameraChannel& channel, QWidget* parent)
    : QWidget(parent)
    , channel_(channel)
{
    setMouseTracking(true);
    setCursor(Qt::CrossCursor);
    MotionDetector& detector = channel_.motion().detector();
    // The mask lives at the frame's size; a camera whose detection never ran learns it here.
    if (!detector.frameFormat().isValid()) {
        // The format of frames actually stored is preferred, and the requested format is used only
        // when nothing has been stored yet.
        const FrameFormat format =
            channel_.frameStore().format().isValid() ? channel_.frameStore().format() : channel_.requestedFormat();
        detector.setFrameFormat(format);
    }
    // The size is fixed once at construction and does not follow later format changes.
    setFixedSize(displaySize(frameSize()));
    timer_.setInterval(200);
    connect(&timer_, &QTimer::timeout, this, &MaskView::refreshFrame);
    timer_.start();
    refreshFrame();
}

QSize MaskView::frameSize() const
{
    const FrameFormat& format = channel_.motion().detector().frameFormat();
    // A 352×288 frame is assumed while the detector has no valid format.
    return format.isValid() ? QSize(format.width, format.absHeight()) : QSize(352, 288);
}

QSize MaskView::displaySize(const QSize& frame)
{
    // Only a 256×240 frame is stretched, to 320×240; every other frame size is shown one to one.
    if (frame == QSize(256, 240))
        return { 320, 240 };
    return frame;
}

QPoint MaskView::toFramePixel(const QPoint& p) const
{
    const QSize frame = frameSize();
    // Scales widget pixels to frame pixels: at 320 widget pixels for a 256-pixel frame, widget x
    // 160 maps to 160*256/320 = 128. std::max guards against a zero-sized widget.
    return { p.x() * frame.width() / std::max(1, width()), p.y() * frame.height() / std::max(1, height()) };
}

void MaskView::refreshFrame()
{
    FrameFormat format;
    // A zero wait keeps the GUI timer from blocking. Zero bytes, or an image that fails to
    // convert, leaves the last picture on screen.
    const size_t bytes = channel_.frameStore().getNewest(&buffer_, stamp_, std::chrono::milliseconds(0), &format);
    if (bytes == 0)
        return;
    QImage image = frameImage(format, buffer_.data(), bytes);
    if (!image.isNull()) {
        picture_ = std::move(image);
        update();
    }
}

void MaskView::markAt(const QPoint& pixel, bool watched, bool fromRightButton)
{
    MotionDetector& detector = channel_.motion().detector();
    // The right button only puts cells back, so it does nothing when the detector has no mask.
    if (fromRightButton && !detector.mask())
        return;
    const QSize frame = frameSize();
    // Drags that leave the widget keep delivering positions, and any outside the frame are dropped
    // here.
    if (pixel.x() < 0 || pixel.y() < 0 || pixel.x() >= frame.width() || pixel.y() >= frame.height())
        return;
    detector.markCell(pixel.x(), pixel.y(), watched);
    update();
    emit maskChanged();
}

void MaskView::handleMouse(QMouseEvent* event)
{
    const QPoint pixel = toFramePixel(event->position().toPoint());
    emit cursorMoved(pixel.x(), pixel.y());
    // The right button wins when both buttons are held and always passes watched as true. The left
    // button passes watched as true only with Shift held.
    const bool left = event->buttons() & Qt::LeftButton;
    const bool right = event->buttons() & Qt::RightButton;
    if (right)
        markAt(pixel, true, true);
    else if (left)
        markAt(pixel, (event->modifiers() & Qt::ShiftModifier) != 0, false);
}

void MaskView::mousePressEvent(QMouseEvent* event)
{
    handleMouse(event);
}

// Mouse tracking is on, so moves with no button held still update the coordinates without marking
// anything.
void MaskView::mouseMoveEvent(QMouseEvent* event)
{
    handleMouse(event);
}

void MaskView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (picture_.isNull())
        painter.fillRect(rect(), Qt::black);
    else
        painter.drawImage(rect(), picture_);
    const MotionDetector& detector = channel_.motion().detector();
    const MotionSettings& settings = detector.settings();
    const QSize frame = frameSize();
    const double sx = double(width()) / frame.width();
    const double sy = double(height()) / frame.height();
    // Clamping keeps a zero or out-of-range stored size from stalling or breaking the loops below.
    const int grid = std::clamp(settings.gridSize, MotionSettings::kMinGridSize, MotionSettings::kMaxGridSize);
    // The mask is drawn only when its size matches the frame; otherwise only the picture and the
    // grid appear.
    if (const auto& mask = detector.mask(); mask && mask->width() == frame.width() && mask->height() == frame.height()) {
        const QColor cover = settings.transparentMask ? QColor(200, 30, 30, 110) : QColor(40, 40, 40);
        for (int y = 0; y < frame.height(); y += grid)
            for (int x = 0; x < frame.width(); x += grid) {
                // Rows of the mask run bottom-up.
                const int row = mask->height() - 1 - y;
                // Each cell is judged by the mask byte at its top-left pixel. Cells with a nonzero
                // byte stay uncovered.
                if (mask->pixels()[static_cast<size_t>(row) * mask->stride() + static_cast<size_t>(x)] != 0)
                    continue;
                const QRect cell = maskCell(x, y, grid, frame);
                // The cell is scaled from frame pixels into widget pixels.
                painter.fillRect(QRectF(cell.x() * sx, cell.y() * sy, cell.width() * sx, cell.height() * sy), cover);
            }
    }
    if (settings.displayGrid) {
        painter.setPen(QColor(255, 255, 255, 200));
        // The lines start at one grid step, so no line is drawn along the left or top edge.
        for (int x = grid; x < frame.width(); x += grid)
            painter.drawLine(QPointF(x * sx, 0), QPointF(x * sx, height()));
        for (int y = grid; y < frame.height(); y += grid)
            painter.drawLine(QPointF(0, y * sy), QPointF(width(), y * sy));
    }
}

} // namespace vantry::station::ui
