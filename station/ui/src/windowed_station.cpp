/*
 * Runs the station with a window. start checks the screen against the skin's window size, loads
 * the skin and language, and may show a splash. It then creates the MainWindow and a StationApp
 * that uses that window as its view and login gate, and wires the hub, PTZ control and address
 * watch into the window. Messages go through the environment's prompter, or through the built-in
 * message boxes when none is given. Closing, whether from the window or through close(), detaches
 * the address watch before closing the station.
 */
#include "station/ui/windowed_station.h"

#include "station/core/ptz/ptz_control.h"

#include "station/core/hub/station_hub.h"
#include "station/ui/dialog_launcher.h"
#include "station/ui/main_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QSplashScreen>
#include <QThread>
#include <QTimer>

namespace vantry::station::ui {

WindowedStation::WindowedStation(StationOptions options, Environment environment)
    : options_(std::move(options))
    , environment_(std::move(environment))
    , prompter_(environment_.prompter ? environment_.prompter : &messageBoxes_)
{
}

WindowedStation::~WindowedStation()
{
    // Closes first, so the address watch is detached and the station stopped while the window
    // still exists.
    close();
    // The station goes before the window it reports to.
    station_.reset();
    window_.reset();
}

WindowedStation::Result WindowedStation::start(std::string* error)
{
    // Writes the reason only when the caller passed an error pointer, then returns the result
    // unchanged.
    const auto fail = [error](Result result, std::string text) {
        if (error)
            *error = std::move(text);
        return result;
    };
    const QString skinFolder = environment_.programFolder + "/ui_s";
    QSize screen = environment_.screenSize.value_or(QSize());
    // A screen size given in the environment wins. Without one the primary screen's size is used,
    // and with no screen at all the size stays empty.
    if (!environment_.screenSize) {
        if (QScreen* primary = QGuiApplication::primaryScreen())
            screen = primary->size();
    }
    // The window needs at least 1024x768; for example, a skin size of 800x900 becomes 1024x900.
    const QSize needed = Skin::readWindowSize(skinFolder).expandedTo(QSize(1024, 768));
    // checkScreenSize gives the id of the text to show, or 0 when the screen is large enough.
    if (const int message = checkScreenSize(screen, needed); message != 0) {
        prompter_->inform(nullptr, message, UiTexts::text(message));
        return fail(Result::ScreenTooSmall, "the screen is smaller than the window");
    }
    QString skinError;
    if (!skin_.load(skinFolder, &skinError)) {
        prompter_->inform(nullptr, text_ids::kNotInstalled, UiTexts::text(text_ids::kNotInstalled));
        return fail(Result::Failed, skinError.toStdString());
    }
    texts_.chooseLanguage(environment_.programFolder, QLocale::system());

    // The splash stays while the cameras come up, and at least half a second.
    std::unique_ptr<QSplashScreen> splash;
    const QPixmap splashPicture(environment_.programFolder + "/Splash.bmp");
    // The splash appears only when the picture loads and no prompter was injected through the
    // environment. It pumps events for at least 500 ms before the window is built.
    if (!splashPicture.isNull() && !environment_.prompter) {
        splash = std::make_unique<QSplashScreen>(splashPicture, Qt::WindowStaysOnTopHint);
        splash->show();
        QElapsedTimer shown;
        shown.start();
        while (shown.elapsed() < 500) {
            QApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(20);
        }
    }

    window_ = std::make_unique<MainWindow>(skin_, texts_, *prompter_);
    MainWindow* window = window_.get();
    // Overrides the caller's options, so the station always runs with a UI and reports to this
    // window.
    options_.headless = false;
    options_.view = window;
    options_.loginGate = window;
    station_ = std::make_unique<StationApp>(options_);
    std::string startError;
    // On AlreadyRunning or Failed, the station is dropped before the window, as in the destructor.
    // AlreadyRunning reports no error text.
    switch (station_->start(&startError)) {
    case StartResult::AlreadyRunning:
        station_.reset();
        window_.reset();
        return Result::AlreadyRunning;
    case StartResult::Failed:
        station_.reset();
        window_.reset();
        return fail(Result::Failed, startError);
    case StartResult::Running:
        break;
    }
    StationHub* hub = station_->hub();
    window->attachHub(hub);
    window->attachPtz(station_->ptz());
    window->attachAddressWatch(station_->addressWatch());
    // The quit is posted to the event loop, so the handler returns before the application stops.
    window->setCloseHandler([this, window] {
        window->attachAddressWatch(nullptr);
        if (station_)
            station_->close();
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    });
    hub->setCloseRequestHandler(window);
    window->show();
    // finish waits for the window to appear, then closes the splash.
    if (splash)
        splash->finish(window);
    window->raiseWindow();
    bool anyDevice = false;
    // Looks at the four camera channels; missing channels are skipped.
    for (int camera = 0; camera < 4; ++camera)
        if (CameraChannel* channel = hub->channel(camera); channel && channel->hasVideoDevice())
            anyDevice = true;
    if (!anyDevice)
        QTimer::singleShot(0, window, [window] { DialogLauncher(window).openDevices(true); });
    return Result::Running;
}

// Also called from the destructor. The address watch is detached before the station closes, in the
// same order as the window's close handler.
void WindowedStation::close()
{
    if (window_)
        window_->attachAddressWatch(nullptr);
    if (station_)
        station_->close();
}

} // namespace vantry::station::ui
