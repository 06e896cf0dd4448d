// The daily restart's arming on a clock the test sets, the command's word splitting, and the
// log-in start entry in a private configuration folder.
#include "station/core/unattended/unattended.h"

#include "test_support/private_folders.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace vantry::station {
namespace {

namespace fs = std::filesystem;

// Sets TZ for one test and restores it.
class Zone {
public:
    explicit Zone(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            old_ = old, hadOld_ = true;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~Zone()
    {
        if (hadOld_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::string old_;
    bool hadOld_ = false;
};

int64_t localTime(int year, int month, int day, int hour, int minute, int second)
{
    std::tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&t));
}

class ManualClock final : public Clock {
public:
    int64_t now = 0;
    int64_t nowSeconds() const override { return now; }
};

QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "unattended_test";
    static char* argv[] = { name, nullptr };
    static QCoreApplication app(argc, argv);
    return app;
}

TEST(RestartDelay, NextOccurrenceOfTheHour)
{
    Zone zone("UTC");
    struct Case {
        int hour, minute, second, restartHour;
        int64_t delay;
    };
    const Case cases[] = {
        { 2, 59, 30, 3, 30 },  { 3, 0, 0, 3, 86400 },  // exactly at the hour: tomorrow, never now
        { 3, 0, 1, 3, 86399 }, { 23, 30, 0, 0, 1800 }, // across midnight
        { 0, 0, 0, 0, 86400 }, { 12, 0, 0, 23, 11 * 3600 }, { 12, 0, 0, 11, 23 * 3600 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(restartDelaySeconds(localTime(2026, 3, 10, c.hour, c.minute, c.second), c.restartHour), c.delay)
            << c.hour << ":" << c.minute << ":" << c.second << " hour " << c.restartHour;
    // Last day of a month and of a year.
    EXPECT_EQ(restartDelaySeconds(localTime(2026, 12, 31, 4, 0, 0), 3), 23 * 3600);
    // Hours outside 0..23 from a hand-edited settings file arm nothing.
    EXPECT_EQ(restartDelaySeconds(localTime(2026, 3, 10, 1, 0, 0), 24), 0);
    EXPECT_EQ(restartDelaySeconds(localTime(2026, 3, 10, 1, 0, 0), -1), 0);
}

TEST(RestartDelay, FollowsTheWallClockAcrossDaylightSavingSteps)
{
    if (!fs::exists("/usr/share/zoneinfo/Europe/Berlin"))
        GTEST_SKIP() << "no time zone data";
    Zone zone("Europe/Berlin");
    // 2026-03-29 02:00 the clocks jump to 03:00: from 04:00 on the 28th to 03:00 on the 29th
    // is 22 hours of real time, not 23.
    EXPECT_EQ(restartDelaySeconds(localTime(2026, 3, 28, 4, 0, 0), 3), 22 * 3600);
    // 2026-10-25 03:00 the clocks go back to 02:00: 25 hours from 03:00 on the 24th.
    EXPECT_EQ(restartDelaySeconds(localTime(2026, 10, 24, 3, 0, 0), 3), 25 * 3600);
}

struct Recorded {
    std::vector<std::string> entries;
    std::vector<std::string> diagnostics;
    std::vector<std::vector<std::string>> runs;
    bool runResult = true;
};

DailyRestart::Hooks hooksFor(Recorded& r)
{
    DailyRestart::Hooks hooks;
    hooks.logEntry = [&r](std::string_view text) { r.entries.emplace_back(text); };
    hooks.diagnostic = [&r](std::string_view text) { r.diagnostics.emplace_back(text); };
    hooks.run = [&r](const std::vector<std::string>& words) {
        r.runs.push_back(words);
        return r.runResult;
    };
    return hooks;
}

TEST(DailyRestart, ArmsDisarmsAndFollowsClockChanges)
{
    application();
    Zone zone("UTC");
    ManualClock clock;
    Recorded recorded;
    DailyRestart restart(clock, hooksFor(recorded));

    clock.now = localTime(2026, 3, 10, 2, 59, 30);
    restart.apply(true, 3, "systemctl reboot");
    EXPECT_TRUE(restart.isArmed());
    EXPECT_EQ(restart.armedDelaySeconds(), 30);

    // Someone sets the clock back an hour: the restart is an hour further away.
    clock.now = localTime(2026, 3, 10, 1, 59, 30);
    restart.clockChanged();
    EXPECT_TRUE(restart.isArmed());
    EXPECT_EQ(restart.armedDelaySeconds(), 3630);

    // Preferences: a new hour re-arms, off disarms, and a clock change keeps it off.
    restart.apply(true, 4, "systemctl reboot");
    EXPECT_EQ(restart.armedDelaySeconds(), 2 * 3600 + 30);
    restart.apply(false, 4, "systemctl reboot");
    EXPECT_FALSE(restart.isArmed());
    restart.clockChanged();
    EXPECT_FALSE(restart.isArmed());

    // A broken hour is refused with a reason, not armed for some other time.
    restart.apply(true, 31, "systemctl reboot");
    EXPECT_FALSE(restart.isArmed());
    ASSERT_EQ(recorded.diagnostics.size(), 1u);
    EXPECT_NE(recorded.diagnostics[0].find("31"), std::string::npos);
    EXPECT_TRUE(recorded.entries.empty());
    EXPECT_TRUE(recorded.runs.empty());
}

TEST(DailyRestart, FiringLogsRunsTheCommandOnceAndArmsForTomorrow)
{
    application();
    Zone zone("UTC");
    ManualClock clock;
    Recorded recorded;
    DailyRestart restart(clock, hooksFor(recorded));
    clock.now = localTime(2026, 3, 10, 2, 59, 59);
    restart.apply(true, 3, "'/opt/my tools/restart' \"now please\" --force");
    ASSERT_EQ(restart.armedDelaySeconds(), 1);
    // The real timer fires; the test's clock still reads a moment before the hour, as a
    // timer that comes early would see it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (recorded.entries.empty() && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_EQ(recorded.entries.size(), 1u);
    EXPECT_EQ(recorded.entries[0], "The computer restarted.");
    ASSERT_EQ(recorded.runs.size(), 1u);
    EXPECT_EQ(recorded.runs[0], (std::vector<std::string> { "/opt/my tools/restart", "now please", "--force" }));
    // Still running (the command did not take the computer down): tomorrow's 03:00, not
    // the same hour again.
    EXPECT_TRUE(restart.isArmed());
    EXPECT_EQ(restart.armedDelaySeconds(), 86401);

    // A command that cannot start is logged, and the entry is still written.
    recorded.runResult = false;
    restart.restartNow();
    EXPECT_EQ(recorded.entries.size(), 2u);
    ASSERT_FALSE(recorded.diagnostics.empty());
    EXPECT_NE(recorded.diagnostics.back().find("could not be started"), std::string::npos);
    // An unclosed quote names no program: nothing runs, and the reason is logged.
    restart.apply(true, 3, "'systemctl reboot");
    restart.restartNow();
    EXPECT_EQ(recorded.runs.size(), 2u);
    EXPECT_NE(recorded.diagnostics.back().find("names no program"), std::string::npos);
}

TEST(CommandWords, SplitLikeAShellWithoutExpanding)
{
    using W = std::vector<std::string>;
    const std::pair<const char*, W> cases[] = {
        { "systemctl reboot", W { "systemctl", "reboot" } },
        { "  /sbin/shutdown\t-r   now ", W { "/sbin/shutdown", "-r", "now" } },
        { "'/opt/a b/x' \"c d\" e\\ f", W { "/opt/a b/x", "c d", "e f" } },
        { "echo $HOME;rm -rf / `id`", W { "echo", "$HOME;rm", "-rf", "/", "`id`" } },
        { "x \"a\\\"b\" ''", W { "x", "a\"b", "" } },
        { "", W {} },
        { "   ", W {} },
        { "a 'b", W {} },
        { "a \\", W {} },
    };
    for (const auto& [line, words] : cases)
        EXPECT_EQ(splitCommandWords(line), words) << line;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(AutoStart, WritesAndRemovesTheEntryWithTheCurrentPath)
{
    test::PrivateFolders folders;
    const std::string config = folders.root() + "/config";
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    const std::string entry = config + "/autostart/vantry.desktop";
    ASSERT_EQ(autoStartEntryPath(), entry);

    std::string error;
    ASSERT_TRUE(applyAutoStart(true, "/usr/bin/vantry", &error)) << error;
    std::string text = readFile(entry);
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=\"/usr/bin/vantry\"\n"), std::string::npos) << text;

    // Moved to another folder: on again writes the new path.
    ASSERT_TRUE(applyAutoStart(true, "/opt/Vantry 2/100% $x/vantry", &error)) << error;
    text = readFile(entry);
    EXPECT_NE(text.find("\nExec=\"/opt/Vantry 2/100%% \\\\$x/vantry\"\n"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(entry + ".new"));

    ASSERT_TRUE(applyAutoStart(false, "/opt/Vantry 2/vantry", &error)) << error;
    EXPECT_FALSE(fs::exists(entry));
    // Off when already off is no failure.
    EXPECT_TRUE(applyAutoStart(false, "/usr/bin/vantry", &error)) << error;

    // A path that would break the entry is refused, and a folder that cannot be written says so.
    EXPECT_FALSE(applyAutoStart(true, "/usr/bin/van\ntry", &error));
    EXPECT_FALSE(applyAutoStart(true, "vantry", &error));
    EXPECT_FALSE(fs::exists(entry));
    std::ofstream(config + "/blocker") << "x";
    ::setenv("XDG_CONFIG_HOME", (config + "/blocker").c_str(), 1);
    error.clear();
    EXPECT_FALSE(applyAutoStart(true, "/usr/bin/vantry", &error));
    EXPECT_FALSE(error.empty());

    // A relative XDG_CONFIG_HOME is ignored: the home's .config serves.
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    ::setenv("HOME", folders.root().c_str(), 1);
    EXPECT_EQ(autoStartEntryPath(), folders.root() + "/.config/autostart/vantry.desktop");
    ::unsetenv("XDG_CONFIG_HOME");
}

} // namespace
} // namespace vantry::station
