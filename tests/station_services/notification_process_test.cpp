// The station as a program, notifying of events: the report mail with its pictures through a
// real mail server, the pictures on a real FTP server, the user's program run without a shell,
// and mails that wait for a server that is down, also across a restart of the station.
#include "../station_hub/hub_test_support.h"

#include "mail_test_peers.h"
#include "station/services/mime_composer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <set>
#include <thread>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// environ is handed to posix_spawn, so the station inherits the variables that SetUp sets.
extern char** environ;

namespace vantry::station::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::MailServerPeer;
using test::jpegSize;
using test::jsonValue;
using test::readText;

const std::string kBin = VANTRY_TEST_BIN_DIR;

// Runs the vantry binary headless on the demo device as a child process. The destructor kills it
// with SIGKILL, so a test that fails early leaves no station running.
class Station {
public:
    Station()
    {
        std::string program = kBin + "/vantry";
        std::string headless = "--headless";
        std::string demo = "--demo";
        // posix_spawn takes non-const char pointers, hence the local string copies.
        char* argv[] = { program.data(), headless.data(), demo.data(), nullptr };
        // posix_spawn uses the path as given, without a PATH search. On failure pid_ becomes -1
        // and started() is false.
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0)
            pid_ = -1;
    }
    ~Station() { stop(SIGKILL); }
    bool started() const { return pid_ > 0; }
    // Sends the signal and waits for the end; the exit status, or -1.
    int stop(int signalNumber)
    {
        if (pid_ <= 0)
            return -1;
        ::kill(pid_, signalNumber);
        int status = -1;
        // waitpid with WNOHANG is polled for up to 20 s. If the child has not ended, SIGKILL and a
        // blocking waitpid reap it and -1 is reported.
        const bool ended = station::test::waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 20s);
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            status = -1;
        }
        // Clearing pid_ makes any later stop, including the destructor's, return -1 without
        // sending a signal.
        pid_ = -1;
        // This is the raw wait status: 0 means a normal exit with code 0.
        return status;
    }

private:
    pid_t pid_ = -1;
};

// Runs the command through the shell with all output discarded and returns system's raw status, 0
// on success.
int run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

size_t filesIn(const fs::path& folder)
{
    // With an error_code the iterator does not throw, so a missing folder counts as 0 files.
    std::error_code ec;
    size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec))
        count += entry.is_regular_file() ? 1 : 0;
    return count;
}

class NotificationProcessTest : public ::testing::Test {
protected:
    // These are set in this process's environment before any Station is spawned, so every station
    // inherits them.
    void SetUp() override
    {
        ::setenv("VANTRY_TEST_MAIL_RETRY_MS", "500", 1);
        ::setenv("VANTRY_TEST_AUDIO_SINK", "fakesink sync=true", 1);
        // The mail peer writes each received mail into this folder as mail-N.json, and the tests
        // read them as mail(1), mail(2) in order of arrival.
        fs::create_directories(received());
    }
    fs::path root() const { return folders_.root(); }
    fs::path received() const { return root() / "received"; }
    fs::path mail(int n) const { return received() / ("mail-" + std::to_string(n) + ".json"); }

    // Camera 1 on the demo device with notification and the manual trigger on.
    void writeSettings(const std::string& smtpServer, const std::string& notification)
    {
        folders_.write("vantry.ini",
                       "[Preference]\nsSiteName=SITE\n[Log]\nfCountInMotionEvents=1\n"
                       "[EmailServer]\nServer="
                           + smtpServer
                           + "\nUserName=station\nPW=s3cret\n"
                             "From=station@example.com\n"
                             "[ZtCAP01]\nVideoDevice=demo:camera:1\n"
                             "[State_ch01]\nfEnableEventNotification=1\nfEnableManualTrigger=1\n"
                             "nManualTriggerLength=1\n"
                             "[Notification_ch01]\n"
                           + notification);
    }
    // The station needs time after start before it accepts commands, so the send is retried for up
    // to 30 s until it exits with 0.
    bool trigger() const
    {
        return station::test::waitFor([] { return run(kBin + "/vantry --send trigger") == 0; }, 30s);
    }

    vantry::test::PrivateFolders folders_;
};

TEST_F(NotificationProcessTest, ManualTriggerMailsTheReportUploadsPicturesAndRunsTheProgramWithoutShell)
{
    // This server demands a login, so a mail arrives only if the station signs in with UserName
    // and PW from the settings.
    MailServerPeer smtp(received(), { "--auth-required" });
    ASSERT_GT(smtp.port(), 0);
    const fs::path ftpRoot = root() / "ftp-server";
    fs::create_directories(ftpRoot / "cams");
    // The same peer class runs an FTP script instead, serving ftpRoot to user cam with password
    // pw.
    MailServerPeer ftp(ftpRoot, { "--user", "cam", "--password", "pw" }, "ftp_peer.py");
    ASSERT_GT(ftp.port(), 0);

    // A script whose path has blanks and a ';': through a shell it would run "touch" too.
    const fs::path tools = root() / "my tools";
    fs::create_directories(tools);
    // The name holds blanks and a ';'. Run through a shell, it would create INJECTED in the
    // script's folder or the working directory, and both are checked.
    const fs::path script = tools / "notify;touch INJECTED";
    std::ofstream(script) << "#!/bin/sh\necho ran >> '" << (root() / "ran.txt").string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);

    writeSettings(smtp.address(),
                  "fEmail=1\nEmailTo=guard@example.com\nEmailPicNum=3\nEmailnSize=2\n"
                  "fFtp=1\nFtpPicNum=2\nFtpSize=3\nfFtpPassive=1\nFtplUserName=cam\nFtpPW=pw\n"
                  "FtpFtp=ftp://127.0.0.1:"
                      + std::to_string(ftp.port())
                      + "/cams\n"
                        "fExecProgram=1\nsProgram="
                      + script.string()
                      + "\n"
                        "fAlarm=1\nfAlarmLoop=1\n");
    Station station;
    ASSERT_TRUE(station.started());
    // Read before the trigger, so the date in the subject can be compared with it.
    const std::time_t before = std::time(nullptr);
    ASSERT_TRUE(trigger());

    ASSERT_TRUE(station::test::waitFor([&] { return fs::exists(mail(1)); }, 60s)) << folders_.read("vantry.log");
    EXPECT_TRUE(station::test::waitFor([&] { return filesIn(ftpRoot / "cams") == 2; }, 30s)) << folders_.read("vantry.log");
    // ran.txt holds exactly one line, so the program ran once.
    EXPECT_EQ(readText(root() / "ran.txt"), "ran\n") << "the program ran once";
    EXPECT_FALSE(fs::exists(tools / "INJECTED"));
    EXPECT_FALSE(fs::exists("INJECTED"));
    // The looping default sound stops when the one-second event ends.
    EXPECT_TRUE(station::test::waitFor(
        [&] { return folders_.read("vantry.log").find("Camera 1: the alarm stopped") != std::string::npos; }, 30s))
        << folders_.read("vantry.log");
    EXPECT_NE(folders_.read("vantry.log").find("Camera 1: the alarm sounds (" + folders_.file("sound/alarm.wav") + ")"),
              std::string::npos);
    // Exit status 0 after SIGTERM means the station ended normally with code 0.
    ASSERT_EQ(station.stop(SIGTERM), 0);

    const std::string json = readText(mail(1));
    EXPECT_EQ(jsonValue(json, "login"), "station");
    EXPECT_NE(json.find("\"rcpt_tos\": [\"guard@example.com\"]"), std::string::npos) << json.substr(0, 300);
    const std::string content = base64Decode(jsonValue(json, "content"));
    const std::regex report(R"( event report \(SITE - Camera 1\) - motion event occurred at (\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)\.)");
    std::smatch subject;
    ASSERT_TRUE(std::regex_search(content, subject, std::regex("Subject: ( event report[^\r\n]*)\r\n"))) << content;
    EXPECT_TRUE(std::regex_match(subject[1].str(), report)) << subject[1].str();
    // The body is quoted-printable: its soft line breaks go before it is compared.
    const std::string unfolded = std::regex_replace(content, std::regex("=\r\n"), "");
    EXPECT_NE(unfolded.find("\r\n\r\n" + subject[1].str() + "\r\n"), std::string::npos)
        << "the body is the report: " << content.substr(0, 1200);
    char stamp[32];
    // Local time in the same %Y/%m/%d form the subject uses.
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d", std::localtime(&before));
    EXPECT_NE(subject[1].str().find(stamp), std::string::npos);

    std::set<std::string> names;
    // Each quoted text starting with "C1-" is an attachment name. The set keeps each name once, so
    // three entries mean three different pictures.
    for (size_t at = 0; (at = json.find("\"C1-", at)) != std::string::npos; ++at) {
        const std::string name = json.substr(at + 1, json.find('"', at + 1) - at - 1);
        EXPECT_TRUE(std::regex_match(name, std::regex(R"(C1-\d{8}-\d{6}\.jpg)"))) << name;
        // Mail pictures must be 160x120, while the FTP pictures checked below are 80x60.
        EXPECT_EQ(jpegSize(base64Decode(jsonValue(json, name))), std::make_pair(160, 120)) << name;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 3u) << "three pictures a second apart have three names";

    for (const auto& entry : fs::directory_iterator(ftpRoot / "cams")) {
        EXPECT_TRUE(std::regex_match(entry.path().filename().string(), std::regex(R"(C1-\d{8}-\d{6}\.jpg)")));
        EXPECT_EQ(jpegSize(readText(entry.path())), std::make_pair(80, 60));
    }
    // Both spellings are counted, so the check holds whichever case the folder has.
    EXPECT_EQ(filesIn(folders_.file("Mail")) + filesIn(folders_.file("mail")), 0u) << "mail pictures are deleted";
    const auto entries = station::test::readLogFile(folders_.file("Log.Dat"));
    // Log.Dat must hold exactly one manual-trigger entry.
    EXPECT_EQ(station::test::countEntries(entries, "Manual triggered event.", 0), 1);
}

// The demo camera's moving picture is a motion event like any other: its report is mailed.
TEST_F(NotificationProcessTest, MotionOfTheDemoCameraIsMailed)
{
    MailServerPeer smtp(received(), { "--auth-required" });
    ASSERT_GT(smtp.port(), 0);
    writeSettings(smtp.address(), "fEmail=1\nEmailTo=guard@example.com\nEmailPicNum=1\nEmailnSize=2\n");
    std::string ini = folders_.read("vantry.ini");
    // Motion detection is switched on in the same [State_ch01] section, just before the
    // notification flag.
    ini.insert(ini.find("fEnableEventNotification=1\n"), "fEnableMotionDetection=1\n");
    folders_.write("vantry.ini", ini);
    Station station;
    ASSERT_TRUE(station.started());
    // The longer wait leaves time for the demo picture's movement to be detected.
    ASSERT_TRUE(station::test::waitFor([&] { return fs::exists(mail(1)); }, 90s)) << folders_.read("vantry.log");
    ASSERT_EQ(station.stop(SIGTERM), 0);
    const std::string content = base64Decode(jsonValue(readText(mail(1)), "content"));
    EXPECT_TRUE(std::regex_search(
        content,
        std::regex(
            R"(Subject:  event report \(SITE - Camera 1\) - motion event occurred at \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\r\n)")))
        << content.substr(0, 600);
    const auto entries = station::test::readLogFile(folders_.file("Log.Dat"));
    EXPECT_GE(station::test::countEntries(entries, "Motion event.", 0), 1);
}

TEST_F(NotificationProcessTest, MailsQueuedWhileTheServerIsDownArriveLaterAlsoAfterARestart)
{
    // Nothing listens on this port yet, so every send attempt fails to connect.
    const int port = test::freeLoopbackPort();
    writeSettings("127.0.0.1:" + std::to_string(port), "fEmail=1\nEmailTo=guard@example.com\nEmailSubject=first\n");
    {
        Station station;
        ASSERT_TRUE(station.started());
        ASSERT_TRUE(trigger());
        ASSERT_TRUE(station::test::waitFor(
            [&] { return folders_.read("vantry.log").find("SMTP: cannot connect") != std::string::npos; }, 30s))
            << "the failed try is logged: " << folders_.read("vantry.log");
        ASSERT_EQ(station.stop(SIGTERM), 0);
    }
    // The second run gets another subject, so the two mails can be told apart.
    writeSettings("127.0.0.1:" + std::to_string(port), "fEmail=1\nEmailTo=guard@example.com\nEmailSubject=second\n");
    Station station;
    ASSERT_TRUE(station.started());
    // The event ends after a second; a new trigger is only taken once the first ended.
    ASSERT_TRUE(trigger());

    // The server starts only after both mails are queued, on the port both runs were set to use.
    MailServerPeer smtp(received(), { "--port", std::to_string(port) });
    ASSERT_EQ(smtp.port(), port);
    ASSERT_TRUE(station::test::waitFor([&] { return fs::exists(mail(2)); }, 60s)) << folders_.read("vantry.log");
    EXPECT_NE(base64Decode(jsonValue(readText(mail(1)), "content")).find("Subject: second\r\n"), std::string::npos)
        << "the newest goes first";
    EXPECT_NE(base64Decode(jsonValue(readText(mail(2)), "content")).find("Subject: first\r\n"), std::string::npos)
        << "the mail of the first run survived the restart";
    ASSERT_EQ(station.stop(SIGTERM), 0);
    // Each queued mail is delivered once: there is no third.
    EXPECT_FALSE(fs::exists(mail(3)));
}

// kill -9 while the event mail's pictures are still being taken: the mail is not lost, and the
// pictures taken so far go out with it after the next start instead of staying in Mail/.
TEST_F(NotificationProcessTest, AMailSurvivesTheStationKilledWhileItsPicturesAreTaken)
{
    MailServerPeer smtp(received(), { "--auth-required" });
    ASSERT_GT(smtp.port(), 0);
    writeSettings(smtp.address(), "fEmail=1\nEmailTo=guard@example.com\nEmailPicNum=5\nEmailnSize=2\n");
    std::set<std::string> taken;
    {
        Station station;
        ASSERT_TRUE(station.started());
        ASSERT_TRUE(trigger());
        const auto triggered = std::chrono::steady_clock::now();
        // Killed 0.8 s after the trigger, or at the first picture when the camera was slower.
        const auto hasPicture = [&] {
            std::error_code ec;
            for (const auto& entry : fs::recursive_directory_iterator(folders_.file("Mail"), ec))
                if (entry.path().extension() == ".jpg")
                    return true;
            return false;
        };
        ASSERT_TRUE(station::test::waitFor(hasPicture, 30s)) << folders_.read("vantry.log");
        // If the first picture came after 0.8 s, sleep_until returns at once.
        std::this_thread::sleep_until(triggered + 800ms);
        station.stop(SIGKILL);
        // The names are collected after the child has been reaped, so no more pictures can appear
        // while they are listed.
        for (const auto& entry : fs::recursive_directory_iterator(folders_.file("Mail")))
            if (entry.path().extension() == ".jpg")
                taken.insert(entry.path().filename().string());
    }
    EXPECT_FALSE(fs::exists(mail(1))) << "five pictures take four seconds: nothing went out before the kill";

    Station station;
    ASSERT_TRUE(station.started());
    ASSERT_TRUE(station::test::waitFor([&] { return fs::exists(mail(1)); }, 60s)) << folders_.read("vantry.log");
    const std::string json = readText(mail(1));
    const std::string content = base64Decode(jsonValue(json, "content"));
    EXPECT_TRUE(
        std::regex_search(content, std::regex(R"(Subject:  event report \(SITE - Camera 1\) - motion event occurred at )")))
        << content.substr(0, 600);
    // Every picture on disk at the kill must appear as a quoted attachment name in the delivered
    // mail.
    for (const std::string& name : taken)
        EXPECT_NE(json.find("\"" + name + "\""), std::string::npos) << name << " was taken and must go with the mail";
    // Within 10 s the Mail folder must be empty of files, pictures and job files alike.
    EXPECT_TRUE(station::test::waitFor([&] { return filesIn(folders_.file("Mail")) == 0; }, 10s))
        << "no picture or job is left behind";
    ASSERT_EQ(station.stop(SIGTERM), 0);
    // The mail recovered after the restart is sent only once.
    EXPECT_FALSE(fs::exists(mail(2)));
}

} // namespace
} // namespace vantry::station::services
