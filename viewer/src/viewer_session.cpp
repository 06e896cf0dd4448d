/*
 * Ties the viewer window to the link, recorder, settings, texts and alarm, and turns link notices
 * into Qt signals. Link threads report through the observer, which posts each notice to the
 * relay's sender so that onLinkEvent runs on the window's thread. start must run before any
 * connect, because it loads the settings and texts and sets up the recorder. Reconnects go through
 * a single-shot timer and a worker that runs the blocking connect. Every direct connect first
 * turns reconnecting off, stops the timer and waits for the worker, so two connects never overlap.
 */
#include "viewer/viewer_session.h"

#include "common/camera_word.h"
#include "common/endpoint_names.h"
#include "common/station_messages.h"
#include "platform/endpoint.h"

namespace vantry::viewer {

ViewerSession::ViewerSession(ViewerPaths paths, QObject* parent)
    : QObject(parent)
    , paths_(std::move(paths))
{
    // The timer is single-shot and is re-armed only after a failed attempt, so attempts never
    // stack up.
    reconnectTimer_.setSingleShot(true);
    reconnectTimer_.setTimerType(Qt::PreciseTimer);
    connect(&reconnectTimer_, &QTimer::timeout, this, &ViewerSession::reconnectTick);
    freeSpaceTimer_.setInterval(kFreeSpaceCheckMs);
    // While recording, free space is measured again every kFreeSpaceCheckMs so that
    // lastFreeMegabytes stays current.
    connect(&freeSpaceTimer_, &QTimer::timeout, this, [this] { link_.recorder().measureFreeSpace(); });
    link_.setLog(&log_);
    // The observer runs on the link's threads. It only decides whether to post; onLinkEvent does
    // the work on the window's thread.
    link_.setObserver([this, sender = relay_.sender()](const LinkEvent& event) {
        // Repeated data and picture notices that wait together count once.
        if (event.notice == LinkNotice::DataArrived && dataPending_.exchange(true))
            return;
        if (event.notice == LinkNotice::PictureReady && picturePending_.exchange(true))
            return;
        // exchange(true) returns the earlier flag, so only the notice that set it gets posted.
        // onLinkEvent clears the flag before it handles the notice, so a notice arriving after
        // that is posted again.
        sender.post([this, event] { onLinkEvent(event); });
    });
}

ViewerSession::~ViewerSession()
{
    reconnectOn_ = false;
    reconnectTimer_.stop();
    reconnectWorker_.wait();
    // The link's threads end before its observer goes: they may be calling it.
    link_.disconnect();
    // With the link's threads ended, the observer and its captured this can be dropped.
    link_.setObserver({});
}

void ViewerSession::start()
{
    prepareViewerDataFolder(paths_.dataFolder, paths_.programFolder);
    settings_ = loadViewerSettings(settingsPath(), paths_.dataFolder);
    const char* locale = std::getenv("LC_ALL");
    // LC_ALL takes precedence over LANG. With neither set, the empty locale maps to English.
    if (!locale || !*locale)
        locale = std::getenv("LANG");
    strings_.load(paths_.programFolder, languageNameForLocale(locale ? locale : ""));
    log_.open(logPath());
    link_.recorder().setFileLengthMinutes(settings_.fileLengthMinutes);
    link_.recorder().setRecordType(static_cast<RecordType>(settings_.recordType));
    // The type and file length are set before the storage, so the first file opened after the
    // index loads already uses them.
    link_.recorder().setStorage(settings_.storagePath, settings_.minFreeSpaceMb);
    applyStreamOptions();
    // The lock flag locks; an empty lock password is still the password to give.
    locked_ = settings_.hasMask != 0;
}

void ViewerSession::shutdown()
{
    reconnectOn_ = false;
    reconnectTimer_.stop();
    reconnectWorker_.wait();
    link_.disconnect();
    alarm_.stop();
    // The index and settings are saved after the link and the reconnect worker have stopped, so no
    // further frames or events change them.
    link_.recorder().saveIndex();
    saveSettings();
}

bool ViewerSession::saveSettings()
{
    return saveViewerSettings(settingsPath(), settings_);
}

void ViewerSession::applyStreamOptions()
{
    stream::StreamOptions options;
    options.quality = static_cast<uint32_t>(settings_.quality);
    options.halfSize = static_cast<uint32_t>(settings_.halfSize);
    options.frameRate = static_cast<uint32_t>(settings_.frameRate);
    options.eventOnly = static_cast<uint32_t>(settings_.displayEventOnly);
    link_.setStreamOptions(options);
}

void ViewerSession::show(ViewerText text)
{
    if (messageSink_)
        messageSink_(strings_.text(text));
}

std::string ViewerSession::windowTitle() const
{
    const std::string title = link_.connected() ? link_.title() : std::string();
    return title.empty() ? strings_.text(ViewerText::ProgramTitle) : title;
}

bool ViewerSession::cameraButtonsShown() const
{
    return link_.connected() || (switchedCamera_ && link_.reusePassword());
}

void ViewerSession::setIcon(int icon, int state)
{
    if (icon < 0 || icon >= static_cast<int>(icons_.size()))
        return;
    icons_[static_cast<size_t>(icon)] = state;
    emit statusIconChanged(icon, state);
    if (icon == kIconEvent) {
        if (state == 1) {
            if (settings_.showUp)
                emit raiseRequested();
            if (settings_.alarm)
                alarm_.play(settings_.alarmFile);
        } else {
            alarm_.stop();
        }
    }
}

void ViewerSession::onLinkEvent(const LinkEvent& event)
{
    // A notice from an earlier connection must not end, close or answer a password for the current
    // one. The other notices are harmless and are handled either way.
    const bool stale = event.connection != link_.connectionSerial();
    switch (event.notice) {
    case LinkNotice::StatusIcon:
        setIcon(event.a, event.b);
        // The recording icon follows the open file; so does the periodic free-space check.
        if (event.a == kIconRecord) {
            // The timer starts when any recording state other than 0 is reported and stops on 0.
            if (event.b != 0 && !freeSpaceTimer_.isActive())
                freeSpaceTimer_.start();
            else if (event.b == 0)
                freeSpaceTimer_.stop();
        }
        break;
    case LinkNotice::DataArrived:
        dataPending_ = false;
        // The data icon alternates on each arrival: 0 or 2 gives 1, and 1 gives 2. So it blinks
        // while data flows.
        setIcon(kIconData, icons_[kIconData] == 1 ? 2 : 1);
        break;
    case LinkNotice::PictureReady:
        picturePending_ = false;
        emit pictureUpdated();
        break;
    case LinkNotice::ShowMessage:
        show(static_cast<ViewerText>(event.a));
        break;
    case LinkNotice::RestoreVideoSize:
        emit fitToPicture();
        break;
    case LinkNotice::EndRequested:
        if (stale)
            break;
        endLink(false);
        break;
    case LinkNotice::ServerClosed:
        if (stale)
            break;
        endLink(true);
        break;
    case LinkNotice::PasswordNeeded: {
        if (stale)
            break;
        std::optional<std::string> password;
        // With no prompt set, an empty optional is passed to the link.
        if (passwordPrompt_)
            password = passwordPrompt_();
        link_.answerPassword(password);
        break;
    }
    case LinkNotice::PasswordIncorrect: {
        if (stale)
            break;
        // With no prompt set, retry is false.
        const bool retry = questionPrompt_ && questionPrompt_(strings_.text(ViewerText::PasswordIncorrect));
        link_.answerRetry(retry);
        break;
    }
    case LinkNotice::TitleChanged:
        emit titleChanged(QString::fromStdString(windowTitle()));
        break;
    case LinkNotice::StreamStarted:
        markedCamera_ = link_.camera();
        emit buttonsChanged();
        break;
    case LinkNotice::RecordingRefused:
        emit recordAllowedChanged(false);
        show(ViewerText::NotEnoughSpace);
        break;
    }
}

void ViewerSession::endLink(bool reconnect)
{
    link_.disconnect();
    // The marked camera is kept only while password reuse is on, which is set during a camera
    // switch.
    if (!link_.reusePassword())
        markedCamera_ = -1;
    emit titleChanged(QString::fromStdString(windowTitle()));
    emit buttonsChanged();
    emit connectionChanged(false);
    // Only a server close turns reconnecting on. An end request or the user's disconnect stops it.
    reconnectOn_ = reconnect;
    if (reconnect)
        reconnectTimer_.start(reconnectIntervalMs_);
    else
        reconnectTimer_.stop();
}

void ViewerSession::reconnectTick()
{
    if (!reconnectOn_)
        return;
    // The target is copied here, so the worker connects to this tick's host, port and camera.
    const std::string host = link_.host();
    const uint16_t port = link_.port();
    const int camera = link_.camera();
    const int timeout = link_.timeoutSeconds();
    // A connect blocks for up to the time-out: off the window's thread. While one runs, the
    // next tick leaves it alone.
    reconnectWorker_.run([this, host, port, camera, timeout] { return link_.connect(host, port, camera, timeout); },
                         [this](int result) {
                             // On failure the timer is re-armed only if reconnecting is still
                             // wanted, because endLink, connectTo or shutdown may have turned it
                             // off meanwhile.
                             if (result) {
                                 emit connectionChanged(true);
                                 emit buttonsChanged();
                             } else if (reconnectOn_) {
                                 reconnectTimer_.start(reconnectIntervalMs_);
                             }
                         });
}

int ViewerSession::connectTo(const std::string& host, uint16_t port, int camera)
{
    // Any pending reconnect is stopped and its worker awaited, so it cannot race this connect.
    reconnectOn_ = false;
    reconnectTimer_.stop();
    reconnectWorker_.wait();
    switchedCamera_ = false;
    // A connection the user chooses does not reuse a stored password; only camera switches do.
    link_.setReusePassword(false);
    applyStreamOptions();
    // This call blocks the caller's thread for up to the time-out.
    const int result = link_.connect(host, port, camera, settings_.timeoutSeconds);
    if (result) {
        emit connectionChanged(true);
        emit buttonsChanged();
    }
    return result;
}

std::optional<ServerAddress> ViewerSession::lookup(const std::string& id) const
{
    return lookupConnectionId(settings_.lookupUrl, id, settings_.timeoutSeconds);
}

void ViewerSession::retryLater()
{
    // There is nothing to retry when already connected, or when no host has been set.
    if (link_.connected() || link_.host().empty())
        return;
    reconnectOn_ = true;
    reconnectTimer_.start(reconnectIntervalMs_);
}

void ViewerSession::disconnectCommand()
{
    link_.setReusePassword(false);
    switchedCamera_ = false;
    endLink(false);
}

int ViewerSession::switchCamera(int camera)
{
    // An invalid camera number returns 0 without touching the link.
    if (!common::isStationCamera(camera))
        return 0;
    // When already on that camera, only the marking changes and no reconnect happens.
    if (link_.connected() && link_.camera() == camera) {
        markedCamera_ = camera;
        emit buttonsChanged();
        return 1;
    }
    // Without a current link, the host and port come from settings. A port of 0 counts as unset.
    const std::string host = link_.host().empty() ? settings_.ip : link_.host();
    const uint16_t port = link_.port() ? link_.port() : static_cast<uint16_t>(settings_.port);
    // Reuse keeps the password from the current link, so the switch does not prompt again.
    link_.setReusePassword(true);
    switchedCamera_ = true;
    reconnectOn_ = false;
    reconnectTimer_.stop();
    reconnectWorker_.wait();
    if (link_.connected()) {
        link_.disconnect();
        emit connectionChanged(false);
    }
    const int result = link_.connect(host, port, camera, settings_.timeoutSeconds);
    emit buttonsChanged();
    if (result)
        emit connectionChanged(true);
    else
        show(ViewerText::CannotConnect);
    return result;
}

void ViewerSession::ptz(uint32_t command)
{
    if (link_.connected())
        link_.sendPtz(command);
}

void ViewerSession::setRecordAllowed(bool allowed)
{
    link_.recorder().setAllowed(allowed);
    emit recordAllowedChanged(allowed);
}

void ViewerSession::toggleEventOnly()
{
    settings_.displayEventOnly = settings_.displayEventOnly ? 0 : 1;
    link_.setEventOnly(settings_.displayEventOnly != 0);
}

void ViewerSession::applyPreferences(const ViewerSettings& updated)
{
    // The comparison is made before settings_ is overwritten. setStorage closes the open file and
    // reopens the index, so it runs only on a real change.
    const bool storageChanged = updated.storagePath != settings_.storagePath;
    settings_ = updated;
    ViewerRecorder& recorder = link_.recorder();
    recorder.setMinFreeSpace(settings_.minFreeSpaceMb);
    if (storageChanged)
        recorder.setStorage(settings_.storagePath, settings_.minFreeSpaceMb);
    recorder.setFileLengthMinutes(settings_.fileLengthMinutes);
    recorder.setRecordType(static_cast<RecordType>(settings_.recordType));
    saveSettings();
}

bool ViewerSession::unlock(const std::string& password)
{
    // The lock is only worth having when the password is checked.
    if (locked_ && password == settings_.lockPassword) {
        locked_ = false;
        hideVideoWhileLocked_ = false;
        emit lockChanged(false);
        emit pictureUpdated();
    }
    // Returns true whenever the session is not locked, including when no lock was ever set.
    return !locked_;
}

void ViewerSession::lock()
{
    // Without the lock flag there is nothing to lock, and repeating the lock emits nothing.
    if (settings_.hasMask == 0 || locked_)
        return;
    locked_ = true;
    hideVideoWhileLocked_ = true;
    emit lockChanged(true);
    emit pictureUpdated();
}

int ViewerSession::handlePlayerMessage(uint32_t msg, uint32_t wParam)
{
    ViewerRecorder& recorder = link_.recorder();
    // wParam carries the time of the record or day for the delete messages.
    const auto time = static_cast<int32_t>(wParam);
    switch (msg) {
    case common::msg::kPlayerSaveIndex: {
        const int saved = recorder.saveIndex();
        const platform::WindowHandle player = platform::findWindow(common::endpoint::kPlayerClass);
        // The player is told the index was saved only when its window exists. The save result is
        // returned either way.
        if (player != platform::kNoWindow)
            platform::postMessage(player, common::msg::kIndexSaved, 0, 0);
        return saved;
    }
    case common::msg::kPlayerDeletedRecord:
        return recorder.removeRecord(time);
    case common::msg::kPlayerDeletedDay:
        return recorder.removeDay(time);
    case common::msg::kPlayerDeletedAll:
        return recorder.removeAll();
    default:
        // Unknown messages return 0.
        return 0;
    }
}

} // namespace vantry::viewer
