/*
 * Implements the station's frameless, skinned main window. It paints the skin, places the status
 * and time panels, the preset label and the picture buttons at the skin's positions, and hosts the
 * split screen of camera videos once attachHub has run. Button presses, split-screen mouse signals
 * and menu commands become hub commands or posts through sendCommand and hub_->post. The hub calls
 * back through the view methods and runViewCommand, which open dialogs or change the layout, loop
 * and full screen. Full screen moves the split screen into a separate top-level host window and
 * back. Every close path goes through confirmAndShutDown, which asks only once because closing_
 * lets later calls pass.
 */
#include "station/ui/main_window.h"

#include "common/camera_word.h"
#include "common/endpoint_names.h"
#include "common/station_messages.h"
#include "platform/endpoint.h"
#include "platform/manual.h"
#include "platform/program_launcher.h"
#include "station/core/hub/hub_messages.h"
#include "station/core/hub/station_hub.h"
#include "station/ui/dialog_launcher.h"
#include "station/ui/login_dialog.h"
#include "station/ui/picture_button.h"
#include "station/ui/snapshot_dialog.h"
#include "station/ui/split_screen.h"
#include "station/ui/station_menus.h"
#include "station/ui/status_panel.h"
#include "station/ui/time_panel.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QTimer>

namespace vantry::station::ui {

MainWindow::MainWindow(const Skin& skin, const UiTexts& texts, Prompter& prompter, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint)
    , skin_(skin)
    , texts_(texts)
    , prompter_(prompter)
{
    setWindowTitle(kProgramTitle);
    setObjectName(common::endpoint::kStationClass);
    // The window keeps the skin's size and cannot be resized.
    setFixedSize(skin_.size);
    setFocusPolicy(Qt::StrongFocus);
    // paintEvent covers the whole window with the skin image, so Qt need not clear the background
    // first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The corners' pure red is not part of the window: clicks there fall through.
    setMask(windowRegion(skin_.size, skin_.corners));

    statusPanel_ = new StatusPanel(skin_, this);
    statusPanel_->move(skin_.statusPosition);
    timePanel_ = new TimePanel(skin_, this);
    timePanel_->move(skin_.timePosition);
    presetName_ = new QLabel(this);
    presetName_->setStyleSheet("color: rgb(220,228,236);");
    {
        const int lineHeight = presetName_->fontMetrics().height();
        const QRect box = skin_.presetBox;
        // Centres one line of text vertically in the preset box. For example, a box at top 10 with
        // height 30 and a line of 14 gives y = 10 + 8 = 18.
        presetName_->setGeometry(box.left(), box.top() + (box.height() - lineHeight) / 2, box.width(), lineHeight);
    }
    createButtons();
    // Copies lights 2 and 3 of the camera whose light changed into its split-screen caption.
    // Changes before attachHub are not copied.
    connect(statusPanel_, &StatusPanel::lightChanged, this, [this](int camera, int, int) {
        if (splitScreen_)
            splitScreen_->setCaptionLights(camera, statusPanel_->light(2, camera), statusPanel_->light(3, camera));
    });
    // Starts centred on the primary screen.
    if (QScreen* screen = QApplication::primaryScreen())
        move(screen->geometry().center() - rect().center());
}

MainWindow::~MainWindow() = default;

namespace {

// The panel command of a PTZ move operation (5 tilt up .. 8 pan right), 0 for any other.
uint32_t ptzMoveCommand(int operation)
{
    switch (operation) {
    case 5:
        return cmd::kPtzTiltUp;
    case 6:
        return cmd::kPtzTiltDown;
    case 7:
        return cmd::kPtzPanLeft;
    case 8:
        return cmd::kPtzPanRight;
    default:
        return 0;
    }
}

} // namespace

void MainWindow::attachHub(StationHub* hub)
{
    hub_ = hub;
    // The split screen exists only from here on. Until then the methods that use it return early
    // or skip it.
    splitScreen_ = new SplitScreen(skin_, hub_, this);
    connect(splitScreen_, &SplitScreen::naturalSizeChanged, this, &MainWindow::placeSplitScreen);
    connect(splitScreen_, &SplitScreen::cameraPressed, this, [this](int camera) {
        // A press selects that camera in the hub, with the camera packed into a camera word.
        if (hub_)
            hub_->post(common::msg::kSelectCamera, 0, static_cast<int32_t>(common::makeCameraWord(camera)));
    });
    connect(splitScreen_, &SplitScreen::cameraDoubleClicked, this, [this](int camera) {
        // Alone already: back to all cameras.
        if (splitScreen_->layoutMode() == camera)
            sendCommand(cmd::kLayoutAll);
        else
            sendCommand(cmd::kLayoutCamera1 + static_cast<uint32_t>(camera));
    });
    connect(splitScreen_, &SplitScreen::contextMenuRequested, this,
            [this](int camera, const QPoint& at) { menus_->cameraMenu(camera)->popup(at); });
    // The on-screen PTZ control moves the camera while the button is held, like the panel.
    connect(splitScreen_, &SplitScreen::ptzZonePressed, this, [this](int camera, const std::vector<int>& operations) {
        // Only operations 5..8 map to a move. Others give 0 and are skipped, and a zone listing
        // both a tilt and a pan sends both moves.
        for (const int operation : operations)
            if (const uint32_t id = ptzMoveCommand(operation))
                sendCommand(id, common::makeCameraWord(camera));
    });
    connect(splitScreen_, &SplitScreen::ptzZoneReleased, this,
            [this](int camera) { sendCommand(cmd::kPtzStop, common::makeCameraWord(camera)); });
    // The filter lets Return and Enter pressed over the video start a manual trigger, as they do
    // on the frame.
    splitScreen_->installEventFilter(this);
    // Created after the connections above, but before anything can emit them. The context-menu
    // handler reads menus_.
    menus_ = std::make_unique<StationMenus>(this);
    placeSplitScreen();
    splitScreen_->show();
    // Brings the layout and PTZ buttons in line with the new split screen and hub.
    updateLayoutButtons();
    updatePtzButtons();
    applyAlwaysOnTop();
}

void MainWindow::createButtons()
{
    for (int position = 0; position < kButtonCount; ++position) {
        const ButtonSkin& b = skin_.buttons[static_cast<size_t>(position)];
        // Hidden positions get no button. Every user of buttons_ tests each slot for null.
        if (!b.shown)
            continue;
        auto* button = new PictureButton(b.picture, b.type, this);
        button->move(b.position);
        // Tooltip texts are numbered from kFirstTooltip in button-position order.
        button->setToolTip(UiTexts::text(text_ids::kFirstTooltip + position));
        connect(button, &PictureButton::clicked, this, [this, position] { onButton(position); });
        buttons_[static_cast<size_t>(position)] = button;
    }
}

void MainWindow::onButton(int position)
{
    // Power, minimize and the two menu buttons act on the window itself. Every other position
    // sends its table command, unless that command is 0.
    switch (position) {
    case button::kPower:
        requestClose();
        return;
    case button::kMinimize:
        showMinimized();
        return;
    case button::kPreference:
        menus_->preferenceMenu()->popup(QCursor::pos());
        return;
    case button::kPtzPreset:
        menus_->presetMenu()->popup(QCursor::pos());
        return;
    default:
        break;
    }
    const uint32_t id = kButtons[static_cast<size_t>(position)].command;
    if (id != 0)
        sendCommand(id);
    // A button's look follows the state, not the press.
    updateLayoutButtons();
}

void MainWindow::sendCommand(uint32_t id, uint32_t cameraWord)
{
    // Without a hub the command is dropped.
    if (hub_)
        hub_->command(id, cameraWord);
}

void MainWindow::placeSplitScreen()
{
    // In full screen the host window sets the split screen's geometry, so the skin area is left
    // alone.
    if (!splitScreen_ || fullScreenHost_)
        return;
    const QSize size = splitScreen_->naturalSize();
    splitScreen_->resize(size);
    const QRect area = skin_.splitArea;
    // Centres the split screen in the skin's area. For example, an area 640 wide at left 20
    // holding a 600-wide screen puts it at x = 40.
    splitScreen_->move(area.left() + (area.width() - size.width()) / 2, area.top() + (area.height() - size.height()) / 2);
    // Repaints the whole area, including the background the split screen may have covered before a
    // size change.
    update(area);
}

void MainWindow::updateLayoutButtons()
{
    if (!splitScreen_)
        return;
    const int mode = splitScreen_->layoutMode();
    const auto setOn = [this](int position, bool on) {
        if (PictureButton* b = buttons_[static_cast<size_t>(position)])
            b->setOn(on);
    };
    // The mode is kAllCameras or a camera index 0..3, so exactly one of these five buttons is on.
    setOn(button::kAll, mode == geometry::kAllCameras);
    for (int camera = 0; camera < 4; ++camera)
        setOn(button::kCamera1 + camera, mode == camera);
    setOn(button::kLoop, splitScreen_->isLooping());
    setOn(button::kFull, isFullScreenShown());
}

// ----- StationView ---------------------------------------------------------------------

void MainWindow::setIndicator(int cameraIndex, IndicatorKind kind, IndicatorState state)
{
    // The indicator kind and state are passed as the status panel's light row and value for that
    // camera.
    statusPanel_->setLight(static_cast<int>(kind), static_cast<int>(state), cameraIndex);
}

void MainWindow::showMessage(int messageId, std::string_view text)
{
    // An empty text shows the standard text for the message id.
    const QString shown = text.empty() ? UiTexts::text(messageId) : QString::fromUtf8(text.data(), static_cast<int>(text.size()));
    prompter_.inform(this, messageId, shown);
}

void MainWindow::showCountdown(int seconds)
{
    timePanel_->setCountdown(seconds);
}

void MainWindow::selectCamera(int cameraIndex)
{
    if (splitScreen_)
        splitScreen_->setSelectedCamera(cameraIndex);
    updatePtzButtons();
}

void MainWindow::updatePtzButtons()
{
    // Each PTZ button is enabled by what the selected camera's protocol can do.
    const int camera = hub_ ? hub_->selectedCamera() : 0;
    // & 3 keeps the camera index within 0..3. Without a hub every capability bit is off.
    const uint32_t mask = hub_ ? hub_->ptzCapability(camera & 3) : 0;
    // Bit 1 is tilt, 2 is pan, 4 is zoom, and any of 8, 16 or 32 is a menu.
    const bool tilt = mask & 1, pan = mask & 2, zoom = mask & 4, menu = mask & (8 | 16 | 32);
    // One entry for each position from kFirstPtz to kPtzPreset, in order. For example, mask 3
    // (tilt and pan) enables the first five and disables the two zoom buttons and the preset
    // button.
    const bool enabled[] = { tilt, tilt, pan, pan, tilt || pan || zoom, zoom, zoom, menu };
    for (int position = button::kFirstPtz; position <= button::kPtzPreset; ++position)
        if (PictureButton* b = buttons_[static_cast<size_t>(position)])
            b->setButtonEnabled(enabled[position - button::kFirstPtz]);
}

void MainWindow::setLiveVideo(int cameraIndex, bool on)
{
    if (splitScreen_)
        splitScreen_->setLiveVideo(cameraIndex, on);
}

void MainWindow::raiseWindow()
{
    // A minimized window is restored first, or raise and activate would have nothing on screen to
    // act on.
    if (isMinimized())
        showNormal();
    show();
    raise();
    activateWindow();
}

void MainWindow::runViewCommand(uint32_t id, int camera)
{
    // A new launcher is made for each command and opens its dialogs with this window as owner.
    DialogLauncher launcher(this);
    switch (id) {
    case cmd::kPreferences:
        launcher.openPreferences();
        break;
    case cmd::kRemoteViewingOptions:
        launcher.openRemoteViewingOptions();
        break;
    case cmd::kCameraOptions:
        launcher.openCameraOptions(camera);
        break;
    case cmd::kEventNotificationOptions:
        launcher.openEventNotification(camera);
        break;
    case cmd::kDevices:
        launcher.openDevices(false);
        break;
    case cmd::kLogs:
        launcher.openLogs();
        break;
    case cmd::kMaskOptions:
        launcher.openMaskEditor(camera);
        break;
    case cmd::kDetectionOptions:
        launcher.openDetectionOptions(camera);
        break;
    case cmd::kSnapshot:
    case cmd::kSnapshotMenu:
        snapshot(camera);
        break;
    case cmd::kRestoreSize:
        restoreSize();
        break;
    case cmd::kAlwaysOnTop:
        if (hub_) {
            // Flips the stored setting through the hub, then makes the window's flag follow it.
            hub_->changeSettings([](common::StationSettings& all) { all.alwaysOnTop = all.alwaysOnTop != 0 ? 0 : 1; });
            applyAlwaysOnTop();
        }
        break;
    case cmd::kLayoutAll:
        setLayoutMode(geometry::kAllCameras);
        break;
    case cmd::kFullScreen:
        toggleFullScreen();
        break;
    case cmd::kLoopDisplay:
        toggleLoop();
        break;
    case cmd::kPreferenceMenu:
        menus_->preferenceMenu()->popup(QCursor::pos());
        break;
    case cmd::kHelp:
        openHelp();
        break;
    case cmd::kAbout:
        launcher.openAbout();
        break;
    case cmd::kPtzEditPresetNames:
        launcher.openPresetNames(camera);
        break;
    case cmd::kPtzProtocolManager:
        launcher.openPtzProtocols();
        break;
    case cmd::kMqttOptions:
        launcher.openMqttOptions();
        break;
    case cmd::kOffsiteCopies:
        launcher.openOffsiteCopies();
        break;
    case cmd::kPtzOnScreenControl:
        if (splitScreen_)
            splitScreen_->setOnScreenPtz(!splitScreen_->onScreenPtz());
        break;
    default:
        // A per-camera layout command selects that camera in the hub and then shows it alone.
        if (id >= cmd::kLayoutCamera1 && id <= cmd::kLayoutCamera4) {
            const int shown = static_cast<int>(id - cmd::kLayoutCamera1);
            if (hub_)
                hub_->post(common::msg::kSelectCamera, 0, static_cast<int32_t>(common::makeCameraWord(shown)));
            setLayoutMode(shown);
        }
        break;
    }
    // Runs after every command, so the layout buttons always follow the resulting state.
    updateLayoutButtons();
}

// ----- display -------------------------------------------------------------------------

void MainWindow::setLayoutMode(int mode)
{
    if (!splitScreen_)
        return;
    // A layout chosen by hand ends the loop.
    splitScreen_->stopLoop();
    splitScreen_->setLayoutMode(mode);
    placeSplitScreen();
    updateLayoutButtons();
}

void MainWindow::toggleLoop()
{
    if (!splitScreen_ || !hub_)
        return;
    // Stopping the loop keeps the camera it was showing; the layout buttons choose another.
    if (splitScreen_->isLooping()) {
        splitScreen_->stopLoop();
    } else if (!splitScreen_->startLoop(hub_->settings().loopDisplayLengthMs)) {
        prompter_.inform(this, text_ids::kLoopNeedsTwo, UiTexts::text(text_ids::kLoopNeedsTwo));
    }
    // Starting or stopping the loop can change the layout, so the split screen is placed again.
    placeSplitScreen();
    updateLayoutButtons();
}

void MainWindow::toggleFullScreen()
{
    if (!splitScreen_)
        return;
    if (fullScreenHost_) {
        // The split screen returns as a child of the window, and the filter is installed again
        // before the host is deleted.
        splitScreen_->setParent(this);
        splitScreen_->setFullScreenMode(false);
        splitScreen_->installEventFilter(this);
        delete fullScreenHost_;
        fullScreenHost_ = nullptr;
        placeSplitScreen();
        splitScreen_->show();
        updateLayoutButtons();
        return;
    }
    // A top-level window without a parent. It is not deleted on close, so it is deleted only in
    // this function or in confirmAndShutDown.
    auto* host = new QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint);
    host->setAttribute(Qt::WA_DeleteOnClose, false);
    host->setStyleSheet("background: black;");
    // The host is filtered so that Escape and Enter reach eventFilter while it has focus.
    host->installEventFilter(this);
    fullScreenHost_ = host;
    // Falls back to 1024 × 768 when the window has no screen.
    const QRect screen = this->screen() ? this->screen()->geometry() : QRect(0, 0, 1024, 768);
    host->setGeometry(screen);
    splitScreen_->setFullScreenMode(true);
    splitScreen_->setParent(host);
    const QSize natural = splitScreen_->naturalSize();
    const bool keep = hub_ && hub_->settings().keepVideoProportions != 0;
    // With proportions kept, the natural size is scaled to fit. For example, 704 × 576 on a 1920 ×
    // 1080 screen becomes 1320 × 1080 at x = 300. Otherwise the video fills the screen.
    const QSize size = keep ? natural.scaled(screen.size(), Qt::KeepAspectRatio) : screen.size();
    splitScreen_->setGeometry((screen.width() - size.width()) / 2, (screen.height() - size.height()) / 2, size.width(),
                              size.height());
    splitScreen_->show();
    host->showFullScreen();
    updateLayoutButtons();
}

void MainWindow::restoreSize()
{
    // Leaves full screen first, so that placement in the skin area takes effect again.
    if (fullScreenHost_)
        toggleFullScreen();
    if (isMinimized())
        showNormal();
    setLayoutMode(geometry::kAllCameras);
}

void MainWindow::applyAlwaysOnTop()
{
    if (!hub_)
        return;
    const bool onTop = hub_->settings().alwaysOnTop != 0;
    // Nothing happens when the flag already matches the setting.
    if (windowFlags().testFlag(Qt::WindowStaysOnTopHint) == onTop)
        return;
    const bool wasVisible = isVisible();
    // Changing a window flag hides a visible window in Qt, so it is shown again afterwards.
    setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
    if (wasVisible)
        show();
}

void MainWindow::refreshFromSettings()
{
    if (splitScreen_) {
        // Settings can change the videos' natural size, so the size is recomputed before placing.
        splitScreen_->updateNaturalSize();
        placeSplitScreen();
        splitScreen_->update();
    }
    statusPanel_->update();
}

void MainWindow::openHelp()
{
    // The manual the build laid beside the program (HTML, or its Markdown pages where no
    // converter was at hand), opened with the desktop's opener.
    const std::string folder = hub_ ? hub_->folders().programFolder : std::string();
    // An empty path means no manual was found in the program folder.
    const QString manual = QString::fromStdString(platform::manualPath(folder));
    if (manual.isEmpty()) {
        const QString text =
            QStringLiteral("The manual is not installed: %1/manual/index.html is missing.").arg(QString::fromStdString(folder));
        if (hub_)
            hub_->diagnostic("Help: " + text.toStdString());
        prompter_.inform(this, text_ids::kHelpMissing, text);
        return;
    }
    // The opener reports on a thread of its own; the answer comes back to this thread.
    QElapsedTimer started;
    started.start();
    // The timer and the relay's sender are captured by value, because the callback runs on the
    // opener's thread after this function has returned.
    const bool opened = platform::openManual(folder, [this, sender = relay_.sender(), manual, started](int exitCode) {
        const qint64 elapsed = started.elapsed();
        sender.post([this, manual, exitCode, elapsed] { helpOpenerEnded(manual, exitCode, elapsed); });
    });
    // When the opener cannot be started at all, this is handled at once as exit code −1 after 0
    // ms.
    if (!opened)
        helpOpenerEnded(manual, -1, 0);
}

void MainWindow::helpOpenerEnded(const QString& manual, int exitCode, qint64 elapsedMs)
{
    // A browser that ran for a while showed the manual, whatever it ended with later.
    constexpr qint64 kShownAfterMs = 15000;
    // Nothing is reported after exit code 0 or a run of 15 s or more. For example, exit code 3
    // after 2 s shows the message with the manual's path and logs "(xdg-open ended with 3)".
    if (exitCode == 0 || elapsedMs >= kShownAfterMs)
        return;
    const QString text =
        UiTexts::text(text_ids::kHelpMissing) + QStringLiteral("\n\nOpen the manual in a web browser yourself: %1").arg(manual);
    if (hub_)
        hub_->diagnostic("Help: no program could show the manual " + manual.toStdString()
                         + (exitCode < 0 ? std::string(" (xdg-open cannot be started)")
                                         : " (xdg-open ended with " + std::to_string(exitCode) + ")"));
    prompter_.inform(this, text_ids::kHelpMissing, text);
}

void MainWindow::snapshot(int camera)
{
    if (!hub_)
        return;
    // Without a single chosen camera (outside 0..3) the user is asked to select one.
    if (camera < 0 || camera > 3) {
        prompter_.inform(this, 0, kSelectCameraFirstText);
        return;
    }
    CameraChannel* channel = hub_->channel(camera);
    if (!channel || !channel->hasVideoDevice()) {
        prompter_.inform(this, text_ids::kNoVideoDevice, QString(kCannotSnapshotText).arg(camera + 1));
        return;
    }
    // A camera whose live video display is turned off cannot be snapshotted from here.
    if (hub_->settings().channels[static_cast<size_t>(camera)].displayLiveVideo == 0) {
        prompter_.inform(this, text_ids::kVideoHidden, QString(kVideoInvisibleText).arg(camera + 1));
        return;
    }
    // Over a full-screen video the dialog belongs to that window, so that it shows in front.
    QWidget* owner = fullScreenHost_ ? fullScreenHost_.data() : this;
    SnapshotDialog dialog(
        camera, snapshotSource(channel), hub_->settingsPath(), hub_->settings().context(),
        [hub = hub_](const std::string& text) { hub->diagnostic(text); }, owner);
    dialog.exec();
}

// ----- login and closing ---------------------------------------------------------------

bool MainWindow::runLoginDialog()
{
    if (!hub_)
        return false;
    LoginDialog dialog(QString::fromStdString(hub_->settings().loginPassword), texts_, prompter_, this);
    // true only when the dialog was accepted. Without a hub, login always fails.
    return dialog.exec() == QDialog::Accepted;
}

void MainWindow::closeRequested()
{
    // Deferred to the event loop instead of running inside the caller.
    QTimer::singleShot(0, this, [this] { requestClose(); });
}

bool MainWindow::requestClose()
{
    if (!confirmAndShutDown())
        return false;
    // close() reaches closeEvent, which then accepts at once because closing_ is set.
    close();
    return true;
}

bool MainWindow::confirmAndShutDown()
{
    // Once shutdown has started, every later request passes without asking again.
    if (closing_)
        return true;
    // The login check runs before the confirmation. A refusal of either leaves the station
    // running.
    if (hub_ && !hub_->passLogin())
        return false;
    if (!prompter_.ask(this, text_ids::kCloseQuestion, UiTexts::text(text_ids::kCloseQuestion)))
        return false;
    // Set before shutting down, so the closeEvent calls caused by the closes below pass through.
    closing_ = true;
    if (splitScreen_)
        splitScreen_->stopLoop();
    // The station goes first (services, stream server, "Vantry stops.", timers, cameras),
    // then the split screen, the pop-ups and the frame.
    if (closeHandler_)
        closeHandler_();
    else if (hub_)
        hub_->close();
    if (fullScreenHost_)
        delete fullScreenHost_;
    if (splitScreen_)
        splitScreen_->hide();
    // Closes the remaining visible top-level windows, such as open dialogs.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget != this && widget->isVisible())
            widget->close();
    return true;
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // A station already closed (a signal, a failed start) has nothing left to ask about.
    if (closing_ || (hub_ && hub_->isClosed())) {
        event->accept();
        return;
    }
    // When login or confirmation is refused, the window stays open.
    if (confirmAndShutDown())
        event->accept();
    else
        event->ignore();
}

// ----- painting, dragging, keys --------------------------------------------------------

void MainWindow::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    // Only the damaged region is redrawn.
    painter.setClipRegion(event->region());
    painter.drawImage(QPoint(0, 0), skin_.background);
    const QSize s = size();
    const auto& c = skin_.paintedCorners;
    // Draws the corner pictures over the background in the order top-left, top-right, bottom-left,
    // bottom-right, each flush with its own corner.
    painter.drawImage(QPoint(0, 0), c[0]);
    painter.drawImage(QPoint(s.width() - c[1].width(), 0), c[1]);
    painter.drawImage(QPoint(0, s.height() - c[2].height()), c[2]);
    painter.drawImage(QPoint(s.width() - c[3].width(), s.height() - c[3].height()), c[3]);
}

void MainWindow::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // With no title bar, a left press anywhere on the frame starts dragging the window.
    dragging_ = true;
    // The pointer's offset from the window's top-left corner. Moves keep this offset constant, so
    // the window does not jump to the pointer.
    dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void MainWindow::mouseMoveEvent(QMouseEvent* event)
{
    if (dragging_ && (event->buttons() & Qt::LeftButton))
        move(event->globalPosition().toPoint() - dragOffset_);
}

void MainWindow::mouseReleaseEvent(QMouseEvent*)
{
    dragging_ = false;
}

void MainWindow::keyPressEvent(QKeyEvent* event)
{
    // Return and Enter start a manual trigger. Other keys go to the base handler.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && hub_) {
        hub_->manualTrigger();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Escape on the full-screen host or video leaves full screen through a queued call,
        // because leaving deletes the host whose event is being filtered.
        if (fullScreenHost_ && (watched == fullScreenHost_ || watched == splitScreen_) && key->key() == Qt::Key_Escape) {
            QMetaObject::invokeMethod(
                this, [this] { toggleFullScreen(); }, Qt::QueuedConnection);
            return true;
        }
        // The same manual trigger as in keyPressEvent, for keys pressed over the video or the
        // full-screen host.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && hub_) {
            hub_->manualTrigger();
            return true;
        }
    }
    // All other events pass through unchanged.
    return QWidget::eventFilter(watched, event);
}

} // namespace vantry::station::ui
