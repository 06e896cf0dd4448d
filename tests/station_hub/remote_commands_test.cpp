/*
 * Runs runRemoteCommand against a fake station and checks, for each command word, the numeric
 * result, the reply text and exactly which station calls were made. Each test builds a fresh
 * FakeStation, sets its fields to the state under test, runs commands through run or calls
 * runRemoteCommand directly, then compares the recorded calls. An empty list shows that a refused
 * or redundant command touched nothing. Results use one scale here: 1 for done or on, 0 for off or
 * a failed start, and -1 for the refusals checked.
 */
#include "station/core/serving/remote_commands.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace vantry::station {
namespace {

// The station's state as plain fields; every call is written down so that a command that
// should change nothing can be seen to change nothing.
class FakeStation final : public RemoteCommandTarget {
public:
    // Read through isRunning; false makes Cmd_LogIn refused as not executable, while
    // Inf_Connection still succeeds.
    bool running = true;
    // Compared exactly with the command's argument, so "PW", "pW" and "pw " are all wrong; an
    // empty value makes web commands unsupported.
    std::string password = "pw";
    bool loggedIn = false;
    // Indexed by channel 0..3 and all false on a fresh station, so Cmd_Record_Stop and
    // Cmd_Detection_Stop in the first test have nothing to stop and make no call.
    std::array<bool, 4> recording {};
    std::array<bool, 4> detecting {};
    // What startRecording stores and returns, so a test can make a start fail.
    bool recordingStarts = true;
    bool videoServer = false;
    bool webServer = true;
    bool webServerStarts = true;
    // Every switching call in order; tests compare the whole vector, so an extra or repeated call
    // fails them.
    std::vector<std::string> calls;
    // Filled only by addConnectionEntry, kept apart from calls so that Inf_Connection leaves calls
    // empty.
    std::vector<std::pair<int, std::string>> connections;

    bool isRunning() const override { return running; }
    const std::string& loginPassword() const override { return password; }
    bool isLoggedIn() const override { return loggedIn; }
    void setLoggedIn(bool in) override
    {
        loggedIn = in;
        calls.push_back(in ? "login" : "logout");
    }
    bool isRecording(int camera) const override { return recording[static_cast<size_t>(camera)]; }
    bool startRecording(int camera) override
    {
        calls.push_back("record on " + std::to_string(camera));
        // Stores the outcome, so after a failed start Ask_Record_State still reads off.
        recording[static_cast<size_t>(camera)] = recordingStarts;
        return recordingStarts;
    }
    void stopRecording(int camera) override
    {
        calls.push_back("record off " + std::to_string(camera));
        recording[static_cast<size_t>(camera)] = false;
    }
    bool isDetecting(int camera) const override { return detecting[static_cast<size_t>(camera)]; }
    // Only recorded: detecting keeps the value the test set. Both a detection start and a
    // detection stop appear as this one call.
    void toggleDetection(int camera) override { calls.push_back("toggle detection " + std::to_string(camera)); }
    bool isVideoServerOn() const override { return videoServer; }
    void setVideoServer(bool on) override
    {
        videoServer = on;
        calls.push_back(on ? "video server on" : "video server off");
    }
    bool isWebServerOn() const override { return webServer; }
    bool startWebServer() override
    {
        calls.push_back("web server on");
        // Like startRecording, the stored state follows the outcome, so a failed start leaves the
        // web server reported off.
        webServer = webServerStarts;
        return webServerStarts;
    }
    void stopWebServer() override
    {
        calls.push_back("web server off");
        webServer = false;
    }
    // Only recorded; the fake never stops running, so later commands still see running as set.
    void requestClose() override { calls.push_back("close"); }
    void addConnectionEntry(int camera, const std::string& text) override { connections.emplace_back(camera, text); }
};

// What one command gave back: the return value and the reply text it wrote.
struct Reply {
    int result;
    std::string text;
};

// Uses the call form without an access argument, so these replies come from whatever access
// runRemoteCommand takes by default.
Reply run(FakeStation& station, int channel, const std::string& command, const std::string& argument)
{
    // Prefilled so that a reply the function never writes shows as "untouched" rather than passing
    // for an empty string.
    std::string text = "untouched";
    const int result = runRemoteCommand(station, channel, command, argument, text);
    return { result, text };
}

// Each row runs once logged out and once logged in, against a station with every camera idle, the
// video server off and the web server on.
TEST(RemoteCommands, EveryCommandWithTheRightPasswordLoggedInAndOut)
{
    struct Row {
        const char* command;
        bool needsLogin;
        int result;
        const char* reply;
        // Compared with the whole calls vector, so exactly this one call must be made.
        const char* call; // what the station was asked to do ("" nothing)
    };
    // Camera 2 recording, detecting nothing; video server off, web server on.
    const Row rows[] = {
        { "Cmd_LogIn", false, 1, "Result: Log in successfully!", "login" },
        { "Cmd_LogOut", false, 1, "Result: Log out successfully!", "logout" },
        { "Cmd_Record_Start", true, 1, "Result: Start the video recording successfully!", "record on 1" },
        { "Cmd_Record_Stop", true, 1, "Result: Stop the video recording successfully!", "" },
        { "Cmd_Detection_Start", true, 1, "Result: Detection is started successfully!", "toggle detection 1" },
        { "Cmd_Detection_Stop", true, 1, "Result: Detection is stopped successfully!", "" },
        { "Cmd_VideoServer_Start", false, 1, "Result: Video server is started successfully!", "video server on" },
        { "Cmd_VideoServer_Stop", false, 1, "Result: Video server is stopped successfully!", "" },
        { "Cmd_WebServer_Start", false, 1, "Result: Web server is started successfully!", "" },
        { "Cmd_WebServer_Stop", false, 1, "Result: Web server is stopped successfully!", "web server off" },
        { "Cmd_Close", true, 1, "Result: Vantry is closed successfully!", "close" },
        { "Ask_Record_State", false, 0, "Result: The video recording is off!", "" },
        { "Ask_Detection_State", false, 0, "Result: The detection is off!", "" },
        { "Ask_VideoServer_State", false, 0, "Result: The video server is off!", "" },
        { "Ask_WebServer_State", false, 1, "Result: The web server is on!", "" },
        { "Ask_LogIn_State", false, -2, "", "" }, // depends on the login, checked below
        { "Cmd_Reboot", false, -1, "Result: Vantry doesn't support Web commands!", "" },
        { "cmd_login", false, -1, "Result: Vantry doesn't support Web commands!", "" },
    };
    // A fresh station per row keeps one row's changes, such as a login, from reaching the next.
    for (const bool loggedIn : { false, true }) {
        for (const Row& row : rows) {
            FakeStation station;
            station.loggedIn = loggedIn;
            // Channel 1 is the second camera, so call texts end in " 1".
            const Reply reply = run(station, 1, row.command, "pw");
            const std::string context = std::string(row.command) + (loggedIn ? " logged in" : " logged out");
            // Its answer follows the login instead of a fixed row: logged in gives 1 and "Logged
            // in!", logged out gives 0.
            if (std::string(row.command) == "Ask_LogIn_State") {
                EXPECT_EQ(reply.result, loggedIn ? 1 : 0) << context;
                EXPECT_EQ(reply.text, loggedIn ? "Result: Logged in!" : "Result: Logged out!") << context;
                continue;
            }
            // Login-gated rows while logged out must refuse with -1 before doing anything,
            // whatever the row would otherwise give.
            if (row.needsLogin && !loggedIn) {
                EXPECT_EQ(reply.result, -1) << context;
                EXPECT_EQ(reply.text, "Result: You must log in first!") << context;
                EXPECT_TRUE(station.calls.empty()) << context;
                continue;
            }
            EXPECT_EQ(reply.result, row.result) << context;
            EXPECT_EQ(reply.text, row.reply) << context;
            // An empty call string means the station must not be asked for anything, for example
            // stopping a recording that is not running.
            if (*row.call)
                EXPECT_EQ(station.calls, std::vector<std::string> { row.call }) << context;
            else
                EXPECT_TRUE(station.calls.empty()) << context;
        }
    }
}

TEST(RemoteCommands, StatesThatAreOnAndSwitchesThatAreAlreadyThere)
{
    FakeStation station;
    station.loggedIn = true;
    // Index 2 is the third camera, queried below through channel 2.
    station.recording[2] = true;
    station.detecting[2] = true;
    station.videoServer = true;
    station.webServer = false;
    EXPECT_EQ(run(station, 2, "Ask_Record_State", "pw").text, "Result: The video recording is on!");
    EXPECT_EQ(run(station, 2, "Ask_Detection_State", "pw").result, 1);
    EXPECT_EQ(run(station, 2, "Ask_Detection_State", "pw").text, "Result: The detection is on!");
    EXPECT_EQ(run(station, 0, "Ask_VideoServer_State", "pw").text, "Result: The video server is on!");
    EXPECT_EQ(run(station, 0, "Ask_WebServer_State", "pw").result, 0);
    // Starting what runs changes nothing and still succeeds.
    EXPECT_EQ(run(station, 2, "Cmd_Record_Start", "pw").result, 1);
    EXPECT_EQ(run(station, 2, "Cmd_Detection_Start", "pw").result, 1);
    EXPECT_EQ(run(station, 0, "Cmd_VideoServer_Start", "pw").result, 1);
    // Neither the state questions nor the starts of things already running made a call.
    EXPECT_TRUE(station.calls.empty());
    EXPECT_EQ(run(station, 2, "Cmd_Record_Stop", "pw").result, 1);
    // The camera is detecting, so stopping it sends the single toggle call.
    EXPECT_EQ(run(station, 2, "Cmd_Detection_Stop", "pw").result, 1);
    // The video server is station-wide, so channel 3 switches the same server that channel 0
    // queried.
    EXPECT_EQ(run(station, 3, "Cmd_VideoServer_Stop", "pw").result, 1);
    EXPECT_EQ(run(station, 0, "Cmd_WebServer_Start", "pw").result, 1);
    // Only the four stops and starts that changed something appear, in the order they were run.
    EXPECT_EQ(station.calls,
              (std::vector<std::string> { "record off 2", "toggle detection 2", "video server off", "web server on" }));
}

TEST(RemoteCommands, FailedStartsAreNotReportedAsStarted)
{
    FakeStation station;
    station.loggedIn = true;
    station.recordingStarts = false;
    station.webServer = false;
    station.webServerStarts = false;
    // Each of these two starts asks the station, so calls gets "record on 0" twice; the test does
    // not check calls here.
    EXPECT_EQ(run(station, 0, "Cmd_Record_Start", "pw").result, 0);
    EXPECT_EQ(run(station, 0, "Cmd_Record_Start", "pw").text, "Result: Cannot start the video recording!");
    // Reads off because the fake stored the failed outcome, matching the 0 result of the start.
    EXPECT_EQ(run(station, 0, "Ask_Record_State", "pw").result, 0);
    const Reply web = run(station, 0, "Cmd_WebServer_Start", "pw");
    EXPECT_EQ(web.result, 0);
    EXPECT_EQ(web.text, "Result: Cannot start web server!");
}

TEST(RemoteCommands, RefusalsChangeNothing)
{
    struct Case {
        const char* what;
        int channel;
        std::string command;
        std::string argument;
        std::string stationPassword;
        bool running;
        const char* reply;
    };
    // The rows fix the order of the checks. A wrong password is reported even for an unknown
    // command, so the password check comes before command lookup. An empty station password gives
    // "doesn't support" even though "pw" would not match it, and an empty argument gives "cannot
    // be executed" rather than a wrong password, so both come before the comparison.
    const Case cases[] = {
        { "wrong password for an Ask_ command", 0, "Ask_LogIn_State", "PW", "pw", true, "Result: The password is not correct!" },
        { "wrong password for a Cmd_ command", 0, "Cmd_LogIn", "pw ", "pw", true, "Result: The password is not correct!" },
        { "wrong password for an unknown command", 0, "Cmd_Other", "x", "pw", true, "Result: The password is not correct!" },
        { "no login password", 0, "Cmd_LogIn", "pw", "", true, "Result: Vantry doesn't support Web commands!" },
        { "no command", 0, "", "pw", "pw", true, "Result: The commmand cannot be executed!" },
        { "no password", 0, "Cmd_LogIn", "", "pw", true, "Result: The commmand cannot be executed!" },
        { "channel below 0", -1, "Cmd_LogIn", "pw", "pw", true, "Result: The commmand cannot be executed!" },
        { "channel above 3", 4, "Ask_Record_State", "pw", "pw", true, "Result: The commmand cannot be executed!" },
        { "station not running", 0, "Cmd_LogIn", "pw", "pw", false, "Result: The commmand cannot be executed!" },
    };
    // Every refusal must return -1 with no call and no login.
    for (const Case& c : cases) {
        FakeStation station;
        station.password = c.stationPassword;
        station.running = c.running;
        const Reply reply = run(station, c.channel, c.command, c.argument);
        EXPECT_EQ(reply.result, -1) << c.what;
        EXPECT_EQ(reply.text, c.reply) << c.what;
        EXPECT_TRUE(station.calls.empty()) << c.what;
        EXPECT_FALSE(station.loggedIn) << c.what;
    }
}

// Under WatchOnly, every Cmd_ word is refused before its password is checked, with a wrong or
// empty password and for unknown words too, and is not flagged as a wrong password. Ask_ words
// still need the right password.
TEST(RemoteCommands, TheWatchOnlyPasswordAsksButNeverSwitches)
{
    struct Case {
        std::string command;
        std::string argument;
        int result;
        const char* reply;
        bool wrongPassword;
    };
    // Logged in, so that nothing but the access itself can be what refuses a switch.
    const Case cases[] = {
        { "Cmd_Record_Start", "pw", -1, "Result: This password may only watch!", false },
        { "Cmd_LogIn", "wrong", -1, "Result: This password may only watch!", false },
        { "Cmd_Close", "", -1, "Result: This password may only watch!", false },
        { "Cmd_Anything", "pw", -1, "Result: This password may only watch!", false },
        { "Ask_Record_State", "pw", 0, "Result: The video recording is off!", false },
        { "Ask_LogIn_State", "pw", 1, "Result: Logged in!", false },
        { "Ask_LogIn_State", "wrong", -1, "Result: The password is not correct!", true },
        { "Inf_Connection", "10.0.0.9", 1, "Result: OK!", false },
    };
    for (const Case& c : cases) {
        FakeStation station;
        station.loggedIn = true;
        std::string text;
        // Starts as the opposite of the expected flag, so the check shows that runRemoteCommand
        // wrote it on every case.
        bool wrong = !c.wrongPassword;
        const int result = runRemoteCommand(station, 0, c.command, c.argument, text, RemoteAccess::WatchOnly, &wrong);
        EXPECT_EQ(result, c.result) << c.command;
        EXPECT_EQ(text, c.reply) << c.command;
        EXPECT_EQ(wrong, c.wrongPassword) << c.command << " counts as a wrong password";
        EXPECT_TRUE(station.calls.empty()) << c.command;
    }
    // The remote password keeps every right it has, and a wrong one is flagged for counting.
    FakeStation station;
    // With Full access a correct password clears the flag and starts recording; "pW" differs only
    // in case, yet returns -1 and sets the flag.
    station.loggedIn = true;
    std::string text;
    bool wrong = true;
    EXPECT_EQ(runRemoteCommand(station, 0, "Cmd_Record_Start", "pw", text, RemoteAccess::Full, &wrong), 1);
    EXPECT_FALSE(wrong);
    EXPECT_EQ(runRemoteCommand(station, 0, "Cmd_Record_Start", "pW", text, RemoteAccess::Full, &wrong), -1);
    EXPECT_TRUE(wrong);
}

// Inf_Connection works with no station password and a station that is not running.
TEST(RemoteCommands, ConnectionReportsNeedNoPassword)
{
    FakeStation station;
    station.password.clear();
    station.running = false;
    Reply reply = run(station, 1, "Inf_Connection", "10.0.0.5");
    EXPECT_EQ(reply.result, 1);
    EXPECT_EQ(reply.text, "Result: OK!");
    // Channel 7 is outside 0..3, so the entry goes to camera -1, which stands for the whole
    // station.
    reply = run(station, 7, "Inf_Connection", "10.0.0.6");
    EXPECT_EQ(reply.result, 1);
    ASSERT_EQ(station.connections.size(), 2u);
    EXPECT_EQ(station.connections[0].first, 1); // camera 2
    EXPECT_EQ(station.connections[0].second, "Internet browser requested a remote viewing at the IP address 10.0.0.5.");
    EXPECT_EQ(station.connections[1].first, -1); // the station as a whole
    // Without the address there is nothing to report.
    EXPECT_EQ(run(station, 1, "Inf_Connection", "").result, -1);
    EXPECT_EQ(station.connections.size(), 2u);
}

} // namespace
} // namespace vantry::station
