/*
 * Shows one camera picture in a fixed-size dialog, can refresh it on a timer, and saves it as a
 * JPEG or BMP with an optional time caption drawn into it. Pictures come from a Source callable,
 * and snapshotSource builds one that takes the newest frame from a camera channel's frame store.
 * takePicture keeps the picture and its capture time, and PictureView paints it stretched into a
 * sunken frame with the caption. composedImage draws the same caption onto a copy of the picture
 * for saving. The caption font and colour are read from a settings file in the constructor and
 * written back whenever a new font is chosen.
 */
#include "station/ui/snapshot_dialog.h"

#include "station/core/capture/camera_channel.h"
#include "common/jpeg_encoder.h"
#include "common/jpeg_writer.h"
#include "common/picture.h"
#include "common/snapshot.h"
#include "picture_image.h"
#include "station/ui/snapshot_font.h"

#include "common/settings_schema.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <cstring>
#include <span>
#include <vector>

namespace vantry::station::ui {

namespace {

// Small pictures get this picture area; frames this wide or wider are shown at their size.
constexpr QSize kSmallPictureArea(352, 288);
// The one capture size that is shown and saved wider than it is stored.
constexpr QSize kNarrowFrame(256, 240);
// A 256x240 frame is widened to 320x240 both on screen (through shownSize) and in saved files
// (through composedImage), so what is shown and what is saved agree.
constexpr QSize kNarrowFrameShown(320, 240);
// Width in pixels of the sunken border on each side; the picture area is inset by it, and the view
// is made twice this larger than the area.
constexpr int kFrameLines = 2;

// The composed picture as a bitmap frame, for a BMP file.
common::SnapshotFrame frameFromImage(const QImage& image, std::time_t captureTime)
{
    // Converting to BGR888 gives three bytes per pixel, and the converted image's own bytesPerLine
    // is passed as the stride, so any row padding is stepped over.
    const QImage bgr = image.convertToFormat(QImage::Format_BGR888);
    return common::makeFrame24(bgr.width(), bgr.height(), bgr.constBits(), static_cast<size_t>(bgr.bytesPerLine()), captureTime);
}

// The picture at another size, by the rule every picture of the station is scaled by.
QImage scaledImage(const QImage& image, QSize size)
{
    // Both buffers are BGR888, so scaleNearest is told 3 bytes per pixel, and each side passes its
    // own bytesPerLine as its stride.
    const QImage bgr = image.convertToFormat(QImage::Format_BGR888);
    QImage scaled(size, QImage::Format_BGR888);
    common::scaleNearest(bgr.constBits(), bgr.width(), bgr.height(), static_cast<size_t>(bgr.bytesPerLine()), 3, scaled.bits(),
                         size.width(), size.height(), static_cast<size_t>(scaled.bytesPerLine()));
    return scaled;
}

// The composed picture as a JPEG, encoded from its rows as they are.
bool jpegOfImage(const QImage& image, std::vector<uint8_t>& jpeg, std::string* errorText)
{
    const QImage bgr = image.convertToFormat(QImage::Format_BGR888);
    // The span covers the whole converted buffer, padding included, and the stride tells the
    // encoder where each row starts.
    const common::PackedView pixels { bgr.width(), bgr.height(),
                                      std::span(bgr.constBits(), static_cast<size_t>(bgr.sizeInBytes())),
                                      static_cast<size_t>(bgr.bytesPerLine()), common::PackedLayout::Bgr24 };
    common::JpegEncoder encoder;
    return encoder.encode(pixels, common::kJpegQuality, jpeg, errorText);
}

// Only exactly 256x240 is changed; 320x240 or 640x480 come back as they are, and a null image
// gives its empty size.
QSize shownSize(const QImage& image)
{
    return image.size() == kNarrowFrame ? kNarrowFrameShown : image.size();
}

} // namespace

// The picture area: the sunken frame, the picture stretched into it, the caption on top.
class SnapshotDialog::PictureView final : public QWidget {
public:
    // Keeps the dialog so that each paint reads the current picture, caption box, font and colour
    // from it.
    explicit PictureView(SnapshotDialog* dialog)
        : QWidget(dialog)
        , dialog_(dialog)
    {
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // Shrinking by one makes right() and bottom() the last pixel column and row inside the
        // widget, where the outer lines go.
        const QRect outer = rect().adjusted(0, 0, -1, -1);
        const auto line = [&](const QColor& color, QPoint a, QPoint b) {
            painter.setPen(color);
            painter.drawLine(a, b);
        };
        // Dark above and left, light below and right: a frame sunk into the dialog.
        line(QColor(119, 111, 103), outer.topLeft(), outer.topRight());
        line(QColor(119, 111, 103), outer.topLeft(), outer.bottomLeft());
        line(Qt::white, outer.bottomLeft(), outer.bottomRight());
        line(Qt::white, outer.topRight(), outer.bottomRight());
        // A second ring one pixel in completes the two-line border that kFrameLines makes room
        // for.
        const QRect inner = outer.adjusted(1, 1, -1, -1);
        line(QColor(175, 175, 159), inner.topLeft(), inner.topRight());
        line(QColor(175, 175, 159), inner.topLeft(), inner.bottomLeft());
        line(QColor(247, 239, 231), inner.bottomLeft(), inner.bottomRight());
        line(QColor(247, 239, 231), inner.topRight(), inner.bottomRight());

        // The image is stretched into this area without keeping its aspect ratio; sizeToPicture
        // has sized the view so the area matches the first picture's shown size or a scaled copy
        // of it.
        const QRect area = rect().adjusted(kFrameLines, kFrameLines, -kFrameLines, -kFrameLines);
        const SnapshotPicture& picture = dialog_->picture();
        if (picture.image.isNull())
            painter.fillRect(area, Qt::black);
        else
            painter.drawImage(area, picture.image);
        // The caption is drawn only on a frozen picture; while live, the picture changes every
        // period and Save is disabled.
        if (!dialog_->isLive() && dialog_->captionBox->isChecked()) {
            painter.setFont(dialog_->captionFont());
            painter.setPen(dialog_->captionColor());
            painter.drawText(area, Qt::AlignLeft | Qt::AlignTop, captionText(picture.captureTime));
        }
    }

private:
    SnapshotDialog* dialog_;
};

SnapshotDialog::SnapshotDialog(int cameraIndex, Source source, std::string settingsPath, common::SettingsContext context, Log log,
                               QWidget* parent)
    : QDialog(parent)
    , camera_(cameraIndex)
    , source_(std::move(source))
    , settingsPath_(std::move(settingsPath))
    , context_(std::move(context))
    , log_(std::move(log))
{
    setWindowTitle(QString("Snapshot - Camera %1").arg(cameraIndex + 1));
    std::string error;
    // An empty settings path skips reading; a failed read is only logged (when a log callable is
    // set), and the font and colour then come from fontSettings_ as it stands.
    if (!settingsPath_.empty() && !common::loadSettingsFile(settingsPath_, fontSettings_, 0, context_, &error) && log_)
        log_("Cannot read the snapshot caption font: " + error);
    font_ = snapshotFont(fontSettings_);
    color_ = snapshotColor(fontSettings_);

    view_ = new PictureView(this);
    captionBox = new QCheckBox("&Caption", this);
    captionBox->setChecked(true);
    liveButton = new QPushButton("&Live", this);
    fontButton = new QPushButton("&Font...", this);
    saveButton = new QPushButton("&Save...", this);
    auto* closeButton = new QPushButton("Close", this);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(captionBox);
    buttons->addStretch(1);
    buttons->addWidget(liveButton);
    buttons->addWidget(fontButton);
    buttons->addWidget(saveButton);
    buttons->addWidget(closeButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(view_);
    layout->addLayout(buttons);
    // The dialog follows the fixed size that sizeToPicture gives the view, so the user cannot
    // resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // The check box only triggers a repaint; its state is read when painting and when saving.
    connect(captionBox, &QCheckBox::toggled, view_, qOverload<>(&QWidget::update));
    connect(liveButton, &QPushButton::clicked, this, &SnapshotDialog::toggleLive);
    connect(fontButton, &QPushButton::clicked, this, &SnapshotDialog::chooseFont);
    connect(saveButton, &QPushButton::clicked, this, &SnapshotDialog::chooseFile);
    connect(closeButton, &QPushButton::clicked, this, &QDialog::reject);
    // The timer is not started here; toggleLive starts it, and each timeout takes a new picture.
    live_.setInterval(kLivePeriodMs);
    connect(&live_, &QTimer::timeout, this, &SnapshotDialog::takePicture);

    // The first picture is taken before sizing so that sizeToPicture sees its size; sizeToPicture
    // runs only here, so later pictures of another size are stretched into this view.
    takePicture();
    sizeToPicture();
}

SnapshotDialog::~SnapshotDialog() = default;

// The capture time is turned into local time and written as year/month/day hours:minutes:seconds,
// 19 characters, which fits the 32-byte buffer with its terminator.
QString SnapshotDialog::captionText(std::time_t captureTime)
{
    std::tm local {};
    ::localtime_r(&captureTime, &local);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
    return QString::fromLatin1(text);
}

void SnapshotDialog::takePicture()
{
    // Without a source nothing changes, not even the Save button's state.
    if (!source_)
        return;
    // A missing or null picture leaves the previous one in place, so the live view keeps showing
    // the last good frame.
    if (std::optional<SnapshotPicture> taken = source_(); taken && !taken->image.isNull()) {
        picture_ = std::move(*taken);
        // A capture time of zero or less is replaced by the current time, so the caption and the
        // default file name always have a time.
        if (picture_.captureTime <= 0)
            picture_.captureTime = std::time(nullptr);
    }
    saveButton->setEnabled(!picture_.image.isNull() && !isLive());
    view_->update();
}

// Pictures narrower than 352 get the fixed 352x288 area; wider ones are shown at their shown size,
// shrunk with aspect kept to fit the screen less margins. E.g. 1920x1080 with 1280x1024 available:
// the limit is 1260x944, the area is 1260x708, and the view is 1264x712.
void SnapshotDialog::sizeToPicture()
{
    QSize area = kSmallPictureArea;
    const QSize frame = shownSize(picture_.image);
    if (frame.width() >= kSmallPictureArea.width()) {
        // Used when there is no primary screen.
        QSize limit(1280, 1024);
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            limit = screen->availableGeometry().size();
        // Room for the frame lines, the button row and a margin.
        limit -= QSize(20, 20 + 60);
        area =
            frame.width() > limit.width() || frame.height() > limit.height() ? frame.scaled(limit, Qt::KeepAspectRatio) : frame;
    }
    view_->setFixedSize(area + QSize(2 * kFrameLines, 2 * kFrameLines));
}

// Stopping freezes the picture by taking one more; starting relabels the button as Snap. In both
// cases the Save button is recomputed afterwards, because the start branch does not call
// takePicture.
void SnapshotDialog::toggleLive()
{
    if (isLive()) {
        live_.stop();
        takePicture(); // the picture of this moment is the one frozen
        liveButton->setText("&Live");
    } else {
        live_.start();
        liveButton->setText("&Snap");
    }
    saveButton->setEnabled(!picture_.image.isNull() && !isLive());
    view_->update();
}

// Returns a null image when there is no picture. A 256x240 frame is widened by the same
// nearest-neighbour rule as every station picture. The caption is drawn at the image's own pixel
// size, while on screen it is drawn over the stretched area, so the caption's size relative to the
// picture can differ between view and file.
QImage SnapshotDialog::composedImage() const
{
    if (picture_.image.isNull())
        return {};
    QImage image = picture_.image.convertToFormat(QImage::Format_BGR888);
    if (image.size() == kNarrowFrame) {
        image = scaledImage(image, kNarrowFrameShown);
    }
    if (captionBox->isChecked()) {
        QPainter painter(&image);
        painter.setFont(font_);
        painter.setPen(color_);
        painter.drawText(image.rect(), Qt::AlignLeft | Qt::AlignTop, captionText(picture_.captureTime));
    }
    return image;
}

bool SnapshotDialog::saveTo(const QString& path)
{
    const QFileInfo target(path);
    const QImage image = composedImage();
    // This text stays when there is no image or no file name, so the log still says why nothing
    // was saved.
    std::string error = "there is no picture";
    bool saved = false;
    if (!image.isNull() && !target.fileName().isEmpty()) {
        const std::string folder = target.absolutePath().toStdString();
        const std::string name = target.fileName().toStdString();
        // Only a suffix of exactly "jpg" gives a JPEG; any other suffix, such as "JPG" or "jpeg",
        // is written as a BMP.
        if (target.suffix() == "jpg") {
            std::vector<uint8_t> jpeg;
            // If encoding fails, the write is skipped and the error text is the encoder's.
            saved = jpegOfImage(image, jpeg, &error) && common::writeJpegFile(jpeg, folder, name, &error).has_value();
        } else {
            const common::SnapshotFrame frame = frameFromImage(image, picture_.captureTime);
            saved = common::writeBmpSnapshot(frame, folder, camera_, name, &error).has_value();
        }
    }
    if (!saved && log_)
        log_("Cannot save the snapshot " + path.toStdString() + ": " + error);
    return saved;
}

// The font is stored into the settings and then read back, so font_ and color_ hold the clamped
// height and shortened face name exactly as a later dialog would load them.
void SnapshotDialog::applyFont(const QFont& font, const QColor& color)
{
    storeSnapshotFont(fontSettings_, font, color);
    font_ = snapshotFont(fontSettings_);
    color_ = snapshotColor(fontSettings_);
    std::string error;
    if (!settingsPath_.empty() && !common::saveSettingsFile(settingsPath_, fontSettings_, 0, context_, &error) && log_)
        log_("Cannot save the snapshot caption font: " + error);
    view_->update();
}

// Cancelling the font dialog changes nothing. Cancelling the colour dialog returns an invalid
// colour, so the current colour is kept while the new font still applies.
void SnapshotDialog::chooseFont()
{
    bool accepted = false;
    const QFont font = QFontDialog::getFont(&accepted, font_, this, "Caption Font");
    if (!accepted)
        return;
    const QColor color = QColorDialog::getColor(color_, this, "Caption Colour");
    applyFont(font, color.isValid() ? color : color_);
}

// The default name is the BMP snapshot name passed through jpegNameFor, and the JPEG filter is
// listed and selected first. getSaveFileName writes the chosen filter back into filter, and a path
// without a suffix gets the matching one, so saveTo picks that format.
void SnapshotDialog::chooseFile()
{
    QString filter = "JPEG Files (*.jpg)";
    const QString bmpFilter = "Bitmap File (*.bmp)";
    const QString defaultName =
        QString::fromStdString(common::jpegNameFor(common::snapshotBmpName(camera_, picture_.captureTime)));
    QString path = QFileDialog::getSaveFileName(this, "Save Snapshot", defaultName, filter + ";;" + bmpFilter, &filter);
    if (path.isEmpty())
        return;
    if (QFileInfo(path).suffix().isEmpty())
        path += filter == bmpFilter ? ".bmp" : ".jpg";
    if (!saveTo(path))
        QMessageBox::warning(this, windowTitle(), "Cannot save the picture as " + path + ".");
}

// The lambda holds the channel pointer and runs on each takePicture; a null channel always yields
// no picture.
SnapshotDialog::Source snapshotSource(CameraChannel* channel)
{
    return [channel]() -> std::optional<SnapshotPicture> {
        if (!channel)
            return std::nullopt;
        std::vector<uint8_t> bytes;
        FrameStamp stamp; // a fresh stamp: the newest frame, whoever saw it before
        FrameFormat format;
        // Waits up to 300 ms for a frame; a size of zero means none came, and the dialog keeps its
        // previous picture.
        constexpr std::chrono::milliseconds kWait { 300 };
        const size_t size = channel->frameStore().getNewest(&bytes, stamp, kWait, &format);
        if (size == 0)
            return std::nullopt;
        SnapshotPicture picture;
        picture.image = frameImage(format, bytes.data(), size);
        // A stamp second of zero or less falls back to the current time.
        picture.captureTime = stamp.second > 0 ? static_cast<std::time_t>(stamp.second) : std::time(nullptr);
        if (picture.image.isNull())
            return std::nullopt;
        return picture;
    };
}

} // namespace vantry::station::ui
