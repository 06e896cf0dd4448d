// The station as a program near its restart hour, its wall clock faked by libfaketime: the
// restart is armed at start-up, logged once, and the restart command runs once; the usual
// command is asked of logind by the station's own process. The log-in start entry follows
// fAutoStart at start-up.
#include "hub_test_support.h"

#include "common/log_texts.h"
#include "test_support/private_bus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>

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
    pid_t pid() const { return pid_; }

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
    folders.write("vantry.ini",
                  "[Preference]\nfRestartComputer=1\nnRestartComputerTime=3\n"
                  "sRestartCommand=\""
                      + script + "\" asked\n");
    // Eight seconds before 03:00; only the wall clock is faked, so the timers run in real time.
    Station station({ "LD_PRELOAD=" + kFakeTime, "FAKETIME=@2026-03-10 02:59:52", "FAKETIME_DONT_FAKE_MONOTONIC=1", "TZ=UTC",
                      "XDG_CONFIG_HOME=" + folders.root() + "/config" });
    ASSERT_TRUE(station.started());
    // Armed at start-up, without any Preferences dialog.
    ASSERT_TRUE(
        test::waitFor([&] { return folders.read("vantry.log").find("The computer restarts at 3:00") != std::string::npos; },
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

// logind's Manager on the test's private system bus: remembers each Reboot request and the
// process that sent it, and accepts or refuses it as a policy would.
class FakeLogind final : public QDBusVirtualObject {
public:
    explicit FakeLogind(bool accept)
        : accept_(accept)
    {
    }
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.member() != "Reboot")
            return false;
        interactive.push_back(!message.arguments().isEmpty() && message.arguments().at(0).toBool());
        callers.push_back(static_cast<pid_t>(connection.interface()->servicePid(message.service()).value()));
        if (!accept_)
            return connection.send(message.createErrorReply("org.freedesktop.DBus.Error.AccessDenied", "Access denied"));
        return connection.send(message.createReply());
    }
    std::vector<bool> interactive;
    std::vector<pid_t> callers;

private:
    const bool accept_;
};

// "systemctl reboot" as a system service: only the station's own process may restart the
// computer, so the station asks logind itself instead of starting systemctl, whose request
// would come from another process. When logind refuses, systemctl is tried as before.
TEST(UnattendedStation, TheUsualRestartIsAskedOfLogindByTheStationItself)
{
    if (!fs::exists(kFakeTime))
        GTEST_SKIP() << "libfaketime is not installed";
    test::application();
    for (const bool accept : { true, false }) {
        SCOPED_TRACE(accept ? "logind accepts" : "logind refuses");
        test::PrivateFolders folders;
        vantry::test::PrivateBus bus(folders.root());
        ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
        FakeLogind logind(accept);
        QDBusConnection services = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "logind");
        ASSERT_TRUE(services.registerService("org.freedesktop.login1"));
        ASSERT_TRUE(services.registerVirtualObject("/org/freedesktop/login1", &logind));
        // A systemctl of the test's own, first on the path: it leaves a mark when started.
        const std::string tools = folders.root() + "/tools";
        fs::create_directories(tools);
        const std::string marker = folders.root() + "/systemctl ran";
        {
            std::ofstream out(tools + "/systemctl");
            out << "#!/bin/sh\necho \"$*\" >> '" << marker << "'\n";
        }
        ::chmod((tools + "/systemctl").c_str(), 0755);
        folders.write("vantry.ini", "[Preference]\nfRestartComputer=1\nnRestartComputerTime=3\n");
        Station station({ "LD_PRELOAD=" + kFakeTime, "FAKETIME=@2026-03-10 02:59:55", "FAKETIME_DONT_FAKE_MONOTONIC=1", "TZ=UTC",
                          "XDG_CONFIG_HOME=" + folders.root() + "/config", "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address(),
                          "PATH=" + tools + ":" + std::getenv("PATH") });
        ASSERT_TRUE(station.started());
        ASSERT_TRUE(test::waitFor([&] { return !logind.callers.empty(); }, std::chrono::seconds(40)))
            << folders.read("vantry.log");
        EXPECT_EQ(logind.callers, std::vector<pid_t> { station.pid() }) << "the request came from another process";
        EXPECT_EQ(logind.interactive, std::vector<bool> { false });
        if (accept) {
            vantry::test::pumpEvents(std::chrono::seconds(2));
            EXPECT_FALSE(fs::exists(marker)) << "systemctl was started as well";
        } else {
            EXPECT_TRUE(test::waitFor([&] { return lineCount(marker) == 1; }, std::chrono::seconds(10)));
            EXPECT_NE(folders.read("vantry.log").find("Access denied"), std::string::npos) << folders.read("vantry.log");
        }
        services.unregisterObject("/org/freedesktop/login1");
        QDBusConnection::disconnectFromBus("logind");
    }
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
            EXPECT_TRUE(test::waitFor([&] { return !fs::exists(entry); }, std::chrono::seconds(30)))
                << folders.read("vantry.log");
        }
    }
}

} // namespace
} // namespace vantry::station
