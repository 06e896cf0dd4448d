/*
 * Central station object that owns the settings, the text and operation logs and one CameraChannel
 * per station camera, and passes each camera's reports on to the view, the recorder, the frame
 * links, the web server and the registered event listeners. openSettingsAndLogs must run before
 * buildChannels, which does nothing until the settings are open. Channel and motion reports that
 * need the hub's own order are turned into posted messages. Those go through the endpoint when one
 * is attached, otherwise through the hub's own relay, and end in dispatch. close runs once and
 * tears down in a fixed order: address watch, listeners, web pictures, stream server, timers,
 * motion settings, channels, then the saved settings and the text log.
 */
#include "station/core/hub/station_hub.h"
#include "station/core/serving/live_out.h"

#include "netcam/camera_url.h"

#include "common/camera_word.h"
#include "common/endpoint_names.h"
#include "common/folder_prep.h"
#include "common/log_texts.h"
#include "common/settings_schema.h"
#include "platform/ini_profile.h"
#include "platform/program_launcher.h"
#include "platform/system_info.h"
#include "station/core/capture/channel_messages.h"
#include "station/core/motion/motion_settings.h"

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <unistd.h>

namespace vantry::station {

namespace {

using common::endpoint::kServerClass;
using common::endpoint::kStationClass;
// Helper program looked for in the program folder; it is started by startStreamServer and asked to
// close by close when the channels were built.
constexpr const char* kServerProgram = "vyvserver";

// Indicator kinds and states of the control panel.
constexpr IndicatorKind kLightVideo = IndicatorKind::Video;
constexpr IndicatorKind kLightAudio = IndicatorKind::Audio;
constexpr IndicatorKind kLightDetection = IndicatorKind::Detection;
constexpr IndicatorKind kLightRecording = IndicatorKind::Recording;
constexpr IndicatorState kLightOff = IndicatorState::Off;
constexpr IndicatorState kLightOn = IndicatorState::On;

// Index 0 gives "Camera 1" and index 3 gives "Camera 4"; any negative index, as used for system
// entries, gives "System".
std::string cameraLabel(int cameraIndex)
{
    return cameraIndex < 0 ? std::string("System") : "Camera " + std::to_string(cameraIndex + 1);
}

} // namespace

// The settings file path is fixed here from the data folder. context_ is the receiver object for
// the timer connections made in buildChannels.
StationHub::StationHub(HubFolders folders, DeviceProvider& provider)
    : folders_(std::move(folders))
    , provider_(provider)
    , settingsPath_(folders_.dataFolder + "/vantry.ini")
    , context_(std::make_unique<QObject>())
{
}

// close returns at once if it already ran, so an explicit close before destruction is not
// repeated.
StationHub::~StationHub()
{
    close();
}

// A null view falls back to the built-in default view. This keeps view_ non-null, which
// setIndicator, showMessage and applyCameraState rely on, since they use it without a check.
void StationHub::setView(StationView* view)
{
    view_ = view ? view : &defaultView_;
}

// Null listeners and listeners already in the list are ignored, so each listener hears each event
// once, in the order they were added.
void StationHub::addEventListener(StationEventListener* listener)
{
    if (listener && std::find(eventListeners_.begin(), eventListeners_.end(), listener) == eventListeners_.end())
        eventListeners_.push_back(listener);
}

// The flag is kept here as well, because addLogEntry and diagnostic decide on their own stderr
// echo from echo_.
void StationHub::setEchoToStderr(bool echo)
{
    echo_ = echo;
    textLog_.setEchoToStderr(echo);
}

// ---------------------------------------------------------------------------------------
// Start-up

int StationHub::openSettingsAndLogs()
{
    // A second call reloads nothing and reports success.
    if (settingsOpen_)
        return 1;
    // The text log first: everything that fails later has to be told somewhere.
    if (!textLog_.open(folders_.dataFolder + "/vantry.log") && echo_)
        std::fprintf(stderr, "vantry: text log: %s\n", textLog_.lastError().c_str());
    // Settings and event-log problems are routed into the same text log as the hub's own
    // diagnostics.
    const auto diagnostics = [this](std::string_view text) { diagnostic(text); };
    settings_.setDiagnosticSink(diagnostics);
    eventLog_.setDiagnosticSink(diagnostics);

    common::SettingsContext context;
    context.dataFolder = folders_.dataFolder;
    context.computerName = platform::computerName();
    // Choices added since a station was set up stay off for it; a new one gets them on.
    std::error_code existsError;
    // Counted as a new station only when the existence check succeeded and found no file. An error
    // while checking is treated as an existing station, so its newer choices stay off.
    newStation_ = !std::filesystem::exists(settingsPath_, existsError) && !existsError;
    context.newStation = newStation_;
    if (!settings_.load(settingsPath_, context))
        diagnostic("Cannot read the settings: " + settings_.lastError());
    // Written on every start, so the file always names the window class under which companions
    // find the station.
    settings_.writePreference("MainWndClassName04", kStationClass);
    // Each camera's capture settings are read from its own section, numbered from 1: camera 0 uses
    // section 1.
    for (int camera = 0; camera < common::kStationCameraCount; ++camera) {
        std::string error;
        if (!common::loadSettingsFile(settingsPath_, captures_[camera], camera + 1, settings_.context(), &error))
            diagnostic("Cannot read the capture settings of " + cameraLabel(camera) + ": " + error);
    }
    if (!eventLog_.open(settingsPath_, folders_.dataFolder))
        diagnostic("Cannot open the operation log: " + eventLog_.lastError());
    // Logged only after the event log is opened, so the start entry lands in it.
    addLogEntry(common::LogEntryType::Operation, common::kSystemCamera, common::logtext::kStationStarts);
    settingsOpen_ = true;
    return 1;
}

// Returns 0 and changes nothing if any camera already has a network URL or a device the provider
// knows. Otherwise each camera with no video device takes the device of the same index: with three
// video and two audio devices and all cameras empty, cameras 1 to 3 get video and cameras 1 to 2
// get a microphone if none is set. Each changed camera is saved at once.
int StationHub::presetDevicesWhenNone(const std::vector<CaptureDevice>& video, const std::vector<CaptureDevice>& audio)
{
    for (const auto& capture : captures_)
        if (!capture.videoDevice.empty()
            && (netcam::isCameraUrl(capture.videoDevice) || provider_.find(DeviceKind::Video, capture.videoDevice)))
            return 0;
    int preset = 0;
    for (int camera = 0; camera < common::kStationCameraCount; ++camera) {
        auto& capture = captures_[camera];
        if (!capture.videoDevice.empty() || camera >= static_cast<int>(video.size()))
            continue;
        capture.videoDevice = video[camera].displayName;
        // A microphone the user chose stays with the camera.
        if (capture.audioDevice.empty() && camera < static_cast<int>(audio.size()))
            capture.audioDevice = audio[camera].displayName;
        std::string error;
        if (!common::saveSettingsFile(settingsPath_, capture, camera + 1, settings_.context(), &error))
            diagnostic("Cannot save the devices of " + cameraLabel(camera) + ": " + error);
        // Only cameras whose new device name is non-empty count towards the returned number.
        if (!capture.videoDevice.empty())
            ++preset;
    }
    return preset;
}

// Precondition: cameraIndex is a valid station camera, since the arrays are indexed without a
// check. Stored values outside their accepted ranges are replaced by fixed fallbacks rather than
// rejected.
ChannelConfig StationHub::channelConfig(int cameraIndex) const
{
    const common::ChannelSettings& camera = settings_.channels[cameraIndex];
    const common::CaptureSettings& capture = captures_[cameraIndex];
    ChannelConfig config;
    config.videoDevice = capture.videoDevice;
    config.audioDevice = capture.audioDevice;
    config.network.transport = capture.transport;
    config.network.substreamUrl = capture.substreamUrl;
    config.videoCodec = capture.videoCodec;
    // A stored compression that maps to a subtype that cannot be selected is replaced by I420.
    config.subtype = subtypeFromCompression(static_cast<uint32_t>(camera.frameCompression));
    if (!isSelectableSubtype(config.subtype))
        config.subtype = PixelFormat::I420;
    // A hand-edited size the graph cannot ask for falls back to the size the options page
    // stores for an unusable choice.
    const bool sizeUsable =
        checkPictureFormat(camera.frameWidth, config.subtype) == 0 && camera.frameHeight > 0 && camera.frameHeight <= 1152;
    config.capture.width = sizeUsable ? camera.frameWidth : 352;
    config.capture.height = sizeUsable ? camera.frameHeight : 288;
    config.capture.frameRate = capture.frameRate;
    config.capture.maxFrameRate = capture.maxFrameRate;
    config.capture.useFrameRateControl = capture.useFrameRateControl != 0;
    config.captureAudio = capture.captureAudio != 0;
    config.recordAudio = camera.recordAudio != 0;
    config.playLiveSound = camera.playLiveSound != 0;
    // The channel count must be 1 or 2, else 1, and the bytes per sample 1 or 2, else 2. The
    // sampling rate must be within 8000 to 48000, so a stored 96000 becomes 11025.
    config.audioChannels = camera.audioChannels == 1 || camera.audioChannels == 2 ? camera.audioChannels : 1;
    config.audioBytesPerSample =
        camera.audioBytesPerSample == 1 || camera.audioBytesPerSample == 2 ? camera.audioBytesPerSample : 2;
    config.audioRate = camera.audioSamplingRate >= 8000 && camera.audioSamplingRate <= 48000 ? camera.audioSamplingRate : 11025;
    config.devicesIniPath = folders_.dataFolder + "/devices.ini";
    return config;
}

// Returns 0 until the settings are open or after close, and 1 without rebuilding once built. The
// caller in the start-up code treats 0 as a failed start.
int StationHub::buildChannels(bool loggedInAtStart)
{
    if (!settingsOpen_ || closed_)
        return 0;
    if (channelsBuilt_)
        return 1;
    // Without a login password the station counts as logged in whatever the argument says.
    loggedIn_ = loggedInAtStart || !loginPasswordSet();
    // The server limits are read before the channels are made.
    settings_.loadServerLimits();
    for (int camera = 0; camera < common::kStationCameraCount; ++camera) {
        // The hub is passed as both report receivers, so the channels' graph, device and motion
        // reports all arrive at the hub's on... methods below.
        channels_[camera] = std::make_unique<CameraChannel>(camera, provider_, this, this);
        common::MotionSettings motion;
        std::string error;
        if (!common::loadSettingsFile(settingsPath_, motion, camera + 1, settings_.context(), &error))
            diagnostic("Cannot read the motion settings of " + cameraLabel(camera) + ": " + error);
        channels_[camera]->motion().loadSettings(motionSettingsFromRecord(motion));
        // Written at once, so that a station that ends without closing still keeps them as
        // the choices of a new station rather than reading them as missing (off) next time.
        if (newStation_)
            saveMotionSettings(camera);
        // A camera whose graph cannot be built keeps running without video; the failure
        // went to the text log, and the channel takes the device up when it works again.
        channels_[camera]->init(channelConfig(camera));
    }
    // Set before applyCameraState and tellSwitches, because tellSwitches returns early while the
    // channels count as unbuilt.
    channelsBuilt_ = true;
    for (int camera = 0; camera < common::kStationCameraCount; ++camera)
        applyCameraState(camera);
    tellSwitches();

    // Drives motionTick, which advances every channel's motion state every kMotionTickMs.
    motionTimer_ = std::make_unique<QTimer>();
    motionTimer_->setInterval(kMotionTickMs);
    QObject::connect(motionTimer_.get(), &QTimer::timeout, context_.get(), [this] { motionTick(); });
    motionTimer_->start();

    // Best effort: a box without a desktop or logind carries on, and the text log says why.
    if (!keepAwake_.refuseSuspend("Vantry watches its cameras"))
        diagnostic("Suspend is not refused: " + keepAwake_.lastError());
    if (!keepAwake_.keepDisplayOn())
        diagnostic("The display is not kept on: " + keepAwake_.lastError());
    // keepDisplayOn is called again every kKeepDisplayOnMs rather than only once; failures after
    // the first are not logged.
    keepDisplayTimer_ = std::make_unique<QTimer>();
    keepDisplayTimer_->setInterval(kKeepDisplayOnMs);
    QObject::connect(keepDisplayTimer_.get(), &QTimer::timeout, context_.get(), [this] { keepAwake_.keepDisplayOn(); });
    keepDisplayTimer_->start();

    // Camera 0 is selected through a posted message, so it is handled through dispatch after this
    // call has returned.
    post(common::msg::kSelectCamera, 0, static_cast<int32_t>(common::makeCameraWord(0)));
    return 1;
}

// If a server window already exists, this returns true without starting another copy. A missing or
// non-executable program returns false without a log entry; a failed launch is logged.
bool StationHub::startStreamServer()
{
    if (platform::findWindow(kServerClass) != platform::kNoWindow)
        return true;
    const std::string program = folders_.programFolder + "/" + kServerProgram;
    if (::access(program.c_str(), X_OK) != 0)
        return false;
    addLogEntry(common::LogEntryType::Operation, common::kSystemCamera, common::logtext::kStartVideoServer);
    // Started hidden, with the program folder as its working folder.
    if (!platform::startProgram(program, {}, platform::ShowMode::Hidden, folders_.programFolder)) {
        diagnostic("Cannot start the video server " + program);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Closing

void StationHub::close()
{
    // closed_ is set at the start, so a second call returns at once and the closed_ checks in the
    // other methods take effect while the teardown below runs.
    if (closed_)
        return;
    closed_ = true;
    // First: gateray deletes the mappings and ends, and the addresses are saved.
    if (addressWatch_)
        addressWatch_->stop();
    for (StationEventListener* listener : eventListeners_)
        listener->stationClosing();
    // The picture threads read the channels' frames: they end before the channels do.
    if (webServer_)
        webServer_->stationClosing();
    // The stream server is asked to close only if the channels were built, which is also the only
    // path that starts it.
    if (channelsBuilt_) {
        const platform::WindowHandle server = platform::findWindow(kServerClass);
        if (server != platform::kNoWindow)
            platform::postMessage(server, platform::kMsgClose, 0, 0);
    }
    if (settingsOpen_)
        addLogEntry(common::LogEntryType::Operation, common::kSystemCamera, common::logtext::kStationStops);
    // The timers go before the channels, so no motion tick or display call runs against a
    // destroyed channel.
    keepDisplayTimer_.reset();
    pauseTimer_.reset();
    motionTimer_.reset();
    // Releases what refuseSuspend took in buildChannels.
    keepAwake_.allowSuspend();
    // The detector sections are the channels' to write; they go before the channels do.
    if (settingsOpen_)
        for (int camera = 0; camera < common::kStationCameraCount; ++camera)
            saveMotionSettings(camera);
    // The channels go in reverse order of their making; an open motion period ends with them.
    for (int camera = common::kStationCameraCount - 1; camera >= 0; --camera)
        channels_[camera].reset();
    // Written after the channels are gone, so whatever the channels changed while ending is
    // included.
    if (settingsOpen_) {
        if (!settings_.save())
            diagnostic("Cannot save the settings: " + settings_.lastError());
        for (int camera = 0; camera < common::kStationCameraCount; ++camera)
            saveCaptureSettings(camera);
        if (!eventLog_.saveSettings(settingsPath_))
            diagnostic("Cannot save the log settings: " + eventLog_.lastError());
        saveSnapFontSettings();
    }
    textLog_.close();
}

// Changes the settings in memory only; nothing is written until saveSettings or close.
void StationHub::changeSettings(const std::function<void(common::StationSettings&)>& change)
{
    change(settings_);
}

// An index outside the station cameras is ignored without any report.
void StationHub::changeCaptureSettings(int cameraIndex, const std::function<void(common::CaptureSettings&)>& change)
{
    if (cameraIndex >= 0 && cameraIndex < common::kStationCameraCount)
        change(captures_[cameraIndex]);
}

// Before the settings are open this returns false without logging; a failed write is logged.
bool StationHub::saveSettings()
{
    if (!settingsOpen_)
        return false;
    if (settings_.save())
        return true;
    diagnostic("Cannot save the settings: " + settings_.lastError());
    return false;
}

bool StationHub::saveCaptureSettings(int cameraIndex)
{
    if (!settingsOpen_ || cameraIndex < 0 || cameraIndex >= common::kStationCameraCount)
        return false;
    std::string error;
    if (common::saveSettingsFile(settingsPath_, captures_[cameraIndex], cameraIndex + 1, settings_.context(), &error))
        return true;
    diagnostic("Cannot save the capture settings of " + cameraLabel(cameraIndex) + ": " + error);
    return false;
}

bool StationHub::saveSnapFontSettings()
{
    // The caption font belongs to the Snapshot dialog, which writes it when the user picks one
    // (and the player reads it). At the end the section is written whole from what the file
    // holds now, so that it shows every value in use, defaults included, and loses no change.
    std::string error;
    // updateProfile reads the file, applies the change to the document and writes it back with a
    // private file mode, so the keys of other owners in the file are kept.
    const bool saved = platform::updateProfile(
        settingsPath_, platform::kPrivateFileMode,
        [this](platform::IniDocument& document) {
            common::SnapFontSettings font;
            common::readSettings(document, font, 0, settings_.context());
            // Written afresh, so that the keys stand in their order whatever the file held.
            for (const common::SettingKey& key : common::settingsSchema())
                if (key.owner == common::SettingOwner::SnapFont)
                    document.removeKey(common::sectionName(key, 0), key.key);
            common::writeSettings(document, font, 0, settings_.context());
        },
        &error);
    if (!saved)
        diagnostic("Cannot save the snapshot caption font: " + error);
    return saved;
}

bool StationHub::saveMotionSettings(int cameraIndex)
{
    // Needs an existing channel, because the values come from that channel's detector, not from
    // the stored settings.
    if (!settingsOpen_ || cameraIndex < 0 || cameraIndex >= common::kStationCameraCount || !channels_[cameraIndex])
        return false;
    std::string error;
    // The detector writes its own data into the data folder and returns the values to record. If
    // it returns nothing, the message logged carries the detector's error.
    const auto saved = channels_[cameraIndex]->motion().detector().saveSettings(folders_.dataFolder, cameraIndex, &error);
    if (saved
        && common::saveSettingsFile(settingsPath_, motionSettingsToRecord(*saved), cameraIndex + 1, settings_.context(), &error))
        return true;
    diagnostic("Cannot save the motion settings of " + cameraLabel(cameraIndex) + ": " + error);
    return false;
}

// ---------------------------------------------------------------------------------------
// Posting

bool StationHub::post(uint32_t msg, uint32_t wParam, int32_t lParam)
{
    // With an endpoint the message goes through its local queue. Without one, the relay runs
    // dispatch later with a copy of the message.
    if (endpoint_)
        return endpoint_->postLocal(msg, wParam, lParam);
    platform::Message message;
    message.msg = msg;
    message.wParam = wParam;
    message.lParam = lParam;
    return relay_.post([this, message] { dispatch(message); });
}

// Safe to call from other threads: the text waits in logQueue_ under a ticket, and only the ticket
// and camera word travel in the message. At 1000 waiting texts it refuses. The ticket counter
// skips 0 when it wraps, so after 0xFFFFFFFF the next ticket is 1. If the post fails, the text is
// taken back out by its ticket.
bool StationHub::postOperationLog(uint32_t cameraWord, std::string text)
{
    uint32_t ticket = 0;
    {
        std::lock_guard lock(logQueueMutex_);
        // A queue that nobody empties (the hub's thread is stuck) must not eat the memory.
        if (logQueue_.size() >= 1000)
            return false;
        ticket = nextTicket_++;
        if (nextTicket_ == 0)
            nextTicket_ = 1;
        logQueue_.emplace_back(ticket, std::move(text));
    }
    if (post(common::msg::kAddOperationLog, ticket, static_cast<int32_t>(cameraWord)))
        return true;
    std::lock_guard lock(logQueueMutex_);
    std::erase_if(logQueue_, [ticket](const auto& item) { return item.first == ticket; });
    return false;
}

// Compares the sender with the endpoint's handle, or with kNoWindow when there is no endpoint.
bool StationHub::isLocal(const platform::Message& message) const
{
    // The endpoint marks its local posts with its own handle, and a program without an
    // endpoint of its own sends as 0: with an endpoint, 0 is a stranger. Without one, the
    // hub's own queue posts as 0.
    return message.sender == (endpoint_ ? endpoint_->handle() : platform::kNoWindow);
}

// ---------------------------------------------------------------------------------------
// Camera state

CameraChannel* StationHub::channel(int cameraIndex)
{
    // Null for an index that is not a station camera, and also before buildChannels has made the
    // channel.
    return common::isStationCamera(cameraIndex) ? channels_[cameraIndex].get() : nullptr;
}

bool StationHub::hasVideoDevice(int cameraIndex) const
{
    // False for an unknown index or an unbuilt channel as well as for a camera without a device.
    return common::isStationCamera(cameraIndex) && channels_[cameraIndex] && channels_[cameraIndex]->hasVideoDevice();
}

bool StationHub::isDetectionActive(int cameraIndex) const
{
    return common::isStationCamera(cameraIndex) && channels_[cameraIndex] && channels_[cameraIndex]->motion().isDetectionActive();
}

bool StationHub::isDetectionPaused() const
{
    // Detection counts as paused only while the pause timer exists and is running;
    // endPauseDetection removes it.
    return pauseTimer_ && pauseTimer_->isActive();
}

// Every light change also tells the web server, even when the light keeps its state.
void StationHub::setIndicator(int cameraIndex, IndicatorKind kind, IndicatorState state)
{
    view_->setIndicator(cameraIndex, kind, state);
    // The start page shows the same recording and detection state as the lights.
    if (webServer_)
        webServer_->stationStateChanged();
}

// The text comes from the hub's message table. A known text goes to the text log, and the view
// gets the id even when the text is empty.
void StationHub::showMessage(int messageId)
{
    const std::string_view text = hubMessageText(messageId);
    if (!text.empty())
        diagnostic(text);
    view_->showMessage(messageId, text);
}

void StationHub::showMessageText(int messageId, std::string_view text)
{
    if (!text.empty())
        diagnostic(text);
    view_->showMessage(messageId, text);
}

// Unlike setDetection, this also stores the switch, and tellSwitches passes it on to the
// listeners. An out-of-range index is ignored.
void StationHub::setStoredDetection(int cameraIndex, bool on)
{
    if (cameraIndex < 0 || cameraIndex >= common::kStationCameraCount)
        return;
    settings_.channels[cameraIndex].motionDetectionEnabled = on ? 1 : 0;
    setDetection(cameraIndex, on);
    tellSwitches();
}

// Detection starts only for a camera with a video device. Otherwise the off branch runs, which
// also turns the detection light off. Starting fails while the channel has no picture format yet,
// and the light then keeps its state.
void StationHub::setDetection(int cameraIndex, bool on)
{
    CameraChannel* ch = channel(cameraIndex);
    if (!ch)
        return;
    if (on && ch->hasVideoDevice()) {
        if (ch->motion().startDetection())
            setIndicator(cameraIndex, kLightDetection, kLightOn);
        else
            diagnostic("Cannot start motion detection of " + cameraLabel(cameraIndex) + ": no picture format yet");
    } else {
        ch->motion().stopDetection();
        setIndicator(cameraIndex, kLightDetection, kLightOff);
    }
}

void StationHub::applyDetection(int cameraIndex)
{
    setDetection(cameraIndex, settings_.channels[cameraIndex].motionDetectionEnabled != 0);
}

// Without a recorder, the lack is logged once and false is returned without touching the stored
// switch. When switching on fails, because the stored type is unknown or the recorder refuses, the
// stored switch is put back to 0. Switching off always returns true.
bool StationHub::setRecording(int cameraIndex, bool on)
{
    if (!recording_) {
        if (!noRecorderReported_)
            diagnostic("Recording is not available in this build; the recording settings are kept as they are.");
        noRecorderReported_ = true;
        return false;
    }
    common::ChannelSettings& camera = settings_.channels[cameraIndex];
    camera.recordingEnabled = on ? 1 : 0;
    const auto type = recordingTypeFrom(camera.recordingType);
    if (!type)
        diagnostic("Camera " + std::to_string(cameraIndex + 1) + " has no recording type "
                   + std::to_string(camera.recordingType));
    const auto action = on ? RecordingSwitch::Start : RecordingSwitch::Stop;
    if ((!type || !recording_->setRecording(cameraIndex, *type, action, RecordingLog::Normal)) && on) {
        camera.recordingEnabled = 0;
        return false;
    }
    return true;
}

// Each camera keeps a missing flag, so a run of the same state is logged once. A camera with no
// configured device is never reported missing. The URL is logged with its password hidden.
void StationHub::reportVideoDevice(int cameraIndex, bool present)
{
    // A camera that stays dark because its device is missing must say so, once, and say so
    // again when the device appears.
    const std::string wanted = netcam::redactUrl(captures_[cameraIndex].videoDevice);
    bool& missing = videoDeviceMissing_[static_cast<std::size_t>(cameraIndex)];
    if (present && missing) {
        diagnostic(cameraLabel(cameraIndex) + ": the video device " + wanted + " is present now");
        missing = false;
    } else if (!present && !missing && !wanted.empty()) {
        diagnostic(cameraLabel(cameraIndex) + ": the video device " + wanted
                   + " is not present; the camera stays dark until it appears");
        missing = true;
    }
}

// With a device, the lights, live video and live sound are set, recording is restarted if stored
// on, and the listeners are told; detection comes last. Without a device, the recorder is told of
// the loss before detection stops and all four lights go off.
void StationHub::applyCameraState(int cameraIndex)
{
    CameraChannel* ch = channel(cameraIndex);
    if (!ch)
        return;
    const common::ChannelSettings& camera = settings_.channels[cameraIndex];
    reportVideoDevice(cameraIndex, ch->hasVideoDevice());
    if (ch->hasVideoDevice()) {
        setIndicator(cameraIndex, kLightVideo, kLightOn);
        setIndicator(cameraIndex, kLightAudio, ch->hasAudioDevice() ? kLightOn : kLightOff);
        view_->setLiveVideo(cameraIndex, camera.displayLiveVideo != 0);
        ch->setLiveSound(camera.playLiveSound != 0);
        if (camera.recordingEnabled != 0)
            setRecording(cameraIndex, true);
        for (StationEventListener* listener : eventListeners_)
            listener->cameraStateApplied(cameraIndex, true, camera);
        applyDetection(cameraIndex);
    } else {
        if (recording_)
            recording_->deviceLost(cameraIndex);
        for (StationEventListener* listener : eventListeners_)
            listener->cameraStateApplied(cameraIndex, false, camera);
        ch->motion().stopDetection();
        setIndicator(cameraIndex, kLightVideo, kLightOff);
        setIndicator(cameraIndex, kLightAudio, kLightOff);
        setIndicator(cameraIndex, kLightDetection, kLightOff);
        setIndicator(cameraIndex, kLightRecording, kLightOff);
    }
}

// Passes without asking when no password is set, when already logged in, or when the command does
// not come from the station itself. One correct password sets loggedIn_, so later commands pass
// without asking.
bool StationHub::passLoginGate()
{
    if (!loginPasswordSet() || loggedIn_.load() || commandOrigin_ != CommandOrigin::Station)
        return true;
    if (loginGate_ && loginGate_->askPassword()) {
        loggedIn_ = true;
        return true;
    }
    return false;
}

// Removing the timer ends the pause. Detection comes back only for cameras whose stored switch is
// on and which have a device.
void StationHub::endPauseDetection()
{
    pauseTimer_.reset();
    for (int camera = 0; camera < common::kStationCameraCount; ++camera)
        if (settings_.channels[camera].motionDetectionEnabled != 0 && hasVideoDevice(camera))
            setDetection(camera, true);
}

int StationHub::manualTrigger()
{
    // The recorder owns the trigger and its timer, on the clock that times its recordings, so
    // that the Enter key and a headless command start the same events of the same length.
    if (!channelsBuilt_ || closed_ || !recording_)
        return 0;
    return recording_->manualTrigger();
}

void StationHub::serverSettingsChanged()
{
    // Only the enabled switch is passed on; the frame links read any other server setting
    // themselves.
    if (frameLinks_ && !closed_)
        frameLinks_->servingChanged(settings_.videoServerEnabled != 0);
}

void StationHub::remoteViewingOptionsApplied(const common::StationSettings& before)
{
    // The stream server hears only of changes to its own settings; the web server, address watch
    // and live output each get the old settings to compare for themselves.
    if (streamServerSettingsDiffer(before, settings_))
        serverSettingsChanged();
    if (webServer_ && !closed_)
        webServer_->optionsApplied(before);
    if (addressWatch_ && !closed_)
        addressWatch_->settingsChanged(before);
    if (liveOut_ && !closed_)
        liveOut_->apply();
    // The registration service learns a new ID, and new ports or choice of an ID already set.
    const bool idSet = !settings_.connectID.empty();
    const bool idChanged = before.connectID != settings_.connectID;
    // With an ID set, changing the video server port from 8080 to 8081, for example, makes the
    // address watch register again later; an empty ID never registers.
    const bool detailsChanged = before.connectByID != settings_.connectByID || before.videoServerPort != settings_.videoServerPort
        || webPublicPort(before) != webPublicPort(settings_);
    if (addressWatch_ && idSet && (idChanged || detailsChanged))
        addressWatch_->registerIdLater();
}

void StationHub::mailServerChanged()
{
    for (StationEventListener* listener : eventListeners_)
        listener->mailServerChanged();
}

void StationHub::offsiteSettingsChanged()
{
    for (StationEventListener* listener : eventListeners_)
        listener->offsiteSettingsChanged();
}

void StationHub::siteNameChanged()
{
    if (frameLinks_ && !closed_)
        frameLinks_->siteNameChanged();
    settingsChanged();
}

void StationHub::settingsChanged()
{
    // After close, settings changes no longer reach the listeners.
    if (closed_)
        return;
    for (StationEventListener* listener : eventListeners_)
        listener->settingsChanged();
}

void StationHub::healthChanged(HealthCondition condition, int cameraIndex, bool active, const std::string& text)
{
    if (closed_)
        return;
    for (StationEventListener* listener : eventListeners_)
        listener->healthChanged(condition, cameraIndex, active, text);
}

void StationHub::addressesChanged(const std::string& external, const std::string& local)
{
    if (closed_)
        return;
    for (StationEventListener* listener : eventListeners_)
        listener->addressesChanged(external, local);
}

void StationHub::recordFileOpened(int cameraIndex, const std::string& path)
{
    for (StationEventListener* listener : eventListeners_)
        listener->recordFileOpened(cameraIndex, path);
}

void StationHub::recordFileFinished(int cameraIndex, const std::string& workingPath, const std::string& finalPath)
{
    // Also while closing: the last files are finished then, and their events told.
    for (StationEventListener* listener : eventListeners_)
        listener->recordFileFinished(cameraIndex, workingPath, finalPath);
}

int StationHub::triggerCamera(int cameraIndex)
{
    // Unlike manualTrigger, this also rejects an index that is not a station camera, returning 0.
    if (!channelsBuilt_ || closed_ || !recording_ || !common::isStationCamera(cameraIndex))
        return 0;
    return recording_->manualTriggerCamera(cameraIndex);
}

// Listeners hear only the cameras whose recording or detection switch differs from what they were
// last told. If camera 2's recording goes from 0 to 1 while detection stays at 0, only camera 2 is
// reported, once; a second call with no change reports nothing.
void StationHub::tellSwitches()
{
    if (closed_ || !channelsBuilt_ || eventListeners_.empty())
        return;
    for (int camera = 0; camera < common::kStationCameraCount; ++camera) {
        const common::ChannelSettings& settings = settings_.channels[camera];
        const int recording = settings.recordingEnabled != 0 ? 1 : 0;
        const int detection = settings.motionDetectionEnabled != 0 ? 1 : 0;
        auto& toldRecording = toldRecording_[static_cast<std::size_t>(camera)];
        auto& toldDetection = toldDetection_[static_cast<std::size_t>(camera)];
        if (recording == toldRecording && detection == toldDetection)
            continue;
        toldRecording = recording;
        toldDetection = detection;
        for (StationEventListener* listener : eventListeners_)
            listener->cameraSwitchesChanged(camera, recording != 0, detection != 0);
    }
}

bool StationHub::isManualTriggerRunning() const
{
    return recording_ && recording_->isManualTriggerRunning();
}

void StationHub::motionTick()
{
    // Channels not yet built or already reset are skipped.
    for (auto& ch : channels_)
        if (ch)
            ch->motion().tick();
}

// ---------------------------------------------------------------------------------------
// Logs

int StationHub::addLogEntry(common::LogEntryType type, int cameraIndex, std::string_view text)
{
    return addLogEntry(type, cameraIndex, text, common::LogCounting::BySettings);
}

// Returns what the event log returns. The stderr echo happens only for entries the log counts. A
// text that already starts with its own label, such as "Camera 2: ..." for camera index 1, is
// printed as it is, so the label is not doubled.
int StationHub::addLogEntry(common::LogEntryType type, int cameraIndex, std::string_view text, common::LogCounting counting)
{
    const int result = eventLog_.addEntry(type, cameraIndex, text, counting);
    if (echo_ && eventLog_.isCounted(type, counting)) {
        // Some texts name their camera themselves ("Camera 2: the picture is ...").
        const std::string label = cameraLabel(cameraIndex) + ": ";
        const std::string line = text.starts_with(label) ? std::string(text) : label + std::string(text);
        std::fprintf(stderr, "%s\n", common::TextLog::formatLine(line, std::time(nullptr)).c_str());
    }
    return result;
}

void StationHub::diagnostic(std::string_view text)
{
    // stderr is used only when the text log write fails, echo is on and the text log is disabled;
    // otherwise a failed write is silent.
    if (!textLog_.write(text) && echo_ && !textLog_.isEnabled())
        std::fprintf(stderr, "%s\n", common::TextLog::formatLine(text, std::time(nullptr)).c_str());
}

// ---------------------------------------------------------------------------------------
// Channel and motion reports

void StationHub::onGraphFailure(int cameraIndex, const std::string& step, const GraphFailure& failure)
{
    // The step and detail go to the text log first. A second line carries the failure code
    // formatted into at most 255 characters, and that same line goes to the view under
    // kMsgGraphError.
    diagnostic(cameraLabel(cameraIndex) + " " + step + ": " + failure.text);
    char text[256];
    std::snprintf(text, sizeof text, kTextGraphError, failure.code);
    diagnostic(text);
    view_->showMessage(kMsgGraphError, text);
}

void StationHub::onVideoDeviceLost(int cameraIndex)
{
    // Losing and regaining a device post the same message, so the camera state is applied again in
    // the hub's message order rather than on the reporting thread.
    post(common::msg::kApplyCameraState, 0, static_cast<int32_t>(common::makeCameraWord(cameraIndex)));
}

void StationHub::onVideoDeviceReturned(int cameraIndex)
{
    post(common::msg::kApplyCameraState, 0, static_cast<int32_t>(common::makeCameraWord(cameraIndex)));
}

void StationHub::onNetworkCameraLost(int cameraIndex, const std::string& reason, const std::string& detail)
{
    // The operation log gets the reason only. The text log also gets the redacted address, and the
    // detail when it is non-empty.
    const std::string camera = "Camera " + std::to_string(cameraIndex + 1);
    addLogEntry(common::LogEntryType::Operation, cameraIndex, camera + ": the network camera stopped sending (" + reason + ").");
    // The text log says which address, with its password hidden, and what the network said.
    diagnostic(camera + ": the network camera " + netcam::redactUrl(captures_[cameraIndex].videoDevice) + " stopped sending ("
               + reason + ")" + (detail.empty() ? std::string() : ": " + detail));
    if (recording_)
        recording_->cameraStoppedSending(cameraIndex);
}

void StationHub::onNetworkCameraBack(int cameraIndex)
{
    // What it sends now goes into the file opened when it stopped.
    addLogEntry(common::LogEntryType::Operation, cameraIndex,
                "Camera " + std::to_string(cameraIndex + 1) + ": the network camera is back.");
}

void StationHub::onNetworkCameraChanged(int cameraIndex)
{
    // The recorder starts a new file for this camera when its network camera changes.
    if (recording_)
        recording_->startNewFile(cameraIndex);
}

void StationHub::onFrameFormat(int cameraIndex, const FrameFormat& format)
{
    // Picture formats go to the frame links, which size the shared records from them.
    if (frameLinks_)
        frameLinks_->frameFormat(cameraIndex, format);
}

void StationHub::onMotionEvent(int cameraIndex, MotionEvent event, uint32_t value)
{
    // Motion reports reach the hub as messages, in one order with everything else.
    post(messageOf(event), value, static_cast<int32_t>(common::makeCameraWord(cameraIndex)));
}

void StationHub::onDetectionNote(int cameraIndex, DetectionNote note)
{
    // Notes for indexes that are not station cameras are dropped.
    if (!common::isStationCamera(cameraIndex))
        return;
    switch (note) {
    case DetectionNote::LightChangeIgnored:
        addLogEntry(common::LogEntryType::Operation, cameraIndex,
                    common::logtext::fill(detectiontext::kLightChangeIgnored, std::to_string(cameraIndex + 1)));
        break;
    }
}

} // namespace vantry::station
