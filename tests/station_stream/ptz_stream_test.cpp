// End to end: a viewer's PTZ commands go through the stream server to the headless demo
// station, which writes them to camera 1's serial port (a pty pair), and the viewer learns
// that camera 1 has PTZ.
#include "platform/byte_order.h"
#include "server_test_support.h"

#include "station/services/ptz_protocol.h"
#include "station/services/ptz_templates.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>

#include "test_support/pty_pair.h"

extern char** environ;

namespace vantry::server {
namespace {

using namespace test;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes pelcoD(uint8_t cmd2, uint8_t data2)
{
    return { 0xFF, 0x01, 0x00, cmd2, 0x00, data2, static_cast<uint8_t>(1 + cmd2 + data2) };
}

TEST(PtzStream, AViewersPtzCommandsReachCameraOnesSerialPort)
{
    application();
    PrivateFolders folders;
    vantry::test::PtyPair pty(folders.data());
    ASSERT_TRUE(pty.ready()) << "socat did not make the pty pair";
    station::services::PtzProtocol pelco;
    ASSERT_TRUE(station::services::makePtzTemplate(station::services::PtzTemplate::PelcoD, 1, pelco));
    station::services::PtzProtocolFile protocols(folders.data() + "/ptzprotocol.ini");
    ASSERT_EQ(protocols.add(pelco), 100);

    const uint16_t port = freePort();
    std::ofstream(folders.data() + "/vantry.ini")
        << "[VideoServer]\nfEnable=1\nnTCPPort=" << port << "\n[ComPorts]\nCOM1=" << pty.near()
        << "\n[PTZ_ch01]\nm_fEnablePTZControl=1\nnComPort=1\nnProtocolID=100\n";

    std::string program = std::string(VANTRY_TEST_BIN_DIR) + "/vantry";
    std::string headless = "--headless", demo = "--demo";
    char* argv[] = { program.data(), headless.data(), demo.data(), nullptr };
    pid_t station = -1;
    ASSERT_EQ(::posix_spawn(&station, argv[0], nullptr, nullptr, argv, environ), 0);
    struct Reaper {
        pid_t& pid;
        ~Reaper()
        {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reaper { station };

    std::unique_ptr<TestClient> client;
    const bool connected = waitFor(
        [&] {
            client = std::make_unique<TestClient>(port);
            if (client->connected())
                return true;
            std::this_thread::sleep_for(100ms);
            return false;
        },
        30s);
    ASSERT_TRUE(connected) << fileText(folders.data() + "/vantry.log");
    ASSERT_TRUE(client->handshake(0, { 5, 0, 2, 0 })) << fileText(folders.data() + "/vyvserver.Log");

    // The viewer enables its PTZ buttons from the camera status: tilt, pan, zoom, focus, presets.
    client->request(stream::CMD_GET_CAMERA_STATUS);
    const auto status = client->nextOf(stream::MSG_CAMERA_STATUS, 10s);
    ASSERT_TRUE(status);
    ASSERT_EQ(status->payload.size(), 4u);
    EXPECT_EQ(platform::getLe32(status->payload.data()), 31u);

    // Tilt up twice: the server passes the low half on, so the second is tilt up again, and the
    // first one's stop code goes out before it.
    client->requestU32(stream::CMD_PTZ, 5);
    client->requestU32(stream::CMD_PTZ, 0x10005);
    Bytes expected;
    for (const Bytes& part : { pelcoD(0x08, 0x20), pelcoD(0, 0), pelcoD(0x08, 0x20) })
        expected.insert(expected.end(), part.begin(), part.end());
    EXPECT_EQ(pty.read(expected.size(), 20s), expected) << fileText(folders.data() + "/vantry.log");

    // The station that ends leaves no camera moving.
    ::kill(station, SIGTERM);
    EXPECT_EQ(pty.read(7, 20s), pelcoD(0, 0));
    int exitStatus = 0;
    EXPECT_TRUE(waitFor([&] { return ::waitpid(station, &exitStatus, WNOHANG) == station; }, 20s));
    station = -1;
}

} // namespace
} // namespace vantry::server
