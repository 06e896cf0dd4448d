/*
 * Shows a captured camera frame with an optional timestamp caption and saves it as BMP or JPEG.
 * The constructor keeps the frame, the capture time, the camera number and the caption font.
 * composed() renders the frame plus the caption and feeds both the preview (refresh()) and the
 * saved file (saveTo()), so what is saved matches what is shown. Toggling the caption or choosing
 * a font changes the checkbox or font_ and then calls refresh().
 */
#include "viewer_ui/snapshot_dialog.h"

#include "common/jpeg_encoder.h"
#include "common/jpeg_writer.h"
#include "platform/atomic_file.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QFontDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <span>
#include <vector>

namespace vantry::viewer_ui {

namespace {

// Reads a packed integer colour with red in the lowest byte, green in the next and blue above
// that: 0x00FF8000 gives red 0x00, green 0x80 and blue 0xFF. Higher bits are ignored.
QColor fromColourRef(int32_t value)
{
    const auto v = static_cast<uint32_t>(value);
    return QColor(v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF);
}

QFont toFont(const common::SnapFontSettings& s)
{
    QFont font(QString::fromStdString(s.faceName));
    // The stored height may be negative. Its magnitude is used as a pixel size with a floor of 8,
    // so -12 gives 12 px and 5 gives 8 px. Weights of 600 and above count as bold.
    font.setPixelSize(std::max(8, std::abs(s.height)));
    font.setBold(s.weight >= 600);
    font.setItalic(s.italic != 0);
    font.setUnderline(s.underline != 0);
    font.setStrikeOut(s.strikeOut != 0);
    return font;
}

} // namespace

SnapshotDialog::SnapshotDialog(const QImage& picture, uint32_t captureTime, int cameraNumber, common::SnapFontSettings& font,
                               QWidget* parent)
    : QDialog(parent)
    , picture_(picture)
    , captureTime_(QDateTime::fromSecsSinceEpoch(captureTime))
    , cameraNumber_(cameraNumber)
    , font_(font)
{
    setWindowTitle("Snapshot");
    auto* layout = new QVBoxLayout(this);
    view_ = new QLabel(this);
    view_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    // A 256-wide picture is shown as 320 x 240, like the live view.
    const QSize shown = picture_.width() == 256 && picture_.height() == 240 ? QSize(320, 240) : picture_.size();
    view_->setFixedSize(shown);
    view_->setScaledContents(true);
    layout->addWidget(view_);
    auto* row = new QHBoxLayout;
    caption_ = new QCheckBox("&Caption", this);
    caption_->setChecked(true);
    connect(caption_, &QCheckBox::toggled, this, &SnapshotDialog::refresh);
    row->addWidget(caption_);
    auto* fontButton = new QPushButton("&Font...", this);
    connect(fontButton, &QPushButton::clicked, this, &SnapshotDialog::chooseFont);
    row->addWidget(fontButton);
    row->addStretch();
    auto* saveButton = new QPushButton("&Save...", this);
    connect(saveButton, &QPushButton::clicked, this, &SnapshotDialog::save);
    row->addWidget(saveButton);
    auto* close = new QPushButton("Close", this);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    row->addWidget(close);
    layout->addLayout(row);
    refresh();
}

QImage SnapshotDialog::composed() const
{
    // The conversion gives a separate image to paint on, so the caption never alters picture_.
    QImage image = picture_.convertToFormat(QImage::Format_RGB888);
    if (caption_->isChecked()) {
        QPainter painter(&image);
        painter.setFont(toFont(font_));
        painter.setPen(fromColourRef(font_.color));
        // The caption sits in the top-left corner, inset 4 px from the sides and 2 px from the top
        // and bottom.
        painter.drawText(image.rect().adjusted(4, 2, -4, -2), Qt::AlignLeft | Qt::AlignTop,
                         captureTime_.toString("yyyy/MM/dd HH:mm:ss"));
    }
    return image;
}

void SnapshotDialog::refresh()
{
    view_->setPixmap(QPixmap::fromImage(composed()));
}

void SnapshotDialog::chooseFont()
{
    bool ok = false;
    const QFont chosen = QFontDialog::getFont(&ok, toFont(font_), this);
    if (!ok)
        return;
    font_.faceName = chosen.family().toStdString();
    // A font chosen by point size reports a pixelSize() of -1, so the point size is stored as the
    // height instead.
    font_.height = chosen.pixelSize() > 0 ? chosen.pixelSize() : chosen.pointSize();
    // Only bold or normal survives the round trip, as 700 or 400, which falls on either side of
    // the 600 threshold in toFont().
    font_.weight = chosen.bold() ? 700 : 400;
    font_.italic = chosen.italic() ? 1 : 0;
    font_.underline = chosen.underline() ? 1 : 0;
    font_.strikeOut = chosen.strikeOut() ? 1 : 0;
    refresh();
}

QString SnapshotDialog::defaultFileName() const
{
    // Camera 3 gives a name of the form C3-yyyyMMdd-HHmmss.bmp.
    return QString("C%1-%2.bmp").arg(cameraNumber_).arg(captureTime_.toString("yyyyMMdd-HHmmss"));
}

bool SnapshotDialog::saveTo(const QString& path) const
{
    // Any name that does not end in .jpg or .jpeg, whatever its extension, is written as BMP.
    const bool jpeg = path.endsWith(".jpg", Qt::CaseInsensitive) || path.endsWith(".jpeg", Qt::CaseInsensitive);
    if (!jpeg)
        return composed().save(path, "BMP");
    // The same encoder and quality as every other picture of the system, fed the rows as they are.
    const QImage bgr = composed().convertToFormat(QImage::Format_BGR888);
    const common::PackedView pixels { bgr.width(), bgr.height(),
                                      std::span(bgr.constBits(), static_cast<size_t>(bgr.sizeInBytes())),
                                      static_cast<size_t>(bgr.bytesPerLine()), common::PackedLayout::Bgr24 };
    common::JpegEncoder encoder;
    std::vector<uint8_t> bytes;
    if (!encoder.encode(pixels, common::kJpegQuality, bytes))
        return false;
    platform::AtomicWriteOptions options;
    // The JPEG bytes go through writeWholeFile with CacheOnly durability, while the BMP branch is
    // written by QImage::save directly.
    options.durability = platform::WriteDurability::CacheOnly;
    return platform::writeWholeFile(path.toStdString(), bytes, options);
}

void SnapshotDialog::save()
{
    const QString path = QFileDialog::getSaveFileName(this, "Save", defaultFileName(), "Bitmap File (*.bmp);;JPEG Files (*.jpg)");
    // A cancelled dialog returns an empty path, and nothing is written.
    if (!path.isEmpty())
        saveTo(path);
}

} // namespace vantry::viewer_ui
