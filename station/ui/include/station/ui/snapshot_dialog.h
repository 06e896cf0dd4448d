#pragma once

#include "common/service_settings.h"
#include "common/station_settings.h"

#include <QColor>
#include <QDialog>
#include <QFont>
#include <QImage>
#include <QTimer>

#include <ctime>
#include <functional>
#include <optional>
#include <string>

class QCheckBox;
class QPushButton;

namespace vantry::station {
class CameraChannel;
}

namespace vantry::station::ui {

// One picture of a camera and the second it was captured in.
struct SnapshotPicture {
    QImage image;
    std::time_t captureTime = 0;
};

// What the Snapshot command refuses with.
inline constexpr const char* kSelectCameraFirstText =
    "Please select a camera first! \n\n You can click on a camera video on the split screen to select the camera.";
inline constexpr const char* kCannotSnapshotText =
    "Cannot take a snapshot!  \n\n Camera %1 has not yet connect to a video input device.";
inline constexpr const char* kVideoInvisibleText = "The video of camera %1 is set to be invisible! ";

// The Snapshot dialog: a frozen picture of the camera (or its live video, five times a
// second), the capture time stamped on it in the caption font, and Save as JPEG or BMP.
class SnapshotDialog final : public QDialog {
    Q_OBJECT
public:
    using Source = std::function<std::optional<SnapshotPicture>()>;
    using Log = std::function<void(const std::string&)>;

    static constexpr int kLivePeriodMs = 200;

    // settingsPath: vantry.ini, where the caption font lives (section Snap).
    SnapshotDialog(int cameraIndex, Source source, std::string settingsPath, common::SettingsContext context, Log log,
                   QWidget* parent = nullptr);
    ~SnapshotDialog() override;

    QCheckBox* captionBox = nullptr;
    QPushButton* liveButton = nullptr;
    QPushButton* fontButton = nullptr;
    QPushButton* saveButton = nullptr;

    bool isLive() const { return live_.isActive(); }
    // Live on, or off with the current picture frozen.
    void toggleLive();
    const SnapshotPicture& picture() const { return picture_; }
    // The picture as Save writes it: 256 x 240 shown as 320 x 240, the caption drawn in.
    QImage composedImage() const;
    // Writes the picture: a JPEG when the extension is exactly "jpg", else a BMP.
    bool saveTo(const QString& path);
    // The caption font and colour as the font dialog gives them; stored at once.
    void applyFont(const QFont& font, const QColor& color);
    QFont captionFont() const { return font_; }
    QColor captionColor() const { return color_; }
    // The caption text of a capture time, "%Y/%m/%d %H:%M:%S".
    static QString captionText(std::time_t captureTime);

private:
    class PictureView;

    void takePicture();
    void chooseFont();
    void chooseFile();
    void sizeToPicture();

    int camera_;
    Source source_;
    std::string settingsPath_;
    common::SettingsContext context_;
    Log log_;
    common::SnapFontSettings fontSettings_;
    QFont font_;
    QColor color_;
    SnapshotPicture picture_;
    PictureView* view_ = nullptr;
    QTimer live_;
};

// The newest frame of a camera as a picture, with the second it arrived in.
SnapshotDialog::Source snapshotSource(CameraChannel* channel);

} // namespace vantry::station::ui
