// vyplayer as a program: one instance per user, a file given on the command line, the login
// gate, and failures kept in its text log.
#include "common/endpoint_names.h"
#include "platform/endpoint.h"
#include "player/player_texts.h"
#include "player_fixtures.h"
#include "test_support/private_folders.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

// Passed to posix_spawn, so the program gets this process's environment, including the offscreen
// setting made below.
extern char** environ;

namespace vantry::player {
namespace {

const std::string kBin = VANTRY_TEST_BIN_DIR;

// The condition is checked before the deadline, so it runs at least once. With a zero limit a
// false result returns at once.
bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Starts vyplayer with the given arguments. If it is still running when the object is destroyed,
// it is killed and reaped.
class Player {
public:
    explicit Player(std::vector<std::string> arguments)
    {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Set in this process before spawning, so the program's Qt runs without a display.
        arguments.insert(arguments.begin(), kBin + "/vyplayer");
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
    }
    ~Player()
    {
        // Kill and reap, so no program outlives the test and no zombie is left behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status once the program ended within the limit, else -1.
    int exitStatus(std::chrono::seconds limit)
    {
        int status = 0;
        // The WNOHANG poll returns the pid only once the program has ended.
        if (pid_ <= 0 || !WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit))
            return -1;
        // The process is reaped, so the destructor must not signal that pid again.
        pid_ = -1;
        // An end by a signal also gives -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

} // namespace

TEST(PlayerProgram, OneInstancePlaysAFileAndClosesOnRequest)
{
    test::PrivateFolders folders;
    test::PlayerRecordSpec spec;
    spec.start = 1'700'000'000;
    const std::string record = test::WritePlayerRecord(folders.root(), spec);
    ASSERT_FALSE(record.empty());

    Player first({ "/pass", record });
    // The window class appears once the first instance is running.
    ASSERT_TRUE(WaitFor([] { return platform::findWindow(common::endpoint::kPlayerClass) != platform::kNoWindow; },
                        std::chrono::seconds(20)));
    Player second({ "/pass" });
    EXPECT_EQ(second.exitStatus(std::chrono::seconds(20)), 0) << "a second start hands over to the first and ends";
    // A zero limit makes this a single check that the first instance has not ended.
    EXPECT_EQ(first.exitStatus(std::chrono::seconds(0)), -1) << "the first still runs";
    ASSERT_TRUE(platform::postMessage(platform::findWindow(common::endpoint::kPlayerClass), platform::kMsgClose, 0, 0));
    EXPECT_EQ(first.exitStatus(std::chrono::seconds(20)), 0);
}

TEST(PlayerProgram, LoginGateAndFailuresInTheLog)
{
    test::PrivateFolders folders;
    // A mask in the settings turns on the login gate. Without "/pass" the program asks for a
    // password.
    folders.write("vantry.ini", "[Preference]\nfHasMask=1\nMaskData=1-2-3-4-5\n");
    Player gated({});
    EXPECT_EQ(gated.exitStatus(std::chrono::seconds(20)), 1) << "nobody can type the password without a display";
    EXPECT_NE(folders.read("VYPlayer.Log").find("login refused"), std::string::npos);

    folders.write("junk.avi", std::string(4000, 'x'));
    // "/pass" passes the gate. The file cannot be opened, but the program keeps running with its
    // window.
    Player passed({ "/pass", folders.file("junk.avi") });
    ASSERT_TRUE(
        WaitFor([&] { return folders.read("VYPlayer.Log").find("FAILED(hr=0x") != std::string::npos; }, std::chrono::seconds(20)))
        << folders.read("VYPlayer.Log");
    ASSERT_TRUE(WaitFor([] { return platform::findWindow(common::endpoint::kPlayerClass) != platform::kNoWindow; },
                        std::chrono::seconds(20)));
    // The program logged the failure and must still end normally when its window is asked to
    // close.
    platform::postMessage(platform::findWindow(common::endpoint::kPlayerClass), platform::kMsgClose, 0, 0);
    EXPECT_EQ(passed.exitStatus(std::chrono::seconds(20)), 0);
}

} // namespace vantry::player
