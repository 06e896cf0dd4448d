// The station's health conditions (a camera without pictures, recording held for storage, a
// helper program that ended, mail that does not go out) and what their changes produce: an
// Operation log entry and a text-log line for every change, and at most one mail per
// condition within a quiet period, so that a camera that comes and goes every minute fills
// nobody's mailbox. Pure logic over seconds the caller passes in; HealthMonitor drives it.
// The sinks are where a health alarm leaves the station: the log, the mail, and every change
// as it happens for the message broker.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

namespace vantry::station {

enum class HealthCondition {
    CameraLost,     // a camera that should record has given no picture for 30 s
    StorageShort,   // recording refused or stopped for storage; the recorder logged it already
    HelperEnded,    // a helper program ended without being asked (each end counts)
    MailQueueStuck, // a mail has waited for an hour
    OffsiteStuck,   // an off-site copy has waited for an hour
    // The tamper watch of a camera (its texts name the camera themselves).
    PictureCovered,
    CameraTurnedAway,
    PictureOutOfFocus,
};

// Fixed texts of the health entries.
namespace healthtext {
inline constexpr std::string_view kCameraLost = "Camera lost: no picture for 30 seconds while it should record";
inline constexpr std::string_view kCameraBack = "Camera back: pictures arrive again.";
inline constexpr std::string_view kStorageShort = "Recording held for lack of storage";
inline constexpr std::string_view kStorageBack = "Recording has storage again.";
inline constexpr std::string_view kHelperEnded = "The program %s ended unasked."; // %s: its name
inline constexpr std::string_view kMailStuck = "Mail is stuck: a mail has waited for an hour to be sent.";
inline constexpr std::string_view kMailMoving = "Mail goes out again.";
inline constexpr std::string_view kOffsiteStuck = "Off-site copies are stuck: a copy has waited for an hour to be uploaded";
inline constexpr std::string_view kOffsiteMoving = "Off-site copies go out again.";
// %s: the camera number.
inline constexpr std::string_view kPictureCovered = "Camera %s: the picture is covered or blinded.";
inline constexpr std::string_view kTurnedAway = "Camera %s: the camera was turned away.";
inline constexpr std::string_view kOutOfFocus = "Camera %s: the picture is out of focus.";
inline constexpr std::string_view kPictureNormal = "Camera %s: the picture is normal again.";
} // namespace healthtext

class HealthAlarms {
public:
    static constexpr int64_t kDefaultMailSpacingSeconds = 300;

    struct Sinks {
        // An Operation log entry of the camera (-1: the station itself).
        std::function<void(int camera, std::string_view text)> logEntry;
        // A line in the text log.
        std::function<void(std::string_view text)> diagnostic;
        // A health mail about the camera (-1: the station itself) with the entry's text.
        std::function<void(int camera, const std::string& text)> mail;
        // Every change as it happens, for listeners that keep their own pace (a broker).
        std::function<void(HealthCondition condition, int camera, bool active, const std::string& text)> change;
    };

    explicit HealthAlarms(Sinks sinks, int64_t mailSpacingSeconds = kDefaultMailSpacingSeconds);

    // A condition of a camera (-1 for the station's own ones) holds or ended; nothing happens
    // while it stays as it was. `detail` says why a condition began.
    void set(HealthCondition condition, int camera, bool active, std::string_view detail, int64_t nowSeconds);
    // A single occurrence, such as a helper program's end.
    void occurred(HealthCondition condition, std::string_view program, int64_t nowSeconds);
    // The condition no longer concerns anybody (the camera's recording was switched off):
    // forgotten without an entry or a mail.
    void forget(HealthCondition condition, int camera);
    // Mails that waited for their condition's quiet period go out now, when the condition
    // still differs from what the last mail said.
    void tick(int64_t nowSeconds);

    bool isActive(HealthCondition condition, int camera) const;
    // Mails sent and changes still held back (diagnostics and tests).
    int mailsSent() const { return mailsSent_; }

private:
    using Key = std::tuple<HealthCondition, int, std::string>;
    struct State {
        bool active = false;
        std::string text;         // the text of the newest change
        bool namesCamera = false; // the text begins with the camera itself
        bool mailedOnce = false;
        int64_t lastMailAt = 0;
        bool mailedActive = false; // what the last mail said
        int heldChanges = 0;       // changes since the last mail
    };

    void changed(HealthCondition condition, State& state, int camera, bool logged, int64_t nowSeconds);
    void sendMail(State& state, int camera, const std::string& text, int64_t nowSeconds);
    bool mayMail(const State& state, int64_t nowSeconds) const;

    Sinks sinks_;
    int64_t spacingSeconds_;
    std::map<Key, State> states_;
    int mailsSent_ = 0;
};

} // namespace vantry::station
