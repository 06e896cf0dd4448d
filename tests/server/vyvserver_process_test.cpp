// vyvserver as a program: with the offscreen platform and without any display, started hidden,
// it binds to a station that appears after it and ends when the station closes it.
#include "server_test_support.h"

#include "platform/endpoint.h"
#include "test_support/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace vantry::server {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Starts the built vyvserver as a child process with changed environment variables, waits for its
// main and connections windows, and only then creates a station endpoint, so the server has to
// find a station that appears after it. The station records every message it hears, and the
// server's registration must carry the server window's own handle. The test then posts a close
// message, waits for the exit status and reads the log for the start and binding lines. This runs
// once with the offscreen platform and once with neither platform nor display given a value,
// expecting status 0 both times.
struct Environment {
    const char* qpa;
    const char* display;
};

int runServerUntilClosed(const Environment& env, const PrivateFolders& folders)
{
    // Each entry is either NAME=value or a bare name with no value; WAYLAND_DISPLAY is always
    // bare.
    const std::vector<std::string> changes = {
        env.qpa ? std::string("QT_QPA_PLATFORM=") + env.qpa : std::string("QT_QPA_PLATFORM"),
        env.display ? std::string("DISPLAY=") + env.display : std::string("DISPLAY"),
        "WAYLAND_DISPLAY",
        "VANTRY_SHOW=hide",
    };
    vantry::test::ChildProcess program({ vantry::test::builtProgram("vyvserver") }, changes);
    // -1 stands for a program that never started, which the caller's comparison with 0 reports as
    // a failure.
    if (!program.started())
        return -1;

    // The station comes after the server: the server finds it and registers.
    std::vector<platform::Message> heard;
    EXPECT_TRUE(waitFor([] { return platform::findWindow("VYVServer") != platform::kNoWindow; }, 10s));
    EXPECT_TRUE(waitFor(
        [] { return platform::findWindowByTitle("Current Connections from Remote Programs") != platform::kNoWindow; }, 10s));
    auto station = platform::Endpoint::create("VYWatch", "", [&heard](const platform::Message& m) {
        heard.push_back(m);
        return 1;
    });
    EXPECT_TRUE(station);
    const bool registered = waitFor(
        [&] {
            for (const auto& m : heard)
                if (m.msg == msg::kServerRegisters)
                    return true;
            return false;
        },
        3s);
    EXPECT_TRUE(registered);
    if (registered) {
        const platform::WindowHandle server = platform::findWindow("VYVServer");
        for (const auto& m : heard) {
            if (m.msg == msg::kServerRegisters) {
                // The registration's lParam must equal the window found by the name "VYVServer".
                EXPECT_EQ(static_cast<platform::WindowHandle>(m.lParam), server);
            }
        }
    }

    platform::postMessage(platform::findWindow("VYVServer"), platform::kMsgClose, 0, 0);
    const int status = program.wait(10s);
    // The station is released only after the server has exited.
    station.reset();
    std::ifstream log(folders.data() + "/vyvserver.Log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("vyvserver starts."), std::string::npos) << text;
    EXPECT_NE(text.find("Bound to the station"), std::string::npos) << text;
    return status;
}

TEST(VyvserverProcess, OffscreenAndWithoutDisplay)
{
    application();
    const Environment environments[] = { { "offscreen", nullptr }, { nullptr, nullptr } };
    for (const Environment& env : environments) {
        SCOPED_TRACE(env.qpa ? env.qpa : "no display");
        // A fresh folder per environment keeps each run's log apart.
        PrivateFolders folders;
        EXPECT_EQ(runServerUntilClosed(env, folders), 0);
    }
}

} // namespace
} // namespace vantry::server
