/*
 * Checks how startProgram passes a program its arguments, show mode, working folder and open
 * descriptors. It starts the child test program in dump-args mode, which writes what it received
 * into the file named by its first argument. The dump helper reads that file back: one "arg:" line
 * per argument, then the show, cwd and fds lines, as the tests index them. The last test checks
 * the end code the starter is told.
 */
#include "platform/program_launcher.h"
#include "test_support.h"

#include <atomic>
#include <memory>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace vantry::platform {
namespace {

using test::waitUntil;

class ProgramLauncherTest : public test::PlatformTest {
protected:
    // Runs the child's argument dump and returns its lines.
    std::vector<std::string> dump(const std::vector<std::string>& arguments, ShowMode show, const std::string& workingFolder = {})
    {
        // Each call gets its own name (dump1, dump2, ...), so the wait below cannot be met by the
        // file of an earlier run in the same test.
        const std::string out = (root() / ("dump" + std::to_string(++runs_))).string();
        std::vector<std::string> all = { "dump-args", out };
        all.insert(all.end(), arguments.begin(), arguments.end());
        EXPECT_TRUE(startProgram(test::childProgram(), all, show, workingFolder));
        EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(out); }));
        std::ifstream in(out);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    int runs_ = 0;
};

TEST_F(ProgramLauncherTest, ArgumentsArriveUnchangedAndNothingIsInterpreted)
{
    // These hold quotes, variables, command substitution, a glob, redirection and an empty string.
    // Any shell or word splitting on the way would change the line count or the text of a line.
    const std::vector<std::string> arguments = {
        "/pass", "two words", "\"quoted\"", "it's", "a;b", "$HOME", "`id`", "$(id)", "*", "", "back\\slash", "x > y",
    };
    const std::vector<std::string> lines = dump(arguments, ShowMode::Normal);
    ASSERT_EQ(lines.size(), arguments.size() + 3);
    for (std::size_t i = 0; i < arguments.size(); ++i)
        EXPECT_EQ(lines[i], "arg:" + arguments[i]);
}

TEST_F(ProgramLauncherTest, HiddenStartSetsTheShowVariableAndANormalStartClearsIt)
{
    EXPECT_EQ(dump({}, ShowMode::Hidden).at(0), "show:hide");
    // Starting a child hidden leaves this process's own environment alone, so it still asks for a
    // normal show.
    EXPECT_EQ(requestedShowMode(), ShowMode::Normal);
    // A program started hidden does not pass "hidden" on to what it starts itself.
    ::setenv("VANTRY_SHOW", "hide", 1);
    EXPECT_EQ(requestedShowMode(), ShowMode::Hidden);
    // With this process now marked hidden, a normal start takes the variable out of the child's
    // environment instead of passing it on.
    EXPECT_EQ(dump({}, ShowMode::Normal).at(0), "show:<unset>");
}

TEST_F(ProgramLauncherTest, StartsInTheWorkingFolderWhenGiven)
{
    const auto lines = dump({}, ShowMode::Normal, root().string());
    // The child reports its folder with links resolved, so root() is compared in canonical form.
    EXPECT_EQ(lines.at(1), "cwd:" + std::filesystem::canonical(root()).string());
}

TEST_F(ProgramLauncherTest, OnlyTheStandardDescriptorsPassToTheProgram)
{
    // As a library would leave it: no close-on-exec.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    const auto lines = dump({}, ShowMode::Normal);
    ::close(leaked);
    // Nothing after the colon means the child saw no descriptor beyond 0 to 2, so the leaked one
    // was closed on the way.
    EXPECT_EQ(lines.at(2), "fds:");
}

TEST_F(ProgramLauncherTest, ReportsWhatCannotBeStarted)
{
    const std::string notExecutable = (root() / "plain.txt").string();
    std::ofstream(notExecutable) << "text";
    struct Case {
        const char* what;
        std::string program;
        std::string workingFolder;
    };
    const Case cases[] = {
        { "missing program", (root() / "no-such-program").string(), {} },
        { "missing program in PATH", "vantry-no-such-program", {} },
        { "not executable", notExecutable, {} },
        { "a folder", root().string(), {} },
        { "empty name", "", {} },
        { "missing working folder", test::childProgram(), (root() / "gone").string() },
    };
    for (const Case& c : cases)
        EXPECT_FALSE(startProgram(c.program, { "dump-args", (root() / "x").string() }, ShowMode::Normal, c.workingFolder))
            << c.what;
    // Only a child that ran dump-args would write x. Its absence shows that no case started
    // anything, including the valid program given a missing folder.
    EXPECT_FALSE(std::filesystem::exists(root() / "x"));
    EXPECT_FALSE(openDocument(""));
}

TEST_F(ProgramLauncherTest, FinishedProgramsLeaveNoZombie)
{
    pid_t child = -1;
    // The fifth argument receives the child's process id. true exits at once, so only its reaping
    // is left to watch.
    ASSERT_TRUE(startProgram("true", {}, ShowMode::Normal, {}, &child));
    ASSERT_GT(child, 0);
    // Once reaped, the process id is gone altogether.
    EXPECT_TRUE(waitUntil([&] { return ::kill(child, 0) != 0 && errno == ESRCH; }));
}

// Whoever started a program hears how it ended (the Help command needs to know whether the
// opener found a program that shows the manual).
TEST_F(ProgramLauncherTest, TheStarterHearsHowTheProgramEnded)
{
    struct Case {
        const char* script;
        int code;
    };
    // A shell killed by a signal is reported as 128 plus the signal number, so SIGTERM gives 128 +
    // 15 = 143.
    for (const Case& c : { Case { "exit 0", 0 }, Case { "exit 4", 4 }, Case { "kill -TERM $$", 128 + SIGTERM } }) {
        // Shared with the reaper thread, which may outlive a failed wait.
        const auto ended = std::make_shared<std::atomic<int>>(-1000);
        // The last argument is called with the end code; -1000 stays until then, since no case can
        // end with it.
        ASSERT_TRUE(startProgram("sh", { "-c", c.script }, ShowMode::Normal, {}, nullptr, [ended](int code) { *ended = code; }));
        EXPECT_TRUE(waitUntil([&] { return *ended != -1000; })) << c.script;
        EXPECT_EQ(*ended, c.code) << c.script;
    }
}

} // namespace
} // namespace vantry::platform
