#pragma once

#include "station/core/hub/clock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QTimer;

namespace vantry::station {

// Seconds from `now` to the next hour:00:00 local time; a target that is now or past moves
// to the same hour of the next calendar day (so a day with a daylight-saving step still
// restarts at the hour on the wall clock). 0 when the hour is not 0..23.
int64_t restartDelaySeconds(int64_t now, int hour);

// A command line split into words as a shell would for plain words: blanks separate, single
// and double quotes group, a backslash takes the next character literally. Nothing is
// expanded. Empty when the line has no word or an unclosed quote.
std::vector<std::string> splitCommandWords(std::string_view line);

// The daily computer restart: a one-shot timer for the next occurrence of the hour, armed
// again whenever the settings or the clock change. When it fires, the restart is logged
// and the restart command runs (by default "systemctl reboot").
class DailyRestart {
public:
    struct Hooks {
        std::function<void(std::string_view)> logEntry;   // an Operation log entry
        std::function<void(std::string_view)> diagnostic; // a line in the text log
        // Starts the program (words[0]) with the rest as its arguments; true once it runs.
        std::function<bool(const std::vector<std::string>&)> run;
    };

    DailyRestart(const Clock& clock, Hooks hooks);
    ~DailyRestart();
    DailyRestart(const DailyRestart&) = delete;
    DailyRestart& operator=(const DailyRestart&) = delete;

    // Arms for the next occurrence of `hour` when enabled, disarms otherwise.
    void apply(bool enabled, int hour, std::string command);
    // The system clock was set: an armed restart is armed again for the new local time.
    void clockChanged();
    void disarm();
    // Called when the timer fires: disarm, log, run the command.
    void restartNow();

    bool isArmed() const;
    // The delay the timer was last armed with, in seconds (0 when disarmed).
    int64_t armedDelaySeconds() const { return armedDelay_; }

private:
    // Arms for the next occurrence of the hour after max(now, notBefore).
    void arm(int64_t notBefore = 0);

    const Clock& clock_;
    Hooks hooks_;
    bool enabled_ = false;
    int hour_ = 3;
    std::string command_;
    int64_t armedDelay_ = 0;
    int64_t armedTarget_ = 0;
    std::unique_ptr<QTimer> timer_;
};

// $XDG_CONFIG_HOME/autostart/vantry.desktop ($XDG_CONFIG_HOME defaulting to ~/.config; a
// relative value is ignored). Empty when no home can be found.
std::string autoStartEntryPath();

// Writes the log-in start entry running `programPath` (on) or removes it (off). True when the
// entry is as asked afterwards; *error says why not.
bool applyAutoStart(bool on, const std::string& programPath, std::string* error = nullptr);

} // namespace vantry::station
