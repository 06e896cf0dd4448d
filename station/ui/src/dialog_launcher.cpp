/*
 * Opens the station's settings dialogs from the main window and carries what the user accepted
 * into the hub. Most open methods take the hub from the window, run a modal dialog on the current
 * settings and, only on acceptance, copy the old settings, write the dialog's values through
 * hub->changeSettings and pass the copy to a matching apply method. The apply methods compare old
 * and new to decide what to log, save and restart, so only changed parts take effect. Camera and
 * device changes go through applyCamera and applyDevices, which order resizing, codec and
 * recording restarts and then rerun the frame-rate plan for all four cameras. Open methods return
 * early without a hub, while the apply and save helpers expect one.
 */
#include "station/ui/dialog_launcher.h"

#include "netcam/camera_url.h"

#include "station/ui/connection_box.h"

#include "common/camera_word.h"
#include "common/endpoint_names.h"
#include "common/log_texts.h"
#include "common/settings_schema.h"
#include "platform/endpoint.h"
#include "platform/ini_profile.h"
#include "station/core/capture/capture_plan.h"
#include "station/core/hub/hub_messages.h"
#include "station/core/hub/offsite_link.h"
#include "station/core/ptz/ptz_control.h"
#include "station/core/hub/station_hub.h"
#include "station/services/ptz_serial_port.h"
#include "station/services/ptz_templates.h"
#include "station/ui/camera_options_page.h"
#include "station/ui/camera_options_sheet.h"
#include "station/ui/log_dialog.h"
#include "station/ui/mail_dialogs.h"
#include "station/ui/main_window.h"
#include "station/ui/mask_editor.h"
#include "station/ui/offsite_dialog.h"
#include "station/ui/motion_options_dialog.h"
#include "station/ui/mqtt_dialog.h"
#include "station/ui/preferences_dialog.h"
#include "station/ui/preset_name_dialog.h"
#include "station/ui/ptz_protocol_dialog.h"
#include "station/ui/remote_viewing_dialog.h"
#include "station/ui/split_screen.h"

#include <QMessageBox>

#include <functional>
#include <utility>

namespace vantry::station::ui {

namespace {

// A camera's settings as the settings file would store them: two records that read the same
// there are the same to the station.
std::string storedText(const common::ChannelSettings& settings, int cameraNumber, const common::SettingsContext& context)
{
    platform::IniDocument document;
    // cameraNumber is 1-based here; the callers pass camera + 1.
    common::writeSettings(document, settings, cameraNumber, context);
    return document.serialize();
}

} // namespace

DialogLauncher::DialogLauncher(MainWindow* window)
    : window_(window)
{
}

// ----- Preferences -------------------------------------------------------------------------

void DialogLauncher::openPreferences()
{
    StationHub* hub = window_->hub();
    // Without a hub there are no settings to edit, so no dialog opens.
    if (!hub)
        return;
    PreferencesDialog dialog(hub->settings(), window_->prompter(), window_);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // A copy, because the apply step reads the new values from hub->settings() and needs the old
    // ones to compare against.
    const common::StationSettings before = hub->settings();
    hub->changeSettings([&dialog](common::StationSettings& settings) { dialog.store(settings); });
    applyPreferences(before);
}

// Always logs and saves, then reacts field by field: e.g. changing only alwaysOnTop reapplies that
// window flag and nothing else. Expects the hub that openPreferences already checked.
void DialogLauncher::applyPreferences(const common::StationSettings& before)
{
    StationHub* hub = window_->hub();
    const common::StationSettings& after = hub->settings();
    hub->addLogEntry(common::LogEntryType::Option, common::kSystemCamera, common::logtext::kModifyPreferences);
    hub->saveSettings();
    // Only what changed takes effect now.
    if (after.caption != before.caption || after.keepVideoProportions != before.keepVideoProportions)
        window_->refreshFromSettings();
    if (after.alwaysOnTop != before.alwaysOnTop)
        window_->applyAlwaysOnTop();
    // Only a running loop is restarted, stopped first so that startLoop takes the new length; a
    // stopped loop is left alone.
    if (after.loopDisplayLengthMs != before.loopDisplayLengthMs && window_->splitScreen()
        && window_->splitScreen()->isLooping()) {
        window_->splitScreen()->stopLoop();
        window_->splitScreen()->startLoop(after.loopDisplayLengthMs);
    }
    if (after.siteName != before.siteName)
        hub->siteNameChanged();
    if (!EmailServerOptionsDialog::sameMailServer(after, before))
        hub->mailServerChanged();
    const bool loginChanged = after.loginRequired != before.loginRequired || after.loginPassword != before.loginPassword;
    // A new login is forced only when login is required after the change and either the flag or
    // the password changed; switching login off sends nothing.
    if (loginChanged && after.loginRequired != 0)
        window_->sendCommand(cmd::kLogoutAndLogin);
    hub->preferencesApplied();
}

// ----- MQTT Options ------------------------------------------------------------------------

void DialogLauncher::openMqttOptions()
{
    StationHub* hub = window_->hub();
    if (!hub)
        return;
    MqttDialog dialog(hub->settings(), window_->prompter(), window_);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const common::StationSettings before = hub->settings();
    hub->changeSettings([&dialog](common::StationSettings& settings) { dialog.store(settings); });
    applyMqttOptions(before);
}

void DialogLauncher::applyMqttOptions(const common::StationSettings& before)
{
    StationHub* hub = window_->hub();
    const common::StationSettings& after = hub->settings();
    // Only the MQTT part of the record is compared; if it is unchanged there is no log entry, no
    // save and no reconnect.
    if (mqtt::mqttSettingsFrom(before) == mqtt::mqttSettingsFrom(after))
        return;
    hub->addLogEntry(common::LogEntryType::Option, common::kSystemCamera, common::logtext::kModifyMqtt);
    hub->saveSettings();
    // The link to the broker takes the new settings at once.
    hub->settingsChanged();
}

// ----- Remote Viewing Options --------------------------------------------------------------

void DialogLauncher::openRemoteViewingOptions()
{
    StationHub* hub = window_->hub();
    if (!hub)
        return;
    ServerPorts ports;
    // Counted as running only when enabled in settings and the server's window is found; enabled
    // but not started counts as not running.
    ports.streamServerRunning =
        hub->settings().videoServerEnabled != 0 && platform::findWindow(common::endpoint::kServerClass) != platform::kNoWindow;
    ports.streamServerPort = hub->settings().videoServerPort;
    // webServer() may be null; then the web server is reported as not running and neither
    // fingerprint nor HTTPS port is filled in.
    ports.webServerRunning = hub->webServer() && hub->webServer()->isServing();
    ports.webServerPort = hub->settings().webServerPort;
    if (WebServerLink* web = hub->webServer()) {
        ports.webFingerprint = web->certificateFingerprint();
        // The HTTPS port is shown only while the web server is serving with HTTPS on; otherwise
        // webHttpsPort keeps its default.
        if (ports.webServerRunning && hub->settings().webHttps != 0)
            ports.webHttpsPort = webPublicPort(hub->settings());
    }
    RemoteViewingDialog dialog(hub->settings(), ports, window_->prompter(), window_);
    attachConnectionBox(dialog, window_->addressWatch(), window_->prompter());
    if (dialog.exec() != QDialog::Accepted)
        return;
    const common::StationSettings before = hub->settings();
    hub->changeSettings([&dialog](common::StationSettings& settings) { dialog.store(settings); });
    applyRemoteViewingOptions(before);
}

// Unlike preferences and MQTT, this logs and saves even when nothing changed; what to restart is
// left to the hub, given the old settings.
void DialogLauncher::applyRemoteViewingOptions(const common::StationSettings& before)
{
    StationHub* hub = window_->hub();
    hub->addLogEntry(common::LogEntryType::Option, common::kSystemCamera, common::logtext::kModifyVideoServer);
    hub->saveSettings();
    hub->remoteViewingOptionsApplied(before);
}

// ----- Camera Options ----------------------------------------------------------------------

void DialogLauncher::openCameraOptions(int cameraIndex)
{
    StationHub* hub = window_->hub();
    if (!hub)
        return;
    // Deleted by hand on both paths below, whether or not any page was added.
    auto* sheet = new CameraOptionsSheet(window_);
    std::vector<std::pair<int32_t, std::string>> protocols;
    // The protocol list is read once and offered to every page; entries without a name are left
    // out.
    for (const services::PtzProtocol& p : services::PtzProtocolFile(hub->folders().dataFolder + "/ptzprotocol.ini").loadAll())
        if (!p.name.empty())
            protocols.emplace_back(p.id, p.name);
    // Pages exist only for cameras with a video device, so a sheet may hold e.g. pages for cameras
    // 0 and 2 only.
    for (int camera = 0; camera < 4; ++camera) {
        CameraChannel* channel = hub->channel(camera);
        if (!channel || !channel->hasVideoDevice())
            continue;
        CaptureDevice device;
        std::vector<PictureSize> sizes;
        // If the device is not found, the page gets no picture sizes to offer.
        if (hub->deviceProvider().find(DeviceKind::Video, channel->videoDevice(), &device)) {
            for (const auto& [w, h] : hub->deviceProvider().pictureSizes(device))
                sizes.push_back(PictureSize { w, h });
            sizes = offeredPictureSizes(sizes, device.friendlyName);
        }
        const auto i = static_cast<size_t>(camera);
        auto* page = new CameraOptionsPage(
            camera, hub->settings().channels[i], hub->captureSettings(camera), sizes, channel->hasAudioDevice(), window_->texts(),
            window_->prompter(), [this, camera](uint32_t id) { window_->sendCommand(id, common::makeCameraWord(camera)); });
        page->setNotificationEditor([this, camera](common::ChannelSettings& edited) { return editNotification(camera, edited); });
        // The settings path is captured by value, so the lookup stays valid for as long as the
        // page holds it.
        page->setPtzProtocols(
            protocols, [settingsPath = hub->settingsPath()](int port) { return services::ptzComDevice(settingsPath, port); });
        sheet->addPage(page);
    }
    // No camera has video: the empty sheet is dropped and the user may go straight to the device
    // dialog in presets mode.
    if (sheet->pages().empty()) {
        delete sheet;
        if (window_->prompter().ask(window_, text_ids::kNoCameraConnected, UiTexts::text(text_ids::kNoCameraConnected)))
            openDevices(true);
        return;
    }
    // A negative index means the camera currently selected in the main window.
    sheet->showCamera(cameraIndex >= 0 ? cameraIndex : hub->selectedCamera());
    // Cancelling leaves every camera's settings as they were; accepting compares and applies each
    // page.
    if (sheet->exec() == QDialog::Accepted) {
        const std::vector<int> changed = applyCameraOptions(sheet->pages());
        (void)changed;
        // PTZ slots are reloaded after every accepted sheet, since pages may have picked or made
        // protocols.
        reloadPtzSlots();
    }
    delete sheet;
}

void DialogLauncher::openEventNotification(int cameraIndex)
{
    StationHub* hub = window_->hub();
    if (!hub)
        return;
    const int camera = cameraIndex >= 0 ? cameraIndex : hub->selectedCamera();
    // Whether taken from the argument or the selection, anything outside 0..3 opens nothing.
    if (camera < 0 || camera >= 4)
        return;
    // Edits a copy, so the hub's record changes only if the dialog is accepted.
    common::ChannelSettings edited = hub->settings().channels[static_cast<size_t>(camera)];
    if (!editNotification(camera, edited))
        return;
    hub->changeSettings([&](common::StationSettings& all) { all.channels[static_cast<size_t>(camera)] = edited; });
    hub->saveSettings();
}

// Returns true when accepted, with the camera's part of the result written into channel; storing
// that record is left to the caller. The station mail server is stored and saved here directly,
// since it is not part of the camera's record.
bool DialogLauncher::editNotification(int camera, common::ChannelSettings& channel)
{
    StationHub* hub = window_->hub();
    if (!hub)
        return false;
    // The dialog sees the whole station record with this camera's unsaved edits in place, so it
    // shows both the camera's notifications and the shared mail server.
    common::StationSettings copy = hub->settings();
    copy.channels[static_cast<size_t>(camera)] = channel;
    EventNotificationDialog dialog(copy, camera, window_->prompter(), window_);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    const common::StationSettings& result = dialog.result();
    channel = result.channels[static_cast<size_t>(camera)];
    // The mail server is the station's, not the camera's: it is kept at once.
    const common::StationSettings& s = hub->settings();
    if (s.smtpServer != result.smtpServer || s.smtpUserName != result.smtpUserName || s.smtpPassword != result.smtpPassword
        || s.smtpSender != result.smtpSender || s.smtpAcceptSelfSigned != result.smtpAcceptSelfSigned
        || s.smtpAllowPlainPassword != result.smtpAllowPlainPassword) {
        hub->changeSettings([&result](common::StationSettings& all) {
            all.smtpServer = result.smtpServer;
            all.smtpUserName = result.smtpUserName;
            all.smtpPassword = result.smtpPassword;
            all.smtpSender = result.smtpSender;
            all.smtpAcceptSelfSigned = result.smtpAcceptSelfSigned;
            all.smtpAllowPlainPassword = result.smtpAllowPlainPassword;
        });
        hub->saveSettings();
        // Mails that wait for the server or a login go out now, not with the next event.
        hub->mailServerChanged();
    }
    return true;
}

// Moves one camera from its stored record to after: resizes the video graph, copies codecs and
// quality, writes the record, and restarts recording or switches detection as needed. Only the
// hub's in-memory records change; saving is left to the caller.
void DialogLauncher::applyCamera(int camera, const common::ChannelSettings& after, const common::CaptureSettings& capture)
{
    StationHub* hub = window_->hub();
    const auto i = static_cast<size_t>(camera);
    CameraChannel* channel = hub->channel(camera);
    // settings is bound by reference and read again at the detection step, after the record was
    // written; before is the copy all comparisons use.
    const common::ChannelSettings& settings = hub->settings().channels[i];
    const common::ChannelSettings before = settings;
    const common::CaptureSettings captureBefore = hub->captureSettings(camera);
    // Every change of this camera's record goes through the hub.
    const auto change = [hub, i](const std::function<void(common::ChannelSettings&)>& edit) {
        hub->changeSettings([&](common::StationSettings& all) { edit(all.channels[i]); });
    };

    // The picture size first: a recording that restarts below records in the new size.
    if (after.frameWidth != before.frameWidth || after.frameHeight != before.frameHeight) {
        // The old compression chooses the pixel format; one that cannot be selected falls back to
        // I420.
        const PixelFormat subtype = subtypeFromCompression(static_cast<uint32_t>(before.frameCompression));
        // The web server's pictures come from this graph: it pauses while the graph is rebuilt.
        if (hub->webServer())
            hub->webServer()->pauseForDeviceChange();
        // Without a channel nothing is resized and refused stays 0; a nonzero result is a text id
        // shown to the user after the web server resumes.
        const int refused = channel ? channel->setPictureFormat(after.frameWidth, after.frameHeight,
                                                                isSelectableSubtype(subtype) ? subtype : PixelFormat::I420)
                                    : 0;
        if (hub->webServer())
            hub->webServer()->resumeAfterDeviceChange();
        if (refused != 0)
            window_->prompter().inform(window_, refused, UiTexts::text(refused));
    }
    // Only codecs and quality come from the page; devices, transport and frame-rate fields of the
    // capture record are left as they are.
    hub->changeCaptureSettings(camera, [&capture](common::CaptureSettings& now) {
        now.videoCodec = capture.videoCodec;
        now.audioCodec = capture.audioCodec;
        now.videoQuality = capture.videoQuality;
    });

    // Any of the seven daily schedule words differing counts as a schedule change.
    const bool scheduleChanged = [&] {
        for (int day = 0; day < 7; ++day)
            if (after.scheduleWord(day) != before.scheduleWord(day))
                return true;
        return false;
    }();
    // Everything a recording is started with; a difference means a running recording must restart
    // for it to take effect.
    const bool recordingShapeChanged = after.storagePath != before.storagePath || after.recordingType != before.recordingType
        || scheduleChanged || capture.videoCodec != captureBefore.videoCodec || capture.audioCodec != captureBefore.audioCodec
        || capture.videoQuality != captureBefore.videoQuality || after.recordAudio != before.recordAudio;
    const bool scheduled = isScheduledType(after.recordingType);

    // The record is written with the old flag and the switch is left to the kRecord command sent
    // next, e.g. enabling stores recordingEnabled 0, then sends (camera, 1).
    if (after.recordingEnabled != before.recordingEnabled) {
        // The flag itself changed: start or stop with the new type.
        change([&](common::ChannelSettings& s) {
            s = after;
            s.recordingEnabled = before.recordingEnabled;
        });
        window_->sendCommand(cmd::kRecord, common::makeCameraWord(camera, after.recordingEnabled != 0 ? 1 : 0));
    } else if (after.recordingEnabled != 0
               && ((channel && channel->isCaptureRunning() && recordingShapeChanged) || (scheduleChanged && scheduled))) {
        // Stop with the old type, start again with the new one.
        window_->sendCommand(cmd::kRecord, common::makeCameraWord(camera, 0));
        // Written after the stop and before the start, so the restart uses the new type, schedule
        // and path.
        change([&](common::ChannelSettings& s) {
            s = after;
            s.recordingEnabled = 0;
        });
        window_->sendCommand(cmd::kRecord, common::makeCameraWord(camera, 1));
    } else {
        // Nothing to restart: the new values are stored while the current flag is kept.
        change([&](common::ChannelSettings& s) {
            const int32_t recording = s.recordingEnabled;
            s = after;
            s.recordingEnabled = recording;
        });
    }
    // Detection as the page left it, unless event recording keeps it on.
    const bool eventType = isEventType(settings.recordingType);
    // Skipped while event recording is on; otherwise the page's choice is compared with what is
    // active now, not with the stored flag.
    if (!(settings.recordingEnabled != 0 && eventType) && (after.motionDetectionEnabled != 0) != hub->isDetectionActive(camera)) {
        // The stored flag is set to the inverse of the page's choice before the command is sent,
        // e.g. page on while detection is inactive stores 0.
        change([&](common::ChannelSettings& s) { s.motionDetectionEnabled = after.motionDetectionEnabled != 0 ? 0 : 1; });
        window_->sendCommand(cmd::kApplyMotionDetection, common::makeCameraWord(camera));
    }
    if (after.displayLiveVideo != before.displayLiveVideo)
        window_->setLiveVideo(camera, after.displayLiveVideo != 0);
}

// For each page whose user picked a built-in PTZ template, finds or adds that protocol in the data
// folder's file and tells the page its id. Runs before applyCameraOptions reads the pages'
// settings.
void DialogLauncher::makeChosenPtzTemplates(const std::vector<CameraOptionsPage*>& pages)
{
    StationHub* hub = window_->hub();
    services::PtzProtocolFile file(hub->folders().dataFolder + "/ptzprotocol.ini");
    for (CameraOptionsPage* page : pages) {
        const std::optional<services::PtzTemplate> kind = page->chosenPtzTemplate();
        if (!kind)
            continue;
        services::PtzProtocol protocol;
        // Built at the lowest template address; its name is what finds it in the file.
        services::makePtzTemplate(*kind, services::kPtzTemplateMinAddress, protocol);
        // Two cameras that chose the same template share the one protocol.
        int32_t id = file.findId(protocol.name);
        std::string error;
        // findId gives 0 when the name is absent; add gives 0 on failure, with the reason in
        // error.
        if (id == 0)
            id = file.add(protocol, &error);
        if (id == 0) {
            const std::string text = "Cannot make the PTZ protocol \"" + protocol.name + "\": " + error;
            hub->diagnostic(text);
            window_->prompter().inform(window_, 0, QString::fromStdString(text));
        }
        // The page is told even after a failure, then with id 0.
        page->madePtzProtocol(id);
    }
}

// Returns the cameras whose settings differed and were applied, e.g. {0, 2}. When none differ the
// list is empty and nothing is logged, saved or refreshed.
std::vector<int> DialogLauncher::applyCameraOptions(const std::vector<CameraOptionsPage*>& pages)
{
    StationHub* hub = window_->hub();
    makeChosenPtzTemplates(pages);
    std::vector<int> changed;
    for (CameraOptionsPage* page : pages) {
        const int camera = page->cameraIndex();
        const auto i = static_cast<size_t>(camera);
        const common::ChannelSettings after = page->channelSettings();
        const common::CaptureSettings capture = page->captureSettings();
        const common::ChannelSettings& before = hub->settings().channels[i];
        const common::CaptureSettings& captureBefore = hub->captureSettings(camera);
        // Compared as the settings file would store them.
        const bool same =
            storedText(after, camera + 1, hub->settings().context()) == storedText(before, camera + 1, hub->settings().context())
            && capture.videoCodec == captureBefore.videoCodec && capture.audioCodec == captureBefore.audioCodec
            && capture.videoQuality == captureBefore.videoQuality;
        if (same)
            continue;
        applyCamera(camera, after, capture);
        changed.push_back(camera);
    }
    if (changed.empty())
        return changed;
    // Once after all cameras, since the plan depends on every camera's width and video presence.
    runFrameRatePlan();
    hub->addLogEntry(common::LogEntryType::Option, common::kSystemCamera,
                     common::logtext::fill(common::logtext::kModifyCameraOptions, common::logtext::cameraNumberList(changed)));
    // The station record is saved once, the capture records once per changed camera.
    hub->saveSettings();
    for (int camera : changed)
        saveCaptureSettings(camera);
    window_->refreshFromSettings();
    return changed;
}

// ----- Devices -----------------------------------------------------------------------------

void DialogLauncher::openDevices(bool presets)
{
    StationHub* hub = window_->hub();
    if (!hub)
        return;
    // Each camera's present devices and network options, so the dialog opens on them.
    std::array<DeviceChoice, 4> current;
    for (int camera = 0; camera < 4; ++camera) {
        const common::CaptureSettings& capture = hub->captureSettings(camera);
        current[static_cast<size_t>(camera)] =
            DeviceChoice { capture.videoDevice, capture.audioDevice, capture.transport, capture.substreamUrl };
    }
    DevicesDialog dialog(hub->deviceProvider().devices(DeviceKind::Video), hub->deviceProvider().devices(DeviceKind::Audio),
                         current, hub->settings().autoFrameRateAdjustment != 0, presets, window_->prompter(), window_);
    // The dialog's log lines go to the hub's text log.
    dialog.log = [hub](const std::string& line) { hub->textLog().write(line); };
    if (dialog.exec() != QDialog::Accepted)
        return;
    applyDevices(dialog.choices(), dialog.autoAdjust(), presets);
}

void DialogLauncher::applyDevices(const std::array<DeviceChoice, 4>& choices, bool autoAdjust, bool presets)
{
    StationHub* hub = window_->hub();
    // Compared before the next line, which stores the flag whatever it was.
    const bool autoChanged = (hub->settings().autoFrameRateAdjustment != 0) != autoAdjust;
    hub->changeSettings([autoAdjust](common::StationSettings& s) { s.autoFrameRateAdjustment = autoAdjust ? 1 : 0; });
    bool videoChanged = false;
    for (int camera = 0; camera < 4; ++camera) {
        const common::CaptureSettings& capture = hub->captureSettings(camera);
        const DeviceChoice& choice = choices[static_cast<size_t>(camera)];
        // A choice is a network camera when its video string is a camera URL.
        const bool network = netcam::isCameraUrl(choice.video);
        // A local device has no transport or substream; stale ones from an earlier network
        // camera are dropped with it.
        const NetworkOptions options { network ? choice.transport : std::string("tcp"),
                                       network ? choice.substreamUrl : std::string() };
        // Compared with the normalised options, so a local device with leftover network options
        // counts as changed.
        const bool changed = choice.video != capture.videoDevice || choice.audio != capture.audioDevice
            || options.transport != capture.transport || options.substreamUrl != capture.substreamUrl;
        videoChanged = videoChanged || choice.video != capture.videoDevice;
        // Unchanged cameras are still reapplied in presets mode or when auto adjustment flipped.
        if (!changed && !presets && !autoChanged)
            continue;
        hub->changeCaptureSettings(camera, [&choice, &options, network](common::CaptureSettings& now) {
            // Read before videoDevice is overwritten below.
            const bool wasNetwork = netcam::isCameraUrl(now.videoDevice);
            now.videoDevice = choice.video;
            now.audioDevice = choice.audio;
            now.transport = options.transport;
            now.substreamUrl = options.substreamUrl;
            // A new network camera records its own pictures unless the user chose an encoder;
            // anything else cannot record "the camera's own" pictures and gets the encoder back.
            if (network && !wasNetwork && now.videoCodec == common::kDefaultVideoCodec)
                now.videoCodec = kCameraVideoCodec;
            if (!network && now.videoCodec == kCameraVideoCodec)
                now.videoCodec = common::kDefaultVideoCodec;
        });
        // As in applyCamera, the web server pauses while the channel's graph is rebuilt.
        if (CameraChannel* channel = hub->channel(camera)) {
            if (hub->webServer())
                hub->webServer()->pauseForDeviceChange();
            channel->ChooseDevices(choice.video, choice.audio, options);
            if (hub->webServer())
                hub->webServer()->resumeAfterDeviceChange();
        }
        // Saved per camera as it is applied; the station record is saved once at the end.
        saveCaptureSettings(camera);
    }
    // Frame rates are replanned for all four cameras even when none changed.
    runFrameRatePlan();
    window_->sendCommand(cmd::kApplyAllCameraStates);
    // Which cameras the server offers follows their video devices; nothing else here
    // concerns the viewers, who keep streaming.
    if (videoChanged && hub->settings().videoServerEnabled != 0)
        hub->serverSettingsChanged();
    hub->saveSettings();
    window_->refreshFromSettings();
}

// Recomputes each camera's maximum frame rate and whether to control it, from which cameras have
// video, their widths, the skin's TV standard and the auto-adjust flag. Stores both in every
// capture record and applies them to channels with video; nothing is saved here.
void DialogLauncher::runFrameRatePlan()
{
    StationHub* hub = window_->hub();
    std::array<FrameRatePlanInput, 4> inputs {};
    for (int camera = 0; camera < 4; ++camera) {
        CameraChannel* channel = hub->channel(camera);
        inputs[static_cast<size_t>(camera)] =
            FrameRatePlanInput { channel && channel->hasVideoDevice(),
                                 hub->settings().channels[static_cast<size_t>(camera)].frameWidth };
    }
    // Compared ignoring case; anything other than pal or secam, the empty string included, counts
    // as NTSC.
    const TvStandard standard = window_->skin().tvStandard.compare("pal", Qt::CaseInsensitive) == 0 ? TvStandard::Pal
        : window_->skin().tvStandard.compare("secam", Qt::CaseInsensitive) == 0                     ? TvStandard::Secam
                                                                                                    : TvStandard::Ntsc;
    const auto plan = planFrameRates(inputs, standard, hub->settings().autoFrameRateAdjustment != 0);
    for (int camera = 0; camera < 4; ++camera) {
        const FrameRatePlanEntry& entry = plan[static_cast<size_t>(camera)];
        hub->changeCaptureSettings(camera, [&entry](common::CaptureSettings& capture) {
            capture.maxFrameRate = entry.maxFrameRate;
            capture.useFrameRateControl = entry.useFrameRateControl ? 1 : 0;
        });
        if (CameraChannel* channel = hub->channel(camera); channel && channel->hasVideoDevice())
            channel->setFrameRatePlan(entry.maxFrameRate, entry.useFrameRateControl);
    }
}

void DialogLauncher::saveCaptureSettings(int camera)
{
    // Expects a hub; every caller has already used one.
    window_->hub()->saveCaptureSettings(camera);
}

void DialogLauncher::saveMotionSettings(int camera)
{
    window_->hub()->saveMotionSettings(camera);
}

// ----- Logs, mask, detection ---------------------------------------------------------------

void DialogLauncher::openLogs()
{
    StationHub* hub = window_->hub();
    if (!hub)
        return;
    LogDialog dialog(hub->eventLog(), window_->prompter(), window_);
    // The log dialog's request becomes the window's kRemoteConnections command; the connection
    // ends with the dialog.
    QObject::connect(&dialog, &LogDialog::connectionsRequested, window_,
                     [this] { window_->sendCommand(cmd::kRemoteConnections); });
    dialog.exec();
}

void DialogLauncher::openMaskEditor(int camera)
{
    StationHub* hub = window_->hub();
    CameraChannel* channel = hub ? hub->channel(camera) : nullptr;
    // A missing hub, channel or video device all give the same message.
    if (!channel || !channel->hasVideoDevice()) {
        window_->prompter().inform(window_, text_ids::kNoVideoDevice, UiTexts::text(text_ids::kNoVideoDevice));
        return;
    }
    MaskEditor editor(*channel, window_->prompter(), window_);
    editor.exec();
    // Saved however the editor closes, unlike the detection options, which save only on accept.
    saveMotionSettings(camera);
}

void DialogLauncher::openDetectionOptions(int camera)
{
    StationHub* hub = window_->hub();
    CameraChannel* channel = hub ? hub->channel(camera) : nullptr;
    if (!channel || !channel->hasVideoDevice()) {
        window_->prompter().inform(window_, text_ids::kNoVideoDevice, UiTexts::text(text_ids::kNoVideoDevice));
        return;
    }
    MotionOptionsDialog dialog(*channel, window_->prompter(), window_);
    if (dialog.exec() == QDialog::Accepted)
        saveMotionSettings(camera);
}

void DialogLauncher::openPresetNames(int cameraIndex)
{
    StationHub* hub = window_->hub();
    // Only cameras 0..3 have preset names, four per camera.
    if (!hub || cameraIndex < 0 || cameraIndex > 3)
        return;
    const common::ChannelSettings& camera = hub->settings().channels[static_cast<size_t>(cameraIndex)];
    PresetNameDialog dialog({ camera.presetName(0), camera.presetName(1), camera.presetName(2), camera.presetName(3) }, window_);
    if (dialog.exec() != QDialog::Accepted)
        return;
    applyPresetNames(cameraIndex, dialog.names());
}

void DialogLauncher::applyPresetNames(int cameraIndex, const std::array<std::string, 4>& names)
{
    StationHub* hub = window_->hub();
    hub->changeSettings([&](common::StationSettings& all) {
        // The & 3 keeps the index within 0..3, e.g. 5 maps to 1.
        common::ChannelSettings& camera = all.channels[static_cast<size_t>(cameraIndex & 3)];
        for (int i = 0; i < 4; ++i)
            camera.setPresetName(i, names[static_cast<size_t>(i)]);
    });
    hub->saveSettings();
}

void DialogLauncher::openPtzProtocols()
{
    StationHub* hub = window_->hub();
    if (!hub)
        return;
    // A protocol that a camera steers with cannot go away under it.
    const auto inUse = [hub](int32_t id) {
        for (const common::ChannelSettings& camera : hub->settings().channels)
            if (camera.ptzControlEnabled != 0 && camera.ptzProtocolId == id)
                return true;
        return false;
    };
    // The dialog works on the protocol file itself; the hub's record is not changed here.
    PtzProtocolDialog dialog(hub->folders().dataFolder + "/ptzprotocol.ini", inUse, window_->prompter(), window_);
    dialog.exec();
    // Reloaded however the dialog closed.
    reloadPtzSlots();
}

// Hands each of the four cameras' video presence and record to the PTZ control; does nothing
// without a hub or PTZ control.
void DialogLauncher::reloadPtzSlots()
{
    StationHub* hub = window_->hub();
    PtzControl* ptz = window_->ptz();
    if (!hub || !ptz)
        return;
    for (int camera = 0; camera < 4; ++camera) {
        const CameraChannel* channel = hub->channel(camera);
        ptz->cameraStateApplied(camera, channel && channel->hasVideoDevice(),
                                hub->settings().channels[static_cast<size_t>(camera)]);
    }
}

void DialogLauncher::openAbout()
{
    QMessageBox::about(window_, "About Vantry",
                       "<b>Vantry</b><br>Video surveillance station.<br>Records, watches for motion and serves live "
                       "video to remote viewers.");
}

// ----- Off-site Copies ----------------------------------------------------------------------

void DialogLauncher::openOffsiteCopies()
{
    StationHub* hub = window_->hub();
    if (!hub)
        return;
    // Off-site settings are not kept in the hub's record: they are read from and written back to
    // the file the station loaded.
    const common::StationSettings& station = hub->settings();
    common::OffsiteSettings settings;
    std::string error;
    // A read failure is only logged; the dialog still opens.
    if (!common::loadSettingsFile(station.loadedPath(), settings, 0, station.context(), &error))
        hub->textLog().write("Off-site Copies: the settings file cannot be read: " + error);
    OffsiteDialog::StateSource state;
    // Without an off-site link the state source stays empty.
    if (const OffsiteLink* offsite = hub->offsiteLink())
        state = [offsite] { return offsite->offsiteState(); };
    OffsiteDialog dialog(settings, window_, std::move(state));
    if (dialog.exec() != QDialog::Accepted)
        return;
    // On a failed save the user is told and the hub is not notified.
    if (!common::saveSettingsFile(station.loadedPath(), dialog.settings(), 0, station.context(), &error)) {
        hub->textLog().write("Off-site Copies: the settings cannot be saved: " + error);
        window_->prompter().inform(window_, 0, QString::fromStdString("The off-site settings cannot be saved: " + error));
        return;
    }
    hub->offsiteSettingsChanged();
}

} // namespace vantry::station::ui
