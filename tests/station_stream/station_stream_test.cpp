// End to end: the headless demo station starts the stream server, which serves camera 1 to a
// viewer written here; ffmpeg decodes what arrived, and the demo's motion reaches the viewer
// as an event.
#include "server_test_support.h"

#include "common/log_texts.h"
#include "platform/endpoint.h"
#include "test_support/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

namespace vantry::server {
namespace {

using namespace test;
using namespace vantry::stream;
using namespace std::chrono_literals;

// Where the build put the station program.
const std::string kBin = VANTRY_TEST_BIN_DIR;

using Process = vantry::test::ChildProcess;

// Reads the whole file in binary. A missing file gives an empty string, which lets callers paste
// logs into failure messages without checks.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Looks for the entry the station writes to Log.Dat when a viewer from this host connects. The
// test's config turns that logging on.
bool hasConnectionEntry(const std::string& logPath)
{
    const std::string bytes = readFile(logPath);
    return bytes.find("Remote program requested a remote viewing at the IP address  127.0.0.1:") != std::string::npos;
}

// Decodes a raw H.263 stream with ffmpeg; the number of pictures, or -1 when ffmpeg failed.
int decodedPictures(const std::string& stream, int width, int height, const std::string& folder)
{
    // Both paths are quoted for the shell, and ffmpeg's errors go to ffmpeg.err so the caller can
    // show them.
    const std::string out = folder + "/decoded.yuv";
    const std::string command = "ffmpeg -nostdin -v error -f h263 -i '" + stream + "' -f rawvideo -pix_fmt yuv420p -y '" + out
        + "' 2>'" + folder + "/ffmpeg.err'";
    if (std::system(command.c_str()) != 0)
        return -1;
    const size_t bytes = readFile(out).size();
    // yuv420p takes width * height * 3 / 2 bytes per picture. At 320 x 240 that is 115200, so
    // 1152000 bytes count as 10 pictures.
    return static_cast<int>(bytes / (static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2));
}

// The stream server started for this test's runtime folder (there may be others on the box).
pid_t serverProcess(const std::string& runtimeFolder)
{
    // Only all-digit /proc entries are processes. Others such as "self" are skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string command = readFile(entry.path().string() + "/cmdline");
        if (command.find("/vyvserver") == std::string::npos)
            continue;
        const std::string environment = readFile(entry.path().string() + "/environ");
        // Each environment entry ends in a NUL. Requiring one after the folder keeps a longer path
        // that merely begins with it from matching.
        if (environment.find("XDG_RUNTIME_DIR=" + runtimeFolder + '\0') != std::string::npos)
            return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

TEST(StationStream, DemoStationServesCameraOneToAViewer)
{
    application();
    PrivateFolders folders;
    const uint16_t port = freePort();
    // Motion detection on camera 1 makes the demo raise events. fCountInRemoteConnections makes
    // the station log each viewer's connection.
    std::ofstream(folders.data() + "/vantry.ini")
        << "[VideoServer]\nfEnable=1\nnTCPPort=" << port
        << "\n[State_ch01]\nfEnableMotionDetection=1\n[Log]\nfCountInRemoteConnections=1\n";

    Process station({ kBin + "/vantry", "--headless", "--demo" });
    ASSERT_GT(station.pid(), 0);

    // The station starts the server, the server registers, the station lets it listen.
    std::unique_ptr<TestClient> client;
    // Each try builds a new client. The loop ends once the station has started a server that
    // accepts.
    const bool connected = waitFor(
        [&] {
            client = std::make_unique<TestClient>(port);
            if (client->connected())
                return true;
            std::this_thread::sleep_for(100ms);
            return false;
        },
        30s);
    ASSERT_TRUE(connected) << readFile(folders.data() + "/vantry.log") << readFile(folders.data() + "/vyvserver.Log");

    const int rate = 5;
    ASSERT_TRUE(client->handshake(0, { 5, 0, static_cast<uint32_t>(rate), 0 })) << readFile(folders.data() + "/vyvserver.Log");
    ASSERT_TRUE(client->videoFormat);
    const int width = client->videoFormat->width;
    const int height = client->videoFormat->height;
    EXPECT_GT(width, 0);

    // Frames of camera 1 at the requested rate, the first one a key frame.
    const std::string streamPath = folders.root() + "/received.h263";
    std::ofstream stream(streamPath, std::ios::binary);
    int keys = 0, deltas = 0;
    bool sawEventOn = false;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point firstFrame {}, lastFrame {};
    // Frames are gathered for 4 s. Any event-on seen meanwhile is remembered, since nextOf later
    // would not see it again.
    while (std::chrono::steady_clock::now() - start < 4s) {
        auto message = client->next(2s);
        ASSERT_TRUE(message) << "the stream stopped";
        if (message->code == MSG_EVENT_ON)
            sawEventOn = true;
        if (message->code != MSG_KEY_FRAME && message->code != MSG_DELTA_FRAME)
            continue;
        if (keys + deltas == 0) {
            EXPECT_EQ(message->code, MSG_KEY_FRAME);
            firstFrame = std::chrono::steady_clock::now();
        }
        lastFrame = std::chrono::steady_clock::now();
        (message->code == MSG_KEY_FRAME ? keys : deltas) += 1;
        // Frame payloads are joined into one raw H.263 stream for ffmpeg.
        stream.write(reinterpret_cast<const char*>(message->payload.data()),
                     static_cast<std::streamsize>(message->payload.size()));
    }
    stream.close();
    const int frames = keys + deltas;
    const double seconds = std::chrono::duration<double>(lastFrame - firstFrame).count();
    ASSERT_GT(frames, 3);
    EXPECT_GE(keys, 1);
    EXPECT_GE(deltas, 1);
    // The time spans frames - 1 gaps. For example, 21 frames over 4.0 s measure 5.0 per second.
    const double measured = (frames - 1) / seconds;
    EXPECT_NEAR(measured, rate, 1.0) << frames << " frames in " << seconds << " s";
    // Every received frame must decode to one picture, or ffmpeg's -1 fails the check.
    EXPECT_EQ(decodedPictures(streamPath, width, height, folders.root()), frames) << readFile(folders.root() + "/ffmpeg.err");

    // The demo picture moves: detection on camera 1 starts an event, which the viewer hears.
    if (!sawEventOn)
        sawEventOn = client->nextOf(MSG_EVENT_ON, 40s).has_value();
    EXPECT_TRUE(sawEventOn) << readFile(folders.data() + "/vantry.log");
    EXPECT_TRUE(hasConnectionEntry(folders.data() + "/Log.Dat"));

    // A server that dies is started again by the station, and viewers get back in.
    const pid_t server = serverProcess(folders.root() + "/run");
    ASSERT_GT(server, 0);
    ::kill(server, SIGKILL);
    EXPECT_TRUE(client->closedWithin(5s));
    const bool back = waitFor(
        [&] {
            client = std::make_unique<TestClient>(port);
            if (client->connected()) {
                // Connecting is not enough: the new server must also greet the viewer with
                // MSG_HELLO.
                auto hello = client->next(1s);
                if (hello && hello->code == MSG_HELLO)
                    return true;
            }
            std::this_thread::sleep_for(200ms);
            return false;
        },
        20s);
    EXPECT_TRUE(back) << readFile(folders.data() + "/vantry.log");
    // A different process id shows the station started a new server.
    EXPECT_NE(serverProcess(folders.root() + "/run"), server);

    // Closing the station closes the server.
    ::kill(station.pid(), SIGTERM);
    EXPECT_EQ(station.wait(20s), 0);
    EXPECT_TRUE(client->closedWithin(10s));
    // The server's endpoint name disappears once the server process ends.
    EXPECT_TRUE(waitFor([] { return platform::findWindow("VYVServer") == platform::kNoWindow; }, 10s));
}

TEST(StationStream, BackToBackViewersOfTheDemoStationAllGetPictures)
{
    application();
    PrivateFolders folders;
    const uint16_t port = freePort();
    std::ofstream(folders.data() + "/vantry.ini") << "[VideoServer]\nfEnable=1\nnTCPPort=" << port << "\n";
    Process station({ kBin + "/vantry", "--headless", "--demo" });
    ASSERT_GT(station.pid(), 0);
    std::unique_ptr<TestClient> previous;
    ASSERT_TRUE(waitFor(
        [&] {
            previous = std::make_unique<TestClient>(port);
            if (previous->connected())
                return true;
            std::this_thread::sleep_for(100ms);
            return false;
        },
        30s))
        << readFile(folders.data() + "/vantry.log");
    ASSERT_TRUE(previous->handshake(0, { 5, 0, 15, 0 }));
    ASSERT_TRUE(previous->nextOf(MSG_KEY_FRAME, 10s));

    // Each viewer comes as the one before it leaves.
    for (int viewer = 2; viewer <= 10; ++viewer) {
        SCOPED_TRACE("viewer " + std::to_string(viewer));
        // The new viewer connects before the old one is dropped, so the server briefly holds two
        // connections.
        auto next = std::make_unique<TestClient>(port);
        ASSERT_TRUE(next->connected());
        previous.reset();
        ASSERT_TRUE(next->handshake(0, { 5, 0, 15, 0 }));
        int frames = 0;
        // At the requested 15 per second, 1.5 s leaves room for far more than 3 frames.
        for (const Message& m : next->collect(1500ms))
            frames += m.code == MSG_KEY_FRAME || m.code == MSG_DELTA_FRAME ? 1 : 0;
        EXPECT_GE(frames, 3) << readFile(folders.data() + "/vyvserver.Log");
        previous = std::move(next);
    }
    previous.reset();
    ::kill(station.pid(), SIGTERM);
    EXPECT_EQ(station.wait(20s), 0);
}

TEST(StationStream, AnRgb24CameraStreams)
{
    application();
    PrivateFolders folders;
    const uint16_t port = freePort();
    // Camera 1 captures RGB24, which the station publishes top row first.
    std::ofstream(folders.data() + "/vantry.ini")
        << "[VideoServer]\nfEnable=1\nnTCPPort=" << port << "\n[VideoSize_ch01]\nbiWidth=320\nbiHeight=240\nbiCompression=0\n";
    Process station({ kBin + "/vantry", "--headless", "--demo" });
    ASSERT_GT(station.pid(), 0);
    std::unique_ptr<TestClient> client;
    ASSERT_TRUE(waitFor(
        [&] {
            client = std::make_unique<TestClient>(port);
            if (client->connected())
                return true;
            std::this_thread::sleep_for(100ms);
            return false;
        },
        30s))
        << readFile(folders.data() + "/vantry.log");
    ASSERT_TRUE(client->handshake(0, { 5, 0, 15, 0 })) << readFile(folders.data() + "/vyvserver.Log");
    ASSERT_TRUE(client->videoFormat);
    // The viewer must be told the configured size.
    EXPECT_EQ(client->videoFormat->width, 320);
    EXPECT_EQ(client->videoFormat->height, 240);
    EXPECT_TRUE(client->nextOf(MSG_KEY_FRAME, 10s));
    EXPECT_TRUE(client->nextOf(MSG_DELTA_FRAME, 5s));
    client.reset();
    ::kill(station.pid(), SIGTERM);
    EXPECT_EQ(station.wait(20s), 0);
}

TEST(StationStream, AServerThatCannotListenIsLoggedByTheStation)
{
    application();
    PrivateFolders folders;
    // The test holds the port the station's server is told to use.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const uint16_t port = ntohs(address.sin_port);
    std::ofstream(folders.data() + "/vantry.ini") << "[VideoServer]\nfEnable=1\nnTCPPort=" << port << "\n";

    Process station({ kBin + "/vantry", "--headless", "--demo" });
    ASSERT_GT(station.pid(), 0);
    // The port number is formatted into the text, so only this station's failure matches.
    const std::string expected = "Video server: Cannot listen on TCP port " + std::to_string(port) + ":";
    const bool logged =
        waitFor([&] { return readFile(folders.data() + "/vantry.log").find(expected) != std::string::npos; }, 30s);
    EXPECT_TRUE(logged) << readFile(folders.data() + "/vantry.log") << readFile(folders.data() + "/vyvserver.Log");
    const std::string text = readFile(folders.data() + "/vantry.log");
    // The error name must come after the failure text, not anywhere earlier in the log.
    EXPECT_NE(text.find("EADDRINUSE", text.find(expected)), std::string::npos) << text;
    // The operation log has it too, beside "Start video server.".
    EXPECT_TRUE(waitFor([&] { return readFile(folders.data() + "/Log.Dat").find(expected) != std::string::npos; }, 5s));
    EXPECT_NE(readFile(folders.data() + "/Log.Dat").find("Start video server."), std::string::npos);

    ::kill(station.pid(), SIGTERM);
    // The held port is closed only after the station has exited.
    EXPECT_EQ(station.wait(20s), 0);
    ::close(holder);
}

} // namespace
} // namespace vantry::server
