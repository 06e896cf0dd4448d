// The stream server over loopback with a viewer written in the test and a station played by
// the test.
#include "server_test_support.h"

#include "common/text_log.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vantry::server {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Matches i420Header(320, 240).sizeImage, the format the fixture publishes by default: 320 × 240
// luma bytes plus two quarter-size chroma planes, 76800 × 3 / 2 = 115200 bytes per picture.
constexpr size_t kQvgaI420 = 320 * 240 * 3 / 2;

// Copies the characters without a terminator, so "Secret" becomes a six-byte payload. The password
// cases use it to control the exact length the server compares.
std::vector<uint8_t> bytesOf(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Walks the protocol one request at a time and checks each answer in order, including answers that
// change once options are set and once streaming stops.
TEST(StreamServer, NormalExchangeStepByStep)
{
    ServerFixture f;
    // Sent before any viewer connects, so the CMD_GET_CAMERA_STATUS further down must return this
    // 7 from the server's stored state.
    f.server.stationMessage(msg::kCameraStatus, 7, 0);
    ASSERT_TRUE(f.server.isListening());
    // Writes a picture every 40 ms from its own thread, so frames are waiting by the time the
    // stream is started.
    TestCamera camera(f.station.writer(0), kQvgaI420);

    TestClient client(f.port);
    ASSERT_TRUE(client.connected());
    // Other tests read MSG_HELLO straight after connecting without sending anything, so this
    // request does not need an answer of its own.
    client.requestU32(stream::CMD_EVENT_ONLY_QUIET, 0);
    auto hello = client.next();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->code, stream::MSG_HELLO);
    EXPECT_EQ(hello->payload.size(), 4u);
    // 0x10001 is the value configure sent with kStationCapabilities; the hello carries it on to
    // the viewer.
    EXPECT_EQ(stream::parseU32(hello->payload), 0x10001u);
    ASSERT_EQ(f.station.reports.size(), 1u);
    // rfind with position 0 can only match at the start, so this checks that the report to the
    // station begins with the viewer's address and a colon.
    EXPECT_EQ(f.station.reports[0].rfind("127.0.0.1:", 0), 0u);

    client.requestU32(stream::CMD_SELECT_CAMERA, 0);
    auto ok = client.next();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->code, stream::MSG_CAMERA_OK);
    // Choosing a camera posts exactly one kServerWantsCamera. FakeStation answers it with
    // kStreamingStarted through the event loop that next() pumps.
    EXPECT_EQ(f.station.count(msg::kServerWantsCamera), 1);

    client.request(stream::CMD_ASK_PASSWORD);
    auto needed = client.next();
    ASSERT_TRUE(needed);
    EXPECT_EQ(needed->code, stream::MSG_PASSWORD_NEEDED);
    // configure sent the password with check 0, and the 0 here mirrors that check flag.
    EXPECT_EQ(stream::parseU32(needed->payload), 0u);

    // Before the options are set, the information has no format.
    client.request(stream::CMD_GET_INFO);
    EXPECT_EQ(client.next()->code, stream::MSG_SITE_NAME);
    // Without options only the site name and camera name come back. After options, the same
    // request is answered by the video format first, then these two.
    EXPECT_EQ(client.next()->code, stream::MSG_CAMERA_NAME);

    client.request(stream::CMD_SET_OPTIONS, stream::encodeStreamOptions({ 5, 0, 15, 0 }));
    EXPECT_EQ(client.next()->code, stream::MSG_OPTIONS_OK);
    client.request(stream::CMD_SET_OPTIONS, stream::encodeStreamOptions({ 12, 0, 1, 0 })); // changes nothing
    // The second options request is still acknowledged, even though the test expects it to change
    // nothing.
    EXPECT_EQ(client.next()->code, stream::MSG_OPTIONS_OK);
    client.request(stream::CMD_GET_CAMERA_STATUS);
    auto status = client.next();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, stream::MSG_CAMERA_STATUS);
    // The status set before the viewer connected.
    EXPECT_EQ(stream::parseU32(status->payload), 7u);
    client.requestU32(stream::CMD_EVENT_ONLY, 0);
    EXPECT_EQ(client.next()->code, stream::MSG_EVENT_ONLY_OK);

    client.request(stream::CMD_GET_INFO);
    auto format = client.next();
    ASSERT_TRUE(format);
    ASSERT_EQ(format->code, stream::MSG_VIDEO_FORMAT);
    // Besides the 40-byte length, the format reports kFourccVx01 rather than the IYUV the station
    // published. The viewer is told the server's encoded format, not the raw one.
    ASSERT_EQ(format->payload.size(), 40u);
    const auto video = stream::parseVideoFormat(format->payload);
    EXPECT_EQ(video->width, 320);
    EXPECT_EQ(video->height, 240);
    EXPECT_EQ(video->compression, stream::kFourccVx01);
    auto site = client.next();
    EXPECT_EQ(stream::parseText(site->payload), "Test Site");
    auto name = client.next();
    EXPECT_EQ(stream::parseText(name->payload), "Camera 1");

    client.request(stream::CMD_START_STREAM);
    auto first = client.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->code, stream::MSG_KEY_FRAME);
    EXPECT_FALSE(first->payload.empty());
    // The time field is the capture second the station stamped.
    EXPECT_LE(first->time, static_cast<uint32_t>(std::time(nullptr)));
    // Allows five seconds between the capture stamp and this check, so a picture written shortly
    // before the stream started still passes.
    EXPECT_GE(first->time + 5, static_cast<uint32_t>(std::time(nullptr)));
    auto second = client.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->code, stream::MSG_DELTA_FRAME);
    EXPECT_FALSE(second->payload.empty());

    // Asks for a key frame in the middle of the stream. nextOf skips any delta frames still queued
    // ahead of it.
    client.request(stream::CMD_KEY_FRAME);
    EXPECT_TRUE(client.nextOf(stream::MSG_KEY_FRAME));

    client.request(stream::CMD_STOP_STREAM);
    // The first collect drains frames already sent before the stop took effect. The second one
    // must then stay empty for 300 ms.
    client.collect(200ms);
    EXPECT_TRUE(client.collect(300ms).empty());
    // Streaming again starts with a key frame.
    client.request(stream::CMD_START_STREAM);
    auto restarted = client.next();
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->code, stream::MSG_KEY_FRAME);
}

// Three stray bytes come before a valid select request, and every byte goes out separately with 3
// ms of event pumping in between. The server's parser must therefore rebuild the request across
// many reads and skip the leading bytes.
TEST(StreamServer, RequestsArrivingByteByByteAndAfterGarbage)
{
    ServerFixture f;
    TestClient client(f.port);
    ASSERT_EQ(client.next()->code, stream::MSG_HELLO);
    std::vector<uint8_t> bytes { 0x00, 0x13, 0xFF };
    const auto select = stream::encodeRequestU32(stream::CMD_SELECT_CAMERA, 0);
    bytes.insert(bytes.end(), select.begin(), select.end());
    for (uint8_t byte : bytes) {
        client.sendBytes({ byte });
        pumpEvents(3ms);
    }
    auto ok = client.next();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->code, stream::MSG_CAMERA_OK);
}

// Each case opens a fresh viewer, so one case's verdict cannot affect the next. The cases show the
// comparison is case-sensitive and requires the full length.
TEST(StreamServer, PasswordVerdicts)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        uint32_t verdict;
    };
    const Case cases[] = {
        { "same characters", bytesOf("Secret"), 1 },
        { "other case", bytesOf("secret"), 0 },
        { "prefix", bytesOf("Secre"), 0 },
        { "empty payload", {}, 0 },
        { "seventeen bytes", bytesOf("Secret12345678901"), 0 },
    };
    ServerFixture f;
    // Check 1 turns checking on with "Secret". Before this, configure left checking off.
    f.station.sendPassword(1, "Secret");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient client(f.port);
        ASSERT_EQ(client.next()->code, stream::MSG_HELLO);
        client.request(stream::CMD_ASK_PASSWORD); // selects camera 0 without MSG_CAMERA_OK
        auto needed = client.next();
        ASSERT_TRUE(needed);
        ASSERT_EQ(needed->code, stream::MSG_PASSWORD_NEEDED);
        // The needed flag now reports 1 because checking is on.
        EXPECT_EQ(stream::parseU32(needed->payload), 1u);
        client.request(stream::CMD_PASSWORD, c.payload);
        auto result = client.next();
        ASSERT_TRUE(result);
        ASSERT_EQ(result->code, stream::MSG_PASSWORD_RESULT);
        EXPECT_EQ(stream::parseU32(result->payload), c.verdict);
    }

    // A record of 16 characters (22 bytes) is more than the server takes: the previous
    // password stays.
    f.server.stationMessage(msg::kPasswordInMailbox, 1, 0);
    f.station.writer(0).write(common::buildPasswordBlock("0123456789abcdef"), {});
    // The handler returns 0 for the oversized record. The viewer below then shows that "Secret" is
    // still the password.
    EXPECT_EQ(f.server.stationMessage(msg::kPasswordInMailbox, 1, 0), 0);
    {
        TestClient client(f.port);
        ASSERT_EQ(client.next()->code, stream::MSG_HELLO);
        client.request(stream::CMD_PASSWORD, bytesOf("Secret"));
        EXPECT_EQ(stream::parseU32(client.nextOf(stream::MSG_PASSWORD_RESULT)->payload), 1u);
    }

    // Checking off: every password passes, without being compared.
    f.station.sendPassword(0, "Secret");
    TestClient client(f.port);
    ASSERT_EQ(client.next()->code, stream::MSG_HELLO);
    client.request(stream::CMD_PASSWORD, bytesOf("anything"));
    EXPECT_EQ(stream::parseU32(client.nextOf(stream::MSG_PASSWORD_RESULT)->payload), 1u);
}

// Until the right password is given, the server neither answers a viewer's stream requests nor
// forwards its PTZ command to the station.
TEST(StreamServer, WithoutTheRightPasswordNothingStreams)
{
    ServerFixture f;
    f.station.sendPassword(1, "Secret");
    TestCamera camera(f.station.writer(0), kQvgaI420);
    TestClient client(f.port);
    ASSERT_EQ(client.next()->code, stream::MSG_HELLO);
    client.requestU32(stream::CMD_SELECT_CAMERA, 0);
    ASSERT_EQ(client.next()->code, stream::MSG_CAMERA_OK);

    // A viewer that skips the password, then one that gives a wrong one: options, info,
    // stream, key frame and PTZ are ignored.
    for (const char* attempt : { "", "wrong" }) {
        SCOPED_TRACE(attempt);
        // The empty attempt skips CMD_PASSWORD entirely. The second one sends a wrong password
        // before repeating the same ignored requests.
        if (*attempt) {
            client.request(stream::CMD_PASSWORD, bytesOf(attempt));
            EXPECT_EQ(stream::parseU32(client.nextOf(stream::MSG_PASSWORD_RESULT)->payload), 0u);
        }
        client.request(stream::CMD_SET_OPTIONS, stream::encodeStreamOptions({ 5, 0, 15, 0 }));
        client.request(stream::CMD_GET_INFO);
        client.request(stream::CMD_START_STREAM);
        client.request(stream::CMD_KEY_FRAME);
        client.requestU32(stream::CMD_PTZ, stream::kPtzPanLeft);
        // Not even a refusal comes back: 500 ms of pumping must yield no message at all.
        EXPECT_TRUE(client.collect(500ms).empty());
        EXPECT_EQ(f.station.count(msg::kServerPtzCommand), 0);
    }

    client.request(stream::CMD_PASSWORD, bytesOf("Secret"));
    EXPECT_EQ(stream::parseU32(client.nextOf(stream::MSG_PASSWORD_RESULT)->payload), 1u);
    client.request(stream::CMD_SET_OPTIONS, stream::encodeStreamOptions({ 5, 0, 15, 0 }));
    EXPECT_EQ(client.next()->code, stream::MSG_OPTIONS_OK);
    // Sent before START_STREAM. Once the password has passed, PTZ is forwarded whether or not the
    // viewer is streaming.
    client.requestU32(stream::CMD_PTZ, stream::kPtzPanLeft);
    client.request(stream::CMD_START_STREAM);
    EXPECT_TRUE(client.nextOf(stream::MSG_KEY_FRAME));
    ASSERT_EQ(f.station.count(msg::kServerPtzCommand), 1);
    for (const auto& p : f.station.posted) {
        if (p.msg == msg::kServerPtzCommand) {
            EXPECT_EQ(p.wParam, stream::kPtzPanLeft); // camera 0 in the high half
        }
    }
}

// Every camera number not offered, whether in range or not, gets MSG_CAMERA_UNAVAILABLE. No
// kServerWantsCamera is posted for any of them.
TEST(StreamServer, UnavailableCameras)
{
    ServerFixture f({ 1 }); // only camera 2 is offered
    TestClient client(f.port);
    ASSERT_EQ(client.next()->code, stream::MSG_HELLO);
    // Camera 0 implied by the password question is not offered: told before the answer.
    client.request(stream::CMD_ASK_PASSWORD);
    EXPECT_EQ(client.next()->code, stream::MSG_CAMERA_UNAVAILABLE);
    EXPECT_EQ(client.next()->code, stream::MSG_PASSWORD_NEEDED);
    // 0 and 2 are in range but not offered. 4 and 0xFFFFFFFF fall outside the four cameras the
    // fake station has.
    for (uint32_t number : { 0u, 2u, 4u, 0xFFFFFFFFu }) {
        client.requestU32(stream::CMD_SELECT_CAMERA, number);
        EXPECT_EQ(client.next()->code, stream::MSG_CAMERA_UNAVAILABLE) << number;
    }
    EXPECT_EQ(f.station.count(msg::kServerWantsCamera), 0);
    client.requestU32(stream::CMD_SELECT_CAMERA, 1);
    EXPECT_EQ(client.next()->code, stream::MSG_CAMERA_OK);
    EXPECT_EQ(f.station.count(msg::kServerWantsCamera), 1);

    // The station withdraws the camera: its viewers are let go.
    f.server.stationMessage(msg::kCameraOffered, 0, 1 << 16);
    // Waiting for the close lets the server see the withdrawal. The release may be posted after
    // the socket closes, hence waitFor below.
    EXPECT_TRUE(client.closedWithin(2s));
    EXPECT_TRUE(waitFor([&] { return f.station.count(msg::kServerReleasesCamera) >= 1; }));
}

// With a limit of 1, a second connection is closed. It is also never reported to the station, so
// reports keeps its single entry.
TEST(StreamServer, ConnectionLimitOne)
{
    ServerFixture f({ 0 }, 320, 240, 1);
    TestClient first(f.port);
    ASSERT_EQ(first.next()->code, stream::MSG_HELLO);
    TestClient second(f.port);
    EXPECT_TRUE(second.closedWithin(2s));
    first.requestU32(stream::CMD_SELECT_CAMERA, 0);
    EXPECT_EQ(first.next()->code, stream::MSG_CAMERA_OK);
    EXPECT_EQ(f.server.connectionCount(), 1);
    EXPECT_EQ(f.station.reports.size(), 1u);
}

// Two viewers connect but only one chooses the camera. Once both go out of scope, the server must
// drop both connections and release the camera exactly once.
TEST(StreamServer, ViewerThatLeavesFreesItsSlotAndTheCamera)
{
    ServerFixture f;
    {
        TestClient a(f.port);
        TestClient b(f.port);
        ASSERT_EQ(a.next()->code, stream::MSG_HELLO);
        ASSERT_EQ(b.next()->code, stream::MSG_HELLO);
        a.requestU32(stream::CMD_SELECT_CAMERA, 0);
        ASSERT_EQ(a.next()->code, stream::MSG_CAMERA_OK);
        ASSERT_TRUE(waitFor([&] { return f.server.connectionRows().size() == 2; }));
        // The test expects the first row to show camera 0, the camera a chose.
        EXPECT_EQ(f.server.connectionRows()[0].camera, 0);
    }
    EXPECT_TRUE(waitFor([&] { return f.server.connectionCount() == 0; }));
    EXPECT_EQ(f.station.count(msg::kServerReleasesCamera), 1);
}

// Covers the event-only mode: idle ticks while no event runs, an event-on notice followed by
// frames during an event, then event-off and ticks again.
TEST(StreamServer, EventNoticesAndEventOnlyTicks)
{
    ServerFixture f;
    TestCamera camera(f.station.writer(0), kQvgaI420);
    TestClient client(f.port);
    // Event-only at 4 frames a second: idle ticks once a period, no frames.
    ASSERT_TRUE(client.handshake(0, { 5, 0, 4, 0 }, true));
    // At 4 frames a second the period is 250 ms, so about four ticks fit in 1100 ms. The bounds of
    // 3 to 6 leave room for timer slack.
    const auto idle = client.collect(1100ms);
    int ticks = 0;
    for (const auto& m : idle) {
        EXPECT_EQ(m.code, stream::MSG_IDLE);
        ticks += m.code == stream::MSG_IDLE ? 1 : 0;
    }
    EXPECT_GE(ticks, 3);
    EXPECT_LE(ticks, 6);

    // The event begins: told once, then frames.
    f.server.stationMessage(msg::kCameraEventState, 1, 0);
    auto on = client.nextOf(stream::MSG_EVENT_ON);
    ASSERT_TRUE(on);
    // Off and on again before the pump's next cycle: the viewer stays told "on" and hears
    // nothing more about it.
    f.server.stationMessage(msg::kCameraEventState, 0, 0);
    f.server.stationMessage(msg::kCameraEventState, 1, 0);
    // Both changes land before the next cycle, so 800 ms pass with frames and no further event
    // notices or ticks.
    const auto during = client.collect(800ms);
    int frames = 0;
    for (const auto& m : during) {
        EXPECT_NE(m.code, stream::MSG_EVENT_OFF);
        EXPECT_NE(m.code, stream::MSG_EVENT_ON);
        EXPECT_NE(m.code, stream::MSG_IDLE);
        frames += (m.code == stream::MSG_KEY_FRAME || m.code == stream::MSG_DELTA_FRAME) ? 1 : 0;
    }
    EXPECT_GE(frames, 1);

    f.server.stationMessage(msg::kCameraEventState, 0, 0);
    EXPECT_TRUE(client.nextOf(stream::MSG_EVENT_OFF));
    // Once the event ends, idle ticks resume after the off notice.
    EXPECT_TRUE(client.nextOf(stream::MSG_IDLE));
}

// Traces EventNotice's pending state directly. A pending notice is cancelled by the opposite
// change, and once "on" has been sent, an off-then-on pair leaves nothing pending.
TEST(EventNotice, ChangesBeforeThePumpRuns)
{
    EventNotice notice;
    // Starting the stream during an event queues MSG_EVENT_ON stamped 10.
    notice.streamStarted(true, 10);
    EXPECT_EQ(notice.pendingCode, stream::MSG_EVENT_ON);
    notice.eventChanged(false, 11); // withdrawn: the viewer never heard "on"
    EXPECT_EQ(notice.pendingCode, 0u);
    notice.eventChanged(true, 12);
    EXPECT_EQ(notice.pendingCode, stream::MSG_EVENT_ON);
    // The pending time follows the latest change, 12, not the stream start at 10.
    EXPECT_EQ(notice.pendingTime, 12u);
    notice.sent();
    EXPECT_TRUE(notice.toldOn);
    notice.eventChanged(false, 13);
    notice.eventChanged(true, 14);
    // Off at 13 and on at 14 cancel each other, so nothing is pending and toldOn stays true.
    EXPECT_EQ(notice.pendingCode, 0u);
    EXPECT_TRUE(notice.toldOn);
}

// At 360 × 288, neither the options nor the start request gets any answer within 500 ms.
TEST(StreamServer, FormatThatTheEncoderCannotTakeLeavesOptionsUnanswered)
{
    ServerFixture f({ 0 }, 360, 288);
    TestClient client(f.port);
    ASSERT_EQ(client.next()->code, stream::MSG_HELLO);
    client.requestU32(stream::CMD_SELECT_CAMERA, 0);
    ASSERT_EQ(client.next()->code, stream::MSG_CAMERA_OK);
    client.request(stream::CMD_SET_OPTIONS, stream::encodeStreamOptions({ 5, 0, 15, 0 }));
    client.request(stream::CMD_START_STREAM);
    EXPECT_TRUE(client.collect(500ms).empty());
    client.request(stream::CMD_GET_INFO); // still answered, without a format
    EXPECT_EQ(client.next()->code, stream::MSG_SITE_NAME);
}

TEST(StreamServer, OptionsBeforeAnyFormatAreUnanswered)
{
    ServerFixture f({ 0 });
    f.server.reader(0); // camera 1 is offered with a format; camera 2 gets none
    // The second camera is offered through the high half of lParam with no sendFormat for it, so
    // it has no picture format.
    f.server.stationMessage(msg::kCameraOffered, 1, 1 << 16);
    TestClient client(f.port);
    ASSERT_EQ(client.next()->code, stream::MSG_HELLO);
    client.requestU32(stream::CMD_SELECT_CAMERA, 1);
    ASSERT_EQ(client.next()->code, stream::MSG_CAMERA_OK);
    client.request(stream::CMD_SET_OPTIONS, stream::encodeStreamOptions({ 5, 0, 15, 0 }));
    // With no format for the chosen camera, the options are never acknowledged.
    EXPECT_TRUE(client.collect(300ms).empty());
}

// The options differ from the other tests only in the second field. Set to 1, it makes a 640 × 480
// source report 320 × 240 to the viewer.
TEST(StreamServer, HalfSizeStreamsTheHalvedPicture)
{
    ServerFixture f({ 0 }, 640, 480);
    TestCamera camera(f.station.writer(0), 640 * 480 * 3 / 2);
    TestClient client(f.port);
    ASSERT_TRUE(client.handshake(0, { 5, 1, 15, 0 }));
    ASSERT_TRUE(client.videoFormat);
    EXPECT_EQ(client.videoFormat->width, 320);
    EXPECT_EQ(client.videoFormat->height, 240);
    EXPECT_TRUE(client.nextOf(stream::MSG_KEY_FRAME));
}

// Builds the server without ServerFixture so the station can start out missing: findStation
// returns kNoWindow until present is set.
TEST(StreamServer, StationAppearingLaterIsBoundWithinASecond)
{
    application();
    PrivateFolders folders;
    FakeStation station;
    station.present = false;
    StreamServer server(station, 99);
    station.server = &server;
    server.start();
    // 300 ms of event pumping while the station is absent must leave the server unbound.
    pumpEvents(300ms);
    EXPECT_FALSE(server.isBound());
    station.present = true;
    EXPECT_TRUE(waitFor([&] { return server.isBound(); }, 1500ms));
    ASSERT_EQ(station.count(msg::kServerRegisters), 1);
    // The registration carries the number passed to the constructor, 99, in lParam.
    EXPECT_EQ(station.posted[0].lParam, 99);
    // Messages for camera numbers above 3 are not handled.
    EXPECT_EQ(server.stationMessage(msg::kServerEnable, 1, 4 << 16), 0);
    EXPECT_FALSE(server.isEnabled());
    // Same teardown as ServerFixture: closing first and clearing the pointer keeps queued station
    // answers from reaching this server.
    server.close();
    station.server = nullptr;
}

// Changing the window handle that findStation returns makes the station look like a new one to the
// server.
TEST(StreamServer, StationStartedAgainGetsTheServerBack)
{
    ServerFixture f;
    TestClient client(f.port);
    ASSERT_EQ(client.next()->code, stream::MSG_HELLO);
    ASSERT_EQ(f.station.count(msg::kServerRegisters), 1);
    // The station crashed and a new one runs: the viewers go, the server registers anew and
    // listens again once the new station says so.
    f.station.window = 5151;
    EXPECT_TRUE(client.closedWithin(3s));
    // The second kServerRegisters shows the server registered with the new window. Listening stays
    // off until the new station's configure.
    EXPECT_TRUE(waitFor([&] { return f.station.count(msg::kServerRegisters) == 2; }, 3s));
    EXPECT_FALSE(f.server.isListening());
    f.station.configure(f.port, { 0 });
    TestClient again(f.port);
    EXPECT_EQ(again.next()->code, stream::MSG_HELLO);
}

// A socket bound to port 0 on every address gets a port from the kernel. getsockname reads that
// port back so the server can be told to listen there.
TEST(StreamServer, PortInUseIsReportedInTheLog)
{
    application();
    PrivateFolders folders;
    common::TextLog log;
    ASSERT_TRUE(log.open(folders.data() + "/vyvserver.Log"));
    FakeStation station;
    StreamServer server(station, 99, &log);
    station.server = &server;
    server.start();
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::listen(blocker, 1);
    socklen_t length = sizeof address;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
    server.stationMessage(msg::kServerPort, ntohs(address.sin_port), 0);
    server.stationMessage(msg::kServerEnable, 1, 0);
    server.stationMessage(msg::kStartListening, 0, 0);
    // The port is taken, so listening fails. The log file in the private folder must name the
    // error as EADDRINUSE.
    EXPECT_FALSE(server.isListening());
    ::close(blocker);
    std::ifstream in(folders.data() + "/vyvserver.Log");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("EADDRINUSE"), std::string::npos) << text;
    server.close();
    station.server = nullptr;
}

} // namespace
} // namespace vantry::server

namespace vantry::server {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Five wrong passwords are each answered with verdict 0, and then the server is expected to close
// the connection within 2 s.
TEST(StreamServer, GuessingPasswordsEndsTheConnection)
{
    ServerFixture f({ 1 }); // camera 0 is not offered: the password's implied choice says nothing
    f.station.sendPassword(1, "Secret");
    TestClient client(f.port);
    ASSERT_EQ(client.next()->code, stream::MSG_HELLO);
    for (int attempt = 1; attempt <= 5; ++attempt) {
        // Builds "gues1" through "gues5", so every attempt differs.
        client.request(stream::CMD_PASSWORD, std::vector<uint8_t> { 'g', 'u', 'e', 's', static_cast<uint8_t>('0' + attempt) });
        auto result = client.next();
        ASSERT_TRUE(result) << attempt;
        EXPECT_EQ(result->code, stream::MSG_PASSWORD_RESULT) << attempt;
        EXPECT_EQ(stream::parseU32(result->payload), 0u);
    }
    EXPECT_TRUE(client.closedWithin(2s));
}

TEST(StreamServer, ANewPictureFormatLetsTheStreamingViewersGo)
{
    ServerFixture f;
    // Held in a unique_ptr so the test can stop it at a chosen moment.
    auto camera = std::make_unique<TestCamera>(f.station.writer(0), 320 * 240 * 3 / 2);
    TestClient client(f.port);
    ASSERT_TRUE(client.handshake(0, { 5, 0, 15, 0 }));
    ASSERT_TRUE(client.nextOf(stream::MSG_KEY_FRAME));
    // Stops and joins the camera thread before sendFormat recreates the record at the new size, so
    // no old-size writes run alongside it.
    camera.reset();
    f.station.sendFormat(0, i420Header(352, 288), iyuvSubtype());
    // A streaming viewer must be closed once the camera's format changes from 320 × 240 to 352 ×
    // 288.
    EXPECT_TRUE(client.closedWithin(3s));
}

} // namespace
} // namespace vantry::server

namespace vantry::server {
namespace {

using namespace test;
using namespace std::chrono_literals;

TEST(StreamServer, BackToBackViewersOfOneCameraAllGetPictures)
{
    ServerFixture f;
    // A station that answers late, so that a viewer leaving and the next one choosing the
    // camera meet while the station's answers are on their way.
    f.station.answerDelay = 150ms;
    TestCamera camera(f.station.writer(0), 320 * 240 * 3 / 2);
    std::unique_ptr<TestClient> previous;
    for (int viewer = 1; viewer <= 10; ++viewer) {
        SCOPED_TRACE("viewer " + std::to_string(viewer));
        auto next = std::make_unique<TestClient>(f.port);
        ASSERT_TRUE(next->connected());
        // The previous viewer leaves after the next has connected but before its handshake. With
        // 150 ms answers, its release and the new want are both pending at the station.
        previous.reset(); // leaves as the next one comes
        ASSERT_TRUE(next->handshake(0, { 5, 0, 15, 0 }));
        int frames = 0;
        for (const stream::Message& m : next->collect(1500ms))
            frames += m.code == stream::MSG_KEY_FRAME || m.code == stream::MSG_DELTA_FRAME ? 1 : 0;
        // At least 5 frames in 1.5 s shows the new viewer got a working stream, not just the
        // handshake.
        EXPECT_GE(frames, 5);
        previous = std::move(next);
    }
    // The last word to the station about the camera is a want: the last viewer holds it.
    int balance = 0;
    for (const FakeStation::Posted& p : f.station.posted) {
        // The camera number is in the high 16 bits of wParam. Only the last want or release for
        // camera 0 decides the balance.
        if (p.msg == msg::kServerWantsCamera && (p.wParam >> 16) == 0)
            balance = 1;
        if (p.msg == msg::kServerReleasesCamera && (p.wParam >> 16) == 0)
            balance = 0;
    }
    EXPECT_EQ(balance, 1) << "the last viewer still holds the camera";
}

TEST(StreamServer, TopDownRgb24CameraStreams)
{
    // Only the second camera is offered by configure, so camera 0 starts with no format until this
    // test publishes RGB24 for it.
    ServerFixture f({ 1 });
    common::FrameBitmapHeader header;
    header.width = 320;
    header.height = -240; // as the station publishes RGB24
    header.bitCount = 24;
    header.compression = 0;
    header.sizeImage = 320 * 240 * 3;
    f.station.sendFormat(0, header, common::rgb24Subtype());
    // lParam 0 names camera 0, which is offered only after its format is in the record.
    f.server.stationMessage(msg::kCameraOffered, 1, 0);
    TestCamera camera(f.station.writer(0), header.sizeImage);
    TestClient client(f.port);
    ASSERT_TRUE(client.handshake(0, { 5, 0, 15, 0 }));
    ASSERT_TRUE(client.videoFormat);
    EXPECT_EQ(client.videoFormat->width, 320);
    // The negative station height comes back as a positive 240 to the viewer.
    EXPECT_EQ(client.videoFormat->height, 240);
    EXPECT_TRUE(client.nextOf(stream::MSG_KEY_FRAME));
    EXPECT_TRUE(client.nextOf(stream::MSG_DELTA_FRAME));
}

TEST(StreamServer, ListeningRestartLetsTheViewersGo)
{
    ServerFixture f;
    TestCamera camera(f.station.writer(0), 320 * 240 * 3 / 2);
    TestClient client(f.port);
    ASSERT_TRUE(client.handshake(0, { 5, 0, 15, 0 }));
    ASSERT_TRUE(client.nextOf(stream::MSG_KEY_FRAME));
    // A second kStartListening while already listening closes streaming viewers, releases their
    // camera and leaves the server listening on the same port.
    f.server.stationMessage(msg::kStartListening, 0, 0);
    EXPECT_TRUE(client.closedWithin(3s));
    EXPECT_TRUE(f.server.isListening());
    EXPECT_GE(f.station.count(msg::kServerReleasesCamera), 1);
    TestClient again(f.port);
    ASSERT_TRUE(again.handshake(0, { 5, 0, 15, 0 }));
    EXPECT_TRUE(again.nextOf(stream::MSG_KEY_FRAME));
}

// The address to listen on: only that address answers; a text that is no IPv4 address
// leaves nothing listening (never every address instead), and an address the computer does
// not have yet is listened on for when it comes.
TEST(StreamServer, ListensOnlyOnTheAddressItIsGiven)
{
    struct Case {
        const char* name;
        const char* bindAddress;
        bool listens;
        std::vector<const char*> answering;
        std::vector<const char*> silent;
        const char* reportHas;
    };
    const Case cases[] = {
        { "empty: every address", "", true, { "127.0.0.1", "127.0.0.2" }, {}, "Listening on TCP port " },
        { "one address", "127.0.0.2", true, { "127.0.0.2" }, { "127.0.0.1" }, " of 127.0.0.2." },
        { "blanks around it", "  127.0.0.3 ", true, { "127.0.0.3" }, { "127.0.0.1" }, " of 127.0.0.3." },
        { "not yet on this computer", "192.0.2.7", true, {}, { "127.0.0.1" }, "not an address of this computer now" },
        { "a host name", "localhost", false, {}, { "127.0.0.1" }, "\"localhost\" is not an IPv4 address" },
        { "IPv6", "::1", false, {}, { "127.0.0.1" }, "is not an IPv4 address" },
        { "out of range", "127.0.0.256", false, {}, { "127.0.0.1" }, "is not an IPv4 address" },
    };
    // Each case uses a fresh fixture. The bind address arrives through the mailbox, and a new
    // kStartListening applies it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerFixture f;
        f.station.sendText(msg::kBindAddressInMailbox, 0, c.bindAddress);
        f.server.stationMessage(msg::kStartListening, 0, 0);
        EXPECT_EQ(f.server.isListening(), c.listens);
        ASSERT_FALSE(f.station.listenReports.empty());
        const auto& report = f.station.listenReports.back();
        // A zero error in the latest report must go with listening, and a nonzero one with not
        // listening.
        EXPECT_EQ(report.error == 0, c.listens) << report.text;
        EXPECT_NE(report.text.find(c.reportHas), std::string::npos) << report.text;
        for (const char* address : c.answering) {
            TestClient client(f.port, 0, nullptr, address);
            ASSERT_TRUE(client.connected()) << address;
            auto hello = client.next();
            ASSERT_TRUE(hello) << address;
            EXPECT_EQ(hello->code, stream::MSG_HELLO);
        }
        for (const char* address : c.silent)
            EXPECT_FALSE(TestClient(f.port, 0, nullptr, address).connected()) << address;
    }
}

// Each listen attempt, successful or failed, adds one listenReports entry with its error code and
// text, but only while serving is enabled.
TEST(StreamServer, EveryListenAttemptIsReportedToTheStation)
{
    ServerFixture f;
    // The fixture's configure already made one successful attempt on the free port.
    ASSERT_EQ(f.station.listenReports.size(), 1u);
    EXPECT_EQ(f.station.listenReports[0].error, 0u);
    EXPECT_EQ(f.station.listenReports[0].text, "Listening on TCP port " + std::to_string(f.port) + ".");

    // A port that another program holds, then one that is no port at all.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const uint16_t held = ntohs(address.sin_port);
    f.server.stationMessage(msg::kServerPort, held, 0);
    f.server.stationMessage(msg::kStartListening, 0, 0);
    EXPECT_FALSE(f.server.isListening());
    ASSERT_EQ(f.station.listenReports.size(), 2u);
    // The report carries the system error number for a port that is already held.
    EXPECT_EQ(f.station.listenReports[1].error, static_cast<uint32_t>(EADDRINUSE));
    EXPECT_NE(f.station.listenReports[1].text.find("TCP port " + std::to_string(held)), std::string::npos);
    EXPECT_NE(f.station.listenReports[1].text.find("EADDRINUSE"), std::string::npos);
    ::close(holder);

    // 70000 is above 65535, the largest TCP port, so the attempt must fail and the report must
    // quote the number.
    f.server.stationMessage(msg::kServerPort, 70000, 0);
    f.server.stationMessage(msg::kStartListening, 0, 0);
    ASSERT_EQ(f.station.listenReports.size(), 3u);
    EXPECT_NE(f.station.listenReports[2].error, 0u);
    EXPECT_NE(f.station.listenReports[2].text.find("70000"), std::string::npos);

    // With serving disabled nothing listens and there is nothing to report.
    f.server.stationMessage(msg::kServerEnable, 0, 0);
    f.server.stationMessage(msg::kStartListening, 0, 0);
    // With serving disabled, kStartListening neither listens nor adds a report.
    EXPECT_EQ(f.station.listenReports.size(), 3u);
}

} // namespace
} // namespace vantry::server
