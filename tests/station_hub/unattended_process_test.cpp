// The station as a program near its restart hour, its wall clock faked by libfaketime: the
// restart is armed at start-up, logged once, and the restart command runs once. The log-in
// start entry follows fAutoStart at start-up.
#include "hub_test_support.h"

#include "common/log_texts.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vantry::station {
namespace {

namespace fs = std::filesystem;
using test::countEntries;
using test::readLogFile;

const std::string kStation = std::string(VANTRY_TEST_BIN_DIR) + "/vantry";
const std::string kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// The station headless with extra environment variables; stopped with SIGTERM at the end.
class Station {
public:
    explicit Station(const std::vector<std::string>& extraEnvironment)
    {
        std::vector<std::string> env(extraEnvironment);
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = kStation, headless = "--headless";
        char* argv[] = { program.data(), headless.data(), nullptr };
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, envp.data()) != 0)
            pid_ = -1;
    }
    ~Station()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        if (!test::waitFor([this] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(20))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

int lineCount(const std::string& path)
{
    std::ifstream in(path);
    int lines = 0;
    for (std::string line; std::getline(in, line);)
        ++lines;
    return lines;
}

TEST(UnattendedStation, RestartsAtTheHourOnceWithTheConfiguredCommand)
{
    if (!fs::exists(kFakeTime))
        GTEST_SKIP() << "libfaketime is not installed";
    test::PrivateFolders folders;
    const std::string marker = folders.root() + "/restarted";
    const std::string script = folders.root() + "/restart now.sh";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\necho \"$1\" >> '" << marker << "'\n";
    }
    ::chmod(script.c_str(), 0755);
    folders.write("vantry.ini", "[Preference]\nfRestartComputer=1\nnRestartComputerTime=3\n"
                                "sRestartCommand=\"" + script + "\" asked\n");
    // Eight seconds before 03:00; only the wall clock is faked, so the timers run in real time.
    Station station({ "LD_PRELOAD=" + kFakeTime, "FAKETIME=@2026-03-10 02:59:52", "FAKETIME_DONT_FAKE_MONOTONIC=1",
                      "TZ=UTC", "XDG_CONFIG_HOME=" + folders.root() + "/config" });
    ASSERT_TRUE(station.started());
    // Armed at start-up, without any Preferences dialog.
    ASSERT_TRUE(test::waitFor([&] { return folders.read("vantry.log").find("The computer restarts at 3:00") != std::string::npos; },
                              std::chrono::seconds(30)))
        << folders.read("vantry.log");
    ASSERT_TRUE(test::waitFor([&] { return lineCount(marker) >= 1; }, std::chrono::seconds(40))) << folders.read("vantry.log");
    EXPECT_TRUE(test::waitFor([&] {
        return countEntries(readLogFile(folders.file("Log.Dat")), std::string(common::logtext::kComputerRestarted), -1) == 1;
    }));
    // Still running: no second restart at the same hour.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(lineCount(marker), 1);
    std::ifstream in(marker);
    std::string argument;
    std::getline(in, argument);
    EXPECT_EQ(argument, "asked");
    EXPECT_EQ(countEntries(readLogFile(folders.file("Log.Dat")), std::string(common::logtext::kComputerRestarted), -1), 1);
}

TEST(UnattendedStation, LogInStartFollowsTheSettingAtStartUp)
{
    test::PrivateFolders folders;
    const std::string config = folders.root() + "/config";
    const std::string entry = config + "/autostart/vantry.desktop";
    for (const bool on : { true, false }) {
        folders.write("vantry.ini", std::string("[Preference]\nfAutoStart=") + (on ? "1" : "0") + "\n");
        Station station({ "XDG_CONFIG_HOME=" + config });
        ASSERT_TRUE(station.started());
        if (on) {
            ASSERT_TRUE(test::waitFor([&] { return fs::exists(entry); }, std::chrono::seconds(30))) << folders.read("vantry.log");
            std::ifstream in(entry);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_NE(text.find("Exec=\"" + fs::canonical(kStation).string() + "\"\n"), std::string::npos) << text;
        } else {
            EXPECT_TRUE(test::waitFor([&] { return !fs::exists(entry); }, std::chrono::seconds(30))) << folders.read("vantry.log");
        }
    }
}

} // namespace
} // namespace vantry::station
