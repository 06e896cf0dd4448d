/*
 * Builds the main window's preference menu, per-camera menu and PTZ menu, tagging each action with
 * its command id and whether it is for a camera. Triggered actions go to MainWindow::sendCommand;
 * camera commands also carry the camera word of menuCamera_, which cameraMenu and presetMenu set
 * before their menu is shown. Check marks and enabled states are read from the hub each time a
 * menu is about to show, and the actions are found again by their command id property. Some
 * shortcuts are also added to the window as application-wide actions, so they work without opening
 * a menu.
 */
#include "station/ui/station_menus.h"

#include "common/camera_word.h"
#include "station/core/hub/hub_messages.h"
#include "station/core/ptz/ptz_control.h"
#include "station/core/hub/station_hub.h"
#include "station/ui/main_window.h"
#include "station/ui/split_screen.h"

#include <QAction>
#include <QMenu>

#include <algorithm>

namespace vantry::station::ui {

namespace {
// Stored on every action made by addCommand; cameraAction, preferenceAction and updateCameraChecks
// read the command id back.
constexpr const char* kCommandProperty = "vantryCommand";
constexpr const char* kCameraProperty = "vantryForCamera";
} // namespace

StationMenus::StationMenus(MainWindow* window)
    : QObject(window)
    , window_(window)
{
    preference_ = new QMenu(window);
    // addCommand drops the text after the tab; the key itself comes from setShortcut here.
    addCommand(preference_, "&Preferences...\tAlt+P", cmd::kPreferences)->setShortcut(QKeySequence("Alt+P"));
    addCommand(preference_, "&Remote Viewing Options...", cmd::kRemoteViewingOptions);
    addCommand(preference_, "Remote &Connections...", cmd::kRemoteConnections);
    addCommand(preference_, "Enable Remote Viewing on &Remote Program", cmd::kRemoteProgramServing, true);
    addCommand(preference_, "Enable Remote Viewing on Internet &Browser", cmd::kWebServerServing, true);
    addCommand(preference_, "Show/hide Gateray", cmd::kShowHideGateray);
    addCommand(preference_, "&MQTT Options...", cmd::kMqttOptions);
    addCommand(preference_, "O&ff-site Copies...", cmd::kOffsiteCopies);
    preference_->addSeparator();
    addCommand(preference_, "&Camera Options...", cmd::kCameraOptions);
    addCommand(preference_, "&Devices...", cmd::kDevices);
    // Here as well as in the PTZ menu: that menu stays greyed out until a camera has a
    // protocol, and a protocol is made here.
    addCommand(preference_, "P&TZ Protocol Manager...", cmd::kPtzProtocolManager);
    addCommand(preference_, "&Logs...", cmd::kLogs);
    preference_->addSeparator();
    addCommand(preference_, "&Always on Top", cmd::kAlwaysOnTop, true);
    addCommand(preference_, "&Full Screen\tCtrl+F", cmd::kFullScreen)->setShortcut(QKeySequence("Ctrl+F"));
    addCommand(preference_, "&Restore Size", cmd::kRestoreSize);
    addCommand(preference_, "L&ogout\tCtrl+O", cmd::kLogout)->setShortcut(QKeySequence("Ctrl+O"));
    preference_->addSeparator();
    addCommand(preference_, "&Help...\tF1", cmd::kHelp)->setShortcut(QKeySequence(Qt::Key_F1));
    addCommand(preference_, "&About...", cmd::kAbout);
    addCommand(preference_, "E&xit", cmd::kExit);
    connect(preference_, &QMenu::aboutToShow, this, &StationMenus::updatePreferenceChecks);

    camera_ = new QMenu(window);
    // The fourth argument makes an item checkable, and the fifth makes it send the camera word.
    addCommand(camera_, "Video &Recording", cmd::kVideoRecording, true, true);
    addCommand(camera_, "Apply &Motion Detection\tCtrl+M", cmd::kApplyMotionDetection, true, true);
    addCommand(camera_, "Detection M&ask...", cmd::kMaskOptions, false, true);
    addCommand(camera_, "Detection &Options...", cmd::kDetectionOptions, false, true);
    camera_->addSeparator();
    addCommand(camera_, "&Display Live Video", cmd::kDisplayLiveVideo, true, true);
    addCommand(camera_, "&Play Live Sound", cmd::kPlayLiveSound, true, true);
    addCommand(camera_, "&Event Notification", cmd::kEventNotification, true, true);
    addCommand(camera_, "Event Notification Op&tions...", cmd::kEventNotificationOptions, false, true);
    addCommand(camera_, "Sn&apshot...", cmd::kSnapshotMenu, false, true);
    camera_->addSeparator();
    addCommand(camera_, "&Camera Options...", cmd::kCameraOptions, false, true);
    addCommand(camera_, "&Search Records...\tCtrl+S", cmd::kSearchRecords, false, true);
    addCommand(camera_, "&Full Screen\tCtrl+F", cmd::kFullScreen, false, true);
    addCommand(camera_, "&Restore Size", cmd::kRestoreSize, false, true);
    connect(camera_, &QMenu::aboutToShow, this, &StationMenus::updateCameraChecks);

    // Shortcuts of the selected camera work without opening a menu.
    const struct {
        const char* keys;
        uint32_t id;
    } shortcuts[] = { { "Ctrl+R", cmd::kVideoRecording },
                      { "Ctrl+M", cmd::kApplyMotionDetection },
                      { "Ctrl+S", cmd::kSearchRecords } };
    for (const auto& s : shortcuts) {
        auto* action = new QAction(window);
        action->setShortcut(QKeySequence(s.keys));
        action->setShortcutContext(Qt::ApplicationShortcut);
        const uint32_t id = s.id;
        connect(action, &QAction::triggered, window, [this, id] { window_->sendCommand(id); });
        window->addAction(action);
    }
    // Preference actions with a shortcut are also added to the window, so their keys work while
    // the menu is closed and trigger the same action as a click.
    for (QAction* action : preference_->actions())
        if (!action->shortcut().isEmpty()) {
            action->setShortcutContext(Qt::ApplicationShortcut);
            window->addAction(action);
        }
}

StationMenus::~StationMenus() = default;

// The lambda reads menuCamera_ when it fires, not when it is made, so one action serves whichever
// camera the menu was last opened for. Commands not for a camera send 0 as the second argument.
QAction* StationMenus::addCommand(QMenu* menu, const QString& text, uint32_t id, bool checkable, bool forCamera)
{
    QAction* action = menu->addAction(text.section('\t', 0, 0));
    action->setCheckable(checkable);
    action->setProperty(kCommandProperty, id);
    action->setProperty(kCameraProperty, forCamera);
    connect(action, &QAction::triggered, this,
            [this, id, forCamera] { window_->sendCommand(id, forCamera ? common::makeCameraWord(menuCamera_) : 0); });
    return action;
}

// The title counts cameras from 1. Checks are updated here as well as on aboutToShow.
QMenu* StationMenus::cameraMenu(int cameraIndex)
{
    menuCamera_ = cameraIndex;
    camera_->setTitle(QStringLiteral("Camera %1").arg(cameraIndex + 1));
    updateCameraChecks();
    return camera_;
}

// The menu is rebuilt on every call for the hub's selected camera, or camera 0 without a hub.
// Except the protocol manager, which is always on, every item is enabled only when the camera's
// PTZ slot is enabled and its protocol offers that item.
QMenu* StationMenus::presetMenu()
{
    if (!preset_)
        preset_ = new QMenu(window_);
    preset_->clear();
    StationHub* hub = window_->hub();
    PtzControl* ptz = window_->ptz();
    const int camera = hub ? hub->selectedCamera() : 0;
    menuCamera_ = camera;
    // Without a hub there are no settings, and presets fall back to numbered names.
    const common::ChannelSettings* settings = hub ? &hub->settings().channels[static_cast<size_t>(camera)] : nullptr;
    // Every item follows what the camera's protocol offers; without PTZ nothing is enabled.
    const services::CZtPTZMgr::Slot slot = ptz ? ptz->manager().slot(camera) : services::CZtPTZMgr::Slot {};
    const services::PtzProtocol& protocol = slot.protocol;
    const auto add = [this](const QString& text, uint32_t id, bool enabled) {
        QAction* action = addCommand(preset_, text, id, false, true);
        action->setEnabled(enabled);
        return action;
    };
    for (int i = 0; i < services::kPtzPresetCount; ++i) {
        const QString name = settings ? QString::fromStdString(settings->presetName(i)) : QString();
        const bool enabled = slot.enabled && protocol.presets[static_cast<size_t>(i)].enable != 0;
        // A preset with a stored name shows as "Go to <name>"; otherwise it is numbered from 1.
        add(name.isEmpty() ? QStringLiteral("Go to Preset %1").arg(i + 1) : QStringLiteral("Go to %1").arg(name),
            cmd::kPtzGoToPreset1 + static_cast<uint32_t>(i), enabled);
    }
    preset_->addSeparator();
    QAction* autoFocus = add(QStringLiteral("Auto Focus"), cmd::kPtzAutoFocus,
                             slot.enabled && protocol.focusOf(services::PtzFocus::Auto).enable != 0);
    autoFocus->setCheckable(true);
    // Without a PTZ control the item is unchecked.
    autoFocus->setChecked(ptz && ptz->autoFocusOn(camera));
    add(QStringLiteral("Focus Near"), cmd::kPtzFocusNear, slot.enabled && protocol.focusOf(services::PtzFocus::Near).enable != 0);
    add(QStringLiteral("Focus Far"), cmd::kPtzFocusFar, slot.enabled && protocol.focusOf(services::PtzFocus::Far).enable != 0);
    preset_->addSeparator();
    for (int i = 0; i < services::kPtzCustomCount; ++i) {
        const auto& custom = protocol.customs[static_cast<size_t>(i)];
        const QString name = QString::fromStdString(custom.name);
        add(name.isEmpty() ? QStringLiteral("Custom Command %1").arg(i + 1) : name, cmd::kPtzCustom1 + static_cast<uint32_t>(i),
            slot.enabled && custom.enable != 0);
    }
    preset_->addSeparator();
    for (int i = 0; i < services::kPtzPresetCount; ++i)
        add(QStringLiteral("Define Preset %1").arg(i + 1), cmd::kPtzDefinePreset1 + static_cast<uint32_t>(i),
            slot.enabled && protocol.presets[static_cast<size_t>(i)].enable != 0);
    // Editing names needs at least one preset the protocol enables.
    const bool anyPreset = std::any_of(protocol.presets.begin(), protocol.presets.end(),
                                       [](const services::PtzProtocol::Preset& p) { return p.enable != 0; });
    add(QStringLiteral("Edit Preset Name"), cmd::kPtzEditPresetNames, slot.enabled && anyPreset);
    preset_->addSeparator();
    QAction* onScreen = add(QStringLiteral("On Screen PTZ Control"), cmd::kPtzOnScreenControl, slot.enabled);
    onScreen->setCheckable(true);
    onScreen->setChecked(window_->splitScreen() && window_->splitScreen()->onScreenPtz());
    preset_->addSeparator();
    add(QStringLiteral("PTZ Protocol Manager..."), cmd::kPtzProtocolManager, true);
    return preset_;
}

// Separators have no command property, which reads as 0, so they are skipped explicitly. Returns
// null when no action has the id.
QAction* StationMenus::cameraAction(uint32_t commandId) const
{
    for (QAction* action : camera_->actions())
        if (action->property(kCommandProperty).toUInt() == commandId && !action->isSeparator())
            return action;
    return nullptr;
}

QAction* StationMenus::preferenceAction(uint32_t commandId) const
{
    for (QAction* action : preference_->actions())
        if (action->property(kCommandProperty).toUInt() == commandId && !action->isSeparator())
            return action;
    return nullptr;
}

// Without a hub the menu keeps its previous state. Logout is enabled only when login is required,
// and its label becomes Login while logged out.
void StationMenus::updatePreferenceChecks()
{
    StationHub* hub = window_->hub();
    if (!hub)
        return;
    preferenceAction(cmd::kRemoteProgramServing)->setChecked(hub->settings().videoServerEnabled != 0);
    preferenceAction(cmd::kWebServerServing)->setChecked(hub->settings().webServerEnabled != 0);
    preferenceAction(cmd::kAlwaysOnTop)->setChecked(hub->settings().alwaysOnTop != 0);
    QAction* logout = preferenceAction(cmd::kLogout);
    logout->setEnabled(hub->settings().loginRequired != 0);
    logout->setText(hub->isLoggedIn() ? "L&ogout" : "L&ogin");
}

// Check marks follow the settings of menuCamera_ even when items are disabled. Without a video
// device only Camera Options, Search Records, Full Screen and Restore Size stay enabled, and
// separators are left alone.
void StationMenus::updateCameraChecks()
{
    StationHub* hub = window_->hub();
    if (!hub)
        return;
    const common::ChannelSettings& settings = hub->settings().channels[static_cast<size_t>(menuCamera_)];
    CameraChannel* channel = hub->channel(menuCamera_);
    const bool device = channel && channel->hasVideoDevice();
    cameraAction(cmd::kVideoRecording)->setChecked(settings.recordingEnabled != 0);
    cameraAction(cmd::kApplyMotionDetection)->setChecked(settings.motionDetectionEnabled != 0);
    cameraAction(cmd::kDisplayLiveVideo)->setChecked(settings.displayLiveVideo != 0);
    cameraAction(cmd::kPlayLiveSound)->setChecked(settings.playLiveSound != 0);
    cameraAction(cmd::kEventNotification)->setChecked(settings.eventNotificationEnabled != 0);
    for (QAction* action : camera_->actions()) {
        const uint32_t id = action->property(kCommandProperty).toUInt();
        // Without a device only what does not need one stays on.
        const bool needsDevice =
            id != cmd::kCameraOptions && id != cmd::kSearchRecords && id != cmd::kFullScreen && id != cmd::kRestoreSize;
        if (!action->isSeparator())
            action->setEnabled(device || !needsDevice);
    }
}

} // namespace vantry::station::ui
