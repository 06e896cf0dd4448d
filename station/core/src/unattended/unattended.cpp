/*
 * Runs the station's unattended duties: a restart of the computer once a day at a chosen local
 * hour, and a start entry in the desktop's log-in autostart folder. restartDelaySeconds works out
 * the wait to the next local hour:00, and DailyRestart keeps a single-shot timer armed for it.
 * When the timer fires, the restart command is split into words and run, and the timer is armed
 * for the next day. The autostart part writes or removes a Desktop Entry file whose Exec line
 * quotes the program path.
 */
#include "station/core/unattended/unattended.h"

#include "platform/atomic_file.h"

#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <unistd.h>

namespace vantry::station {

namespace {

constexpr int64_t kDaySeconds = 86400;

// The local time of the given calendar day (tm_mday may run past the month) at hour:00:00.
int64_t localHourOf(std::tm day, int hour)
{
    day.tm_hour = hour;
    day.tm_min = 0;
    day.tm_sec = 0;
    day.tm_isdst = -1; // let the zone decide: the day may be on the other side of a DST step
    // mktime normalises a tm_mday past the end of the month (day 32 becomes the 1st of the next
    // month). It returns -1 when the time cannot be represented.
    return static_cast<int64_t>(std::mktime(&day));
}

} // namespace

int64_t restartDelaySeconds(int64_t now, int hour)
{
    // A wait of 0 is what arm() reads as "do not arm".
    if (hour < 0 || hour > 23)
        return 0;
    const std::time_t t = static_cast<std::time_t>(now);
    std::tm local {};
    if (!localtime_r(&t, &local))
        return 0;
    int64_t target = localHourOf(local, hour);
    if (target == -1)
        return 0;
    // For example, with the hour set to 3 at 22:30, today's 03:00 has passed, so the target is
    // tomorrow's 03:00 and the result is 16200 s.
    if (now >= target) {
        std::tm tomorrow = local;
        tomorrow.tm_mday += 1;
        const int64_t next = localHourOf(tomorrow, hour);
        // If tomorrow cannot be worked out, a plain 86400 s is added, which may be an hour off
        // across a DST step.
        target = next == -1 ? target + kDaySeconds : next;
    }
    return target - now;
}

std::vector<std::string> splitCommandWords(std::string_view line)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote != 0) {
            if (c == quote)
                quote = 0;
            else if (c == '\\' && quote == '"' && i + 1 < line.size() && std::strchr("\"\\$`", line[i + 1]) != nullptr)
                word += line[++i];
            else
                word += c;
            continue;
        }
        // Blanks end a word only outside quotes. Inside quotes they were already added above.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (inWord)
                words.push_back(std::move(word));
            word.clear();
            inWord = false;
            continue;
        }
        // A quote starts a word by itself, so "" gives an empty argument rather than nothing.
        inWord = true;
        if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '\\') {
            if (i + 1 >= line.size())
                return {}; // a trailing backslash escapes nothing
            word += line[++i];
        } else {
            word += c;
        }
    }
    // An unterminated quote makes the whole line unusable, and the caller reports that the command
    // names no program.
    if (quote != 0)
        return {};
    if (inWord)
        words.push_back(std::move(word));
    return words;
}

DailyRestart::DailyRestart(const Clock& clock, Hooks hooks)
    : clock_(clock)
    , hooks_(std::move(hooks))
    , timer_(std::make_unique<QTimer>())
{
    timer_->setSingleShot(true);
    // Coarse timers may fire early; a restart that fired early would arm itself for the same
    // hour again and run twice.
    timer_->setTimerType(Qt::PreciseTimer);
    // Each timeout runs restartNow(), which arms the timer again itself, so a single-shot timer
    // repeats daily.
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { restartNow(); });
}

DailyRestart::~DailyRestart() = default;

void DailyRestart::apply(bool enabled, int hour, std::string command)
{
    enabled_ = enabled;
    hour_ = hour;
    command_ = std::move(command);
    disarm();
    if (enabled_)
        arm();
}

// QTimer counts elapsed time, not wall-clock time, so after the clock is set the old wait would
// miss the hour. Arming again recomputes the wait from the new time.
void DailyRestart::clockChanged()
{
    if (!enabled_)
        return;
    disarm();
    arm();
}

void DailyRestart::disarm()
{
    timer_->stop();
    armedDelay_ = 0;
}

bool DailyRestart::isArmed() const
{
    return timer_->isActive();
}

void DailyRestart::arm(int64_t notBefore)
{
    const int64_t now = clock_.nowSeconds();
    // notBefore keeps an early timeout from choosing today's hour again. If the timer fires at
    // 02:59:59 for a 03:00:00 target, from is 03:00:00, restartDelaySeconds gives 86400, and 1 s
    // is added back, so the timer fires at tomorrow's 03:00.
    const int64_t from = std::max(now, notBefore);
    const int64_t delay = restartDelaySeconds(from, hour_) + (from - now);
    // restartDelaySeconds also gives 0 when the local time cannot be worked out. Either way, no
    // timer is started.
    if (delay <= 0) {
        if (hooks_.diagnostic)
            hooks_.diagnostic("The daily restart is off: the restart hour " + std::to_string(hour_)
                              + " is not between 0 and 23.");
        return;
    }
    armedDelay_ = delay;
    // armedTarget_ is kept in clock_ seconds, for restartNow() to pass back as notBefore.
    armedTarget_ = now + delay;
    timer_->start(std::chrono::milliseconds(delay * 1000));
}

void DailyRestart::restartNow()
{
    // The target is read before disarm(), then given to arm() below.
    const int64_t firedTarget = armedTarget_;
    disarm();
    if (hooks_.logEntry)
        hooks_.logEntry("The computer restarted.");
    const std::vector<std::string> words = splitCommandWords(command_);
    if (words.empty()) {
        if (hooks_.diagnostic)
            hooks_.diagnostic("Cannot restart the computer: the restart command \"" + command_ + "\" names no program.");
    } else if (!hooks_.run || !hooks_.run(words)) {
        if (hooks_.diagnostic)
            hooks_.diagnostic("Cannot restart the computer: \"" + command_ + "\" could not be started.");
    }
    // When the computer does not go down after all, the next day still restarts; never the
    // same hour again, even when the timer came a little early.
    if (enabled_)
        arm(firedTarget);
}

// ----- Start at log-in ---------------------------------------------------------------------

namespace {

// A path as one argument of a desktop entry's Exec line, then as a desktop entry string.
std::string execArgument(const std::string& path)
{
    // The value is escaped in two layers. First the path is double-quoted for the Exec line, with
    // a backslash before " ` $ \. Then every backslash is doubled and every % (which starts a
    // field code in Exec) is doubled, for the Desktop Entry string. For example, /opt/a$b becomes
    // "/opt/a\\$b".
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        if (c == '\\')
            value += "\\\\";
        else if (c == '%')
            value += "%%";
        else
            value += c;
    }
    return value;
}

} // namespace

std::string autoStartEntryPath()
{
    std::string config;
    // Following the XDG base directory rules, only an absolute XDG_CONFIG_HOME is used. Otherwise
    // the path falls back to HOME/.config.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        config = xdg;
    else if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        config = std::string(home) + "/.config";
    if (config.empty())
        return {};
    return config + "/autostart/vantry.desktop";
}

bool applyAutoStart(bool on, const std::string& programPath, std::string* error)
{
    const auto fail = [error](std::string text) {
        if (error)
            *error = std::move(text);
        return false;
    };
    const std::string path = autoStartEntryPath();
    if (path.empty())
        return fail("no home folder for the log-in start entry");
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!on) {
        // A missing entry gives false without an error code, so switching off an entry that does
        // not exist succeeds.
        if (!fs::remove(path, ec) && ec)
            return fail("cannot remove " + path + ": " + ec.message());
        return true;
    }
    // A newline in the path would end the Exec line and start a new key in the entry, and a
    // relative path depends on the folder the session starts in.
    if (programPath.empty() || programPath[0] != '/' || programPath.find_first_of("\n\r") != std::string::npos)
        return fail("the program path \"" + programPath + "\" cannot start at log-in");
    const fs::path folder = fs::path(path).parent_path();
    // The autostart folder may not exist yet on a fresh account.
    fs::create_directories(folder, ec);
    if (ec)
        return fail("cannot create " + folder.string() + ": " + ec.message());
    const std::string content = "[Desktop Entry]\n"
                                "Type=Application\n"
                                "Name=Vantry\n"
                                "Comment=Video surveillance station\n"
                                "Exec="
        + execArgument(programPath) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    // Replaced whole: a half-written entry never starts anything.
    std::string writeError;
    if (!platform::writeWholeFile(path, content, 0644, &writeError))
        return fail(writeError);
    return true;
}

} // namespace vantry::station
