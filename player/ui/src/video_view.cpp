/*
 * Shows the latest decoded picture on a black background at the display size given with it. The
 * picture is centred in the widget and shrunk to fit when the widget is smaller. A context-menu
 * request becomes a rateMenuRequested signal carrying the global position.
 */
#include "player_ui/video_view.h"

#include <QContextMenuEvent>
#include <QPainter>

namespace vantry::player_ui {

VideoView::VideoView(QWidget* parent)
    : QWidget(parent)
{
    setMinimumSize(176, 144);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void VideoView::setPicture(const QImage& picture, QSize displaySize)
{
    picture_ = picture;
    // An invalid size keeps the previous one. The layout is told through updateGeometry only when
    // a new, different valid size arrives, since sizeHint returns that size.
    if (displaySize.isValid() && displaySize != displaySize_) {
        displaySize_ = displaySize;
        updateGeometry();
    }
    update();
}

void VideoView::clear()
{
    picture_ = QImage();
    update();
}

QSize VideoView::sizeHint() const
{
    return displaySize_;
}

void VideoView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (picture_.isNull())
        return;
    // The zoom rule's size, centred; a smaller window shrinks it keeping the aspect ratio.
    QSize size = displaySize_;
    if (size.width() > width() || size.height() > height())
        size.scale(this->size(), Qt::KeepAspectRatio);
    // The picture is never enlarged past displaySize_. Example: 352x288 in a 500x300 widget is
    // drawn at (74, 6). In a 300x300 widget it scales to 300x245 and is drawn at (0, 27).
    const QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, picture_);
}

void VideoView::contextMenuEvent(QContextMenuEvent* event)
{
    emit rateMenuRequested(event->globalPos());
}

} // namespace vantry::player_ui
