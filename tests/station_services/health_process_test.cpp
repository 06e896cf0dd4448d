// The station as a program watching its own health: a camera that goes away while it records
// is reported lost within 35 s, by log entry and by mail through a real mail server, and its
// return is reported too; a stream server killed from outside is reported once.
#include "../station_hub/hub_test_support.h"

#include "mail_test_peers.h"
#include "station/services/mime_composer.h"
#include "test_support/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <thread>

namespace vantry::station::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::MailServerPeer;
using test::readText;
using station::test::countEntries;
using station::test::readLogFile;
using vantry::test::ChildProcess;

// VANTRY_TEST_BIN_DIR is set when building and gives the folder where the built programs are
// found.
const std::string kBin = VANTRY_TEST_BIN_DIR;
// These are the exact texts the station logs; the tests count log entries by them.
const std::string kLost = "Camera lost: no picture for 30 seconds while it should record (the device is gone).";
const std::string kBack = "Camera back: pictures arrive again.";
const std::string kServerEnded = "The program vyvserver ended unasked.";

// The process id of the station's child running the program, or -1.
pid_t childRunning(pid_t parent, const std::string& program)
{
    pid_t found = -1;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return -1;
    while (dirent* entry = ::readdir(proc)) {
        // Entries whose names are not numbers, such as "self", give 0 from atoi and are skipped.
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        const std::string stat = readText(fs::path("/proc") / entry->d_name / "stat");
        // The last ")" is searched for, because the program name inside the parentheses may itself
        // contain parentheses or spaces.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(" + program + ")") == std::string::npos)
            continue;
        // After ") S ": the parent's id.
        if (std::atoi(stat.c_str() + close + 4) == parent)
            found = pid;
    }
    ::closedir(proc);
    return found;
}

class HealthProcessTest : public ::testing::Test {
protected:
    // This is set before any station is started in this test process.
    void SetUp() override
    {
        ::setenv("VANTRY_TEST_MAIL_RETRY_MS", "500", 1);
        // The mail server peer stores what it receives in this folder, so the folder must exist
        // before the server starts.
        fs::create_directories(received());
    }
    fs::path root() const { return folders_.root(); }
    fs::path received() const { return root() / "received"; }
    fs::path present() const { return root() / "camera-present"; }
    fs::path covered() const { return root() / "camera-covered"; }
    std::vector<station::test::RawLogEntry> entries() const { return readLogFile(folders_.file("Log.Dat")); }
    // Station-wide entries, such as "Vantry starts.", are counted with camera -1.
    int count(const std::string& text, int camera) const { return countEntries(entries(), text, camera); }
    // The mails received so far, as the server stored them.
    std::vector<std::string> mails() const
    {
        std::vector<std::string> list;
        // The files are numbered from 1, and the listing stops at the first number that is
        // missing.
        for (int n = 1; fs::exists(received() / ("mail-" + std::to_string(n) + ".json")); ++n)
            list.push_back(readText(received() / ("mail-" + std::to_string(n) + ".json")));
        return list;
    }
    // The first mail whose decoded text holds `text`: its envelope and its text.
    std::string mailsAbout(const std::string& text) const
    {
        for (const std::string& json : mails()) {
            // The peer stores the mail text base64-encoded under "content", so it is decoded
            // before the search.
            const std::string content = base64Decode(test::jsonValue(json, "content"));
            if (content.find(text) != std::string::npos)
                return json.substr(0, json.find("\"content\"")) + content;
        }
        return {};
    }

    // Recording records the camera round the clock, TamperWatched has only the tamper alarm
    // switched on, and None configures no camera.
    enum class Camera { Recording, TamperWatched, None };
    // The station with health alarms mailed to ops@example.com, and camera 1 on the test
    // camera, recording round the clock, when asked.
    std::unique_ptr<ChildProcess> startStation(const std::string& smtpServer, Camera camera)
    {
        // The stream server is enabled on a free port so that the station starts vyvserver in
        // every case.
        folders_.write("vantry.ini",
                       "[Preference]\nsSiteName=SITE\n"
                       "[EmailServer]\nServer="
                           + smtpServer
                           + "\nFrom=station@example.com\n"
                             "[Notification]\nfHealthMail=1\nsHealthTo=ops@example.com\n"
                           + std::string(camera == Camera::Recording
                                             ? "[ZtCAP01]\nVideoDevice=test:healthcam:1\n[State_ch01]\nfEnableRecording=1\n"
                                             : "")
                           + std::string(camera == Camera::TamperWatched
                                             ? "[ZtCAP01]\nVideoDevice=test:healthcam:1\n[Motion01]\nfTamper=1\n"
                                             : "")
                           + "[VideoServer]\nfEnable=1\nnTCPPort=" + std::to_string(test::freeLoopbackPort()) + "\n");
        // The test camera's plugin folder goes before any existing plugin path, so that the test
        // camera is found while other plugins can still be found.
        const char* pluginPath = std::getenv("GST_PLUGIN_PATH");
        std::string plugins = VANTRY_TEST_CAMERA_PLUGIN_DIR;
        if (pluginPath && *pluginPath)
            plugins += std::string(":") + pluginPath;
        // The two paths act as switches for the test camera: the tests create and remove these
        // files to plug the camera in, unplug it, and cover its lens.
        return std::make_unique<ChildProcess>(std::vector<std::string> { kBin + "/vantry", "--headless" },
                                              std::vector<std::string> { "GST_PLUGIN_PATH=" + plugins,
                                                                         "VANTRY_TEST_CAMERA_PRESENT=" + present().string(),
                                                                         "VANTRY_TEST_CAMERA_COVERED=" + covered().string() });
    }

    vantry::test::PrivateFolders folders_;
};

TEST_F(HealthProcessTest, ACameraThatGoesAwayIsReportedLostAndMailedAndItsReturnIsReported)
{
    MailServerPeer smtp(received(), {});
    ASSERT_GT(smtp.port(), 0);
    // While this file exists, the camera counts as plugged in.
    std::ofstream(present()) << "plugged in\n";
    auto station = startStation(smtp.address(), Camera::Recording);
    ASSERT_TRUE(station->started());
    // The 60 s limit leaves room for the station and its pipelines to start before recording
    // begins.
    ASSERT_TRUE(station::test::waitFor([&] { return count("Start the round-the-clock recording.", 0) == 1; }, 60s))
        << folders_.read("vantry.log");

    fs::remove(present());
    const auto unplugged = std::chrono::steady_clock::now();
    ASSERT_TRUE(station::test::waitFor([&] { return count(kLost, 0) == 1; }, 35s)) << folders_.read("vantry.log");
    const auto noticedAfter = std::chrono::steady_clock::now() - unplugged;
    // The lower bound of 28 s allows some slack around the 30 s rule while still catching a camera
    // that is reported too early.
    EXPECT_GE(noticedAfter, 28s) << "a camera gets its 30 seconds before it counts as lost";

    ASSERT_TRUE(station::test::waitFor([&] { return !mailsAbout("Camera lost").empty(); }, 30s)) << folders_.read("vantry.log");
    const std::string mail = mailsAbout("Camera lost");
    // rcpt_tos is the peer's record of the envelope recipients; only its start is printed on
    // failure.
    EXPECT_NE(mail.find("\"rcpt_tos\": [\"ops@example.com\"]"), std::string::npos) << mail.substr(0, 300);
    EXPECT_NE(mail.find("health report (SITE - Camera 1) - Camera lost"), std::string::npos) << mail.substr(0, 600);

    std::ofstream(present()) << "plugged in again\n";
    ASSERT_TRUE(station::test::waitFor([&] { return count(kBack, 0) == 1; }, 30s)) << folders_.read("vantry.log");
    // After the return the lost entry is still a single one, so the camera's absence was not
    // reported again.
    EXPECT_EQ(count(kLost, 0), 1) << "one entry per change";
    const std::string log = folders_.read("vantry.log");
    EXPECT_NE(log.find("Camera 1: " + kLost), std::string::npos) << "the text log has it too";
    EXPECT_NE(log.find("Camera 1: " + kBack), std::string::npos);
    // An exit status of 0 shows that the station shut down cleanly on SIGTERM.
    EXPECT_EQ(station->stop(SIGTERM), 0);
    EXPECT_EQ(count(kLost, 0), 1) << "a station that stops does not lose its cameras";
}

// A camera that nobody records and nobody watches for motion still has its tamper alarm: a
// hand over its lens is logged and mailed after 5 s, and the picture back is logged too.
TEST_F(HealthProcessTest, ACoveredCameraIsReportedAndMailedAndItsReturnIsReported)
{
    const std::string coveredText = "Camera 1: the picture is covered or blinded.";
    const std::string normalText = "Camera 1: the picture is normal again.";
    MailServerPeer smtp(received(), {});
    ASSERT_GT(smtp.port(), 0);
    std::ofstream(present()) << "plugged in\n";
    auto station = startStation(smtp.address(), Camera::TamperWatched);
    ASSERT_TRUE(station->started());
    // Time to learn the view.
    ASSERT_TRUE(station::test::waitFor([&] { return count("Vantry starts.", -1) == 1; }, 30s));
    // The 8 s wait comes before the cover, and the assertion that follows proves the view as first
    // seen raised no alarm.
    std::this_thread::sleep_for(8s);
    ASSERT_EQ(count(coveredText, 0), 0) << folders_.read("vantry.log");

    std::ofstream(covered()) << "a hand over the lens\n";
    const auto coveredAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(station::test::waitFor([&] { return count(coveredText, 0) == 1; }, 30s)) << folders_.read("vantry.log");
    // The 4 s bound leaves slack around the 5 s a covering must last.
    EXPECT_GE(std::chrono::steady_clock::now() - coveredAt, 4s) << "a covering has to last";
    ASSERT_TRUE(station::test::waitFor([&] { return !mailsAbout(coveredText).empty(); }, 30s)) << folders_.read("vantry.log");
    EXPECT_NE(mailsAbout(coveredText).find("health report (SITE - Camera 1)"), std::string::npos)
        << mailsAbout(coveredText).substr(0, 600);

    fs::remove(covered());
    const auto uncoveredAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(station::test::waitFor([&] { return count(normalText, 0) == 1; }, 40s)) << folders_.read("vantry.log");
    // Likewise, the 9 s bound leaves slack around the 10 s of normal picture that is needed.
    EXPECT_GE(std::chrono::steady_clock::now() - uncoveredAt, 9s) << "the picture has to stay normal for 10 s";
    EXPECT_NE(folders_.read("vantry.log").find(coveredText), std::string::npos) << "the text log has it too";
    EXPECT_EQ(station->stop(SIGTERM), 0);
    EXPECT_EQ(count(coveredText, 0), 1);
}

TEST_F(HealthProcessTest, AStreamServerKilledFromOutsideIsReportedOnce)
{
    MailServerPeer smtp(received(), {});
    ASSERT_GT(smtp.port(), 0);
    auto station = startStation(smtp.address(), Camera::None);
    ASSERT_TRUE(station->started());
    pid_t server = -1;
    // The pid is stored from inside the lambda so that the same process can be killed below.
    ASSERT_TRUE(station::test::waitFor([&] { return (server = childRunning(station->pid(), "vyvserver")) > 0; }, 30s))
        << folders_.read("vantry.log");
    // The station's own start of the server is logged once here; the second entry comes from the
    // restart.
    ASSERT_TRUE(station::test::waitFor([&] { return count("Start video server.", -1) == 1; }, 10s));
    // It listens once the station, which it registered with, has given it its settings.
    ASSERT_TRUE(station::test::waitFor(
        [&] { return readText(folders_.file("vyvserver.Log")).find("Listening on TCP port") != std::string::npos; }, 30s))
        << readText(folders_.file("vyvserver.Log"));
    ::kill(server, SIGKILL);

    ASSERT_TRUE(station::test::waitFor([&] { return count(kServerEnded, -1) == 1; }, 20s)) << folders_.read("vantry.log");
    // The station starts it again; the new one is no second end.
    ASSERT_TRUE(station::test::waitFor([&] { return count("Start video server.", -1) == 2; }, 20s))
        << folders_.read("vantry.log");
    // A different pid shows that a new server is running, and not that the killed one was still
    // being found.
    ASSERT_TRUE(station::test::waitFor(
        [&] {
            const pid_t again = childRunning(station->pid(), "vyvserver");
            return again > 0 && again != server;
        },
        20s));
    ASSERT_TRUE(station::test::waitFor([&] { return !mailsAbout("vyvserver ended unasked").empty(); }, 30s))
        << folders_.read("vantry.log");
    EXPECT_EQ(station->stop(SIGTERM), 0);
    // Stopping the station ends the new server too, and that adds no second entry.
    EXPECT_EQ(count(kServerEnded, -1), 1) << "the server stopped with the station is no alarm";
    // The only mail is the one about the killed server, since this station has no camera to
    // report.
    EXPECT_EQ(mails().size(), 1u);
}

} // namespace
} // namespace vantry::station::services
