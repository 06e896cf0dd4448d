// Nothing a test starts outlives it: not the child, not what the child started (a station's
// gateray and vyvserver), not even what left the child's process group.
#include "test_support/child_process.h"
#include "test_support/temp_folder.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <sys/types.h>
#include <unistd.h>

namespace vantry::test {
namespace {

using namespace std::chrono_literals;

// The number a child wrote into the file, once it is there.
pid_t pidFrom(const std::string& file)
{
    pid_t pid = -1;
    waitFor(
        [&] {
            std::ifstream in(file);
            return static_cast<bool>(in >> pid);
        },
        10s);
    return pid;
}

// Running, and not merely a zombie waiting to be reaped.
bool alive(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

pid_t parentOf(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return close == std::string::npos ? -1 : static_cast<pid_t>(std::atol(text.c_str() + close + 4));
}

TEST(ChildProcess, WhatTheChildStartedEndsWithIt)
{
    TempFolder folder;
    struct Case {
        const char* what;
        const char* script; // writes the grandchild's pid into $1
        bool childEndsFirst;
    };
    const Case cases[] = {
        { "the child still runs", "sleep 300 & echo $! > \"$1\"; wait", false },
        // Orphaned, the grandchild comes to the test program rather than to init.
        { "the child ended first", "sleep 300 & echo $! > \"$1\"", true },
    };
    for (const Case& c : cases) {
        const std::string file = folder.file(std::string("pid-") + (c.childEndsFirst ? "orphan" : "child"));
        auto child = std::make_unique<ChildProcess>(std::vector<std::string> { "/bin/sh", "-c", c.script, "sh", file });
        const pid_t grandchild = pidFrom(file);
        ASSERT_GT(grandchild, 0) << c.what;
        EXPECT_EQ(::getpgid(grandchild), child->group()) << c.what << ": one process group";
        if (c.childEndsFirst) {
            EXPECT_EQ(child->wait(10s), 0) << c.what;
            EXPECT_TRUE(alive(grandchild)) << c.what;
            EXPECT_EQ(parentOf(grandchild), ::getpid()) << c.what << ": adopted";
        }
        child.reset();
        EXPECT_TRUE(waitFor([&] { return !alive(grandchild); }, 5s)) << c.what;
        // Reaped as well, not left a zombie of this program.
        EXPECT_TRUE(waitFor([&] { return ::kill(grandchild, 0) != 0; }, 5s)) << c.what;
    }
}

// Run by the next test as a program of its own: starts a process that leaves every group
// (as a daemon would) and exits normally.
TEST(ChildProcess, LeaveADaemonBehind)
{
    const char* file = std::getenv("VANTRY_TEST_DAEMON_PID");
    if (!file)
        GTEST_SKIP() << "only as the helper of the next test";
    ChildProcess daemon({ "/usr/bin/setsid", "-f", "/bin/sh", "-c", "echo $$ > \"$1\"; exec sleep 300", "sh", file });
    ASSERT_GT(pidFrom(file), 0);
}

TEST(ChildProcess, ATestProgramEndsEverythingItStartedWhenItExits)
{
    TempFolder folder;
    const std::string file = folder.file("daemon-pid");
    ChildProcess program(
        { std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=ChildProcess.LeaveADaemonBehind" },
        { "VANTRY_TEST_DAEMON_PID=" + file });
    EXPECT_EQ(program.wait(30s), 0);
    const pid_t daemon = pidFrom(file);
    ASSERT_GT(daemon, 0);
    EXPECT_TRUE(waitFor([&] { return !alive(daemon); }, 5s)) << "a process in a session of its own";
}

} // namespace
} // namespace vantry::test
