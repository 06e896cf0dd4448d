#pragma once

#include <QObject>
#include <QString>

#include <functional>

namespace vantry::station::ui {

class MainWindow;

// A test hook, not a feature: with VANTRY_SCREENSHOT_DIR set, the station saves pictures of
// its main window, the Camera Options sheet, the mask editor, the log viewer, the Snapshot
// dialog, the PTZ Protocol Manager, the PTZ and Settings menus and a tile whose camera went
// missing into that folder and then closes (scripts/station-screenshots uses it). With
// VANTRY_SCREENSHOT_CAMERA set to a network camera's address (credentials inside), it also
// shows "Device Settings" with that camera tested and put into camera 4's row, then cancels.
class ScreenshotTour final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kEnvironmentVariable = "VANTRY_SCREENSHOT_DIR";
    static constexpr const char* kCameraVariable = "VANTRY_SCREENSHOT_CAMERA";

    ScreenshotTour(MainWindow* window, QString folder, std::function<void()> finished);
    // Starts after the cameras had time to deliver pictures.
    void start(int settleMs = 5000);

private:
    void run();
    void grabActiveDialogLater(const QString& name);
    void showNetworkCamera(const QString& url);
    bool save(QWidget* widget, const QString& name);

    MainWindow* window_;
    QString folder_;
    std::function<void()> finished_;
};

} // namespace vantry::station::ui
