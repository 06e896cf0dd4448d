// The viewer's skin: pictures of the folder "ui_r" beside the executable, looked up by their
// relative names. A missing picture is a null pixmap, and every user draws something sensible
// without it.
#pragma once

#include <QImage>
#include <QPixmap>
#include <QRegion>
#include <QSize>
#include <QString>

#include <array>

namespace vantry::viewer_ui {

class Skin {
public:
    explicit Skin(const QString& programFolder);
    QPixmap picture(const QString& relativePath) const;
    // The window's shape at a size: the masks "Mask/<piece>.bmp" laid on the window's corners
    // and stretched along its edges as the frame pieces are; their black pixels are cut away.
    // Without masks the whole rectangle.
    QRegion windowRegion(const QSize& size) const;
    QString folder() const { return folder_; }
    QString programFolder() const { return programFolder_; }

private:
    QString programFolder_;
    QString folder_;
    // Left_Top, Top, Right_Top, Left, Right, Left_Bottom, Bottom, Right_Bottom.
    std::array<QImage, 8> masks_;
};

} // namespace vantry::viewer_ui
