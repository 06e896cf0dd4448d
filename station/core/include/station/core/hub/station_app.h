#pragma once

#include "station/core/hub/offsite_link.h"
#include "station/core/hub/station_hub.h"
#include "station/core/serving/web_server_control.h"

#include <functional>
#include <memory>
#include <string>

namespace vantry::platform {
class InstanceLock;
class Endpoint;
} // namespace vantry::platform

namespace vantry::station {

class SystemDeviceProvider;
class FrameLinks;
class AddressWatch;
class AddressWatchPort;
class Recorder;
class DailyRestart;
class PtzControl;
class HealthMonitor;
class LiveOut;
namespace detail {
class ClockWatch;
}

struct StationOptions {
    // No windows: messages go to the text log, log lines also to standard error, and the
    // station is logged in (there is nobody to ask for a password).
    bool headless = true;
    // Offer the demo cameras and microphones; when no camera has a device, give camera n
    // "Demo Camera n" with "Demo Microphone n".
    bool demo = false;
    // Test hook: record files of this many seconds instead of nFileLength minutes (0 = off).
    // vantry takes it from VANTRY_TEST_FILE_SECONDS, which only tests set.
    int testFileLengthSeconds = 0;
    // Test hook: the recycling timer's period in seconds instead of 60 (0 = 60);
    // vantry takes it from VANTRY_TEST_RECYCLE_SECONDS, which only tests set.
    int testRecycleSeconds = 0;
    // The window, when the station has one: it replaces the headless view, and the login
    // dialog becomes the login gate. Neither is owned.
    StationView* view = nullptr;
    LoginGate* loginGate = nullptr;
    // Makes the notification services (program, alarm, mail, FTP) once the settings are
    // read and before the cameras start; the station owns what it returns.
    std::function<std::unique_ptr<StationEventListener>(StationHub&)> makeEventListener;
    // Makes the link to a message broker the same way (events, states and commands of a
    // home-automation system); the station owns what it returns.
    std::function<std::unique_ptr<StationEventListener>(StationHub&)> makeBrokerLink;
    // Makes the off-site copies once the settings are read and before any record is finished;
    // the station owns what it returns.
    std::function<std::unique_ptr<OffsiteLink>(StationHub&)> makeOffsiteCopies;
    // The cameras' newest frames as pictures for the web server (the program knows how to
    // convert every capture layout); without it browsers get the placeholder picture.
    std::function<CameraPictureSource(StationHub&)> makeCameraPictures;
    // Test hook: the web server's connection check period instead of 30 s (0 = 30 s).
    int testWebCheckMs = 0;
};

enum class StartResult {
    Running,        // the station runs; the caller runs the event loop
    AlreadyRunning, // another station runs and was asked to show itself
    Failed,         // the reason is in the error text
};

// The station process without its window: one running copy, the data folder and its
// sub-folders, the GStreamer plug-ins beside the program, the device provider, the hub and
// its endpoint "VYWatch", the stream server. Lives on the QCoreApplication's thread.
class StationApp final : private PreferencesListener {
public:
    explicit StationApp(StationOptions options);
    ~StationApp() override;
    StationApp(const StationApp&) = delete;
    StationApp& operator=(const StationApp&) = delete;

    StartResult start(std::string* error = nullptr);
    // The closing order; the settings are saved. Idempotent.
    void close();

    StationHub* hub() { return hub_.get(); }
    Recorder* recorder() { return recorder_.get(); }
    DailyRestart* dailyRestart() { return dailyRestart_.get(); }
    PtzControl* ptz() { return ptz_.get(); }
    // Health alarms; a helper program the station runs reports its unasked end here.
    HealthMonitor* healthMonitor() { return health_.get(); }
    WebServerControl* webServer() { return web_.get(); }
    // The router address and port mappings while the station runs (null before and after).
    AddressWatch* addressWatch() { return liveAddressWatch_; }

private:
    class HeadlessView;
    void preferencesApplied() override { applyUnattendedSettings(); }
    // The daily restart and the start at log-in as the settings say.
    void applyUnattendedSettings();
    void startHealthMonitor();
    // Remote viewing in a browser: the web folder, its pages and, when enabled, the service.
    void startWebServer();
    void startAddressWatch(const std::string& dataFolder);

    StationOptions options_;
    std::unique_ptr<platform::InstanceLock> lock_;
    std::unique_ptr<SystemDeviceProvider> provider_;
    std::unique_ptr<HeadlessView> view_;
    std::unique_ptr<StationHub> hub_;
    // Outlives the hub, which calls on it until it is closed.
    std::unique_ptr<StationEventListener> eventListener_;
    std::unique_ptr<StationEventListener> brokerLink_;
    std::unique_ptr<OffsiteLink> offsite_;
    std::unique_ptr<Recorder> recorder_;
    std::unique_ptr<platform::Endpoint> endpoint_;
    std::unique_ptr<FrameLinks> frameLinks_;
    std::unique_ptr<AddressWatchPort> addressPort_;
    std::unique_ptr<AddressWatch> addressWatch_;
    // The watch while the hub may call on it: its users stop reaching it once the closing began.
    AddressWatch* liveAddressWatch_ = nullptr;
    std::unique_ptr<detail::ClockWatch> clockWatch_;
    std::unique_ptr<DailyRestart> dailyRestart_;
    std::unique_ptr<PtzControl> ptz_;
    std::unique_ptr<HealthMonitor> health_;
    std::unique_ptr<WebServerControl> web_;
    std::unique_ptr<LiveOut> liveOut_;
};

} // namespace vantry::station
