// The hub's message and command tables and their handlers.
#include "station/core/hub/hub_messages.h"

#include "common/camera_word.h"
#include "common/endpoint_names.h"
#include "common/link_packet.h"
#include "common/log_texts.h"
#include "platform/endpoint.h"
#include "platform/program_launcher.h"
#include "station/core/hub/station_hub.h"

#include <QTimer>

#include <unistd.h>

namespace vantry::station {

namespace msg = common::msg;
using common::LogEntryType;

namespace {

using common::endpoint::kPlayerClass;
using common::endpoint::kServerClass;
// doSearchRecords looks this name up in the program folder and starts it when no player window
// exists.
constexpr const char* kPlayerProgram = "vyplayer";

// Short names for the detection light and its three lit states, used by the detection handlers
// below.
constexpr IndicatorKind kLightDetection = IndicatorKind::Detection;
constexpr IndicatorState kDetectionIdle = light::kDetectionOn;
constexpr IndicatorState kDetectionMotion = light::kDetectionMotion;
constexpr IndicatorState kDetectionBlink = light::kDetectionBlink;

} // namespace

// Maps a text id to its fixed English message; an id not listed here gives an empty view.
std::string_view hubMessageText(int messageId)
{
    switch (messageId) {
    case text_id::kEventRecordingKeepsDetection:
        return "The event recording is enabled! You cannot disable the motion detection manually.";
    case text_id::kNoCameraDetecting:
        return "There is no camera applying detection.";
    case text_id::kCloseQuestion:
        return "Do you want to close the program?";
    case text_id::kNotInstalled:
        return "The program is not well installed. Please uninstall the program and install it again.";
    case text_id::kWebServerCannotStart:
        return "The web server cannot be launched. Please verify if the TCP port specified for the web server is "
               "available (Select the Remote Access Options dialog box to change the TCP port.) ";
    default:
        return {};
    }
}

// ---------------------------------------------------------------------------------------
// The tables

namespace {
using H = StationHub;
} // namespace

// Each row pairs a message number with a description, the origin it must come from, how the camera
// is read from the message, and a handler. dispatchRoute takes the first row whose number matches,
// so a number listed twice only reaches its first row. The array is a function-local static, built
// once, so the returned span stays valid for the whole run.
std::span<const MessageRoute> StationHub::messageRoutes()
{
    static const MessageRoute routes[] = {
        { msg::kDetectionMotion, "detection light: motion", Origin::Station, CameraArg::StationWord, &H::onDetectionMotion },
        { msg::kDetectionBlink, "detection light: blink or motion", Origin::Station, CameraArg::StationWord,
          &H::onDetectionBlink },
        { msg::kDetectionIdle, "detection light: idle", Origin::Station, CameraArg::StationWord, &H::onDetectionIdle },
        { msg::kSetIndicator, "set an indicator light", Origin::Station, CameraArg::StationWord, &H::onSetIndicator },
        { msg::kAddOperationLog, "operation log entry", Origin::Station, CameraArg::StationWord, &H::onAddOperationLog },
        { msg::kReloadRecordIndex, "reload every record index", Origin::Any, CameraArg::None, &H::onReloadRecordIndex },
        { msg::kEventBegins, "an event begins", Origin::Station, CameraArg::StationWord, &H::onEventBegins },
        { msg::kEventEnds, "the event ends", Origin::Station, CameraArg::StationWord, &H::onEventEnds },
        { msg::kShowMessage, "show a message", Origin::Station, CameraArg::None, &H::onShowMessage },
        { msg::kPlayerSaveIndex, "player: save every index", Origin::Any, CameraArg::None, &H::onPlayerIndexMessage },
        { msg::kPlayerDeletedRecord, "player deleted a record", Origin::Any, CameraArg::StationWordStrict,
          &H::onPlayerIndexMessage },
        { msg::kPlayerDeletedDay, "player deleted a day", Origin::Any, CameraArg::StationWordStrict, &H::onPlayerIndexMessage },
        { msg::kPlayerDeletedAll, "player deleted all records", Origin::Any, CameraArg::StationWordStrict,
          &H::onPlayerIndexMessage },
        { msg::kApplyCameraState, "re-apply a camera's saved state", Origin::Any, CameraArg::StationWord,
          &H::onApplyCameraState },
        { msg::kSelectCamera, "select a camera", Origin::Station, CameraArg::StationWord, &H::onSelectCamera },
        { msg::kServerPtzCommand, "server: PTZ command", Origin::Any, CameraArg::ServerWord, &H::onServerMessage },
        { msg::kServerWantsCamera, "server: start streaming", Origin::Any, CameraArg::ServerWord, &H::onServerMessage },
        { msg::kServerReleasesCamera, "server: stop streaming", Origin::Any, CameraArg::ServerWord, &H::onServerMessage },
        { msg::kServerRegisters, "server registers", Origin::Any, CameraArg::AllCameras, &H::onServerMessage },
        { platform::kMsgCopyData, "copy-data from a companion", Origin::Peer, CameraArg::None, &H::onCopyData },
        { msg::kAddressChanged, "address watch: an address changed", Origin::Station, CameraArg::None, &H::onAddressChanged },
        { msg::kReapplyPortMappings, "address watch: map both servers' ports again", Origin::Station, CameraArg::None,
          &H::onReapplyPortMappings },
        { platform::kMsgShowWindow, "show and raise the station", Origin::Any, CameraArg::None, &H::onShowWindow },
        { kMsgCommand, "menu, panel or remote command", Origin::Station, CameraArg::StationWord, &H::onCommand },
        { kMsgPowerBroadcast, "power event: suspend is refused", Origin::Station, CameraArg::None, &H::onPowerBroadcast },
        { kMsgEndSession, "the user's session ends", Origin::Station, CameraArg::None, &H::onEndSession },
        { kMsgTimeChange, "the system clock was set", Origin::Station, CameraArg::None, &H::onTimeChange },
        { kMsgHeadlessCommand, "headless command (vantry --send)", Origin::Any, CameraArg::StationWord, &H::onHeadlessCommand },
        { msg::kRestartWebServer, "web server: browsers want pictures", Origin::Station, CameraArg::None,
          &H::onWebServerMessage },
    };
    return routes;
}

// Command ids map to handlers. Gate::Login rows ask passLoginGate first, but only for commands of
// Station origin. Many ids share doViewCommand or doPtzCommand, which tell them apart through
// currentCommand_, set before the call. Ids written as kLayoutCamera1 + 1 or kPtzGoToPreset1 + 3
// take the following cameras and presets to be numbered in sequence. As in the message table, only
// the first matching row runs.
std::span<const CommandRoute> StationHub::commandRoutes()
{
    static const CommandRoute routes[] = {
        { cmd::kRecord, "Record", Gate::Login, &H::doRecord },
        { cmd::kSearchRecords, "Search Records", Gate::Login, &H::doSearchRecords },
        { cmd::kApplyMotionDetection, "Apply Motion Detection", Gate::None, &H::doApplyMotionDetection },
        { cmd::kLogout, "Logout", Gate::None, &H::doLogout },
        { cmd::kLogoutAndLogin, "log out, then log in", Gate::None, &H::doLogoutAndLogin },
        { cmd::kRemoteConnections, "Remote Connections", Gate::None, &H::doRemoteConnections },
        { cmd::kApplyAllCameraStates, "re-apply every camera's state", Gate::None, &H::doApplyAllCameraStates },
        { cmd::kScheduledStart, "scheduled start", Gate::None, &H::doScheduledStart },
        { cmd::kScheduledStop, "scheduled stop", Gate::None, &H::doScheduledStop },
        { cmd::kPlayLiveSound, "Play Live Sound", Gate::None, &H::doPlayLiveSound },
        { cmd::kPauseDetection, "pause detection", Gate::Login, &H::doPauseDetection },
        { cmd::kDisplayLiveVideo, "Display Live Video", Gate::None, &H::doDisplayLiveVideo },
        { cmd::kEventNotification, "Event Notification", Gate::None, &H::doEventNotification },
        { cmd::kVideoRecording, "Video Recording", Gate::Login, &H::doVideoRecording },
        { cmd::kRemoteProgramServing, "Enable Remote Viewing on Remote Program", Gate::None, &H::doRemoteProgramServing },
        { cmd::kWebServerServing, "Enable Remote Viewing on Internet Browser", Gate::None, &H::doWebServerServing },
        { cmd::kExit, "Exit", Gate::None, &H::doExit },
        { cmd::kShowHideGateray, "Show/hide Gateray", Gate::None, &H::doShowHideGateray },
        { cmd::kPreferences, "Preferences", Gate::Login, &H::doViewCommand },
        { cmd::kSnapshot, "Snapshot", Gate::Login, &H::doViewCommand },
        { cmd::kSnapshotMenu, "Snapshot", Gate::Login, &H::doViewCommand },
        { cmd::kMaskOptions, "mask options", Gate::Login, &H::doViewCommand },
        { cmd::kDetectionOptions, "detection options", Gate::Login, &H::doViewCommand },
        { cmd::kLogs, "Logs", Gate::None, &H::doViewCommand },
        { cmd::kRestoreSize, "Restore Size", Gate::None, &H::doViewCommand },
        { cmd::kRemoteViewingOptions, "Remote Viewing Options", Gate::Login, &H::doViewCommand },
        { cmd::kAlwaysOnTop, "Always on Top", Gate::None, &H::doViewCommand },
        { cmd::kLayoutAll, "layout: all cameras", Gate::None, &H::doViewCommand },
        { cmd::kLayoutCamera1, "layout: camera 1", Gate::None, &H::doViewCommand },
        { cmd::kLayoutCamera1 + 1, "layout: camera 2", Gate::None, &H::doViewCommand },
        { cmd::kLayoutCamera1 + 2, "layout: camera 3", Gate::None, &H::doViewCommand },
        { cmd::kLayoutCamera4, "layout: camera 4", Gate::None, &H::doViewCommand },
        { cmd::kFullScreen, "Full Screen", Gate::None, &H::doViewCommand },
        { cmd::kLoopDisplay, "loop display", Gate::None, &H::doViewCommand },
        { cmd::kCameraOptions, "Camera Options", Gate::Login, &H::doViewCommand },
        { cmd::kEventNotificationOptions, "Event Notification Options", Gate::Login, &H::doViewCommand },
        { cmd::kPreferenceMenu, "the Pref menu", Gate::None, &H::doViewCommand },
        { cmd::kDevices, "Devices", Gate::Login, &H::doViewCommand },
        { cmd::kHelp, "Help", Gate::None, &H::doViewCommand },
        { cmd::kAbout, "About", Gate::None, &H::doViewCommand },
        { cmd::kPtzEditPresetNames, "Edit Preset Name", Gate::Login, &H::doViewCommand },
        { cmd::kPtzOnScreenControl, "On Screen PTZ Control", Gate::None, &H::doViewCommand },
        { cmd::kPtzProtocolManager, "PTZ Protocol Manager", Gate::Login, &H::doViewCommand },
        { cmd::kMqttOptions, "MQTT Options", Gate::Login, &H::doViewCommand },
        { cmd::kOffsiteCopies, "Off-site Copies", Gate::Login, &H::doViewCommand },
        { cmd::kPtzTiltUp, "PTZ: tilt up", Gate::None, &H::doPtzCommand },
        { cmd::kPtzTiltDown, "PTZ: tilt down", Gate::None, &H::doPtzCommand },
        { cmd::kPtzPanLeft, "PTZ: pan left", Gate::None, &H::doPtzCommand },
        { cmd::kPtzPanRight, "PTZ: pan right", Gate::None, &H::doPtzCommand },
        { cmd::kPtzZoomIn, "PTZ: zoom in", Gate::None, &H::doPtzCommand },
        { cmd::kPtzZoomOut, "PTZ: zoom out", Gate::None, &H::doPtzCommand },
        { cmd::kPtzGoToPreset1, "Go to Preset 1", Gate::None, &H::doPtzCommand },
        { cmd::kPtzGoToPreset1 + 1, "Go to Preset 2", Gate::None, &H::doPtzCommand },
        { cmd::kPtzGoToPreset1 + 2, "Go to Preset 3", Gate::None, &H::doPtzCommand },
        { cmd::kPtzGoToPreset1 + 3, "Go to Preset 4", Gate::None, &H::doPtzCommand },
        { cmd::kPtzAutoFocus, "Auto Focus", Gate::None, &H::doPtzCommand },
        { cmd::kPtzFocusNear, "Focus Near", Gate::None, &H::doPtzCommand },
        { cmd::kPtzFocusFar, "Focus Far", Gate::None, &H::doPtzCommand },
        { cmd::kPtzCustom1, "Custom Command 1", Gate::None, &H::doPtzCommand },
        { cmd::kPtzCustom1 + 1, "Custom Command 2", Gate::None, &H::doPtzCommand },
        { cmd::kPtzCustom1 + 2, "Custom Command 3", Gate::None, &H::doPtzCommand },
        { cmd::kPtzCustom1 + 3, "Custom Command 4", Gate::None, &H::doPtzCommand },
        { cmd::kPtzDefinePreset1, "Define Preset 1", Gate::None, &H::doPtzCommand },
        { cmd::kPtzDefinePreset1 + 1, "Define Preset 2", Gate::None, &H::doPtzCommand },
        { cmd::kPtzDefinePreset1 + 2, "Define Preset 3", Gate::None, &H::doPtzCommand },
        { cmd::kPtzDefinePreset1 + 3, "Define Preset 4", Gate::None, &H::doPtzCommand },
        { cmd::kPtzStop, "PTZ: stop", Gate::None, &H::doPtzCommand },
    };
    return routes;
}

// ---------------------------------------------------------------------------------------
// Dispatch

int StationHub::resolveCamera(CameraArg arg, const platform::Message& message, int* cameraIndex, uint16_t* value) const
{
    // Fills *cameraIndex and *value and returns non-zero only when the camera is a station camera.
    // None and AllCameras need no camera and always pass, with -1 and 0. StationWord reads lParam
    // and lets the word stand for the selected camera through selectedCamera_. StationWordStrict
    // reads the same word but takes only an explicit index. ServerWord reads wParam instead, and
    // its low 16 bits become the value.
    const uint32_t word = static_cast<uint32_t>(message.lParam);
    switch (arg) {
    case CameraArg::None:
    case CameraArg::AllCameras:
        *cameraIndex = -1;
        *value = 0;
        return 1;
    case CameraArg::StationWord:
        *cameraIndex = common::resolveCamera(word, selectedCamera_);
        *value = common::cameraValueOf(word);
        return common::isStationCamera(*cameraIndex);
    case CameraArg::StationWordStrict:
        // The player names its camera; "the selected camera" means nothing to it.
        *cameraIndex = common::cameraIndexOf(word);
        *value = common::cameraValueOf(word);
        return common::isStationCamera(*cameraIndex);
    case CameraArg::ServerWord:
        *cameraIndex = common::serverWordCamera(message.wParam);
        *value = static_cast<uint16_t>(message.wParam & 0xFFFFu);
        return common::isStationCamera(*cameraIndex);
    }
    // Reached only for a CameraArg outside the listed values, which fails the route.
    return 0;
}

int32_t StationHub::dispatch(const platform::Message& message)
{
    // tellSwitches runs after every message, whether a route took it, refused it or none matched.
    // A command message therefore reports switches twice, once inside command and once here.
    const int32_t result = dispatchRoute(message);
    tellSwitches();
    return result;
}

int32_t StationHub::dispatchRoute(const platform::Message& message)
{
    // Once closed, every message is answered with 0 and no handler runs.
    if (closed_)
        return 0;
    for (const MessageRoute& route : messageRoutes()) {
        if (route.number != message.msg)
            continue;
        // Station rows refuse messages from elsewhere and Peer rows refuse local ones. A refused
        // message answers 0 and is not tried against later rows.
        const bool local = isLocal(message);
        if ((route.origin == Origin::Station && !local) || (route.origin == Origin::Peer && local))
            return 0;
        // A registering server is handed to the handler once per station camera, with value 0.
        // Only the last camera's result is returned; the earlier results are overwritten.
        if (route.camera == CameraArg::AllCameras) {
            int32_t result = 0;
            for (int camera = 0; camera < common::kStationCameraCount; ++camera)
                result = (this->*route.handler)(HubCall { message, camera, 0 });
            return result;
        }
        int camera = -1;
        uint16_t value = 0;
        // A word that names no station camera ends the message with 0 before any handler runs.
        if (!resolveCamera(route.camera, message, &camera, &value))
            return 0;
        return (this->*route.handler)(HubCall { message, camera, value });
    }
    return 0;
}

// The station's own menus, panel and messages use this overload, so their Login rows meet the
// password gate.
void StationHub::command(uint32_t id, uint32_t cameraWord)
{
    command(id, cameraWord, CommandOrigin::Station);
}

void StationHub::command(uint32_t id, uint32_t cameraWord, CommandOrigin origin)
{
    if (closed_)
        return;
    // The word may stand for the selected camera. A command whose camera is not a station camera
    // is dropped silently, as is an id found in no row.
    const int camera = common::resolveCamera(cameraWord, selectedCamera_);
    if (!common::isStationCamera(camera))
        return;
    for (const CommandRoute& route : commandRoutes()) {
        if (route.id != id)
            continue;
        // Only Station-origin commands meet the gate. OwnUserShell commands, such as those from
        // onHeadlessCommand, run without a login prompt.
        if (route.gate == Gate::Login && origin == CommandOrigin::Station && !passLoginGate())
            return;
        // doViewCommand and doPtzCommand read this back, because each of them serves many ids.
        currentCommand_ = id;
        // What a command changes is the user's choice and must outlive a crash or a power cut,
        // not only a clean exit.
        const std::string before = settingsOpen_ ? settings_.fingerprint() : std::string();
        // A command that runs another one inside keeps its own origin afterwards.
        const CommandOrigin outer = commandOrigin_;
        commandOrigin_ = origin;
        (this->*route.handler)(camera, common::cameraValueOf(cameraWord));
        commandOrigin_ = outer;
        // The settings are written only when the fingerprint moved, so a command that changed no
        // setting writes nothing, and a close inside the handler skips the save here. A failed
        // save is only reported as a diagnostic; what the command changed stays in memory.
        if (settingsOpen_ && !closed_ && settings_.fingerprint() != before && !settings_.save())
            diagnostic("Cannot save the settings: " + settings_.lastError());
        tellSwitches();
        return;
    }
}

// ---------------------------------------------------------------------------------------
// Message handlers

int32_t StationHub::onDetectionMotion(const HubCall& call)
{
    // The recorder may be absent; the light is set either way. wParam goes to the recorder unread
    // here.
    if (recording_)
        recording_->motionChanged(call.cameraIndex, true, call.message.wParam);
    setIndicator(call.cameraIndex, kLightDetection, kDetectionMotion);
    return 1;
}

int32_t StationHub::onDetectionBlink(const HubCall& call)
{
    // wParam 1 chooses the blinking light; any other value shows steady motion.
    setIndicator(call.cameraIndex, kLightDetection, call.message.wParam == 1 ? kDetectionBlink : kDetectionMotion);
    return 1;
}

int32_t StationHub::onDetectionIdle(const HubCall& call)
{
    if (recording_)
        recording_->motionChanged(call.cameraIndex, false, call.message.wParam);
    // Motion ends too when detection is switched off or the camera is lost in its middle; the
    // report arrives after the light went off and must not show a detection that is not there.
    CameraChannel* ch = channel(call.cameraIndex);
    // A missing channel counts as not detecting, so the light goes off rather than idle.
    const bool detecting = ch && ch->motion().isDetectionActive();
    setIndicator(call.cameraIndex, kLightDetection, detecting ? kDetectionIdle : IndicatorState::Off);
    return 1;
}

int32_t StationHub::onSetIndicator(const HubCall& call)
{
    // wParam names the light and the camera word's value gives its state. If either fails to
    // convert, the lights stay as they are and the answer is 0.
    const auto kind = indicatorKindFrom(call.message.wParam);
    const auto state = indicatorStateFrom(call.value);
    if (!kind || !state)
        return 0;
    setIndicator(call.cameraIndex, *kind, *state);
    return 1;
}

int32_t StationHub::onAddOperationLog(const HubCall& call)
{
    // The message carries only a key in wParam; the text waits in logQueue_. Under logQueueMutex_,
    // the first entry with that key is moved out and erased, and the log entry is added only after
    // the lock is released. A key that is not queued, for example one already taken by an earlier
    // message, answers 0.
    std::string text;
    bool found = false;
    {
        std::lock_guard lock(logQueueMutex_);
        for (auto it = logQueue_.begin(); it != logQueue_.end(); ++it) {
            if (it->first == call.message.wParam) {
                text = std::move(it->second);
                logQueue_.erase(it);
                found = true;
                break;
            }
        }
    }
    if (!found)
        return 0;
    return addLogEntry(LogEntryType::Operation, call.cameraIndex, text);
}

int32_t StationHub::onReloadRecordIndex(const HubCall&)
{
    // Without a record index nothing reloads, but the message is still answered 1.
    if (recordIndex_)
        recordIndex_->reloadIndexes();
    return 1;
}

int32_t StationHub::onEventBegins(const HubCall& call)
{
    const int camera = call.cameraIndex;
    // Value 1 marks a manual trigger; any other value is a motion event.
    const bool manual = call.value == 1;
    // "Log motion events" keeps a busy camera from flooding the ring; a trigger is the user's
    // own act and always goes in.
    if (manual)
        addLogEntry(LogEntryType::Event, camera, common::logtext::kManualEvent, common::LogCounting::Always);
    else
        addLogEntry(LogEntryType::Event, camera, common::logtext::kMotionEvent);
    // The camera indexes settings_.channels directly; the route's StationWord check keeps it among
    // the station cameras.
    const common::ChannelSettings& settings = settings_.channels[camera];
    // Listeners hear of the event in a fixed order: first the bare start, then, when notification
    // is on, the event program, the window raise and the notification, and last the start with its
    // file name once the recorder has handled eventBegin.
    for (StationEventListener* listener : eventListeners_)
        listener->eventBegan(camera, manual ? EventKind::Manual : EventKind::Motion);
    if (settings.eventNotificationEnabled != 0) {
        for (StationEventListener* listener : eventListeners_)
            listener->eventProgram(camera, settings);
        if (settings.bringStationToFront != 0)
            view_->raiseWindow();
        for (StationEventListener* listener : eventListeners_)
            listener->eventNotification(camera, manual ? EventKind::Manual : EventKind::Motion, settings);
    }
    if (recording_)
        recording_->eventBegin(camera, call.message.wParam);
    // The name is read after eventBegin, so it is the file the recorder holds once the event has
    // begun; without a recorder it is empty.
    const std::string file = recording_ ? recording_->currentRecordFile(camera) : std::string();
    for (StationEventListener* listener : eventListeners_)
        listener->eventBegan(camera, manual ? EventKind::Manual : EventKind::Motion, call.message.wParam, file);
    if (frameLinks_)
        frameLinks_->eventState(camera, true);
    return 1;
}

int32_t StationHub::onEventEnds(const HubCall& call)
{
    const int camera = call.cameraIndex;
    // Before the recorder finishes it: in event recording the next file opens at once.
    const std::string file = recording_ ? recording_->currentRecordFile(camera) : std::string();
    for (StationEventListener* listener : eventListeners_)
        listener->eventFinished(camera, call.message.wParam, file);
    for (StationEventListener* listener : eventListeners_)
        listener->eventEnded(camera);
    // The recorder ends the event only after the listeners have received the old file name.
    if (recording_)
        recording_->eventEnd(camera, call.message.wParam);
    if (frameLinks_)
        frameLinks_->eventState(camera, false);
    return 1;
}

int32_t StationHub::onShowMessage(const HubCall& call)
{
    // wParam is passed on unread as a text id.
    showMessage(static_cast<int>(call.message.wParam));
    return 1;
}

int32_t StationHub::onPlayerIndexMessage(const HubCall& call)
{
    // The numbers stop here; the recorder, which owns the indexes, gets the event and answers
    // the player itself.
    PlayerIndexEvent event = PlayerIndexEvent::SaveRequested;
    // Any other number routed here, which is kPlayerSaveIndex, stays SaveRequested.
    switch (call.message.msg) {
    case msg::kPlayerDeletedRecord:
        event = PlayerIndexEvent::RecordDeleted;
        break;
    case msg::kPlayerDeletedDay:
        event = PlayerIndexEvent::DayDeleted;
        break;
    case msg::kPlayerDeletedAll:
        event = PlayerIndexEvent::AllDeleted;
        break;
    default:
        break;
    }
    // Without a record index, a save request answers 0 while a deletion report is still
    // acknowledged with 1.
    if (!recordIndex_)
        return event == PlayerIndexEvent::SaveRequested ? 0 : 1;
    // The recorder's answer becomes the message result; wParam is passed along unread.
    return recordIndex_->playerIndexEvent(event, call.cameraIndex, call.message.wParam);
}

int32_t StationHub::onApplyCameraState(const HubCall& call)
{
    applyCameraState(call.cameraIndex);
    return 1;
}

int32_t StationHub::onSelectCamera(const HubCall& call)
{
    // Kept for later StationWord messages and commands whose word stands for the selected camera.
    selectedCamera_ = call.cameraIndex;
    view_->selectCamera(call.cameraIndex);
    return 1;
}

int32_t StationHub::onServerMessage(const HubCall& call)
{
    // The numbers stop here: the frame links get the request as what it is.
    ServerRequest request;
    switch (call.message.msg) {
    case msg::kServerRegisters:
        request.kind = ServerRequest::Kind::Registers;
        request.server = static_cast<uint32_t>(call.message.lParam);
        break;
    case msg::kServerReleasesCamera:
        request.kind = ServerRequest::Kind::ReleasesCamera;
        break;
    case msg::kServerPtzCommand:
        request.kind = ServerRequest::Kind::PtzCommand;
        request.ptzOperation = call.value;
        break;
    default:
        request.kind = ServerRequest::Kind::WantsCamera;
        break;
    }
    // Without frame links the request is dropped but still answered 1.
    if (frameLinks_)
        frameLinks_->serverRequest(call.cameraIndex, request);
    return 1;
}

int32_t StationHub::onCopyData(const HubCall& call)
{
    const platform::Message& message = call.message;
    // gateray's packets carry their own magic; its kinds overlap the stream server's.
    const auto magic = common::parseLinkPacket(message.copyData, common::kGaterayLinkMagic, message.copyDataType);
    // A gateray packet goes to the address watch and is answered 0 when there is none. All other
    // packets are told apart by their copy-data type.
    if (magic)
        return addressWatch_ ? addressWatch_->utilityMessage(message) : 0;
    if (message.copyDataType == msg::kCopyDataListenReport)
        return onListenReport(message);
    if (message.copyDataType != msg::kCopyDataConnectionReport)
        return 0;
    // A report that cannot be parsed answers 0 and logs nothing.
    const auto viewer = common::parseConnectionReport(message.copyData, message.copyDataType);
    if (!viewer)
        return 0;
    // The connection is logged under kSystemCamera rather than a station camera.
    addLogEntry(LogEntryType::Connection, common::kSystemCamera,
                common::logtext::fill(common::logtext::kProgramConnection, *viewer));
    return 1;
}

int32_t StationHub::onAddressChanged(const HubCall& call)
{
    if (addressWatch_)
        addressWatch_->addressChanged(call.message.wParam);
    return 1;
}

int32_t StationHub::onReapplyPortMappings(const HubCall&)
{
    if (addressWatch_)
        addressWatch_->reapplyMappings();
    return 1;
}

// Passes an address report to every listener; this does not go through the routing tables.
void StationHub::mailAddressReport(const std::string& text)
{
    for (StationEventListener* listener : eventListeners_)
        listener->addressReport(text);
}

int32_t StationHub::onListenReport(const platform::Message& message)
{
    const auto report = common::parseListenReport(message.copyData, message.copyDataType);
    // A report that cannot be parsed answers 0 before the sender is checked.
    if (!report)
        return 0;
    // Only the running stream server speaks for serving; anything else would put a box on
    // the screen for nothing.
    if (message.sender == platform::kNoWindow || platform::findWindow(kServerClass) != message.sender) {
        diagnostic("A listen report from a program that is not the stream server was ignored.");
        return 0;
    }
    const std::string line = "Video server: " + report->text;
    diagnostic(line);
    if (report->error == 0) {
        // Listening again after a failure is worth an entry beside the failure's.
        if (!serverListenFailure_.empty())
            addLogEntry(LogEntryType::Operation, common::kSystemCamera, line);
        serverListenFailure_.clear();
        return 1;
    }
    // The same failure on every restart is logged and shown once.
    if (report->text == serverListenFailure_)
        return 1;
    // The text is remembered, so the same text next time returns early, while a different failure
    // is logged and shown again.
    serverListenFailure_ = report->text;
    addLogEntry(LogEntryType::Operation, common::kSystemCamera, line);
    // Shown after the answer: the server waits for it, and a message box waits for the user.
    relay_.post([this, line] { view_->showMessage(text_id::kServerCannotListen, line); });
    return 1;
}

int32_t StationHub::onShowWindow(const HubCall& call)
{
    // wParam 0 asks for nothing; any non-zero value raises the window.
    if (call.message.wParam != 0)
        view_->raiseWindow();
    return 1;
}

int32_t StationHub::onCommand(const HubCall& call)
{
    // The origin stays Station, so login-gated commands sent by message still ask for the
    // password.
    command(call.message.wParam, static_cast<uint32_t>(call.message.lParam));
    return 1;
}

// Only the suspend query is refused; every other power event answers 1.
int32_t StationHub::onPowerBroadcast(const HubCall& call)
{
    // A box that sleeps records nothing.
    return call.message.wParam == kPowerQuerySuspend ? kPowerQueryDeny : 1;
}

int32_t StationHub::onEndSession(const HubCall& call)
{
    // With wParam 0 nothing is stopped; the answer is 0 in both cases.
    if (call.message.wParam == 0)
        return 0;
    // The session takes the devices away: the graphs stop now; the close that follows saves.
    for (auto& ch : channels_) {
        // Channel slots may be empty and are skipped.
        if (!ch)
            continue;
        ch->motion().stopDetection();
        ch->GraphStop();
    }
    return 0;
}

int32_t StationHub::onTimeChange(const HubCall&)
{
    // The recorder hears of the new time. The answer is 0 whether or not a recorder exists.
    if (recording_)
        recording_->timeChanged();
    return 0;
}

int32_t StationHub::onHeadlessCommand(const HubCall& call)
{
    // Only the commands a box without keyboard needs; everything else stays with the window.
    switch (static_cast<HeadlessCommand>(call.message.wParam)) {
    case HeadlessCommand::Record:
        // The command goes through command() with OwnUserShell origin, so no login prompt appears.
        // The reply then reports the recording flag and any hold, not whether the command ran.
        command(cmd::kRecord, common::makeCameraWord(call.cameraIndex, call.value != 0 ? 1 : 0), CommandOrigin::OwnUserShell);
        return static_cast<int32_t>(headlessRecordReply(call.cameraIndex));
    case HeadlessCommand::Trigger:
        return manualTrigger();
    case HeadlessCommand::Serve:
        // The setting toggles only when the wanted state differs. For example, value 1 while
        // serving is already on does nothing. The reply is the state afterwards.
        if ((settings_.videoServerEnabled != 0) != (call.value != 0))
            command(cmd::kRemoteProgramServing);
        return settings_.videoServerEnabled != 0 ? 1 : 0;
    }
    return 0;
}

int32_t StationHub::onWebServerMessage(const HubCall&)
{
    // Without a web server the message answers 0.
    if (!webServer_)
        return 0;
    webServer_->picturesWanted();
    return 1;
}

HeadlessRecordReply StationHub::headlessRecordReply(int camera) const
{
    // Without a recorder the hold counts as None.
    const RecordingHold hold = recording_ ? recording_->recordingHold(camera) : RecordingHold::None;
    // With recording on, only a folder or storage hold changes the reply, and other holds still
    // count as On. With recording off, a hold explains the refusal; without one, a missing video
    // device does, and otherwise the reply is Off.
    if (settings_.channels[camera].recordingEnabled != 0) {
        if (hold == RecordingHold::FolderNotWritable)
            return HeadlessRecordReply::OnWaitingForFolder;
        if (hold == RecordingHold::StorageShort)
            return HeadlessRecordReply::OnWaitingForRoom;
        return HeadlessRecordReply::On;
    }
    switch (hold) {
    case RecordingHold::NoDevice:
        return HeadlessRecordReply::RefusedNoDevice;
    case RecordingHold::StorageShort:
        return HeadlessRecordReply::RefusedStorageShort;
    case RecordingHold::CannotStart:
        return HeadlessRecordReply::RefusedCannotStart;
    default:
        break;
    }
    return hasVideoDevice(camera) ? HeadlessRecordReply::Off : HeadlessRecordReply::RefusedNoDevice;
}

// ---------------------------------------------------------------------------------------
// Command handlers

void StationHub::doRecord(int camera, uint16_t value)
{
    setRecording(camera, value != 0);
}

void StationHub::doSearchRecords(int, uint16_t)
{
    if (recordIndex_)
        recordIndex_->saveIndexes();
    const platform::WindowHandle player = platform::findWindow(kPlayerClass);
    // A running player is raised instead of being started again.
    if (player != platform::kNoWindow) {
        platform::postMessage(player, platform::kMsgShowWindow, 1, 0);
        return;
    }
    const std::string program = folders_.programFolder + "/" + kPlayerProgram;
    // The file must exist and be executable before it is started with /pass. Either failure leads
    // to the not-installed message.
    if (::access(program.c_str(), X_OK) != 0 || !platform::startProgram(program, { "/pass" })) {
        diagnostic("Cannot start the record player " + program);
        // The user asked for the records and must hear why nothing opens.
        showMessage(text_id::kNotInstalled);
    }
}

void StationHub::doApplyMotionDetection(int camera, uint16_t)
{
    common::ChannelSettings& settings = settings_.channels[camera];
    // Event recording lives on detection; switching it off by hand would silently stop it.
    if (settings.recordingEnabled != 0 && isEventType(settings.recordingType)) {
        showMessage(text_id::kEventRecordingKeepsDetection);
        return;
    }
    // The login is asked only after the event-recording check, so a refused toggle never prompts.
    if (!passLoginGate())
        return;
    // This flips the flag; applyDetection then acts on the new value.
    settings.motionDetectionEnabled = settings.motionDetectionEnabled != 0 ? 0 : 1;
    applyDetection(camera);
}

void StationHub::doLogout(int, uint16_t)
{
    // Without a login password there is no login, and the command does nothing.
    if (!loginPasswordSet())
        return;
    // This works as a toggle: when logged in, it logs out; otherwise it asks for the login and
    // logs it if the password passes.
    if (loggedIn_.load()) {
        loggedIn_ = false;
        addLogEntry(LogEntryType::Operation, common::kSystemCamera, common::logtext::kLogout);
    } else if (passLoginGate()) {
        addLogEntry(LogEntryType::Operation, common::kSystemCamera, common::logtext::kLogin);
    }
}

void StationHub::doLogoutAndLogin(int, uint16_t)
{
    // The logout itself is not logged; only a successful login afterwards is.
    loggedIn_ = false;
    if (loginPasswordSet() && passLoginGate())
        addLogEntry(LogEntryType::Operation, common::kSystemCamera, common::logtext::kLogin);
}

void StationHub::doRemoteConnections(int, uint16_t)
{
    const platform::WindowHandle server = platform::findWindow(kServerClass);
    if (server != platform::kNoWindow)
        platform::postMessage(server, platform::kMsgShowWindow, 1, 0);
}

void StationHub::doApplyAllCameraStates(int, uint16_t)
{
    // Every station camera is re-applied, whether or not it has a device.
    for (int camera = 0; camera < common::kStationCameraCount; ++camera)
        applyCameraState(camera);
}

void StationHub::doScheduledStart(int camera, uint16_t)
{
    if (recording_)
        recording_->scheduledStart(camera);
}

void StationHub::doScheduledStop(int camera, uint16_t)
{
    if (recording_)
        recording_->scheduledStop(camera);
}

void StationHub::doPlayLiveSound(int camera, uint16_t)
{
    common::ChannelSettings& settings = settings_.channels[camera];
    // The flag flips even without a channel, so the choice is kept for when the camera has one.
    settings.playLiveSound = settings.playLiveSound != 0 ? 0 : 1;
    if (CameraChannel* ch = channel(camera))
        ch->setLiveSound(settings.playLiveSound != 0);
}

void StationHub::doPauseDetection(int, uint16_t)
{
    // Counts only the cameras actually paused: those with detection on and a video device present.
    int paused = 0;
    for (int camera = 0; camera < common::kStationCameraCount; ++camera) {
        if (settings_.channels[camera].motionDetectionEnabled == 0 || !hasVideoDevice(camera))
            continue;
        setDetection(camera, false);
        ++paused;
    }
    if (paused == 0) {
        showMessage(text_id::kNoCameraDetecting);
        return;
    }
    // A negative length becomes 0. The countdown gets whole seconds, so 90500 ms shows 90.
    const int lengthMs = std::max(settings_.pauseDetectionLengthMs, 0);
    // A second pause replaces the earlier timer and destroys it before it fires, so only the
    // latest pause ends detection.
    pauseTimer_ = std::make_unique<QTimer>();
    pauseTimer_->setSingleShot(true);
    pauseTimer_->setInterval(lengthMs);
    QObject::connect(pauseTimer_.get(), &QTimer::timeout, context_.get(), [this] {
        // The timer must not be destroyed inside its own signal.
        QTimer::singleShot(0, context_.get(), [this] { endPauseDetection(); });
    });
    pauseTimer_->start();
    view_->showCountdown(lengthMs / 1000);
}

void StationHub::doDisplayLiveVideo(int camera, uint16_t)
{
    common::ChannelSettings& settings = settings_.channels[camera];
    // The saved flag flips, and the view follows the new value.
    settings.displayLiveVideo = settings.displayLiveVideo != 0 ? 0 : 1;
    view_->setLiveVideo(camera, settings.displayLiveVideo != 0);
}

void StationHub::doEventNotification(int camera, uint16_t)
{
    common::ChannelSettings& settings = settings_.channels[camera];
    settings.eventNotificationEnabled = settings.eventNotificationEnabled != 0 ? 0 : 1;
    // Each listener gets the whole camera state, not just the changed flag.
    for (StationEventListener* listener : eventListeners_)
        listener->cameraStateApplied(camera, hasVideoDevice(camera), settings);
}

void StationHub::doVideoRecording(int camera, uint16_t)
{
    common::ChannelSettings& settings = settings_.channels[camera];
    // This asks for the opposite of the saved flag. setRecording may leave the flag unchanged when
    // the start fails, which is why detection follows the flag rather than the request.
    setRecording(camera, settings.recordingEnabled == 0);
    // Event recording lives on detection, which follows the flag (also after a failed start).
    if (recording_ && isEventType(settings.recordingType)) {
        settings.motionDetectionEnabled = settings.recordingEnabled;
        applyDetection(camera);
    }
}

void StationHub::doRemoteProgramServing(int, uint16_t)
{
    // The flag flips first, and the frame links hear the new value.
    settings_.videoServerEnabled = settings_.videoServerEnabled != 0 ? 0 : 1;
    if (frameLinks_)
        frameLinks_->servingChanged(settings_.videoServerEnabled != 0);
}

void StationHub::doWebServerServing(int, uint16_t)
{
    if (webServer_)
        webServer_->toggleServing();
}

void StationHub::doShowHideGateray(int, uint16_t)
{
    if (addressWatch_)
        addressWatch_->toggleUtilityWindow();
}

void StationHub::doViewCommand(int camera, uint16_t)
{
    // The table row tells which command this was; the view gets the id back.
    view_->runViewCommand(currentCommand_, camera);
}

void StationHub::doPtzCommand(int camera, uint16_t)
{
    // Without a PTZ controller, PTZ commands do nothing.
    if (ptz_)
        ptz_->command(camera, currentCommand_);
}

void StationHub::doExit(int, uint16_t)
{
    // An owner registered in closeRequested_ decides how to close; without one, the hub closes
    // itself.
    if (closeRequested_)
        closeRequested_->closeRequested();
    else
        close();
}

} // namespace vantry::station
