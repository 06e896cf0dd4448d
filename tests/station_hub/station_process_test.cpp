// The station as a program: started as a user or a service manager would, stopped by signal.
#include "hub_test_support.h"

#include "common/log_texts.h"
#include "common/station_settings.h"
#include "test_support/child_process.h"
#include "test_support/free_port.h"
#include "test_support/http_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <unistd.h>

namespace vantry::station {
namespace {

using test::countEntries;
using test::readLogFile;
namespace logtext = common::logtext;

// Path of the station binary in the test build folder; used both to spawn it and inside the shell
// command that runs `--send`.
const std::string kStation = std::string(VANTRY_TEST_BIN_DIR) + "/vantry";

// Runs the station binary as a child process, so callers pass only the options, never the program
// path.
class StationProcess : public vantry::test::ChildProcess {
public:
    explicit StationProcess(std::vector<std::string> arguments)
        : ChildProcess(withStation(std::move(arguments)))
    {
    }
    // The exit status (128 + signal when killed), or -1 when it did not end in time.
    int waitExit(std::chrono::milliseconds limit) { return wait(limit); }

private:
    static std::vector<std::string> withStation(std::vector<std::string> arguments)
    {
        // The program path goes first so it becomes argv[0], ahead of options such as
        // `--headless`.
        arguments.insert(arguments.begin(), kStation);
        return arguments;
    }
};

// Shared upper bound for every wait on the station coming up, because start-up can be slow on a
// loaded machine.
constexpr auto kStartLimit = std::chrono::seconds(30);

// The whole section as the station writes it at its end, in key order.
std::string snapSection(const std::string& ini)
{
    // The trailing newline in the search text keeps a longer header such as `[Snapshot]` from
    // matching. A missing section yields an empty string, so the comparison fails and shows the
    // whole ini.
    const size_t start = ini.find("[Snap]\n");
    if (start == std::string::npos)
        return {};
    const size_t end = ini.find("\n[", start);
    // The length `end + 1 - start` keeps the newline before the next header but not its `[`. For
    // example, with "[Snap]\na=1\n[B]" the result is "[Snap]\na=1\n". When Snap is the last
    // section, the result runs to the end of the text.
    return ini.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

// Camera 3's device is unplugged; the demo cameras fill the cameras without a device and leave
// camera 3's alone. A caption font picked in the Snapshot dialog (only the face name written)
// comes back with every key of its section.
TEST(StationProcessTest, HeadlessDemoDetectsMotionAndStopsCleanlyOnSigterm)
{
    test::PrivateFolders folders;
    // Turns on motion detection for channel 1 and logs motion events. Points camera 3 at a device
    // that does not exist and gives Snap only a face name, so the file written at the end can be
    // checked against these inputs.
    folders.write("vantry.ini",
                  "[State_ch01]\nfEnableMotionDetection=1\n[Log]\nfCountInMotionEvents=1\n"
                  "[ZtCAP03]\nVideoDevice=/dev/video77\n[Snap]\nlfFaceName=DejaVu Sans\n");
    StationProcess station({ "--headless", "--demo" });
    ASSERT_GT(station.pid(), 0);

    const std::string logPath = folders.file("Log.Dat");
    // Polls the binary log until the start entry appears exactly once and at least one motion
    // event is logged, which shows the demo cameras deliver frames.
    const bool detected = test::waitFor(
        [&] {
            const auto entries = readLogFile(logPath);
            return countEntries(entries, std::string(logtext::kStationStarts), -1) == 1
                && countEntries(entries, std::string(logtext::kMotionEvent), 0) >= 1;
        },
        kStartLimit);
    ASSERT_TRUE(detected) << folders.read("vantry.log");
    // Confirms the station is still alive before the signal, so the exit status reflects how it
    // handles SIGTERM and not an earlier crash.
    ASSERT_TRUE(station.running());

    ::kill(station.pid(), SIGTERM);
    // Only a normal exit gives 0. A death by the signal would give 143 (128 + 15), and a hang
    // gives -1.
    EXPECT_EQ(station.waitExit(std::chrono::seconds(15)), 0);
    const auto entries = readLogFile(logPath);
    EXPECT_EQ(countEntries(entries, std::string(logtext::kStationStops), -1), 1);
    EXPECT_EQ(entries.back().text, logtext::kStationStops) << "nothing is logged after the stop";

    const std::string ini = folders.read("vantry.ini");
    EXPECT_NE(ini.find("VideoDevice=demo:camera:1"), std::string::npos) << "the demo choice is saved";
    EXPECT_NE(ini.find("VideoDevice=demo:camera:4"), std::string::npos);
    // The header is part of the pattern, so the user's device must stay the first key of camera
    // 3's section.
    EXPECT_NE(ini.find("[ZtCAP03]\nVideoDevice=/dev/video77\n"), std::string::npos) << "the user's device stays";
    EXPECT_EQ(ini.find("demo:camera:3"), std::string::npos) << ini;
    EXPECT_NE(folders.read("vantry.log").find("Camera 3: the video device /dev/video77 is not present"), std::string::npos)
        << folders.read("vantry.log");
    EXPECT_NE(ini.find("fEnableMotionDetection=1"), std::string::npos);
    // Every font key is expected with its default, in the order written, and the given face name
    // is kept.
    EXPECT_EQ(snapSection(ini),
              "[Snap]\ncolor=0\nlfHeight=16\nlfWidth=0\nlfEscapement=0\nlfOrientation=0\nlfWeight=0\n"
              "lfItalic=0\nlfUnderline=0\nlfStrikeOut=0\nlfCharSet=0\nlfOutPrecision=0\n"
              "lfClipPrecision=0\nlfQuality=0\nlfPitchAndFamily=0\nlfFaceName=DejaVu Sans\n");
    for (const char* folder : { "Mail", "records" })
        EXPECT_TRUE(std::filesystem::is_directory(folders.file(folder))) << folder;
    // Names are compared case-sensitively here: `Mail` must exist and `mail` must not.
    EXPECT_FALSE(std::filesystem::exists(folders.file("mail"))) << "one mail folder, the sender's";
    EXPECT_FALSE(std::filesystem::exists(folders.file("ftp"))) << "nothing uses it; uploads make their own folders";
}

// A login password guards the station from its start, also without a window: a browser's
// commands need Cmd_LogIn first (before, Ask_LogIn_State answered "Logged in!" and Cmd_Close
// closed the station). The station's own user still commands it from a shell.
TEST(StationProcessTest, WithALoginPasswordRemoteCommandsNeedALoginButTheOwnUsersShellDoesNot)
{
    test::PrivateFolders folders;
    const int port = vantry::test::freePort();
    ASSERT_GT(port, 0);
    // A minimal ini that StationSettings loads, changes and saves before the start, so the station
    // reads the login and web settings at start-up.
    folders.write("vantry.ini", "[ZtCAP01]\nVideoDevice=demo:camera:1\n[Storage_ch01]\nnMinFreeSpace=1\n");
    common::StationSettings settings;
    ASSERT_TRUE(settings.load(folders.file("vantry.ini")));
    settings.loginRequired = 1;
    settings.loginPassword = "open sesame";
    settings.webServerEnabled = 1;
    settings.webServerPort = port;
    settings.webHttps = 0; // what is checked here is the login, not the transport
    ASSERT_TRUE(settings.save());
    StationProcess station({ "--headless", "--demo" });
    // Requests are sent only after the log reports the web server serving, otherwise they could be
    // refused.
    ASSERT_TRUE(
        test::waitFor([&] { return folders.read("vantry.log").find("The web server serves") != std::string::npos; }, kStartLimit))
        << folders.read("vantry.log");

    // Each request names channel 0 and sends the password form-encoded, with `%20` for the space.
    const auto command = [port](const std::string& name) {
        const auto response = vantry::test::httpRequest(
            port, "/command", vantry::test::postForm("channel=0&command=" + name + "&password=open%20sesame"));
        std::smatch match;
        static const std::regex json(R"re(^\{"result": (-?[0-9]+), "reply": "(.*)"\}$)re");
        // Returns only the reply field. A body of any other shape comes back as "HTTP status
        // body", so a failed expectation shows what came back.
        return std::regex_match(response.body, match, json) ? match[2].str()
                                                            : "HTTP " + std::to_string(response.status) + " " + response.body;
    };
    EXPECT_EQ(command("Ask_LogIn_State"), "Result: Logged out!");
    EXPECT_EQ(command("Cmd_Close"), "Result: You must log in first!");
    EXPECT_EQ(command("Cmd_Record_Start"), "Result: You must log in first!");
    // The refused Cmd_Close must not have ended the process.
    ASSERT_TRUE(station.running());

    // A second process of the same user, with its output discarded. `std::system` gives 0 when the
    // shell exits with 0.
    const std::string send = kStation + " --send record on 1 >/dev/null 2>&1";
    EXPECT_EQ(std::system(send.c_str()), 0) << folders.read("vantry.log");
    EXPECT_EQ(command("Ask_Record_State"), "Result: The video recording is on!");
    EXPECT_EQ(command("Ask_LogIn_State"), "Result: Logged out!") << "the shell's command logged nobody in";
    // The recording started through the shell logs exactly one round-the-clock start entry.
    EXPECT_EQ(countEntries(readLogFile(folders.file("Log.Dat")), std::string(logtext::kStartRoundTheClock), 0), 1);

    ::kill(station.pid(), SIGTERM);
    EXPECT_EQ(station.waitExit(std::chrono::seconds(15)), 0);
}

TEST(StationProcessTest, SecondStartAsksTheRunningStationToShowItselfAndEnds)
{
    test::PrivateFolders folders;
    StationProcess first({ "--headless" });
    ASSERT_TRUE(test::waitFor(
        [&] { return countEntries(readLogFile(folders.file("Log.Dat")), std::string(logtext::kStationStarts), -1) == 1; },
        kStartLimit));

    // Uses the same private folders as the first station, so it finds the running instance.
    StationProcess second({ "--headless" });
    EXPECT_EQ(second.waitExit(std::chrono::seconds(10)), 0);
    EXPECT_TRUE(first.running());
    // The log shows that the show request reached the running station.
    EXPECT_TRUE(test::waitFor([&] { return folders.read("vantry.log").find("Asked to show") != std::string::npos; }))
        << folders.read("vantry.log");
    EXPECT_EQ(countEntries(readLogFile(folders.file("Log.Dat")), std::string(logtext::kStationStarts), -1), 1)
        << "the second start touched nothing";

    ::kill(first.pid(), SIGINT);
    // SIGINT must end the station cleanly, just as SIGTERM does in the other tests.
    EXPECT_EQ(first.waitExit(std::chrono::seconds(15)), 0);
}

} // namespace
} // namespace vantry::station
