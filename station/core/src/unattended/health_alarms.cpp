/*
 * Turns camera and station health reports into user-visible messages, log lines, diagnostics and
 * rate-limited mails, keeping one State per condition, camera and helper program in states_. set()
 * is for lasting conditions and reacts only when the active flag flips. occurred() is for one-off
 * events and reacts every time. Both build the text and pass it to changed(), which feeds the
 * sinks and either mails at once or counts the change as held. tick() must be called regularly:
 * once a state's quiet period has passed, it mails a summary of its held changes.
 */
#include "station/core/unattended/health_alarms.h"

#include "common/log_texts.h"

namespace vantry::station {

namespace {

// Conditions the recorder has already written into the Operation log with its own figures.
bool loggedElsewhere(HealthCondition condition)
{
    // StorageShort is the only such condition. For it, changed() skips the logEntry sink, but the
    // change, diagnostic and mail sinks still get it.
    return condition == HealthCondition::StorageShort;
}

// The texts of these three picture conditions already carry the camera number, so changed() adds
// no "Camera n: " prefix to their diagnostics.
bool namesItsCamera(HealthCondition condition)
{
    return condition == HealthCondition::PictureCovered || condition == HealthCondition::CameraTurnedAway
        || condition == HealthCondition::PictureOutOfFocus;
}

std::string conditionText(HealthCondition condition, int camera, bool active, std::string_view detail)
{
    // Cameras are shown counted from one. Station-wide calls pass -1, which would give "0", but no
    // condition that uses this number is called that way.
    const std::string number = std::to_string(camera + 1);
    // For example, a fixed text with detail "the device is gone" becomes "<text> (the device is
    // gone)."; with an empty detail it becomes "<text>.".
    const auto withDetail = [&](std::string_view fixed) {
        std::string text(fixed);
        if (!detail.empty())
            text += std::string(" (") + std::string(detail) + ")";
        return text + ".";
    };
    switch (condition) {
    case HealthCondition::CameraLost:
        return active ? withDetail(healthtext::kCameraLost) : std::string(healthtext::kCameraBack);
    case HealthCondition::StorageShort:
        return active ? withDetail(healthtext::kStorageShort) : std::string(healthtext::kStorageBack);
    case HealthCondition::MailQueueStuck:
        return std::string(active ? healthtext::kMailStuck : healthtext::kMailMoving);
    case HealthCondition::OffsiteStuck:
        return active ? withDetail(healthtext::kOffsiteStuck) : std::string(healthtext::kOffsiteMoving);
    case HealthCondition::HelperEnded:
        // A helper ending has no "back" text: the program name is filled in whether or not the
        // flag is set.
        return common::logtext::fill(healthtext::kHelperEnded, detail);
    case HealthCondition::PictureCovered:
        return common::logtext::fill(active ? healthtext::kPictureCovered : healthtext::kPictureNormal, number);
    case HealthCondition::CameraTurnedAway:
        return common::logtext::fill(active ? healthtext::kTurnedAway : healthtext::kPictureNormal, number);
    case HealthCondition::PictureOutOfFocus:
        return common::logtext::fill(active ? healthtext::kOutOfFocus : healthtext::kPictureNormal, number);
    }
    // Reached only for a value outside the listed cases, giving an empty text.
    return {};
}

std::string cameraPrefix(int camera)
{
    return camera >= 0 ? "Camera " + std::to_string(camera + 1) + ": " : std::string();
}

} // namespace

HealthAlarms::HealthAlarms(Sinks sinks, int64_t mailSpacingSeconds)
    : sinks_(std::move(sinks))
    , spacingSeconds_(mailSpacingSeconds)
{
}

void HealthAlarms::set(HealthCondition condition, int camera, bool active, std::string_view detail, int64_t nowSeconds)
{
    // The program part of the key stays empty here. occurred() fills it, so its entries never meet
    // those of set(), forget() or isActive().
    const Key key { condition, camera, std::string() };
    State& state = states_[key];
    // The monitor reports every condition on every check, so only flips get past this line.
    if (state.active == active)
        return;
    state.active = active;
    state.text = conditionText(condition, camera, active, detail);
    state.namesCamera = namesItsCamera(condition);
    changed(condition, state, camera, loggedElsewhere(condition), nowSeconds);
}

void HealthAlarms::occurred(HealthCondition condition, std::string_view program, int64_t nowSeconds)
{
    // No early return here: each ending is a new event and is reported, even when it repeats the
    // last one.
    const Key key { condition, -1, std::string(program) };
    State& state = states_[key];
    state.text = conditionText(condition, -1, true, program);
    changed(condition, state, -1, false, nowSeconds);
}

void HealthAlarms::forget(HealthCondition condition, int camera)
{
    const auto it = states_.find(Key { condition, camera, std::string() });
    if (it == states_.end())
        return;
    // What was mailed stays, so that the quiet period still holds and a condition that comes
    // back as it was mailed is not mailed again.
    it->second.active = false;
}

void HealthAlarms::changed(HealthCondition condition, State& state, int camera, bool logged, int64_t nowSeconds)
{
    if (sinks_.change)
        sinks_.change(condition, camera, state.active || condition == HealthCondition::HelperEnded, state.text);
    if (!logged && sinks_.logEntry)
        sinks_.logEntry(camera, state.text);
    // Station-wide conditions (camera -1) get no prefix, because cameraPrefix returns an empty
    // string for them.
    if (sinks_.diagnostic)
        sinks_.diagnostic(state.namesCamera ? state.text : cameraPrefix(camera) + state.text);
    if (mayMail(state, nowSeconds)) {
        sendMail(state, camera, state.text, nowSeconds);
        return;
    }
    // Within the quiet period: the change waits; tick() mails the state it leads to.
    ++state.heldChanges;
}

bool HealthAlarms::mayMail(const State& state, int64_t nowSeconds) const
{
    // The first mail always goes out. Later ones must wait: with a spacing of 3600, a mail at t=0
    // blocks every further mail for that state until t=3600.
    return !state.mailedOnce || nowSeconds - state.lastMailAt >= spacingSeconds_;
}

void HealthAlarms::sendMail(State& state, int camera, const std::string& text, int64_t nowSeconds)
{
    state.mailedOnce = true;
    state.lastMailAt = nowSeconds;
    // tick() compares against this to tell whether the held changes ended somewhere new.
    state.mailedActive = state.active;
    state.heldChanges = 0;
    ++mailsSent_;
    if (sinks_.mail)
        sinks_.mail(camera, text);
}

void HealthAlarms::tick(int64_t nowSeconds)
{
    for (auto& [key, state] : states_) {
        // Example with a spacing of 3600: a camera is lost and mailed at t=0, comes back at t=100
        // (one held change), then is lost again at t=200 (two). A tick at t=3600 sends nothing,
        // because the state is active again, just as last mailed.
        if (state.heldChanges == 0 || !mayMail(state, nowSeconds))
            continue;
        const bool occurrence = std::get<0>(key) == HealthCondition::HelperEnded;
        if (!occurrence && state.active == state.mailedActive)
            continue; // back where the last mail left it: nothing new to say yet
        const int changes = state.heldChanges;
        // The count covers every change since the last mail, including those that returned to the
        // mailed state.
        const std::string summary = occurrence
            ? state.text + " It ended " + std::to_string(changes) + (changes == 1 ? " time" : " times") + " since the last mail."
            : state.text + " The condition changed " + std::to_string(changes) + (changes == 1 ? " time" : " times")
                + " since the last mail.";
        sendMail(state, std::get<1>(key), summary, nowSeconds);
    }
}

bool HealthAlarms::isActive(HealthCondition condition, int camera) const
{
    const auto it = states_.find(Key { condition, camera, std::string() });
    // An unknown key counts as inactive.
    return it != states_.end() && it->second.active;
}

} // namespace vantry::station
