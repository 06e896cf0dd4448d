#include "station/core/hub/station_app.h"
#include "station/core/serving/live_out.h"

#include "common/endpoint_names.h"
#include "common/folder_prep.h"
#include "platform/endpoint.h"
#include "platform/folders.h"
#include "platform/instance_lock.h"
#include "plugins/plugin_loader.h"
#include "common/service_settings.h"
#include "common/settings_schema.h"
#include "station/core/network/address_watch.h"
#include "station/core/capture/demo_devices.h"
#include "station/core/serving/frame_links.h"
#include "station/core/unattended/health_monitor.h"
#include "station/core/ptz/ptz_control.h"
#include "station/core/recording/recorder.h"
#include "station/core/capture/system_device_provider.h"
#include "station/core/unattended/unattended.h"
#include "platform/program_launcher.h"
#include "platform/reboot.h"

#include "hub/clock_watch.h"
#include "capture/gst_support.h"

#include <gst/gst.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace vantry::station {

namespace {

constexpr const char* kStationClass = common::endpoint::kStationClass;
constexpr const char* kInstanceName = "vantry";

// The running station may still be starting and not yet findable: look once more.
constexpr auto kSecondLookDelay = std::chrono::milliseconds(500);

platform::WindowHandle findRunningStation()
{
    platform::WindowHandle station = platform::findWindow(kStationClass);
    if (station == platform::kNoWindow) {
        std::this_thread::sleep_for(kSecondLookDelay);
        station = platform::findWindow(kStationClass);
    }
    return station;
}

} // namespace

// Without a window, what the hub would show goes to the text log.
class StationApp::HeadlessView final : public StationView {
public:
    explicit HeadlessView(StationHub* hub)
        : hub_(hub)
    {
    }
    void showMessage(int messageId, std::string_view text) override
    {
        // Texts the hub knows are already in the text log.
        if (text.empty())
            hub_->diagnostic("Message " + std::to_string(messageId));
    }
    void raiseWindow() override { hub_->diagnostic("Asked to show the station's window; it runs without one."); }

private:
    StationHub* hub_;
};

StationApp::StationApp(StationOptions options)
    : options_(options)
{
}

StationApp::~StationApp()
{
    close();
    frameLinks_.reset();
    if (hub_) {
        hub_->setRecording(nullptr);
        hub_->setRecordIndex(nullptr);
    }
    recorder_.reset();
    hub_.reset();
    eventListener_.reset();
    brokerLink_.reset();
    offsite_.reset();
    // After the hub and the frame links, which call into it; a movement still running is
    // stopped here at the latest.
    ptz_.reset();
    view_.reset();
    provider_.reset();
    lock_.reset();
}

StartResult StationApp::start(std::string* error)
{
    const auto fail = [error](std::string text) {
        if (error)
            *error = std::move(text);
        return StartResult::Failed;
    };

    platform::InstanceLockFailure lockFailure = platform::InstanceLockFailure::Unavailable;
    lock_ = platform::InstanceLock::acquire(kInstanceName, &lockFailure);
    if (!lock_) {
        if (lockFailure == platform::InstanceLockFailure::Unavailable)
            return fail("cannot take the single-instance lock (no usable runtime folder)");
        const platform::WindowHandle running = findRunningStation();
        if (running != platform::kNoWindow)
            platform::postMessage(running, platform::kMsgShowWindow, 1, 0);
        return StartResult::AlreadyRunning;
    }
    // A station that runs without holding the lock (started by an older copy) still counts.
    if (const platform::WindowHandle running = platform::findWindow(kStationClass); running != platform::kNoWindow) {
        platform::postMessage(running, platform::kMsgShowWindow, 1, 0);
        lock_.reset();
        return StartResult::AlreadyRunning;
    }

    const std::string dataFolder = platform::dataFolder();
    std::string folderError;
    if (dataFolder.empty())
        return fail("cannot determine the data folder");
    if (!common::prepareFolder(dataFolder, &folderError))
        return fail(folderError);
    std::vector<std::string> subFolderErrors;
    // "Mail" is the mail sender's folder (its waiting mails and their pictures): one folder,
    // spelled as the sender spells it, on a file system that tells case apart. The FTP
    // uploaders make their own "Ftp/CHnn" folders when a camera uploads.
    for (const char* name : { "Mail", "records" }) {
        std::string subError;
        if (!common::prepareFolder(dataFolder + "/" + name, &subError))
            subFolderErrors.push_back(subError);
    }

    // A media framework that does not start leaves the cameras dark, but the station still
    // keeps its logs and answers its companions; the failure is logged below.
    const bool mediaReady = ensureGStreamer();
    if (mediaReady)
        plugins::registerBundledPlugins();

    provider_ = std::make_unique<SystemDeviceProvider>(options_.demo ? DemoMode::On : DemoMode::Off);
    hub_ = std::make_unique<StationHub>(HubFolders { dataFolder, platform::programFolder() }, *provider_);
    view_ = std::make_unique<HeadlessView>(hub_.get());
    hub_->setView(options_.view ? options_.view : view_.get());
    hub_->setLoginGate(options_.loginGate);
    hub_->setEchoToStderr(options_.headless);
    // Before the channels: their first picture formats already size the shared records.
    frameLinks_ = std::make_unique<FrameLinks>(*hub_);
    hub_->setFrameLinks(frameLinks_.get());

    std::string endpointError;
    endpoint_ = platform::Endpoint::create(
        kStationClass, "", [this](const platform::Message& message) { return hub_ ? hub_->dispatch(message) : 0; },
        &endpointError);
    hub_->attachEndpoint(endpoint_.get());

    hub_->openSettingsAndLogs();
    // Before the channels: applying their saved state loads the PTZ slots.
    ptz_ = std::make_unique<PtzControl>(*hub_);
    hub_->setPtz(ptz_.get());
    hub_->addEventListener(ptz_.get());
    ptz_->attach(*frameLinks_);
    RecorderOptions recorderOptions;
    recorderOptions.fileLengthSecondsOverride = options_.testFileLengthSeconds;
    recorderOptions.recycleIntervalSecondsOverride = options_.testRecycleSeconds;
    // The browsers' footage cache is emptied before records are recycled for room.
    recorderOptions.releaseSpare = [this](const std::string& folder, uint64_t bytes) -> uint64_t {
        return web_ ? web_->releaseFootageCache(folder, bytes) : 0;
    };
    recorder_ = std::make_unique<Recorder>(*hub_, recorderOptions);
    hub_->setRecording(recorder_.get());
    hub_->setRecordIndex(recorder_.get());
    if (options_.makeOffsiteCopies) {
        offsite_ = options_.makeOffsiteCopies(*hub_);
        if (offsite_) {
            hub_->addEventListener(offsite_.get());
            hub_->setOffsiteLink(offsite_.get());
            recorder_->setRecordCopies(offsite_.get());
        }
    }
    // Before any camera records: crash leftovers are repaired and indexed first.
    recorder_->open();
    for (const std::string& text : subFolderErrors)
        hub_->diagnostic(text);
    if (!mediaReady)
        hub_->diagnostic("GStreamer cannot be initialised; the cameras stay dark.");
    if (!endpoint_)
        hub_->diagnostic("The companions cannot reach the station: " + endpointError);
    if (options_.makeEventListener) {
        eventListener_ = options_.makeEventListener(*hub_);
        if (eventListener_)
            hub_->addEventListener(eventListener_.get());
    }
    if (options_.makeBrokerLink) {
        brokerLink_ = options_.makeBrokerLink(*hub_);
        if (brokerLink_)
            hub_->addEventListener(brokerLink_.get());
    }
    if (options_.demo)
        hub_->presetDevicesWhenNone(demoDevices(DeviceKind::Video), demoDevices(DeviceKind::Audio));
    // Logged in only when no login password is set, with or without a window: remote commands
    // must log in first, and the own user's "vantry --send" needs no login.
    if (!hub_->buildChannels(false)) {
        hub_->diagnostic("Fail on pFrame->InitCaptureManager() in CVantoWatchApp::InitInstance()");
        close();
        return fail("cannot build the camera channels");
    }
    startAddressWatch(dataFolder);
    hub_->startStreamServer();
    startWebServer();
    liveOut_ = std::make_unique<LiveOut>(*hub_);
    hub_->setLiveOut(liveOut_.get());
    liveOut_->apply();
    // Browsers reach the live video through the web server's WHEP requests.
    if (web_) {
        liveOut_->setWebCameras([web = web_.get()](int camera) { return web->showsLiveVideo(camera); });
        web_->server().setWhepFunction(liveOut_->whepFunction());
    }
    recorder_->setStartupCompleted();
    startHealthMonitor();
    // Armed at start-up too: otherwise a computer that restarted never restarts again.
    DailyRestart::Hooks restartHooks;
    restartHooks.logEntry = [this](std::string_view text) {
        hub_->addLogEntry(common::LogEntryType::Operation, common::kSystemCamera, text);
    };
    restartHooks.diagnostic = [this](std::string_view text) { hub_->diagnostic(text); };
    restartHooks.run = [this](const std::vector<std::string>& words) {
        // The usual command is carried out by the station itself: as a system service only
        // its own process may restart the computer, not the programs it starts.
        if (words == std::vector<std::string> { "systemctl", "reboot" }) {
            std::string why;
            if (platform::requestReboot(&why))
                return true;
            hub_->diagnostic("The station's own restart request failed (" + why + "); running \"systemctl reboot\".");
        }
        return platform::startProgram(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
    };
    dailyRestart_ = std::make_unique<DailyRestart>(SystemClock::instance(), std::move(restartHooks));
    applyUnattendedSettings();
    hub_->setPreferencesListener(this);
    // Scheduled recording and the daily restart must hear at once when the clock is set.
    clockWatch_ = std::make_unique<detail::ClockWatch>([this] {
        if (hub_)
            hub_->post(kMsgTimeChange, 0, 0);
        if (dailyRestart_)
            dailyRestart_->clockChanged();
    });
    return StartResult::Running;
}

void StationApp::startHealthMonitor()
{
    HealthMonitor::Hooks hooks;
    StationEventListener* listener = eventListener_.get();
    if (listener) {
        hooks.mail = [listener](int camera, const std::string& text) { listener->healthAlarm(camera, text); };
        hooks.oldestWaitingMailSeconds = [listener] { return listener->oldestWaitingMailSeconds(); };
    }
    StationHub* hub = hub_.get();
    hooks.change = [hub](HealthCondition condition, int camera, bool active, const std::string& text) {
        hub->healthChanged(condition, camera, active, text);
    };
    if (OffsiteLink* offsite = offsite_.get()) {
        hooks.oldestWaitingUploadSeconds = [offsite] { return offsite->oldestWaitingUploadSeconds(); };
        hooks.uploadProblem = [offsite] { return offsite->uploadProblem(); };
    }
    health_ = std::make_unique<HealthMonitor>(*hub_, *recorder_, std::move(hooks));
    frameLinks_->setServerEndedHandler([this] {
        if (health_)
            health_->helperEnded("vyvserver");
    });
    health_->start();
}

void StationApp::startWebServer()
{
    WebServerOptions webOptions;
    if (options_.testWebCheckMs > 0)
        webOptions.connectionCheck = std::chrono::milliseconds(options_.testWebCheckMs);
    webOptions.servingChanged = [this](bool enabled, int port) {
        if (AddressWatch* watch = liveAddressWatch_)
            watch->updateMapping(MappedServer::Web, enabled, port, false);
    };
    // A browser outside reaches the station by the router's address, which it then sends as
    // its host name.
    webOptions.extraHostNames = [this] {
        std::vector<std::string> names;
        if (AddressWatch* watch = liveAddressWatch_) {
            for (const std::string& address : { watch->routerAddress(), watch->gatewayExternalAddress() })
                if (!address.empty() && address != AddressWatch::kUnknownAddress)
                    names.push_back(address);
        }
        return names;
    };
    // A deletion from a browser goes through the record player's delete, which reads the saved
    // index: what the recorder holds in memory is saved first.
    webOptions.saveRecordIndexes = [this] {
        if (recorder_)
            recorder_->saveIndexes();
    };
    CameraPictureSource pictures = options_.makeCameraPictures ? options_.makeCameraPictures(*hub_) : CameraPictureSource();
    web_ = std::make_unique<WebServerControl>(*hub_, std::move(pictures), webOptions);
    hub_->setWebServer(web_.get());
    web_->startUp();
}

void StationApp::applyUnattendedSettings()
{
    const common::StationSettings& settings = hub_->settings();
    dailyRestart_->apply(settings.restartComputer != 0, settings.restartHour, settings.restartCommand);
    if (dailyRestart_->isArmed())
        hub_->diagnostic("The computer restarts at " + std::to_string(settings.restartHour) + ":00 (in "
                         + std::to_string(dailyRestart_->armedDelaySeconds()) + " s) with \"" + settings.restartCommand + "\".");
    std::string error;
    if (!applyAutoStart(settings.autoStart != 0, platform::programFolder() + "/vantry", &error))
        hub_->diagnostic("Cannot change the start at log-in: " + error);
}

void StationApp::startAddressWatch(const std::string& dataFolder)
{
    AddressWatch::Options options;
    options.settingsPath = dataFolder + "/vantry.ini";
    common::GaterayAddressSettings urls;
    std::string error;
    if (!common::loadSettingsFile(options.settingsPath, urls, 0, hub_->settings().context(), &error))
        hub_->diagnostic("Address watch: cannot read its settings: " + error);
    options.lookupUrl = urls.lookupUrl;
    options.registrationUrl = urls.registrationUrl;
    StationHub* hub = hub_.get();
    options.mail = [hub](const std::string& text) { hub->mailAddressReport(text); };
    options.changed = [hub](const std::string& external, const std::string& local) { hub->addressesChanged(external, local); };
    options.utilityEnded = [this] {
        if (health_)
            health_->helperEnded("gateray");
    };
    addressPort_ = makeSystemAddressWatchPort(platform::programFolder());
    addressWatch_ = std::make_unique<AddressWatch>(*hub_, *addressPort_, std::move(options));
    liveAddressWatch_ = addressWatch_.get();
    hub_->setAddressWatch(liveAddressWatch_);
    frameLinks_->setPortMappingStep([this, hub] {
        if (AddressWatch* watch = liveAddressWatch_)
            watch->updateMapping(MappedServer::Stream, hub->settings().videoServerEnabled != 0, hub->settings().videoServerPort,
                                 false);
    });
    addressWatch_->start();
}

void StationApp::close()
{
    clockWatch_.reset();
    // Closing stops cameras and the stream server on purpose: none of that is an alarm.
    if (frameLinks_)
        frameLinks_->setServerEndedHandler({});
    health_.reset();
    if (hub_)
        hub_->setPreferencesListener(nullptr);
    dailyRestart_.reset();
    // Recording ends first: the last segments are finished and indexed while the hub lives.
    // Players go before the cameras they watch.
    if (hub_)
        hub_->setLiveOut(nullptr);
    if (web_)
        web_->server().setWhepFunction({});
    liveOut_.reset();
    if (recorder_)
        recorder_->close();
    if (hub_)
        hub_->close();
    // Nothing may reach the hub through the endpoint once it is gone.
    if (hub_) {
        hub_->attachEndpoint(nullptr);
        hub_->setFrameLinks(nullptr);
        hub_->setWebServer(nullptr);
        hub_->setAddressWatch(nullptr);
    }
    liveAddressWatch_ = nullptr;
    // Its picture threads and connections ended when the hub closed.
    web_.reset();
    addressWatch_.reset();
    addressPort_.reset();
    if (ptz_)
        ptz_->detach();
    frameLinks_.reset();
    endpoint_.reset();
}

} // namespace vantry::station
