/*
 * Polls the station's health on a timer and reports what it finds to a HealthAlarms instance. Each
 * check looks at every camera (tampering, storage, missing pictures), then the mail and upload
 * queues, and finally lets the alarms mail their held changes. Per-camera memory is kept in
 * cameras_: the last tamper state, the frame counter, when the last picture came and whether
 * pictures are owed. The alarms' sinks route to the hub's Operation log, the hub diagnostics and
 * the optional mail and change hooks. Helper programs that end are reported from outside through
 * helperEnded().
 */
#include "station/core/unattended/health_monitor.h"

#include "station/core/capture/camera_channel.h"
#include "station/core/hub/hub_access.h"
#include "station/core/recording/recorder.h"

#include <QTimer>

#include <chrono>

namespace vantry::station {

// The mail and change lambdas look at hooks_ on each call, so a hook that is not set is simply
// skipped.
HealthMonitor::HealthMonitor(HubAccess& hub, const Recorder& recorder, Hooks hooks)
    : hub_(hub)
    , recorder_(recorder)
    , hooks_(std::move(hooks))
    , alarms_(HealthAlarms::Sinks {
          [&hub](int camera, std::string_view text) { hub.addLogEntry(common::LogEntryType::Operation, camera, text); },
          [&hub](std::string_view text) { hub.diagnostic(text); },
          [this](int camera, const std::string& text) {
              if (hooks_.mail)
                  hooks_.mail(camera, text);
          },
          [this](HealthCondition condition, int camera, bool active, const std::string& text) {
              if (hooks_.change)
                  hooks_.change(condition, camera, active, text);
          } })
{
}

HealthMonitor::~HealthMonitor() = default;

int64_t HealthMonitor::now() const
{
    // A steady clock keeps the quiet periods and picture timeouts from jumping when the wall clock
    // is set.
    if (hooks_.steadySeconds)
        return hooks_.steadySeconds();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void HealthMonitor::start()
{
    // The timer and its connection are created once, so calling start again after stop does not
    // connect check() twice.
    if (!timer_) {
        timer_ = std::make_unique<QTimer>();
        timer_->setInterval(kCheckIntervalMs);
        QObject::connect(timer_.get(), &QTimer::timeout, [this] { check(); });
    }
    timer_->start();
}

void HealthMonitor::stop()
{
    if (timer_)
        timer_->stop();
}

void HealthMonitor::check()
{
    const int64_t t = now();
    // The number of cameras is fixed at four, indexed 0 to 3.
    for (int camera = 0; camera < 4; ++camera)
        checkCamera(camera, t);
    // Without the hook the wait is 0, so the mail queue never counts as stuck.
    const int64_t waited = hooks_.oldestWaitingMailSeconds ? hooks_.oldestWaitingMailSeconds() : 0;
    alarms_.set(HealthCondition::MailQueueStuck, -1, waited >= kMailStuckSeconds, {}, t);
    const int64_t uploadWaited = hooks_.oldestWaitingUploadSeconds ? hooks_.oldestWaitingUploadSeconds() : 0;
    const bool uploadStuck = uploadWaited >= kMailStuckSeconds;
    // The upload problem is asked for only while the upload is stuck. Otherwise the detail stays
    // empty.
    alarms_.set(HealthCondition::OffsiteStuck, -1, uploadStuck, uploadStuck && hooks_.uploadProblem ? hooks_.uploadProblem() : "",
                t);
    // This runs after every set of the round. A change held in this round cannot be mailed yet at
    // the same t, so tick mails only older held changes whose spacing has run out.
    alarms_.tick(t);
}

namespace {

HealthCondition conditionOf(TamperAlarm alarm)
{
    switch (alarm) {
    case TamperAlarm::Covered:
        return HealthCondition::PictureCovered;
    case TamperAlarm::TurnedAway:
        return HealthCondition::CameraTurnedAway;
    case TamperAlarm::OutOfFocus:
        return HealthCondition::PictureOutOfFocus;
    case TamperAlarm::None:
        break;
    }
    // None has no condition of its own. It maps to PictureCovered only so that every input yields
    // a value.
    return HealthCondition::PictureCovered;
}

} // namespace

void HealthMonitor::checkTamper(int camera, int64_t t)
{
    Camera& state = cameras_[static_cast<size_t>(camera)];
    CameraChannel* channel = hub_.channel(camera);
    // Tampering counts as watched only with a channel, a video device and tamper watching switched
    // on.
    const bool watched = channel && channel->hasVideoDevice() && channel->motion().isTamperWatched();
    const TamperAlarm now = watched ? channel->motion().tamperAlarm() : TamperAlarm::None;
    if (now == state.tamper)
        return;
    const TamperAlarm before = state.tamper;
    state.tamper = now;
    // forget rather than set(false), so that no "picture normal" message is sent for a camera that
    // is no longer watched.
    if (!watched) {
        // Switched off or no device: nothing is watched, and nothing came back to normal.
        alarms_.forget(conditionOf(before), camera);
        return;
    }
    if (now == TamperAlarm::None) {
        alarms_.set(conditionOf(before), camera, false, {}, t);
        return;
    }
    // One kind of tampering followed by another (covered, then turned away): the new one is
    // told; the old one did not end in a normal picture.
    if (before != TamperAlarm::None)
        alarms_.forget(conditionOf(before), camera);
    alarms_.set(conditionOf(now), camera, true, {}, t);
}

void HealthMonitor::checkCamera(int camera, int64_t t)
{
    // Tampering is checked before the recording test below, so it is watched even while recording
    // is off.
    checkTamper(camera, t);
    Camera& state = cameras_[static_cast<size_t>(camera)];
    CameraChannel* channel = hub_.channel(camera);
    const bool recordingOn = hub_.settings().channels[static_cast<size_t>(camera)].recordingEnabled != 0;
    // forget only clears the flags. No "back" message is sent, and the quiet period that was
    // mailed stays in force.
    if (!channel || !recordingOn) {
        // Switched off: whatever was wrong no longer keeps anything from being recorded.
        alarms_.forget(HealthCondition::CameraLost, camera);
        alarms_.forget(HealthCondition::StorageShort, camera);
        state.expected = false;
        return;
    }

    const RecordingHold hold = recorder_.recordingHold(camera);
    // A hold from the recorder or its waiting flag alone is enough, so storage trouble is caught
    // both before and during recording.
    const bool roomShort = hold == RecordingHold::StorageShort || recorder_.isWaitingForRoom(camera);
    const bool folderShut = hold == RecordingHold::FolderNotWritable || recorder_.isWaitingForFolder(camera);
    std::string storageDetail;
    if (roomShort)
        storageDetail = recorder_.storageShortReason(camera);
    else if (folderShut)
        storageDetail = "the record folder " + recorder_.storageFolder(camera) + " cannot be written";
    alarms_.set(HealthCondition::StorageShort, camera, roomShort || folderShut, storageDetail, t);

    // Pictures are owed by a camera that has a device assigned and records, or would record
    // if its device or its graph did not fail. Storage trouble has its own alarm.
    const bool deviceMissing = !channel->hasVideoDevice();
    // No pictures are owed without a configured device or while storage is short. The camera must
    // be recording, or be held only by its device or graph.
    const bool expected = !channel->configuredVideoDevice().empty() && !roomShort && !folderShut
        && (recorder_.isRecording(camera) || deviceMissing || hold == RecordingHold::NoDevice
            || hold == RecordingHold::CannotStart);

    const uint64_t frames = channel->frameStore().framesDelivered();
    // The store's delivered-frame counter is compared with the last check. An unchanged counter
    // means no picture arrived since then.
    const bool newPictures = frames != state.frames;
    state.frames = frames;
    if (newPictures)
        state.lastPictureAt = t;
    if (!expected) {
        if (state.expected)
            alarms_.forget(HealthCondition::CameraLost, camera);
        state.expected = false;
        return;
    }
    if (!state.expected) {
        // From now on pictures are owed: the 30 s start here.
        state.expected = true;
        state.lastPictureAt = t;
    }
    // While the camera is marked lost, only fresh pictures end it. The timeout is not weighed
    // again, so no second "lost" report can follow.
    if (alarms_.isActive(HealthCondition::CameraLost, camera)) {
        if (newPictures)
            alarms_.set(HealthCondition::CameraLost, camera, false, {}, t);
        return;
    }
    // For example, if pictures became owed at t=100 and none arrived, the alarm is raised at the
    // first check where t-100 reaches kPictureTimeoutSeconds.
    if (t - state.lastPictureAt >= kPictureTimeoutSeconds) {
        const std::string network = channel->networkProblem();
        // The first matching reason wins: a missing device, then a stopped capture graph, then a
        // network error, then plain silence.
        const std::string why = deviceMissing ? "the device is gone"
            : !channel->isCaptureRunning()    ? "the capture graph does not run"
            : !network.empty()                ? "the network camera stopped sending: " + network
                                              : "the camera sends nothing";
        alarms_.set(HealthCondition::CameraLost, camera, true, why, t);
    }
}

void HealthMonitor::helperEnded(std::string_view program)
{
    // Each call is one occurrence. The alarms keep separate state per program name.
    alarms_.occurred(HealthCondition::HelperEnded, program, now());
}

} // namespace vantry::station
