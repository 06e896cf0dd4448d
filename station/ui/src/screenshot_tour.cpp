/*
 * Walks through the main window, its dialogs and its menus, and saves a PNG picture of each into
 * folder_. Opening a dialog through DialogLauncher blocks in that dialog's own event loop. For
 * that reason, run() schedules a timer through grabActiveDialogLater before each open call. The
 * timer fires inside the dialog, grabs it and rejects it, and control then returns to run for the
 * next step. Some dialogs are first filled in or tested so that the picture shows them in use, and
 * changes to detector masks are undone. The finished_ callback is called once at the end, either
 * directly or 1 s after the missing-camera step.
 */
#include "station/ui/screenshot_tour.h"

#include "station/ui/dialog_launcher.h"
#include "netcam/camera_url.h"
#include "station/core/capture/camera_channel.h"
#include "station/core/hub/hub_messages.h"
#include "station/core/hub/station_hub.h"
#include "station/ui/main_window.h"
#include "station/ui/mask_editor.h"
#include "station/ui/mask_view.h"
#include "station/ui/offsite_dialog.h"
#include "station/ui/motion_options_dialog.h"
#include "station/ui/mqtt_dialog.h"
#include "station/ui/network_camera_dialog.h"
#include "station/ui/station_menus.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QEventLoop>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QTimer>

#include <array>

#include <cstdio>
#include <memory>
#include <optional>

namespace vantry::station::ui {

ScreenshotTour::ScreenshotTour(MainWindow* window, QString folder, std::function<void()> finished)
    : QObject(window)
    , window_(window)
    , folder_(std::move(folder))
    , finished_(std::move(finished))
{
}

void ScreenshotTour::start(int settleMs)
{
    // Creates the folder before the first save. The pause of settleMs gives the main window time
    // to paint before run takes its first picture.
    QDir().mkpath(folder_);
    QTimer::singleShot(settleMs, this, &ScreenshotTour::run);
}

bool ScreenshotTour::save(QWidget* widget, const QString& name)
{
    // The file is named folder_/name.png. A null widget, or a grab that yields no picture, is
    // logged as "could not save" and returns false.
    const QString path = folder_ + "/" + name + ".png";
    const QPixmap picture = widget ? widget->grab() : QPixmap();
    const bool ok = !picture.isNull() && picture.save(path, "PNG");
    std::fprintf(stderr, "screenshots: %s %s\n", ok ? "saved" : "could not save", qPrintable(path));
    return ok;
}

void ScreenshotTour::grabActiveDialogLater(const QString& name)
{
    // The dialog runs its own loop; the grab happens inside it, then the dialog closes.
    QTimer::singleShot(1500, this, [this, name] {
        // When no modal widget is active, the last visible top-level dialog in the list is used
        // instead. If none is found, dialog stays null, save only logs a failure and nothing is
        // rejected.
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* candidate = qobject_cast<QDialog*>(widget); candidate && candidate->isVisible())
                    dialog = candidate;
        }
        // The detection options try a least object size first (the dialog is cancelled, so
        // the camera keeps its own): the ball counts, the ticking clock is ignored.
        if (auto* options = qobject_cast<MotionOptionsDialog*>(dialog); options && !options->property("tried").toBool()) {
            options->setProperty("tried", true);
            options->ignoreLightChange->setChecked(true);
            options->minObjectField->setText(QStringLiteral("2"));
            grabActiveDialogLater(name);
            return;
        }
        // The mask editor shows a few cells left out, then the camera gets its mask back.
        auto* editor = qobject_cast<MaskEditor*>(dialog);
        std::optional<GreyBitmap> savedMask;
        if (editor) {
            // The mask is copied before marking starts so that it can be put back after the
            // picture.
            savedMask = editor->view->channel().motion().detector().mask();
            const QSize frame = editor->view->frameSize();
            // Marks one point every 40 pixels over the right half and the top third of the frame.
            for (int x = frame.width() / 2; x < frame.width(); x += 40)
                for (int y = 0; y < frame.height() / 3; y += 40)
                    editor->view->markAt(QPoint(x, y), false, false);
            QApplication::processEvents();
        }
        // The MQTT dialog is shown as a user fills it in; it is closed without saving.
        if (auto* mqtt = qobject_cast<MqttDialog*>(dialog)) {
            mqtt->enable->setChecked(true);
            QApplication::processEvents();
        }
        // The off-site dialog is shown with the answer of its Test.
        if (auto* offsite = qobject_cast<OffsiteDialog*>(dialog)) {
            // Blocks in a local loop until the test reports that it has finished, or for at most
            // 20 s, so that the picture shows the test's answer.
            QEventLoop wait;
            connect(offsite, &OffsiteDialog::testFinished, &wait, &QEventLoop::quit);
            QTimer::singleShot(20000, &wait, &QEventLoop::quit);
            offsite->startTest();
            wait.exec();
        }
        save(dialog, name);
        if (editor)
            editor->view->channel().motion().detector().setMask(savedMask);
        if (dialog)
            dialog->reject();
    });
}

void ScreenshotTour::showNetworkCamera(const QString& url)
{
    // Inside "Device Settings": "Add network camera…" for camera 4, tested, confirmed; then the
    // dialog with the filled row is cancelled, so the demo cameras stay as they were.
    QTimer::singleShot(1000, this, [this, url] {
        // Does nothing if the Devices dialog is not the active modal widget by then.
        auto* devices = qobject_cast<DevicesDialog*>(QApplication::activeModalWidget());
        if (!devices)
            return;
        // Scheduled before openNetworkCamera, which blocks in the Add dialog's loop, so this timer
        // fires inside that dialog.
        QTimer::singleShot(800, this, [this, url] {
            auto* add = qobject_cast<NetworkCameraDialog*>(QApplication::activeModalWidget());
            if (!add)
                return;
            const auto parsed = netcam::parseCameraUrl(url.toStdString());
            // Index 3 in the camera list is camera 4. When the URL parses, the credentials are
            // moved into their own fields and the URL is shown without them.
            add->cameraList->setCurrentIndex(3);
            add->urlField->setText(QString::fromStdString(parsed ? parsed->withoutCredentials() : url.toStdString()));
            if (parsed) {
                add->userField->setText(QString::fromStdString(parsed->user));
                add->passwordField->setText(QString::fromStdString(parsed->password));
            }
            add->test();
            auto* poll = new QTimer(this);
            // The counter sits behind a shared pointer because the lambda is not mutable. The
            // shared pointer lets the same count grow across ticks. Polling stops once the test is
            // no longer running or 12000 ms have passed, which is 60 ticks of 200 ms.
            auto waitedMs = std::make_shared<int>(0);
            connect(poll, &QTimer::timeout, this, [this, add, poll, waitedMs] {
                *waitedMs += 200;
                if (add->testRunning() && *waitedMs < 12000)
                    return;
                poll->deleteLater();
                save(add, "station-network-camera-test");
                add->accept();
            });
            poll->start(200);
        });
        // Returns once the Add dialog has closed. The events are then processed so that the new
        // row is painted before the Devices dialog is grabbed.
        devices->openNetworkCamera();
        QApplication::processEvents();
        save(devices, "station-devices-network-camera");
        devices->reject();
    });
}

void ScreenshotTour::run()
{
    save(window_, "station-main");
    DialogLauncher launcher(window_);
    // Each timer is scheduled just before the call that opens its dialog, because that call does
    // not return until the dialog closes.
    grabActiveDialogLater("station-camera-options");
    launcher.openCameraOptions(0);
    grabActiveDialogLater("station-mask-editor");
    launcher.openMaskEditor(0);
    grabActiveDialogLater("station-motion-options");
    launcher.openDetectionOptions(0);
    grabActiveDialogLater("station-log-viewer");
    launcher.openLogs();
    grabActiveDialogLater("station-snapshot");
    window_->runViewCommand(cmd::kSnapshot, 0);
    grabActiveDialogLater("station-ptz-protocols");
    launcher.openPtzProtocols();
    grabActiveDialogLater("station-mqtt");
    launcher.openMqttOptions();
    grabActiveDialogLater("station-offsite");
    launcher.openOffsiteCopies();
    // The network camera step runs only when the environment variable named by kCameraVariable is
    // set and not empty.
    if (const QByteArray camera = qgetenv(kCameraVariable); !camera.isEmpty()) {
        showNetworkCamera(QString::fromLocal8Bit(camera));
        launcher.openDevices(false);
    }
    if (QMenu* menu = window_->menus()->presetMenu()) {
        // Menus are popped up at fixed window positions. Events are processed so that a menu is
        // painted before it is grabbed.
        menu->popup(window_->mapToGlobal(QPoint(560, 420)));
        QApplication::processEvents();
        save(menu, "station-ptz-menu");
        menu->hide();
    }
    if (QMenu* menu = window_->menus()->preferenceMenu()) {
        menu->popup(window_->mapToGlobal(QPoint(530, 300)));
        QApplication::processEvents();
        save(menu, "station-settings-menu");
        menu->hide();
    }
    // The last camera's device goes missing, as an unplugged camera's does; the picture is
    // taken once the tile has been painted anew.
    if (StationHub* hub = window_->hub(); hub && hub->channel(3)) {
        // Every camera keeps its current video and audio devices except camera 4, which gets a
        // device path that does not exist.
        std::array<DeviceChoice, 4> choices;
        for (int camera = 0; camera < 4; ++camera)
            choices[static_cast<size_t>(camera)] = { hub->captureSettings(camera).videoDevice,
                                                     hub->captureSettings(camera).audioDevice };
        choices[3] = { "/dev/video-unplugged", "" };
        launcher.applyDevices(choices, hub->settings().autoFrameRateAdjustment != 0, false);
        QTimer::singleShot(1000, this, [this] {
            save(window_, "station-missing-camera");
            if (finished_)
                finished_();
        });
        // Returns here so that finished_ is called only from the delayed timer on this path.
        return;
    }
    if (finished_)
        finished_();
}

} // namespace vantry::station::ui
