#pragma once

#include "common/event_log.h"
#include "common/service_settings.h"
#include "common/station_settings.h"
#include "common/text_log.h"
#include "platform/endpoint.h"
#include "platform/keep_awake.h"
#include "platform/main_thread_relay.h"
#include "station/core/capture/camera_channel.h"
#include "station/core/serving/frame_link_control.h"
#include "station/core/hub/hub_access.h"
#include "station/core/hub/hub_messages.h"
#include "station/core/hub/hub_partners.h"
#include "station/core/hub/indicator.h"
#include "station/core/motion/motion_events.h"
#include "station/core/recording/recording_control.h"
#include "station/core/hub/station_event_listener.h"
#include "station/core/hub/station_view.h"
#include "station/core/ptz/ptz_link.h"
#include "station/core/serving/web_server_link.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

class QObject;
class QTimer;

namespace vantry::station {

class StationHub;
class LiveOut;
class OffsiteLink;

// One line of the hub's message table: the number, what it is, who may send it, how it names
// its camera, and the handler.
struct MessageRoute {
    uint32_t number = 0;
    const char* name = "";
    Origin origin = Origin::Station;
    CameraArg camera = CameraArg::None;
    int32_t (StationHub::*handler)(const HubCall&) = nullptr;
};

// One line of the command table: the id, what it does, whether the login gate runs first,
// and the handler (which gets the camera the command's word names).
enum class Gate { None, Login };
// Who asked for a command. A shell of the station's own user (vantry --send, through an
// endpoint only that user can open) can already change every file of the station, so the login
// gate has nothing to keep from it; everyone else passes the gate the command's row names.
// A message broker's command comes over a connection the broker authenticated, which stands in
// for the login, and from far away, where nobody can answer a password dialog.
enum class CommandOrigin { Station, OwnUserShell, Broker };
struct CommandRoute {
    uint32_t id = 0;
    const char* name = "";
    Gate gate = Gate::None;
    void (StationHub::*handler)(int cameraIndex, uint16_t value) = nullptr;
};

// The station's hub: the main window's logic without a window. Owns the settings, the
// operation log and the text log, the four camera channels, the selected camera and the
// login state; turns every message of the channels, the companion programs and the
// station's own threads into calls on the channels and on its partners (view, recorder,
// record index, frame links, notification services) through one message table.
//
// Lives on the thread of a QCoreApplication and is used there; post(), postOperationLog()
// and the endpoint's postLocal are the only ways in from other threads.
class StationHub final : public HubAccess, public ChannelListener, public MotionListener {
public:
    static constexpr int kMotionTickMs = 200;       // detection five times a second
    static constexpr int kKeepDisplayOnMs = 300000; // timer 9

    StationHub(HubFolders folders, DeviceProvider& provider);
    ~StationHub() override;
    StationHub(const StationHub&) = delete;
    StationHub& operator=(const StationHub&) = delete;

    // Partners; all optional. Set before start-up; the hub does not own them.
    void setView(StationView* view);
    void setRecording(RecordingControl* recording) { recording_ = recording; }
    void setRecordIndex(RecordIndexControl* index) { recordIndex_ = index; }
    void setFrameLinks(FrameLinkControl* links) { frameLinks_ = links; }
    void setWebServer(WebServerLink* webServer) { webServer_ = webServer; }
    WebServerLink* webServer() const { return webServer_; }
    void setAddressWatch(AddressLink* watch) { addressWatch_ = watch; }
    // The live video for standard players: told when the remote-viewing options change.
    void setLiveOut(LiveOut* liveOut) { liveOut_ = liveOut; }
    // The address-change report goes out by mail through the event listeners.
    void mailAddressReport(const std::string& text);
    void addEventListener(StationEventListener* listener);
    // The station's PTZ: panel and PTZ-menu commands go to it.
    void setPtz(PtzLink* ptz) { ptz_ = ptz; }
    // The off-site copies, for what their dialog shows of them; none in a station without.
    void setOffsiteLink(const OffsiteLink* offsite) { offsite_ = offsite; }
    const OffsiteLink* offsiteLink() const { return offsite_; }
    // What a camera's PTZ can do (capability bits, 0 without PTZ), for the panel's buttons.
    uint32_t ptzCapability(int cameraIndex) const { return ptz_ ? ptz_->capabilityMask(cameraIndex) : 0; }
    // The login dialog. Without one, the gate passes only while logged in.
    void setLoginGate(LoginGate* gate) { loginGate_ = gate; }
    // The endpoint "VYWatch" that delivers the companions' messages; local posts go through it
    // too. Without one the hub queues its own posts on its thread.
    void attachEndpoint(platform::Endpoint* endpoint) { endpoint_ = endpoint; }
    // Headless: log lines and operation-log entries also go to standard error.
    void setEchoToStderr(bool echo);

    // Start-up, in this order (each 1 on success, 0 on failure).
    // 1. Text log, settings (writing MainWndClassName04), the operation log and "Vantry starts.".
    int openSettingsAndLogs();
    // 2. (optional) When no camera has its device present, the cameras without a stored device
    //    get these devices, camera n the n-th one; the choice is saved at once. A camera whose
    //    stored device is missing keeps it (and is logged as missing): the user's choice is
    //    never written over. Returns how many were set.
    int presetDevicesWhenNone(const std::vector<CaptureDevice>& video, const std::vector<CaptureDevice>& audio);
    // 3. Login state, server limits, the four channels from the settings, every camera's saved
    //    state, the detection tick and the keep-awake timer.
    int buildChannels(bool loggedInAtStart);
    // 4. Starts the stream server hidden from the program folder unless it runs or is missing.
    bool startStreamServer() override;

    // Closing order without the window's steps; saves the settings; idempotent.
    void close();
    bool isClosed() const override { return closed_; }
    // Told when the hub itself decides to close (Exit command); the application quits.
    void setCloseRequestHandler(CloseRequestHandler* handler) { closeRequested_ = handler; }
    void setPreferencesListener(PreferencesListener* listener) { preferencesListener_ = listener; }
    // The Preferences dialog was confirmed and its settings stored.
    void preferencesApplied()
    {
        if (preferencesListener_)
            preferencesListener_->preferencesApplied();
    }

    // The message table. Dispatch checks the origin and the camera, then calls the handler;
    // unknown or refused messages give 0.
    int32_t dispatch(const platform::Message& message);
    // Commands by id with a camera word (high half 0: the selected camera).
    void command(uint32_t id, uint32_t cameraWord = 0) override;
    void command(uint32_t id, uint32_t cameraWord, CommandOrigin origin);
    static std::span<const MessageRoute> messageRoutes();
    static std::span<const CommandRoute> commandRoutes();

    // Thread-safe posts into the hub's thread.
    bool post(uint32_t msg, uint32_t wParam, int32_t lParam) override;
    // Message 32784 from any thread: the text travels in a queue of the hub, the message
    // carries only its ticket.
    bool postOperationLog(uint32_t cameraWord, std::string text);

    // State.
    // Read-only for everyone: the parts of the station change settings through
    // changeSettings() or HubAccess, so that the hub sees every change.
    const common::StationSettings& settings() const override { return settings_; }
    common::EventLog& eventLog() { return eventLog_; }
    common::TextLog& textLog() { return textLog_; }
    CameraChannel* channel(int cameraIndex) override;
    int selectedCamera() const { return selectedCamera_; }
    bool isLoggedIn() const override { return loggedIn_.load(); }
    // Remote commands log the station in and out like its own login dialog.
    void setLoggedIn(bool loggedIn) override { loggedIn_ = loggedIn; }
    // Recording switched on (started in its type) or off; false when a start failed and the
    // switch went back off.
    bool switchRecording(int cameraIndex, bool on)
    {
        const bool done = setRecording(cameraIndex, on);
        tellSwitches();
        return done;
    }
    bool isDetectionPaused() const;
    bool isDetectionActive(int cameraIndex) const override;
    const std::string& settingsPath() const override { return settingsPath_; }
    const HubFolders& folders() const override { return folders_; }
    // For the devices and camera options dialogs: the devices on offer and each camera's
    // capture settings (ZtCAP%02d), which the hub saves with the others and which change
    // through changeCaptureSettings().
    DeviceProvider& deviceProvider() { return provider_; }
    const common::CaptureSettings& captureSettings(int cameraIndex) const override
    {
        return captures_[static_cast<size_t>(cameraIndex & 3)];
    }
    // The way for the dialogs (and the services to come) to change settings: through the hub,
    // which keeps the one record. saveSettings() writes it at once; a failure goes to the text
    // log. True when written.
    void changeSettings(const std::function<void(common::StationSettings&)>& change) override;
    void changeCaptureSettings(int cameraIndex, const std::function<void(common::CaptureSettings&)>& change);
    bool saveSettings() override;
    // Writes one camera's capture section (ZtCAP%02d) or detector section (Motion%02d, with its
    // mask file) to the settings file; a failure goes to the text log. True when written.
    bool saveCaptureSettings(int cameraIndex);
    bool saveMotionSettings(int cameraIndex);

    // The Enter key: the recorder's manual trigger (nothing without a recorder). Returns how
    // many cameras were triggered.
    int manualTrigger();
    // The manual trigger of one camera (needs its device and its trigger enabled): 1 when it
    // started.
    int triggerCamera(int cameraIndex);
    // Where the recording of a camera stands: what keeps it from recording, if anything.
    RecordingHold recordingHold(int cameraIndex) const
    {
        return recording_ ? recording_->recordingHold(cameraIndex) : RecordingHold::None;
    }
    // Told to every event listener: a health condition changed, the addresses changed, or
    // settings beyond the cameras' changed (the MQTT dialog, the site name).
    void healthChanged(HealthCondition condition, int cameraIndex, bool active, const std::string& text);
    void addressesChanged(const std::string& external, const std::string& local);
    void settingsChanged();
    void recordFileOpened(int cameraIndex, const std::string& path) override;
    void recordFileFinished(int cameraIndex, const std::string& workingPath, const std::string& finalPath) override;
    // The stream server's settings changed (a dialog was confirmed): the frame links send
    // them to the server again, which restarts serving and lets the viewers go.
    void serverSettingsChanged();
    // The Remote Viewing Options dialog was confirmed: serving restarts only when a setting
    // of the stream server differs from `before`.
    void remoteViewingOptionsApplied(const common::StationSettings& before);
    // The site name changed: it travels through the name mailbox; viewers stay connected.
    void siteNameChanged();
    // A dialog stored the outgoing mail server settings: the mail sender takes them now.
    void mailServerChanged();
    // The Off-site Copies dialog stored section Offsite: the copies take it now.
    void offsiteSettingsChanged();
    // The last failure of the stream server to listen, empty while it listens or was not told.
    const std::string& serverListenFailure() const { return serverListenFailure_; }
    bool isManualTriggerRunning() const;
    // The login gate as the commands run it: true when no password is set, the user is
    // logged in, or the login dialog accepted the password.
    bool passLogin() { return passLoginGate(); }

    // What the recorder shows through the hub: an indicator light, a message with its
    // filled-in text, and detection switched on or off with its light.
    void showIndicator(int cameraIndex, IndicatorKind kind, IndicatorState state) override
    {
        setIndicator(cameraIndex, kind, state);
    }
    void showMessageText(int messageId, std::string_view text) override;
    void switchDetection(int cameraIndex, bool on) override { setDetection(cameraIndex, on); }
    void setStoredDetection(int cameraIndex, bool on) override;

    // Operation log entry with echo; 1/0 as EventLog::addEntry.
    int addLogEntry(common::LogEntryType type, int cameraIndex, std::string_view text) override;
    int addLogEntry(common::LogEntryType type, int cameraIndex, std::string_view text, common::LogCounting counting);
    // A diagnostic line in the text log.
    void diagnostic(std::string_view text) override;
    // The answer to a headless "record on|off" once the command ran.
    HeadlessRecordReply headlessRecordReply(int camera) const;
    void reportVideoDevice(int cameraIndex, bool present);

    // ChannelListener
    void onGraphFailure(int cameraIndex, const std::string& step, const GraphFailure& failure) override;
    void onVideoDeviceLost(int cameraIndex) override;
    void onVideoDeviceReturned(int cameraIndex) override;
    void onFrameFormat(int cameraIndex, const FrameFormat& format) override;
    void onNetworkCameraLost(int cameraIndex, const std::string& reason, const std::string& detail) override;
    void onNetworkCameraBack(int cameraIndex) override;
    void onNetworkCameraChanged(int cameraIndex) override;
    // MotionListener: the detector's reports become posted messages, as from any channel.
    void onMotionEvent(int cameraIndex, MotionEvent event, uint32_t value) override;
    // Notes of the analysis go straight into the Operation log.
    void onDetectionNote(int cameraIndex, DetectionNote note) override;
    // True when the station started without any vantry.ini (a new station, not an upgrade).
    bool isNewStation() const { return newStation_; }

private:
    // Message handlers (hub_messages.cpp).
    int32_t onDetectionMotion(const HubCall& call);
    int32_t onDetectionBlink(const HubCall& call);
    int32_t onDetectionIdle(const HubCall& call);
    int32_t onSetIndicator(const HubCall& call);
    int32_t onAddOperationLog(const HubCall& call);
    int32_t onReloadRecordIndex(const HubCall& call);
    int32_t onEventBegins(const HubCall& call);
    int32_t onEventEnds(const HubCall& call);
    int32_t onShowMessage(const HubCall& call);
    int32_t onPlayerIndexMessage(const HubCall& call);
    int32_t onApplyCameraState(const HubCall& call);
    int32_t onSelectCamera(const HubCall& call);
    int32_t onServerMessage(const HubCall& call);
    int32_t onCopyData(const HubCall& call);
    int32_t onAddressChanged(const HubCall& call);
    int32_t onReapplyPortMappings(const HubCall& call);
    int32_t onListenReport(const platform::Message& message);
    int32_t onShowWindow(const HubCall& call);
    int32_t onCommand(const HubCall& call);
    int32_t onPowerBroadcast(const HubCall& call);
    int32_t onEndSession(const HubCall& call);
    int32_t onTimeChange(const HubCall& call);
    int32_t onHeadlessCommand(const HubCall& call);
    int32_t onWebServerMessage(const HubCall& call);

    // Command handlers (hub_messages.cpp).
    void doRecord(int cameraIndex, uint16_t value);
    void doSearchRecords(int cameraIndex, uint16_t value);
    void doApplyMotionDetection(int cameraIndex, uint16_t value);
    void doLogout(int cameraIndex, uint16_t value);
    void doLogoutAndLogin(int cameraIndex, uint16_t value);
    void doRemoteConnections(int cameraIndex, uint16_t value);
    void doApplyAllCameraStates(int cameraIndex, uint16_t value);
    void doScheduledStart(int cameraIndex, uint16_t value);
    void doScheduledStop(int cameraIndex, uint16_t value);
    void doPlayLiveSound(int cameraIndex, uint16_t value);
    void doPtzCommand(int cameraIndex, uint16_t value);
    void doPauseDetection(int cameraIndex, uint16_t value);
    void doDisplayLiveVideo(int cameraIndex, uint16_t value);
    void doEventNotification(int cameraIndex, uint16_t value);
    void doVideoRecording(int cameraIndex, uint16_t value);
    void doRemoteProgramServing(int cameraIndex, uint16_t value);
    void doShowHideGateray(int cameraIndex, uint16_t value);
    void doExit(int cameraIndex, uint16_t value);
    void doViewCommand(int cameraIndex, uint16_t value);
    void doWebServerServing(int cameraIndex, uint16_t value);

    // Steps shared by handlers (station_hub.cpp).
    bool passLoginGate();
    // Tells the listeners of every camera whose recording or detection switch changed since
    // they last heard; run after everything that may switch one.
    void tellSwitches();
    int32_t dispatchRoute(const platform::Message& message);
    bool saveSnapFontSettings();
    bool loginPasswordSet() const { return settings_.loginRequired != 0; }
    void applyCameraState(int cameraIndex);
    void applyDetection(int cameraIndex);
    void setDetection(int cameraIndex, bool on);
    bool setRecording(int cameraIndex, bool on);
    void setIndicator(int cameraIndex, IndicatorKind kind, IndicatorState state);
    void showMessage(int messageId);
    void endPauseDetection();
    void motionTick();
    ChannelConfig channelConfig(int cameraIndex) const;
    bool hasVideoDevice(int cameraIndex) const;
    bool isLocal(const platform::Message& message) const;
    int resolveCamera(CameraArg arg, const platform::Message& message, int* cameraIndex, uint16_t* value) const;

    HubFolders folders_;
    DeviceProvider& provider_;
    std::string settingsPath_;
    std::string serverListenFailure_;
    common::StationSettings settings_;
    std::array<common::CaptureSettings, common::kStationCameraCount> captures_ {};
    common::EventLog eventLog_;
    common::TextLog textLog_;
    std::array<std::unique_ptr<CameraChannel>, common::kStationCameraCount> channels_ {};

    StationView defaultView_;
    StationView* view_ = &defaultView_;
    RecordingControl* recording_ = nullptr;
    RecordIndexControl* recordIndex_ = nullptr;
    FrameLinkControl* frameLinks_ = nullptr;
    WebServerLink* webServer_ = nullptr;
    AddressLink* addressWatch_ = nullptr;
    LiveOut* liveOut_ = nullptr;
    std::vector<StationEventListener*> eventListeners_;
    LoginGate* loginGate_ = nullptr;
    CloseRequestHandler* closeRequested_ = nullptr;
    PreferencesListener* preferencesListener_ = nullptr;
    platform::Endpoint* endpoint_ = nullptr;
    platform::KeepAwake keepAwake_;
    // Posts of the hub's own, and posts from other threads while no endpoint carries them,
    // come back to the hub's thread this way; dropped once the hub is gone.
    platform::MainThreadRelay relay_;

    std::unique_ptr<QObject> context_;
    std::unique_ptr<QTimer> motionTimer_;
    std::unique_ptr<QTimer> keepDisplayTimer_;
    std::unique_ptr<QTimer> pauseTimer_; // timer 13
    uint32_t currentCommand_ = 0;
    CommandOrigin commandOrigin_ = CommandOrigin::Station; // of the command that runs
    // What the listeners last heard of each camera's switches (-1: nothing yet).
    std::array<int, common::kStationCameraCount> toldRecording_ { -1, -1, -1, -1 };
    std::array<int, common::kStationCameraCount> toldDetection_ { -1, -1, -1, -1 };
    PtzLink* ptz_ = nullptr;
    const OffsiteLink* offsite_ = nullptr;

    int selectedCamera_ = 0;
    std::atomic<bool> loggedIn_ { false };
    bool echo_ = false;
    bool settingsOpen_ = false;
    bool newStation_ = false;
    bool channelsBuilt_ = false;
    bool closed_ = false;
    bool noRecorderReported_ = false;
    // A camera's configured video device was reported missing; reported again when it appears.
    std::array<bool, common::kStationCameraCount> videoDeviceMissing_ {};

    std::mutex logQueueMutex_;
    std::deque<std::pair<uint32_t, std::string>> logQueue_; // ticket, text
    uint32_t nextTicket_ = 1;
};

} // namespace vantry::station
