// vantry: the station. Without a display, or with --headless, it runs without windows.
#include "common/camera_word.h"
#include "common/endpoint_names.h"
#include "platform/endpoint.h"
#include "platform/folders.h"
#include "station/core/hub/hub_messages.h"
#include "station/core/hub/station_app.h"
#include "station/notify/camera_pictures.h"
#include "station/notify/event_mail_pictures.h"
#include "station/notify/mqtt_bridge.h"
#include "station/ui/main_window.h"
#include "station/notify/notification_service.h"
#include "station/notify/offsite_copies.h"
#include "station/ui/screenshot_tour.h"
#include "station/ui/windowed_station.h"
#include "platform/stop_signals.h"

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Prints the usage text to standard error; main shows it for --help (exit 0) and for an unknown
// argument (exit 2), and sendCommand shows it for any malformed --send.
void printUsage()
{
    std::fprintf(stderr,
                 "usage: vantry [--headless] [--demo]\n"
                 "       vantry --send record on|off [CAMERA]\n"
                 "       vantry --send trigger\n"
                 "       vantry --send serve on|off\n"
                 "  --headless  run without windows; log lines also go to standard error\n"
                 "  --demo      offer demo cameras and use them when no camera has a device\n"
                 "  --send      tell the running station: switch a camera's recording (1-4,\n"
                 "              default the selected camera), fire the manual trigger, or\n"
                 "              switch serving to remote programs\n");
}

// vantry --send ...: finds the running station's endpoint and hands it the command.
int sendCommand(int argc, char** argv, int first)
{
    using vantry::station::HeadlessCommand;
    // Each malformed --send form ends here, so all of them print the usage and exit with status 2.
    const auto usage = [] {
        printUsage();
        return 2;
    };
    if (first >= argc)
        return usage();
    const std::string what = argv[first];
    // These starting values are what "trigger" sends: no other branch of the parsing below changes
    // them for that word, so it goes out with value 0 and the selected camera.
    HeadlessCommand command = HeadlessCommand::Trigger;
    uint16_t value = 0;
    int camera = -1; // the selected camera
    if (what == "record") {
        if (first + 1 >= argc)
            return usage();
        const std::string state = argv[first + 1];
        if (state != "on" && state != "off")
            return usage();
        command = HeadlessCommand::Record;
        value = state == "on" ? 1 : 0;
        // The optional camera must be one digit from 1 to 4 and becomes a zero-based index; for
        // example "3" gives camera 2, while "5" or "03" prints the usage.
        if (first + 2 < argc) {
            const std::string number = argv[first + 2];
            if (number.size() != 1 || number[0] < '1' || number[0] > '4')
                return usage();
            camera = number[0] - '1';
        }
        // Nothing may follow the camera number.
        if (first + 3 < argc)
            return usage();
    } else if (what == "serve") {
        // "serve" takes exactly one more argument, "on" or "off", and nothing after it.
        if (first + 2 != argc || (std::strcmp(argv[first + 1], "on") != 0 && std::strcmp(argv[first + 1], "off") != 0))
            return usage();
        command = HeadlessCommand::Serve;
        value = std::strcmp(argv[first + 1], "on") == 0 ? 1 : 0;
    } else if (what != "trigger" || first + 1 < argc) {
        return usage();
    }
    // The running station is found by its endpoint class; without one there is nobody to send to,
    // so the exit status is 1.
    const auto station = vantry::platform::findWindow(vantry::common::endpoint::kStationClass);
    if (station == vantry::platform::kNoWindow) {
        std::fprintf(stderr, "vantry: no running station found\n");
        return 1;
    }
    // Without a camera number the bare value goes out and the station applies it to its selected
    // camera; with one, makeCameraWord puts the index and the value into one word.
    const uint32_t word = camera < 0 ? value : vantry::common::makeCameraWord(camera, value);
    int32_t result = 0;
    // The station's reply lands in result; false means no reply came, which is reported as no
    // answer with exit status 1.
    if (!vantry::platform::sendMessage(station, vantry::station::kMsgHeadlessCommand, static_cast<uint32_t>(command),
                                       static_cast<int32_t>(word), 10000, &result)) {
        std::fprintf(stderr, "vantry: the station did not answer\n");
        return 1;
    }
    if (command == HeadlessCommand::Serve) {
        std::printf("serving to remote programs %s\n", result != 0 ? "on" : "off");
        // Success means the station now serves as asked: asking "on" and getting back 0 prints
        // "off" and exits 1.
        return (result != 0) == (value != 0) ? 0 : 1;
    }
    if (command == HeadlessCommand::Trigger) {
        std::printf("manual trigger: %d camera(s)\n", result);
        // The reply counts the cameras that were triggered; zero counts as a failure.
        return result > 0 ? 0 : 1;
    }
    using vantry::station::HeadlessRecordReply;
    // The camera name is needed only for the waiting and refused messages; with an explicit number
    // it reads "camera N" with N from 1 to 4, which fits the 16-byte buffer.
    const char* cameraText = camera < 0 ? "the selected camera" : nullptr;
    char cameraName[16];
    if (!cameraText) {
        std::snprintf(cameraName, sizeof cameraName, "camera %d", camera + 1);
        cameraText = cameraName;
    }
    // Each reply maps to a message and an exit status: the off and on states succeed only when
    // they match what was asked, both waiting states count as on, and every refusal exits 1.
    switch (static_cast<HeadlessRecordReply>(result)) {
    case HeadlessRecordReply::Off:
        std::printf("recording off\n");
        return value == 0 ? 0 : 1;
    case HeadlessRecordReply::On:
        std::printf("recording on\n");
        return value != 0 ? 0 : 1;
    case HeadlessRecordReply::OnWaitingForFolder:
        std::printf("recording on; waiting: the record folder of %s cannot be written (tried again every minute, "
                    "vantry.log says why)\n",
                    cameraText);
        return value != 0 ? 0 : 1;
    case HeadlessRecordReply::OnWaitingForRoom:
        std::printf("recording on; waiting for free storage for %s (vantry.log names the free space and the "
                    "minimum)\n",
                    cameraText);
        return value != 0 ? 0 : 1;
    case HeadlessRecordReply::RefusedNoDevice:
        std::fprintf(stderr, "vantry: recording refused: %s has no video device\n", cameraText);
        return 1;
    case HeadlessRecordReply::RefusedStorageShort:
        std::fprintf(stderr,
                     "vantry: recording refused: not enough free storage for %s (vantry.log names the free "
                     "space and the minimum)\n",
                     cameraText);
        return 1;
    case HeadlessRecordReply::RefusedCannotStart:
        std::fprintf(stderr, "vantry: recording refused: the capture graph of %s cannot be built (see vantry.log)\n", cameraText);
        return 1;
    }
    // A reply outside the known values ends up here; it is read as on when nonzero and judged
    // against the request like the others.
    std::printf("recording %s\n", result ? "on" : "off");
    return (result != 0) == (value != 0) ? 0 : 1;
}

// A variable counts only when it is set and not empty, so DISPLAY="" does not choose the windowed
// path; any non-empty QT_QPA_PLATFORM does, offscreen included.
bool displayAvailable()
{
    for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" }) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

int runWindowed(int argc, char** argv, const vantry::station::StationOptions& options)
{
    namespace ui = vantry::station::ui;
    QApplication application(argc, argv);
    ui::StderrPrompter unseen;
    // On the offscreen platform nobody can see a window, so the station gets a prompter that
    // writes to standard error; otherwise it gets none.
    const bool offscreen = QGuiApplication::platformName() == QLatin1String("offscreen");
    ui::WindowedStation station(options,
                                { QString::fromStdString(vantry::platform::programFolder()), {}, offscreen ? &unseen : nullptr });
    // A signal closes without the question: whoever sends it has decided.
    vantry::platform::StopSignals stopSignals([&station](int) {
        // The station closes before the loop is told to quit, so the loop does not return while
        // the station is still open.
        station.close();
        QCoreApplication::quit();
    });
    if (!stopSignals.isInstalled())
        std::fprintf(stderr, "vantry: cannot watch for SIGINT and SIGTERM\n");

    std::string error;
    // An already running station counts as success (exit 0) because it was asked to show itself;
    // every other failure exits 1.
    switch (station.start(&error)) {
    case ui::WindowedStation::Result::AlreadyRunning:
        std::fprintf(stderr, "vantry: a station is already running; it was asked to show itself\n");
        return 0;
    case ui::WindowedStation::Result::ScreenTooSmall:
        std::fprintf(stderr, "vantry: the screen is smaller than 1024x768\n");
        return 1;
    case ui::WindowedStation::Result::Failed:
        std::fprintf(stderr, "vantry: cannot start: %s\n", error.c_str());
        return 1;
    case ui::WindowedStation::Result::Running:
        break;
    }
    // When the screenshot variable names a folder, a tour runs over the main window; when it
    // finishes it closes the station and ends the loop the same way a stop signal does.
    if (const char* folder = std::getenv(ui::ScreenshotTour::kEnvironmentVariable); folder && *folder) {
        auto* tour = new ui::ScreenshotTour(station.window(), QString::fromLocal8Bit(folder), [&station] {
            station.close();
            QCoreApplication::quit();
        });
        tour->start();
    }
    const int status = application.exec();
    // The station is closed here as well, so it is closed however the loop ended.
    station.close();
    return status;
}

} // namespace

// Main parses the arguments, sets up the notification, broker, off-site copy and picture services
// with their test settings, then runs the station with windows or without.
int main(int argc, char** argv)
{
    // A station is often started with its output piped into a pager or a log shipper that may
    // go away; a write to a closed pipe must fail quietly, never end the recording.
    std::signal(SIGPIPE, SIG_IGN);
    vantry::station::StationOptions options;
    bool headlessAsked = false;
    // Arguments are read in order; --send hands everything after it to sendCommand and returns, so
    // flags seen before it have no effect.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--send") == 0) {
            return sendCommand(argc, argv, i + 1);
        } else if (std::strcmp(argv[i], "--headless") == 0) {
            headlessAsked = true;
        } else if (std::strcmp(argv[i], "--demo") == 0) {
            options.demo = true;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            printUsage();
            return 0;
        } else {
            std::fprintf(stderr, "vantry: unknown argument '%s'\n", argv[i]);
            printUsage();
            return 2;
        }
    }
    // Test hook: shorter record files, so that end-to-end tests need not wait minutes.
    if (const char* seconds = std::getenv("VANTRY_TEST_FILE_SECONDS"))
        options.testFileLengthSeconds = std::max(0, std::atoi(seconds));
    // A negative value is clamped to 0, and text that is not a number also reads as 0 through
    // atoi.
    if (const char* seconds = std::getenv("VANTRY_TEST_RECYCLE_SECONDS"))
        options.testRecycleSeconds = std::max(0, std::atoi(seconds));
    // Test hooks: a sound output for the alarm, and a short wait before a mail is tried again.
    vantry::station::notify::NotificationService::Options notificationOptions;
    // The mail service counts each event mail's pictures for the event's report to the broker.
    const auto mailPictures = std::make_shared<vantry::station::notify::EventMailPictures>();
    // The notification service and the MQTT bridge share this one object, which is how the mail
    // side's picture counts reach the broker report.
    notificationOptions.mailPictures = mailPictures;
    if (const char* sink = std::getenv("VANTRY_TEST_AUDIO_SINK"))
        notificationOptions.audioSink = sink;
    if (const char* ms = std::getenv("VANTRY_TEST_MAIL_RETRY_MS"))
        notificationOptions.mailRetryDelay = std::chrono::milliseconds(std::max(0, std::atoi(ms)));
    // Each factory captures its options by value; the station builds the service later from its
    // hub.
    options.makeEventListener = [notificationOptions](vantry::station::StationHub& hub) {
        return std::unique_ptr<vantry::station::StationEventListener>(
            std::make_unique<vantry::station::notify::NotificationService>(hub, notificationOptions));
    };
    // Test hook: a broker that comes back is found again within this many milliseconds.
    vantry::station::notify::MqttBridge::Options mqttOptions;
    mqttOptions.mailPictures = mailPictures;
    if (const char* ms = std::getenv("VANTRY_TEST_MQTT_MAX_RETRY_MS"))
        mqttOptions.maxRetry = std::chrono::milliseconds(std::max(0, std::atoi(ms)));
    options.makeBrokerLink = [mqttOptions](vantry::station::StationHub& hub) {
        return std::unique_ptr<vantry::station::StationEventListener>(
            std::make_unique<vantry::station::notify::MqttBridge>(hub, mqttOptions));
    };
    // Test hook: a short wait before an off-site copy is tried again.
    vantry::station::notify::OffsiteCopies::Options offsiteOptions;
    if (const char* ms = std::getenv("VANTRY_TEST_OFFSITE_RETRY_MS"))
        offsiteOptions.retryDelays = { std::chrono::milliseconds(std::max(1, std::atoi(ms))) };
    options.makeOffsiteCopies = [offsiteOptions](vantry::station::StationHub& hub) {
        return std::unique_ptr<vantry::station::OffsiteLink>(
            std::make_unique<vantry::station::notify::OffsiteCopies>(hub, offsiteOptions));
    };
    options.makeCameraPictures = [](vantry::station::StationHub& hub) { return vantry::station::notify::cameraPicturesOf(hub); };
    // Test hook: the web server's check for browsers gone, sooner than every 30 s.
    if (const char* ms = std::getenv("VANTRY_TEST_WEB_CHECK_MS"))
        options.testWebCheckMs = std::max(0, std::atoi(ms));
    // The windowed path is taken unless --headless was given or no display is found; without a
    // display the station says so and falls through to headless.
    if (!headlessAsked) {
        if (displayAvailable())
            return runWindowed(argc, argv, options);
        std::fprintf(stderr, "vantry: no display; running headless\n");
    }
    // Set here too when no display was found, so the station runs headless in both cases.
    options.headless = true;

    QCoreApplication application(argc, argv);
    vantry::station::StationApp station(options);
    // One stop path is shared by the stop signals and the Exit command: close the station, then
    // end the loop.
    const auto stop = [&station] {
        station.close();
        QCoreApplication::quit();
    };
    // Watching before the start: a stop asked for while the cameras come up waits in the pipe
    // and closes the station as soon as the loop runs.
    vantry::platform::StopSignals stopSignals([&stop](int) { stop(); });
    if (!stopSignals.isInstalled())
        std::fprintf(stderr, "vantry: cannot watch for SIGINT and SIGTERM\n");

    std::string error;
    switch (station.start(&error)) {
    case vantry::station::StartResult::AlreadyRunning:
        std::fprintf(stderr, "vantry: a station is already running; it was asked to show itself\n");
        return 0;
    case vantry::station::StartResult::Failed:
        std::fprintf(stderr, "vantry: cannot start: %s\n", error.c_str());
        return 1;
    case vantry::station::StartResult::Running:
        break;
    }
    // The Exit command closes the station the same way; the hub must not be closed inside
    // its own handler, so the close runs from the loop.
    struct CloseFromLoop final : vantry::station::CloseRequestHandler {
        std::function<void()> stop;
        // The zero-delay timer runs the stop on the next pass of the loop, after the hub's handler
        // has returned.
        void closeRequested() override { QTimer::singleShot(0, stop); }
    } closeFromLoop;
    closeFromLoop.stop = stop;
    // The handler lives on main's stack and outlives the loop and the close that follows it.
    station.hub()->setCloseRequestHandler(&closeFromLoop);

    const int status = application.exec();
    station.close();
    return status;
}
