// gateray: maps ports on the home router. The station starts it hidden and drives it through
// link packets; a user may show its window to list, add, edit and delete mappings. Where no
// display exists the window lives offscreen.
#include "main_window.h"

#include "common/endpoint_names.h"
#include "common/service_settings.h"
#include "common/settings_schema.h"
#include "common/station_messages.h"
#include "common/station_settings.h"
#include "common/text_log.h"
#include "gateray/output_capture.h"
#include "gateray/port_forward_engine.h"
#include "gateray/station_link.h"
#include "platform/endpoint.h"
#include "platform/folders.h"
#include "platform/main_thread_relay.h"
#include "platform/program_launcher.h"
#include "platform/stop_signals.h"

#include <QApplication>
#include <QTableWidget>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

using namespace vantry;

constexpr const char* kGaterayClass = "Gateray";
constexpr int kOrphanSeconds = 30;

bool displayAvailable()
{
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
}

class EndpointLinkPort : public gateray::StationLinkPort {
public:
    EndpointLinkPort(common::TextLog& log)
        : log_(log)
    {
    }
    void setLink(gateray::StationLink* link) { link_ = link; }
    void setWindow(gateray::MainWindow* window) { window_ = window; }

    platform::WindowHandle findStation() override { return platform::findWindow(common::endpoint::kStationClass); }
    bool sendToStation(platform::WindowHandle station, uint32_t kind, const std::vector<uint8_t>& packet) override
    {
        return platform::sendCopyData(station, kind, packet, 2000);
    }
    // A station request waits for the main thread's next turn, after the copy-data that
    // brought it has been answered.
    void postRequest(uint32_t kind, uint32_t slot) override
    {
        relay_.post([this, kind, slot] {
            if (link_)
                link_->execute(kind, slot);
        });
    }
    void toggleWindow() override
    {
        if (window_)
            window_->toggle();
    }
    void log(const std::string& text) override { log_.write(text); }

private:
    common::TextLog& log_;
    gateray::StationLink* link_ = nullptr;
    gateray::MainWindow* window_ = nullptr;
    platform::MainThreadRelay relay_;
};

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (!displayAvailable())
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);

    common::TextLog log;
    const std::string dataFolder = platform::dataFolder();
    if (!dataFolder.empty() && !log.open(dataFolder + "/gateray.Log"))
        std::fprintf(stderr, "gateray: %s\n", log.lastError().c_str());
    // Started hidden by the station: what would go to the station's terminal or journal goes
    // into this program's own log.
    gateray::OutputCapture output([&log](const std::string& line) { log.write(line); });
    if (platform::requestedShowMode() == platform::ShowMode::Hidden && log.isEnabled() && !output.start())
        log.write("Standard output and error cannot be taken into this log; they stay with the station.");

    common::GaterayAddressSettings settings;
    if (!dataFolder.empty()) {
        std::string error;
        common::SettingsContext context;
        context.dataFolder = dataFolder;
        if (!common::loadSettingsFile(dataFolder + "/vantry.ini", settings, 0, context, &error))
            log.write("Cannot read the settings: " + error);
    }

    auto engine = std::make_unique<gateray::PortForwardEngine>(settings.gatewayUrl);
    engine->setDiagnostic([&log](const std::string& text) { log.write(text); });
    EndpointLinkPort port(log);
    std::unique_ptr<gateray::MainWindow> window;
    std::unique_ptr<gateray::StationLink> link;

    QTimer closeTimer;
    int closeTicks = 0;
    closeTimer.setInterval(100);
    QObject::connect(&closeTimer, &QTimer::timeout, [&] {
        if ((link && link->idle()) || ++closeTicks >= 100) {
            closeTimer.stop();
            QApplication::quit();
        }
    });
    const auto closeWhenIdle = [&] {
        if (!closeTimer.isActive())
            closeTimer.start();
    };

    std::string error;
    auto endpoint = platform::Endpoint::create(
        kGaterayClass, common::endpoint::kGaterayTitle,
        [&](const platform::Message& message) -> int32_t {
            if (!link || !window)
                return 0;
            switch (message.msg) {
            case platform::kMsgCopyData:
                return link->onCopyData(message.copyDataType, message.copyData);
            case platform::kMsgClose:
                log.write("Asked to close.");
                // The station asks for its mappings to go just before it asks this program to end:
                // that work finishes first, for at most ten seconds.
                closeWhenIdle();
                return 1;
            case platform::kMsgShowWindow:
                if (message.wParam != 0 && !window->isVisible())
                    window->toggle();
                else if (message.wParam == 0)
                    window->hide();
                return 1;
            default:
                return 0;
            }
        },
        &error);
    if (!endpoint) {
        log.write("Cannot open the endpoint Gateray: " + error);
        std::fprintf(stderr, "gateray: cannot open its endpoint: %s\n", error.c_str());
        return 1;
    }
    engine->setNoticeSink([&window, &link](uint32_t code, int32_t value) {
        if (!link || !window)
            return;
        window->onNotice(code, value);
        link->onNotice(code, value);
    });
    window = std::make_unique<gateray::MainWindow>(*engine);
    port.setWindow(window.get());
    link = std::make_unique<gateray::StationLink>(*engine, port, endpoint->handle());
    port.setLink(link.get());
    platform::StopSignals stopSignals([](int) { QApplication::quit(); });

    log.write("gateray starts"
              + (settings.gatewayUrl.empty() ? std::string(".") : " with the gateway at " + settings.gatewayUrl + "."));
    if (platform::requestedShowMode() != platform::ShowMode::Hidden) {
        window->show();
        window->refresh();
    } else {
        // The station's gateray keeps mapping while its window is closed; the station ends it.
        QApplication::setQuitOnLastWindowClosed(false);
    }
    engine->readDeviceInfo();
    link->start();

    // Started hidden by a station that has gone (it crashed): the mappings made for it point
    // at nothing, so they go and this program ends, instead of lingering unseen.
    const bool startedByStation = platform::requestedShowMode() == platform::ShowMode::Hidden;
    int secondsWithoutStation = 0;
    QTimer orphanWatch;
    orphanWatch.setInterval(1000);
    QObject::connect(&orphanWatch, &QTimer::timeout, [&] {
        if (platform::findWindow(common::endpoint::kStationClass) != platform::kNoWindow) {
            secondsWithoutStation = 0;
            return;
        }
        if (++secondsWithoutStation == kOrphanSeconds) {
            log.write("No station has run for a while; the mappings made for it go and gateray ends.");
            link->execute(common::msg::kGaterayDeleteBoth, 0);
            closeWhenIdle();
        }
    });
    if (startedByStation)
        orphanWatch.start();
    // Screenshots for the documentation: the window with the gateway's list, the device
    // information and the Port Forwarding Settings dialog, then the program ends.
    QTimer screenshotTimer;
    int screenshotTicks = 0;
    const char* screenshotFolder = std::getenv("VANTRY_SCREENSHOT_DIR");
    if (screenshotFolder && *screenshotFolder) {
        window->show();
        window->refresh();
        screenshotTimer.setInterval(200);
        QObject::connect(&screenshotTimer, &QTimer::timeout, [&] {
            const bool ready = window->table()->rowCount() > 0 && engine->gatewayFound() && !engine->isBusy();
            if (!ready && ++screenshotTicks < 50)
                return;
            screenshotTimer.stop();
            window->saveScreenshots(screenshotFolder);
            QApplication::quit();
        });
        screenshotTimer.start();
    }
    const int result = application.exec();
    // Notices and station requests only run in the loop, which has ended; the engine waits
    // for its workers as it goes.
    port.setLink(nullptr);
    link.reset();
    window.reset();
    engine.reset();
    endpoint.reset();
    log.write("gateray ends.");
    return result;
}
