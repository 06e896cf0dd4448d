/*
 * Displays the session's latest frame and turns clicks near the widget's edges into pan-tilt
 * commands. refresh() pulls a frame from the session link and schedules a repaint. paintEvent()
 * scales to the widget the frame, the no-signal pixmap, or, failing both, the window colour. When
 * on-screen control is on and the camera status is non-zero, zoneCommands() maps the pointer to at
 * most two commands. Clicks send those commands, and pointer moves show an arrow cursor that
 * matches them.
 */
#include "viewer_ui/video_view.h"

#include "viewer/viewer_session.h"

#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPolygonF>

namespace vantry::viewer_ui {

VideoView::VideoView(viewer::ViewerSession& session, QPixmap noSignal, QWidget* parent)
    : QWidget(parent)
    , session_(session)
    , noSignal_(std::move(noSignal))
{
    // Every branch of paintEvent() fills the whole rect, so Qt need not clear the background
    // first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Tracking delivers moves with no button pressed, so the arrow cursor follows the pointer.
    setMouseTracking(true);
    setMinimumSize(160, 120);
}

void VideoView::setOnScreenPtz(bool on)
{
    onScreenPtz_ = on;
    if (!on)
        unsetCursor();
}

void VideoView::refresh()
{
    viewer::Picture picture;
    if (session_.showVideo() && session_.link().picture(picture)) {
        // The QImage only wraps the buffer of picture, which dies with this local, so copy() keeps
        // its own pixels.
        image_ = QImage(picture.bgr.data(), picture.width, picture.height, picture.width * 3, QImage::Format_BGR888).copy();
    } else {
        image_ = QImage();
    }
    update();
}

void VideoView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!image_.isNull())
        painter.drawImage(rect(), image_);
    else if (!noSignal_.isNull())
        painter.drawPixmap(rect(), noSignal_);
    else
        painter.fillRect(rect(), palette().window());
}

std::vector<uint32_t> VideoView::zoneCommands(const QRect& area, const QPoint& point)
{
    if (!area.contains(point))
        return {};
    // right() and bottom() are the last pixels inside, so each band is kZoneBand pixels wide on
    // every side. A corner point gets a vertical and a horizontal command: top-left yields 5, then
    // 7.
    const bool left = point.x() < area.left() + kZoneBand;
    const bool right = point.x() > area.right() - kZoneBand;
    const bool top = point.y() < area.top() + kZoneBand;
    const bool bottom = point.y() > area.bottom() - kZoneBand;
    std::vector<uint32_t> commands;
    if (top)
        commands.push_back(5);
    else if (bottom)
        commands.push_back(6);
    if (left)
        commands.push_back(7);
    else if (right)
        commands.push_back(8);
    return commands;
}

void VideoView::mousePressEvent(QMouseEvent* event)
{
    if (!onScreenPtz_ || event->button() != Qt::LeftButton || session_.link().cameraStatus() == 0)
        return;
    // Each command is sent once per click, so a corner click sends two.
    for (uint32_t command : zoneCommands(rect(), event->position().toPoint()))
        session_.ptz(command);
}

namespace {

// An arrow pointing at angleDegrees (0 = right, clockwise), one for each of the eight zones.
QCursor directionCursor(int angleDegrees)
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The arrow rotates around the pixmap's centre, which is also the hotspot, so it stays centred
    // on the pointer at every angle.
    p.translate(16, 16);
    p.rotate(angleDegrees);
    const QPolygonF arrow(
        { QPointF(12, 0), QPointF(2, -8), QPointF(2, -3), QPointF(-10, -3), QPointF(-10, 3), QPointF(2, 3), QPointF(2, 8) });
    p.setPen(QPen(Qt::black, 1.5));
    p.setBrush(Qt::white);
    p.drawPolygon(arrow);
    return QCursor(pixmap, 16, 16);
}

int zoneAngle(const std::vector<uint32_t>& commands)
{
    int dx = 0, dy = 0;
    for (uint32_t command : commands) {
        dx += command == 8 ? 1 : command == 7 ? -1 : 0;
        dy += command == 6 ? 1 : command == 5 ? -1 : 0;
    }
    // The table is indexed by [dx + 1][dy + 1]. Top-left (7 and 5) gives dx = -1 and dy = -1, so
    // 225 degrees. Bottom alone (6) gives [1][2], so 90. The centre entry is never used, because
    // an empty command list never reaches here.
    static constexpr int kAngles[3][3] = { { 225, 180, 135 }, { 270, 0, 90 }, { 315, 0, 45 } };
    return kAngles[dx + 1][dy + 1];
}

} // namespace

void VideoView::mouseMoveEvent(QMouseEvent* event)
{
    if (!onScreenPtz_ || session_.link().cameraStatus() == 0) {
        unsetCursor();
        return;
    }
    const auto commands = zoneCommands(rect(), event->position().toPoint());
    // A point inside the widget but away from the bands yields no command, so a plain arrow is
    // shown.
    if (commands.empty())
        setCursor(Qt::ArrowCursor);
    else
        setCursor(directionCursor(zoneAngle(commands)));
}

} // namespace vantry::viewer_ui
