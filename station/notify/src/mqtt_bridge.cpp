/*
 * Carries the hub's event, switch, health and address news to the MQTT link, and carries broker
 * commands back into the hub. Each camera's event collects its record files in events_ while open.
 * On its end it moves to ended_ and is published oldest first, once every file has its final name
 * and its mail's pictures are known or mailWait has passed. A timer in context_ rechecks events
 * waiting for mail. Broker commands are posted to the hub's thread through context_, and a
 * separate thread, fed through a locked queue, encodes and publishes each event's first picture.
 * stationClosing stops that thread, flushes every event and stops the link; the destructor calls
 * it.
 */
#include "station/notify/mqtt_bridge.h"

#include "common/camera_word.h"
#include "common/jpeg_encoder.h"
#include "station/core/capture/camera_channel.h"
#include "station/core/hub/hub_messages.h"
#include "station/core/hub/station_hub.h"
#include "station/notify/camera_pictures.h"

#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <ctime>

namespace vantry::station::notify {

namespace {

constexpr int kPresetCount = 4; // the PTZ menu's presets
// Interval of the mail recheck timer, in milliseconds.
constexpr int kMailCheckMs = 200;

const char* healthName(HealthCondition condition)
{
    switch (condition) {
    case HealthCondition::CameraLost:
        return mqtt::health::kCameraLost;
    case HealthCondition::StorageShort:
        return mqtt::health::kStorageShort;
    case HealthCondition::HelperEnded:
        return mqtt::health::kHelperEnded;
    case HealthCondition::MailQueueStuck:
        return mqtt::health::kMailStuck;
    case HealthCondition::OffsiteStuck:
        return mqtt::health::kOffsiteStuck;
    case HealthCondition::PictureCovered:
        return mqtt::health::kPictureCovered;
    case HealthCondition::CameraTurnedAway:
        return mqtt::health::kCameraTurnedAway;
    case HealthCondition::PictureOutOfFocus:
        return mqtt::health::kPictureOutOfFocus;
    }
    return "unknown";
}

std::string commandText(const mqtt::MqttCommand& command)
{
    switch (command.kind) {
    case mqtt::CommandKind::SetRecording:
        return command.on ? "recording on" : "recording off";
    case mqtt::CommandKind::SetDetection:
        return command.on ? "detection on" : "detection off";
    case mqtt::CommandKind::Trigger:
        return "manual trigger";
    case mqtt::CommandKind::GoToPreset:
        return "go to preset " + std::to_string(command.preset);
    }
    return "command";
}

std::string holdText(RecordingHold hold)
{
    switch (hold) {
    case RecordingHold::NoDevice:
        return "the camera has no video device";
    case RecordingHold::StorageShort:
        return "not enough free storage (vantry.log names the free space and the minimum)";
    case RecordingHold::FolderNotWritable:
        return "the record folder cannot be written";
    case RecordingHold::CannotStart:
    case RecordingHold::None:
        break;
    }
    // CannotStart and None both fall through to the generic capture-graph reason.
    return "the capture graph cannot be built (see vantry.log)";
}

} // namespace

MqttBridge::MqttBridge(StationHub& hub, Options options)
    : hub_(hub)
    , options_(std::move(options))
    , context_(std::make_unique<QObject>())
    , mailTimer_(std::make_unique<QTimer>())
{
    mailTimer_->setInterval(kMailCheckMs);
    // The timeout runs mailCheck in context_, so Qt drops the connection when context_ is
    // destroyed.
    QObject::connect(mailTimer_.get(), &QTimer::timeout, context_.get(), [this] { mailCheck(); });
    mqtt::MqttLinkOptions linkOptions;
    QObject* context = context_.get();
    // Lines and commands arrive on the link's thread; the hub hears of them on its own.
    linkOptions.log = [context, &hub](const std::string& line) {
        // The line is copied into the posted call, so it outlives the link thread's string.
        QMetaObject::invokeMethod(
            context, [&hub, line] { hub.diagnostic(line); }, Qt::QueuedConnection);
    };
    linkOptions.commands = this;
    // The maximum is never below the link's first retry pause, so a short test value cannot
    // undercut the starting pause.
    linkOptions.maxRetry = std::max(options_.maxRetry, linkOptions.firstRetry);
    link_ = std::make_unique<mqtt::MqttLink>(std::move(linkOptions));
    // The applied settings and the camera list are remembered so that settingsChanged passes only
    // real changes to the link.
    applied_ = mqtt::mqttSettingsFrom(hub.settings());
    cameras_ = cameras();
    link_->start(applied_, cameras_);
    // Started last, after link_ exists, because the loop publishes through it.
    snapshotThread_ = std::thread([this] { snapshotLoop(); });
}

MqttBridge::~MqttBridge()
{
    // Joins the snapshot thread and stops the link before the members go; after an earlier stop it
    // does nothing.
    stationClosing();
}

std::vector<mqtt::MqttCamera> MqttBridge::cameras() const
{
    // A camera is switched on when it has a device chosen, present at the moment or not:
    // Home Assistant should not lose its entities while a camera is unplugged for a while.
    std::vector<mqtt::MqttCamera> list;
    for (int camera = 0; camera < common::kStationCameraCount; ++camera) {
        if (hub_.captureSettings(camera).videoDevice.empty())
            continue;
        std::string name = hub_.settings().channels[static_cast<std::size_t>(camera)].cameraName;
        if (name.empty())
            name = "Camera " + std::to_string(camera + 1);
        // Broker numbers start at 1: camera index 0 is camera 1.
        list.push_back({ camera + 1, std::move(name) });
    }
    return list;
}

void MqttBridge::settingsChanged()
{
    if (closed_)
        return;
    // The link is reconfigured only when the MQTT section differs from the one last applied, and
    // the cameras are resent only when the list changed.
    const mqtt::MqttSettings settings = mqtt::mqttSettingsFrom(hub_.settings());
    if (settings != applied_) {
        applied_ = settings;
        link_->reconfigure(settings);
    }
    std::vector<mqtt::MqttCamera> list = cameras();
    if (list != cameras_) {
        cameras_ = list;
        link_->setCameras(std::move(list));
    }
}

void MqttBridge::cameraStateApplied(int, bool, const common::ChannelSettings&)
{
    // A camera's device choice may have changed, and with it the camera list.
    settingsChanged();
}

void MqttBridge::cameraSwitchesChanged(int cameraIndex, bool recording, bool detection)
{
    if (closed_)
        return;
    link_->setRecording(cameraIndex + 1, recording);
    link_->setDetection(cameraIndex + 1, detection);
}

void MqttBridge::addFile(OpenEvent& event, const std::string& path)
{
    // Empty paths and paths already listed add nothing, so repeated reports of one file keep a
    // single entry.
    if (path.empty())
        return;
    for (const EventFile& file : event.files)
        if (file.path == path)
            return;
    event.files.push_back({ path, false });
}

void MqttBridge::eventBegan(int cameraIndex, EventKind kind, uint32_t time, const std::string& recordFile)
{
    if (closed_ || !common::isStationCamera(cameraIndex))
        return;
    // The mail the notification service queued for this begin, if it queued one; it is told
    // with the event the begin starts (a begin that joins a running event adds no mail to it).
    std::shared_ptr<const EventMailPictures::Mail> mail =
        options_.mailPictures ? options_.mailPictures->takeMail(cameraIndex) : nullptr;
    OpenEvent& event = events_[static_cast<std::size_t>(cameraIndex)];
    if (!event.open) {
        // A motion event and a manual trigger of the same camera at once are one event.
        event = {};
        event.open = true;
        // The kind is the first begin's: a manual trigger that joins a running motion event leaves
        // it Motion.
        event.kind = kind == EventKind::Manual ? mqtt::EventKind::Manual : mqtt::EventKind::Motion;
        event.start = time;
        event.mail = std::move(mail);
        link_->setMotion(cameraIndex + 1, true);
        {
            // The camera is queued under the lock and the thread woken after it; the picture
            // itself is taken on the snapshot thread, not here.
            std::lock_guard lock(snapshotMutex_);
            snapshotCameras_.push_back(cameraIndex);
        }
        snapshotWake_.notify_one();
    }
    addFile(event, recordFile);
}

void MqttBridge::recordFileOpened(int cameraIndex, const std::string& path)
{
    if (closed_ || !common::isStationCamera(cameraIndex))
        return;
    OpenEvent& event = events_[static_cast<std::size_t>(cameraIndex)];
    if (event.open)
        addFile(event, path);
}

void MqttBridge::recordFileFinished(int cameraIndex, const std::string& workingPath, const std::string& finalPath)
{
    if (closed_ || !common::isStationCamera(cameraIndex))
        return;
    // Changes only the first unfinished entry with the working path; an empty final path drops it,
    // so the event never names a file that was not kept.
    const auto rename = [&](OpenEvent& event) {
        for (auto it = event.files.begin(); it != event.files.end(); ++it) {
            if (it->finished || it->path != workingPath)
                continue;
            if (finalPath.empty()) {
                event.files.erase(it); // nothing of it was kept
            } else {
                it->path = finalPath;
                it->finished = true;
            }
            return;
        }
    };
    // Both the open event and the ended ones are searched, since a record can outlast its event's
    // end.
    rename(events_[static_cast<std::size_t>(cameraIndex)]);
    for (OpenEvent& event : ended_[static_cast<std::size_t>(cameraIndex)])
        rename(event);
    // A finished file may be the last thing an ended event waited for.
    tellEnded(cameraIndex);
}

void MqttBridge::eventFinished(int cameraIndex, uint32_t time, const std::string& recordFile)
{
    if (closed_ || !common::isStationCamera(cameraIndex))
        return;
    OpenEvent& event = events_[static_cast<std::size_t>(cameraIndex)];
    // An end with no open event is ignored, so a repeated end publishes nothing twice.
    if (!event.open)
        return;
    addFile(event, recordFile);
    endEvent(cameraIndex, time);
    tellEnded(cameraIndex);
}

void MqttBridge::endEvent(int cameraIndex, uint32_t time)
{
    OpenEvent& event = events_[static_cast<std::size_t>(cameraIndex)];
    // Clamped to the start, so a clock step back cannot give a negative length: start 1000 and end
    // 995 are told as 1000 to 1000.
    event.end = std::max(time, event.start);
    event.open = false;
    event.endedAt = std::chrono::steady_clock::now();
    link_->setMotion(cameraIndex + 1, false);
    // The event moves into the queue and its slot is reset, so the next begin starts fresh.
    ended_[static_cast<std::size_t>(cameraIndex)].push_back(std::move(event));
    event = {};
}

// Waits only while the mail is not complete and mailWait has not passed since the end: with 15 s,
// an event ended at t stops waiting at t+15 s, whatever its count.
bool MqttBridge::waitsForMail(const OpenEvent& event) const
{
    // The mail itself is never waited for, only its pictures: they are known seconds after
    // the event began, while the mail may wait hours for its server.
    return event.mail && !event.mail->complete() && std::chrono::steady_clock::now() < event.endedAt + options_.mailWait;
}

void MqttBridge::mailCheck()
{
    // Every camera is flushed as far as it can be. The timer keeps running only while some queue's
    // front waits for mail, since later events wait behind it.
    bool waiting = false;
    for (int camera = 0; camera < common::kStationCameraCount; ++camera) {
        tellEnded(camera);
        const auto& ended = ended_[static_cast<std::size_t>(camera)];
        waiting = waiting || (!ended.empty() && waitsForMail(ended.front()));
    }
    if (!waiting)
        mailTimer_->stop();
}

void MqttBridge::tellEnded(int cameraIndex, bool closing)
{
    auto& waiting = ended_[static_cast<std::size_t>(cameraIndex)];
    // Events go out strictly in order: the first one still held stops the whole queue.
    while (!waiting.empty()) {
        OpenEvent& event = waiting.front();
        if (!closing) {
            // An unfinished file holds the event without the timer, because recordFileFinished
            // calls back here.
            if (std::any_of(event.files.begin(), event.files.end(), [](const EventFile& file) { return !file.finished; }))
                return;
            if (waitsForMail(event)) {
                // Started only when idle, since starting a running QTimer restarts its interval.
                if (!mailTimer_->isActive())
                    mailTimer_->start();
                return;
            }
        }
        mqtt::MqttEvent told;
        told.camera = cameraIndex + 1;
        // Event times are whole seconds since the epoch.
        told.start = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(event.start));
        told.end = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(event.end));
        told.kind = event.kind;
        for (const EventFile& file : event.files)
            told.recordFiles.push_back(file.path);
        // Without a mail the count is 0; otherwise it is whatever is attached by now, complete or
        // not.
        told.picturesMailed = event.mail ? event.mail->attached() : 0;
        link_->publishEvent(told);
        waiting.pop_front();
    }
}

void MqttBridge::healthChanged(HealthCondition condition, int cameraIndex, bool active, const std::string& text)
{
    if (closed_)
        return;
    mqtt::MqttHealth health;
    health.condition = healthName(condition);
    // Station-wide conditions go out with camera 0.
    health.camera = common::isStationCamera(cameraIndex) ? cameraIndex + 1 : 0;
    health.active = active;
    health.text = text;
    link_->publishHealth(health);
}

void MqttBridge::addressesChanged(const std::string& external, const std::string& local)
{
    if (!closed_)
        link_->publishAddress(external, local);
}

void MqttBridge::snapshotLoop()
{
    // The picture source and encoder belong to this thread alone.
    const common::CameraJpegSource pictures = cameraPicturesOf(hub_);
    common::JpegEncoder encoder;
    for (;;) {
        int camera = 0;
        {
            std::unique_lock lock(snapshotMutex_);
            // Sleeps until a camera is queued or a stop is asked; a stop wins over cameras still
            // queued.
            snapshotWake_.wait(lock, [this] { return snapshotStop_ || !snapshotCameras_.empty(); });
            if (snapshotStop_)
                return;
            camera = snapshotCameras_.front();
            snapshotCameras_.pop_front();
        }
        std::vector<uint8_t> jpeg;
        std::time_t taken = 0;
        // 0 x 0 asks for the frame's own size; a camera that gives no frame publishes nothing.
        if (pictures(camera, 0, 0, encoder, jpeg, taken) && !jpeg.empty())
            link_->publishSnapshot(camera + 1, jpeg);
    }
}

void MqttBridge::mqttCommand(const mqtt::MqttCommand& command)
{
    // The command is copied into the posted call, which runs on the hub's thread only while
    // context_ lives.
    QMetaObject::invokeMethod(
        context_.get(), [this, command] { runCommand(command); }, Qt::QueuedConnection);
}

void MqttBridge::taken(int cameraIndex, const std::string& what)
{
    hub_.addLogEntry(common::LogEntryType::Operation, cameraIndex, "MQTT: " + what + ".");
}

void MqttBridge::refused(int cameraIndex, const std::string& what, const std::string& why)
{
    const std::string text = "MQTT: " + what + " refused: " + why + ".";
    hub_.addLogEntry(common::LogEntryType::Operation, cameraIndex, text);
    hub_.diagnostic("Camera " + std::to_string(cameraIndex + 1) + ": " + text);
}

void MqttBridge::runCommand(const mqtt::MqttCommand& command)
{
    // A number outside the station's cameras, or any command after the stop, is dropped without a
    // log entry.
    if (closed_ || hub_.isClosed() || !common::isStationCamera(command.camera - 1))
        return;
    const int camera = command.camera - 1;
    const std::string what = commandText(command);
    const uint32_t word = common::makeCameraWord(camera, 0);
    const common::ChannelSettings& settings = hub_.settings().channels[static_cast<std::size_t>(camera)];
    // A camera with no chosen device refuses every command.
    if (hub_.captureSettings(camera).videoDevice.empty()) {
        refused(camera, what, "the camera is switched off");
        return;
    }
    switch (command.kind) {
    case mqtt::CommandKind::SetRecording:
        // The recording command toggles, so it is sent only when the state differs. If the
        // settings still show recording off afterwards, the refusal gives the hub's hold reason.
        if ((settings.recordingEnabled != 0) != command.on)
            hub_.command(cmd::kVideoRecording, word, CommandOrigin::Broker);
        if (command.on && settings.recordingEnabled == 0) {
            refused(camera, what, holdText(hub_.recordingHold(camera)));
            return;
        }
        break;
    case mqtt::CommandKind::SetDetection:
        // Already in the asked state: nothing is sent, and the command is still logged as taken.
        if ((settings.motionDetectionEnabled != 0) == command.on)
            break;
        // Event recording lives on detection: switching it off would silently stop recording.
        if (!command.on && settings.recordingEnabled != 0 && isEventType(settings.recordingType)) {
            refused(camera, what, "the camera's event recording needs it");
            return;
        }
        hub_.command(cmd::kApplyMotionDetection, word, CommandOrigin::Broker);
        break;
    case mqtt::CommandKind::Trigger:
        if (settings.manualTriggerEnabled == 0) {
            refused(camera, what, "the camera's manual trigger is not enabled");
            return;
        }
        if (hub_.triggerCamera(camera) == 0) {
            refused(camera, what, "the camera has no picture");
            return;
        }
        break;
    case mqtt::CommandKind::GoToPreset:
        if (hub_.ptzCapability(camera) == 0) {
            refused(camera, what, "the camera has no PTZ control");
            return;
        }
        if (command.preset < 1 || command.preset > kPresetCount) {
            refused(camera, what, "the presets are 1 to " + std::to_string(kPresetCount));
            return;
        }
        // Presets map onto consecutive command codes: preset 3 sends kPtzGoToPreset1 + 2.
        hub_.command(cmd::kPtzGoToPreset1 + static_cast<uint32_t>(command.preset - 1), word, CommandOrigin::Broker);
        break;
    }
    // Reached by every command not refused, including those that changed nothing.
    taken(camera, what);
}

void MqttBridge::stationClosing()
{
    // closed_ makes the stop run once and turns every later notification into a no-op.
    if (closed_)
        return;
    closed_ = true;
    {
        // The snapshot thread is joined first, so nothing publishes through link_ while the events
        // are flushed and the link stops.
        std::lock_guard lock(snapshotMutex_);
        snapshotStop_ = true;
    }
    snapshotWake_.notify_one();
    if (snapshotThread_.joinable())
        snapshotThread_.join();
    // Events still running end with the station; the stop has finished their records. The
    // broker hears of them, and of those still waiting for their files or their mail, as
    // they are now, before "offline".
    const auto now = static_cast<uint32_t>(std::time(nullptr));
    for (int camera = 0; camera < common::kStationCameraCount; ++camera) {
        if (events_[static_cast<std::size_t>(camera)].open)
            endEvent(camera, now);
        // With closing set, every ended event is published as it is, including unfinished files
        // and mail still pending.
        tellEnded(camera, true);
    }
    // Every queue is empty now, so no recheck is needed.
    mailTimer_->stop();
    // What waits goes out first, then "offline", before the connection closes; the
    // discovery configs stay.
    link_->stop();
}

} // namespace vantry::station::notify
