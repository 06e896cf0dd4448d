/*
 * Paints up to four camera tiles, each with a caption bar (name, recording and detection icons,
 * clock) over its video, in a 2x2 grid or as one camera alone. Tile rectangles are computed at a
 * natural size derived from the layout mode, capture sizes and caption height, then scaled to the
 * widget's real size, which differs in full screen. A refresh timer takes the newest frame of each
 * visible camera without waiting and repaints only that tile. A one-second timer repaints for the
 * clock, and a loop timer steps through single-camera layouts. Mouse handlers map points to
 * cameras through cellRect and emit signals for selection, context menus, double clicks and
 * on-screen PTZ zones.
 */
#include "station/ui/split_screen.h"

#include "netcam/camera_url.h"

#include "station/core/hub/station_hub.h"
#include "picture_image.h"

#include <QFontMetrics>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QTime>

#include <algorithm>

namespace vantry::station::ui {

namespace {

// kCaption fills the caption bar of unselected tiles, kCaptionSelected that of the selected one.
const QColor kCaption(51, 51, 51);
const QColor kCaptionSelected(102, 102, 102);
// The selected colour outlines a tile only in the all-cameras layout; in a single-camera layout
// the frame always uses kFrameOther.
const QColor kFrameSelected(0, 196, 196);
const QColor kFrameOther(128, 128, 128);

} // namespace

SplitScreen::SplitScreen(const Skin& skin, StationHub* hub, QWidget* parent)
    : QWidget(parent)
    , skin_(skin)
    , hub_(hub)
{
    // paintEvent fills the whole widget black first, so Qt does not need to clear the background.
    setAttribute(Qt::WA_OpaquePaintEvent);
    refreshTimer_.setInterval(kRefreshMs);
    connect(&refreshTimer_, &QTimer::timeout, this, &SplitScreen::refreshFrames);
    refreshTimer_.start();
    captionTimer_.setInterval(1000);
    // The caption clock shows seconds, so the widget repaints each second even without new frames.
    connect(&captionTimer_, &QTimer::timeout, this, [this] { update(); });
    captionTimer_.start();
    // The loop timer is only connected here; startLoop starts it.
    connect(&loopTimer_, &QTimer::timeout, this, &SplitScreen::showNextInLoop);
    // Resizes the widget to its first natural size and emits naturalSizeChanged.
    updateNaturalSize();
}

// False when there is no hub or the hub has no channel for this index.
bool SplitScreen::hasDevice(int cameraIndex) const
{
    CameraChannel* channel = hub_ ? hub_->channel(cameraIndex) : nullptr;
    return channel && channel->hasVideoDevice();
}

bool SplitScreen::liveOn(int cameraIndex) const
{
    return hub_ && hub_->settings().channels[static_cast<size_t>(cameraIndex)].displayLiveVideo != 0;
}

// An entry stays empty for a camera without a device or whose requested format lacks a positive
// width and absHeight().
std::array<std::optional<QSize>, 4> SplitScreen::captureSizes() const
{
    std::array<std::optional<QSize>, 4> sizes;
    for (int camera = 0; camera < 4; ++camera) {
        if (!hasDevice(camera))
            continue;
        const FrameFormat format = hub_->channel(camera)->requestedFormat();
        if (format.width > 0 && format.absHeight() > 0)
            sizes[static_cast<size_t>(camera)] = QSize(format.width, format.absHeight());
    }
    return sizes;
}

int SplitScreen::captionBarHeight() const
{
    const bool caption = hub_ && hub_->settings().caption != 0;
    // Only the first caption icon's height is used; a missing icon counts as zero.
    const int iconHeight = skin_.captionIcons[0].isNull() ? 0 : skin_.captionIcons[0].height();
    return geometry::captionHeight(caption, fontMetrics().height(), iconHeight);
}

QSize SplitScreen::naturalSize() const
{
    return geometry::splitScreenSize(layoutMode_, captureSizes(), skin_.defaultVideo, captionBarHeight());
}

// Returns early when nothing changed, since refreshFrames calls this on every tick. In full screen
// natural_ is updated but the widget keeps its size, and cellRect scales tiles to it.
void SplitScreen::updateNaturalSize()
{
    const QSize size = naturalSize();
    if (size == natural_)
        return;
    natural_ = size;
    if (!fullScreen_)
        resize(natural_);
    emit naturalSizeChanged();
    update();
}

std::vector<int> SplitScreen::visibleCameras() const
{
    std::vector<int> cameras;
    for (int camera = 0; camera < 4; ++camera)
        if (hasDevice(camera) && liveOn(camera))
            cameras.push_back(camera);
    return cameras;
}

void SplitScreen::setLayoutMode(int mode)
{
    // A mode of 0 to 3 shows only that camera; any other value becomes kAllCameras.
    layoutMode_ = (mode >= 0 && mode < 4) ? mode : geometry::kAllCameras;
    // Clearing natural_ makes updateNaturalSize see a change, so the widget is resized and
    // naturalSizeChanged emitted even when the new layout has the previous size.
    natural_ = QSize();
    updateNaturalSize();
    update();
}

void SplitScreen::setSelectedCamera(int cameraIndex)
{
    if (cameraIndex < 0 || cameraIndex > 3)
        return;
    selected_ = cameraIndex;
    update();
}

// Turning video off drops the last image so the tile goes black. Either way the stamp is reset, so
// the next refresh takes the newest frame even if it was taken before.
void SplitScreen::setLiveVideo(int cameraIndex, bool on)
{
    if (cameraIndex < 0 || cameraIndex > 3)
        return;
    if (!on)
        images_[static_cast<size_t>(cameraIndex)] = QImage();
    stamps_[static_cast<size_t>(cameraIndex)] = FrameStamp {};
    update();
}

// Only that tile is repainted. In paintCell, recordingState 1 shows the first caption icon and
// detectionState 2 or 3 the second or third; other values show none.
void SplitScreen::setCaptionLights(int cameraIndex, int detectionState, int recordingState)
{
    if (cameraIndex < 0 || cameraIndex > 3)
        return;
    detectionLight_[static_cast<size_t>(cameraIndex)] = detectionState;
    recordingLight_[static_cast<size_t>(cameraIndex)] = recordingState;
    update(cellRect(cameraIndex));
}

bool SplitScreen::startLoop(int dwellMs)
{
    // A loop needs at least two visible cameras. Dwell times below 100 ms are raised to 100, and
    // the first step happens at once rather than after one dwell.
    if (visibleCameras().size() < 2)
        return false;
    loopTimer_.start(std::max(dwellMs, 100));
    showNextInLoop();
    return true;
}

void SplitScreen::stopLoop()
{
    loopTimer_.stop();
}

void SplitScreen::showNextInLoop()
{
    // In the all-cameras layout the search starts from 3, so its first candidate is camera 0. Four
    // steps let it wrap round to the current camera when that is the only visible one; with none
    // visible the layout stays as it is. E.g. mode 1 with cameras 0 and 2 visible moves to camera
    // 2.
    const int start = layoutMode_ >= 0 && layoutMode_ < 4 ? layoutMode_ : 3;
    for (int step = 1; step <= 4; ++step) {
        const int camera = (start + step) % 4;
        if (hasDevice(camera) && liveOn(camera)) {
            setLayoutMode(camera);
            return;
        }
    }
}

// In a single-camera layout only that camera has a rectangle, the whole natural area inset by 2.
// In the grid, camera 3 with a 320x240 cell and a 20-pixel caption is at column 1, row 1:
// QRect(325, 265, 322, 262), its tile leaving a 2-pixel gap to its neighbours.
QRect SplitScreen::naturalCellRect(int cameraIndex) const
{
    const int caption = captionBarHeight();
    if (layoutMode_ >= 0 && layoutMode_ < 4) {
        if (cameraIndex != layoutMode_)
            return {};
        return QRect(2, 2, natural_.width() - 4, natural_.height() - 4);
    }
    const QSize cell = geometry::cellSize(captureSizes(), skin_.defaultVideo);
    const int col = cameraIndex % 2;
    const int row = cameraIndex / 2;
    return QRect(1 + col * (cell.width() + 4), 1 + row * (cell.height() + caption + 4), cell.width() + 2,
                 cell.height() + caption + 2);
}

// The exclusive edges are scaled and one is subtracted, so widths scale with the widget. E.g. at
// twice the natural size, QRect(1, 1, 322, 262) becomes left 2 and right 645.
QRect SplitScreen::cellRect(int cameraIndex) const
{
    const QRect r = naturalCellRect(cameraIndex);
    if (r.isEmpty() || natural_.isEmpty())
        return r;
    const double sx = double(width()) / natural_.width();
    const double sy = double(height()) / natural_.height();
    return QRect(QPoint(int(r.left() * sx), int(r.top() * sy)),
                 QPoint(int((r.right() + 1) * sx) - 1, int((r.bottom() + 1) * sy) - 1));
}

// Returns -1 for points in the gaps between tiles or outside every tile.
int SplitScreen::cameraAt(const QPoint& point) const
{
    for (int camera = 0; camera < 4; ++camera)
        if (cellRect(camera).contains(point))
            return camera;
    return -1;
}

// Each camera's stamp is kept in stamps_ between calls and passed to getNewest. A zero size or a
// null image leaves that tile's last image. frameBuffer_ is reused for all four cameras, because
// the image is built before the next camera is read. The closing updateNaturalSize picks up
// changes in the requested capture formats.
void SplitScreen::refreshFrames()
{
    // Nobody sees a minimised window: no frames are converted for it.
    if (!hub_ || !isVisible() || window()->isMinimized())
        return;
    for (int camera = 0; camera < 4; ++camera) {
        const auto i = static_cast<size_t>(camera);
        if (cellRect(camera).isEmpty() || !hasDevice(camera) || !liveOn(camera))
            continue;
        FrameFormat format;
        FrameStore& store = hub_->channel(camera)->frameStore();
        // Never wait here: the window's thread is the hub's thread.
        const size_t bytes = store.getNewest(&frameBuffer_, stamps_[i], std::chrono::milliseconds(0), &format);
        if (bytes == 0)
            continue;
        QImage image = frameImage(format, frameBuffer_.data(), bytes);
        if (image.isNull())
            continue;
        images_[i] = std::move(image);
        update(cellRect(camera));
    }
    updateNaturalSize();
}

// Empty for an index outside 0 to 3 or a camera that has a device. "Camera lost" means a device is
// configured but absent; "No camera" covers none configured and a missing hub or channel.
QString SplitScreen::missingNotice(int cameraIndex) const
{
    if (cameraIndex < 0 || cameraIndex > 3 || hasDevice(cameraIndex))
        return {};
    CameraChannel* channel = hub_ ? hub_->channel(cameraIndex) : nullptr;
    return channel && !channel->configuredVideoDevice().empty() ? QStringLiteral("Camera lost") : QStringLiteral("No camera");
}

QString SplitScreen::missingDevice(int cameraIndex) const
{
    CameraChannel* channel = hub_ && cameraIndex >= 0 && cameraIndex < 4 ? hub_->channel(cameraIndex) : nullptr;
    // The configured device is passed through netcam::redactUrl before it is shown.
    return channel ? QString::fromStdString(netcam::redactUrl(channel->configuredVideoDevice())) : QString();
}

// The tile's frame is drawn first, then the caption bar, then the video area. A live camera with
// an image has that image stretched over the video area, a camera with a device but no image stays
// black, and only a camera without a device gets the missing notice.
void SplitScreen::paintCell(QPainter& painter, int camera, const QRect& outer)
{
    const bool all = layoutMode_ == geometry::kAllCameras;
    const bool selected = all && camera == selected_;
    painter.setPen(all ? (selected ? kFrameSelected : kFrameOther) : kFrameOther);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(outer.adjusted(0, 0, -1, -1));
    const QRect inner = outer.adjusted(1, 1, -1, -1);
    // Only the vertical scale is applied to the caption height, so the bar grows with the tile's
    // height; videoRect uses the same rule.
    const double sy = natural_.isEmpty() ? 1.0 : double(height()) / natural_.height();
    const int caption = int(captionBarHeight() * sy);
    const QRect bar(inner.left(), inner.top(), inner.width(), caption);
    const QRect video(inner.left(), inner.top() + caption, inner.width(), inner.height() - caption);
    const bool device = hasDevice(camera);
    const auto i = static_cast<size_t>(camera);
    const QString name = hub_ ? QString::fromStdString(hub_->settings().channels[i].cameraName) : QString();
    if (caption > 0) {
        painter.fillRect(bar, selected ? kCaptionSelected : kCaption);
        const QRect textRect = bar.adjusted(6, 0, -6, 0);
        // A tile without video still says whose it is.
        painter.setPen(Qt::white);
        painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, name);
        if (device) {
            // Icons start 8 pixels after the name's text and are centred vertically in the bar,
            // with 4 pixels between them.
            int x = textRect.left() + painter.fontMetrics().horizontalAdvance(name) + 8;
            const auto drawIcon = [&](const QImage& icon) {
                if (icon.isNull())
                    return;
                painter.drawImage(QPoint(x, bar.top() + (bar.height() - icon.height()) / 2), icon);
                x += icon.width() + 4;
            };
            if (recordingLight_[i] == 1)
                drawIcon(skin_.captionIcons[0]);
            if (detectionLight_[i] == 2)
                drawIcon(skin_.captionIcons[1]);
            else if (detectionLight_[i] == 3)
                drawIcon(skin_.captionIcons[2]);
            painter.setPen(Qt::white);
            // Removing 't' drops the time zone from the locale's long time format, and trimmed()
            // removes the space it leaves.
            QString format = QLocale::system().timeFormat(QLocale::LongFormat);
            format.remove(QLatin1Char('t'));
            painter.drawText(textRect, Qt::AlignRight | Qt::AlignVCenter,
                             QLocale::system().toString(QTime::currentTime(), format.trimmed()));
        }
    }
    painter.fillRect(video, Qt::black);
    const QImage& image = images_[i];
    if (device && liveOn(camera) && !image.isNull()) {
        painter.drawImage(video, image);
        return;
    }
    if (device)
        return;
    paintMissing(painter, camera, video, name);
}

// lost is true for any notice other than "No camera". The big font is a tenth of the video height
// and at least 12 pixels, the small one a twentieth and at least 10; a 300-pixel area gives 30 and
// 15. The device name is elided in the middle so that it fits with its suffix, in at least 40
// pixels.
void SplitScreen::paintMissing(QPainter& painter, int camera, const QRect& video, const QString& name)
{
    // A black tile looks like a dark room: a camera that is not there says so, with its name,
    // and a lost one names the device it waits for.
    const QString notice = missingNotice(camera);
    const bool lost = notice != QStringLiteral("No camera");
    QFont big = painter.font();
    big.setPixelSize(std::max(12, video.height() / 10));
    big.setBold(true);
    QFont small = painter.font();
    small.setPixelSize(std::max(10, video.height() / 20));
    const QFontMetrics smallMetrics(small);
    QStringList lines { name };
    if (lost && hub_) {
        const QString device = missingDevice(camera);
        const QString suffix = QStringLiteral(" is not connected");
        const int room = video.width() - 12 - smallMetrics.horizontalAdvance(suffix);
        lines << smallMetrics.elidedText(device, Qt::ElideMiddle, std::max(room, 40)) + suffix;
    }
    const int bigLine = QFontMetrics(big).height();
    const int smallLine = smallMetrics.height();
    // Centres the block of the notice and the small lines vertically in the video area.
    int top = video.top() + (video.height() - bigLine - smallLine * static_cast<int>(lines.size())) / 2;
    // save and restore keep this tile's fonts and pens from reaching the tiles painted after it.
    painter.save();
    painter.setFont(big);
    painter.setPen(lost ? QColor(230, 90, 80) : QColor(150, 150, 150));
    painter.drawText(QRect(video.left(), top, video.width(), bigLine), Qt::AlignCenter, notice);
    top += bigLine;
    painter.setFont(small);
    painter.setPen(QColor(190, 190, 190));
    for (const QString& line : lines) {
        painter.drawText(QRect(video.left() + 4, top, video.width() - 8, smallLine), Qt::AlignCenter, line);
        top += smallLine;
    }
    painter.restore();
}

void SplitScreen::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    // Stretched frames are filtered smoothly rather than by picking the nearest pixels.
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    for (int camera = 0; camera < 4; ++camera) {
        const QRect outer = cellRect(camera);
        if (!outer.isEmpty())
            paintCell(painter, camera, outer);
    }
}

void SplitScreen::setOnScreenPtz(bool on)
{
    onScreenPtz_ = on;
    // Mouse tracking makes moves without a pressed button reach mouseMoveEvent, which changes the
    // cursor over PTZ zones.
    setMouseTracking(on);
    if (!on)
        unsetCursor();
}

// Same video rectangle as paintCell draws, so PTZ zone hit tests match the picture on screen.
QRect SplitScreen::videoRect(int cameraIndex) const
{
    const QRect outer = cellRect(cameraIndex);
    if (outer.isEmpty())
        return {};
    const QRect inner = outer.adjusted(1, 1, -1, -1);
    const double sy = natural_.isEmpty() ? 1.0 : double(height()) / natural_.height();
    const int caption = int(captionBarHeight() * sy);
    return { inner.left(), inner.top() + caption, inner.width(), inner.height() - caption };
}

namespace {

// Edge zones get the matching resize cursor; None and any other value give the arrow.
Qt::CursorShape zoneCursor(geometry::PtzZone zone)
{
    using Z = geometry::PtzZone;
    switch (zone) {
    case Z::Top:
    case Z::Bottom:
        return Qt::SizeVerCursor;
    case Z::Left:
    case Z::Right:
        return Qt::SizeHorCursor;
    case Z::TopLeft:
    case Z::BottomRight:
        return Qt::SizeFDiagCursor;
    case Z::TopRight:
    case Z::BottomLeft:
        return Qt::SizeBDiagCursor;
    case Z::None:
        break;
    }
    return Qt::ArrowCursor;
}

} // namespace

void SplitScreen::mouseMoveEvent(QMouseEvent* event)
{
    if (!onScreenPtz_)
        return;
    // Outside every tile the zone is None, so the cursor goes back to the arrow.
    const QPoint point = event->position().toPoint();
    const int camera = cameraAt(point);
    const auto zone = camera < 0 ? geometry::PtzZone::None : geometry::ptzZoneAt(videoRect(camera), point);
    setCursor(zoneCursor(zone));
}

// A left press in a PTZ zone takes precedence and records the camera for the release. Otherwise a
// left or right press selects a camera only in the all-cameras layout.
void SplitScreen::mousePressEvent(QMouseEvent* event)
{
    const int camera = cameraAt(event->position().toPoint());
    if (camera < 0)
        return;
    if (onScreenPtz_ && event->button() == Qt::LeftButton) {
        const auto zone = geometry::ptzZoneAt(videoRect(camera), event->position().toPoint());
        if (zone != geometry::PtzZone::None) {
            ptzPressedCamera_ = camera;
            emit ptzZonePressed(camera, geometry::ptzZoneOperations(zone));
            return;
        }
    }
    if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton)
        if (layoutMode_ == geometry::kAllCameras)
            emit cameraPressed(camera);
}

void SplitScreen::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && ptzPressedCamera_ >= 0) {
        // The camera that started moving stops, wherever the cursor is now.
        const int moving = ptzPressedCamera_;
        ptzPressedCamera_ = -1;
        emit ptzZoneReleased(moving);
        return;
    }
    // The context menu opens on the right button's release, not its press, and never in full
    // screen.
    const int camera = cameraAt(event->position().toPoint());
    if (camera >= 0 && event->button() == Qt::RightButton && !fullScreen_)
        emit contextMenuRequested(camera, event->globalPosition().toPoint());
}

void SplitScreen::mouseDoubleClickEvent(QMouseEvent* event)
{
    const int camera = cameraAt(event->position().toPoint());
    // Inside a PTZ zone a double click is two presses of the control, not a layout change.
    if (camera >= 0 && onScreenPtz_
        && geometry::ptzZoneAt(videoRect(camera), event->position().toPoint()) != geometry::PtzZone::None)
        return;
    // Only a left double click outside a PTZ zone is reported.
    if (camera >= 0 && event->button() == Qt::LeftButton)
        emit cameraDoubleClicked(camera);
}

} // namespace vantry::station::ui
