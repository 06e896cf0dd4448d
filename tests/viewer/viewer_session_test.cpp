// The viewer session on Qt's event loop: reconnection after the server closes, camera
// switching with the stored password, the lock, and the player's messages through the
// viewer's endpoint.
#include "viewer_test_support.h"

#include "common/station_messages.h"
#include "platform/byte_order.h"
#include "platform/endpoint.h"
#include "record_fixtures.h"
#include "viewer/viewer_session.h"

#include <QCoreApplication>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace vantry::viewer {
namespace {

using namespace test;
using namespace stream;
using vantry::test::TempFolder;

// Creates one QCoreApplication on the first call and keeps it for the whole process, so every test
// shares it. argc and argv are static because Qt keeps referring to them for the application's
// lifetime, and stack storage would be gone after the return.
QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "viewer_session_test";
    static char* argv[] = { name, nullptr };
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

// Runs Qt events for up to 10 ms before each check of the predicate. Without this, the session's
// queued signals and timers never fire on this thread, so the predicate could never change.
// Returns what waitFor returns, either within the limit or when it runs out.
template <class Predicate> bool spinUntil(Predicate predicate, std::chrono::milliseconds limit = 5000ms)
{
    return waitFor(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            return predicate();
        },
        limit);
}

// Runs the event loop while the scripted server waits for a request.
std::optional<Request> nextWhileSpinning(ScriptedServer& server, std::chrono::milliseconds limit = 5000ms)
{
    // server.next blocks, so it runs on a reader thread while this thread spins the event loop.
    // The session lives on that loop, so without the spinning it could never send the request
    // being waited for. The spin limit is 500 ms longer than the reader's, so the reader usually
    // finishes first, and join waits for it in any case before the result is read.
    std::optional<Request> request;
    std::atomic<bool> done { false };
    std::thread reader([&] {
        request = server.next(limit);
        done = true;
    });
    spinUntil([&] { return done.load(); }, limit + 500ms);
    reader.join();
    return request;
}

class ViewerSessionTest : public ::testing::Test {
protected:
    // The application has to exist before the session is built. The environment variables are set
    // before construction and start, so the session sees the temporary folders from the beginning.
    // The port is put into the settings only after start(), and it points at the scripted server.
    void SetUp() override
    {
        application();
        ::setenv("VANTRY_DATA_DIR", data.path().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        session = std::make_unique<ViewerSession>(ViewerPaths { program.path(), data.path() });
        session->start();
        session->settings().port = server.port();
        // Each call counts one prompt and answers "pass". passwordHandshake then checks that this
        // exact text arrives on the wire.
        session->setPasswordPrompt([this] {
            ++passwordPrompts;
            return std::optional<std::string>("pass");
        });
        // Collects the texts shown to the user, so tests can assert on them, for example the
        // cannot-connect message.
        session->setMessageSink([this](const std::string& text) { messages.push_back(text); });
    }
    void TearDown() override
    {
        // The session is shut down and destroyed while the server and the temporary folders still
        // exist.
        session->shutdown();
        session.reset();
    }

    // Runs the exchange with a password and returns when the stream was requested.
    void passwordHandshake(int camera)
    {
        // Reads the next request while spinning and checks its code. When a value is given, it
        // also checks that the payload is exactly one 4-byte little-endian word equal to that
        // value.
        auto expect = [&](uint32_t code, std::optional<uint32_t> value = std::nullopt) {
            const auto request = nextWhileSpinning(server);
            ASSERT_TRUE(request) << requestName(code);
            ASSERT_EQ(request->code, code) << requestName(request->code);
            if (value) {
                ASSERT_EQ(request->payload.size(), 4u);
                EXPECT_EQ(platform::getLe32(request->payload.data()), *value);
            }
        };
        // Each reply goes out only after the request before it has arrived, so this order is the
        // one the session must follow. For camera 0, the select request carries 0 and the info
        // reply names "Camera 1".
        expect(CMD_EVENT_ONLY_QUIET);
        server.sendU32(MSG_HELLO, 0);
        expect(CMD_SELECT_CAMERA, static_cast<uint32_t>(camera));
        server.send(MSG_CAMERA_OK);
        expect(CMD_ASK_PASSWORD);
        // Answering 1 makes the session produce a password. Its payload must be exactly the four
        // characters of "pass", with no terminator and no length word.
        server.sendU32(MSG_PASSWORD_NEEDED, 1);
        const auto password = nextWhileSpinning(server);
        ASSERT_TRUE(password && password->code == CMD_PASSWORD);
        EXPECT_EQ(std::string(password->payload.begin(), password->payload.end()), "pass");
        server.sendU32(MSG_PASSWORD_RESULT, 1);
        expect(CMD_SET_OPTIONS);
        server.send(MSG_OPTIONS_OK);
        expect(CMD_EVENT_ONLY);
        server.send(MSG_EVENT_ONLY_OK);
        expect(CMD_GET_INFO);
        // The session builds its window title from the site and camera names sent here, as in
        // "Harbour - Camera 1".
        server.send(MSG_VIDEO_FORMAT, encodeVideoFormat(makeVx01Format(176, 144)));
        server.sendText(MSG_SITE_NAME, "Harbour");
        server.sendText(MSG_CAMERA_NAME, "Camera " + std::to_string(camera + 1));
        // Returns as soon as the stream start is requested. The caller sends any frames itself.
        expect(CMD_START_STREAM);
    }

    TempFolder program;
    TempFolder data;
    TempFolder runtime;
    // The server is declared before the session, so it outlives the session during fixture
    // teardown.
    ScriptedServer server;
    std::unique_ptr<ViewerSession> session;
    int passwordPrompts = 0;
    std::vector<std::string> messages;
};

TEST_F(ViewerSessionTest, ServerThatClosesIsReconnectedEveryFiveSeconds)
{
    // connectTo returns 1 when the connection to camera 0 succeeds.
    ASSERT_EQ(session->connectTo("127.0.0.1", server.port(), 0), 1);
    ASSERT_TRUE(server.accept());
    passwordHandshake(0);
    EXPECT_TRUE(spinUntil([&] { return session->windowTitle() == "Harbour - Camera 1"; }));
    EXPECT_EQ(passwordPrompts, 1);

    // The server goes away and is back at once: the viewer returns after five seconds.
    const auto closed = std::chrono::steady_clock::now();
    server.closeClient();
    ASSERT_TRUE(spinUntil([&] { return session->reconnecting(); }));
    // While reconnecting, the title is this fixed text rather than the site and camera names.
    EXPECT_EQ(session->windowTitle(), "Varore 2 Zeredo");
    std::atomic<bool> accepted { false };
    // accept runs on its own thread with an 8 s limit, because the retry comes from the session's
    // timer, and that timer only fires while this thread spins.
    std::thread acceptor([&] { accepted = server.accept(8000ms); });
    spinUntil([&] { return accepted.load(); }, 8000ms);
    acceptor.join();
    ASSERT_TRUE(accepted);
    const auto waited = std::chrono::steady_clock::now() - closed;
    // The wait must fall between 4.9 and 7 s. That brackets the five-second default interval and
    // leaves room for scheduling delay.
    EXPECT_GE(waited, 4900ms);
    EXPECT_LE(waited, 7000ms);
    // A reconnection that was not a camera switch asks for the password again.
    passwordHandshake(0);
    EXPECT_EQ(passwordPrompts, 2);

    // The user's disconnect ends reconnection for good.
    session->disconnectCommand();
    EXPECT_FALSE(session->reconnecting());
    // No connection arrives within 300 ms, which shows that no retry timer is left running after
    // the disconnect.
    EXPECT_FALSE(server.accept(300ms));
}

TEST_F(ViewerSessionTest, ReconnectionKeepsTryingWhileTheServerIsAway)
{
    // At a 200 ms interval, the one-second spin below covers several failed attempts.
    session->setReconnectIntervalMs(200);
    ASSERT_EQ(session->connectTo("127.0.0.1", server.port(), 0), 1);
    ASSERT_TRUE(server.accept());
    const uint16_t port = server.port();
    server.closeClient();
    // With nothing listening, every reconnection attempt fails.
    server.stopListening();
    ASSERT_TRUE(spinUntil([&] { return session->reconnecting(); }));
    // Several failed attempts later it is still trying.
    spinUntil([&] { return false; }, 1000ms);
    EXPECT_TRUE(session->reconnecting());
    EXPECT_FALSE(session->link().connected());
    // The link keeps the target port across its failed attempts.
    EXPECT_EQ(session->link().port(), port);
}

TEST_F(ViewerSessionTest, RecordingSurvivesAServerRestart)
{
    session->setReconnectIntervalMs(200);
    session->setPasswordPrompt([] { return std::optional<std::string>("pass"); });
    session->setRecordAllowed(true);
    // Six encoded pictures; the check for framesDecoded() == 6 below depends on that count.
    const auto pictures = encodePictures(176, 144, 6, 3);
    const auto now = static_cast<uint32_t>(std::time(nullptr));
    // Frame i is stamped start + i, so the second round, which starts at now + 10, follows on from
    // the first round's timestamps.
    auto stream = [&](uint32_t start) {
        for (size_t i = 0; i < pictures.size(); ++i)
            server.send(pictures[i].key ? MSG_KEY_FRAME : MSG_DELTA_FRAME, pictures[i].bytes, start + static_cast<uint32_t>(i));
    };
    ASSERT_EQ(session->connectTo("127.0.0.1", server.port(), 0), 1);
    ASSERT_TRUE(server.accept());
    passwordHandshake(0);
    stream(now);
    ASSERT_TRUE(spinUntil([&] { return session->statusIcon(kIconRecord) == 1 && session->link().framesDecoded() == 6; }));

    // The server goes away: the file closes and is indexed; the viewer comes back and records on.
    server.closeClient();
    // The record icon drops to 0 once the open file is closed, and by then that file has been
    // indexed.
    ASSERT_TRUE(spinUntil([&] { return session->statusIcon(kIconRecord) == 0; }));
    EXPECT_EQ(session->link().recorder().indexedRecords(), 1u);
    std::atomic<bool> accepted { false };
    std::thread acceptor([&] { accepted = server.accept(5000ms); });
    spinUntil([&] { return accepted.load(); });
    acceptor.join();
    ASSERT_TRUE(accepted);
    passwordHandshake(0);
    stream(now + 10);
    // 12 means 6 frames from each connection. The decoded-frame counter is not reset by the
    // reconnection.
    ASSERT_TRUE(spinUntil([&] { return session->link().framesDecoded() == 12 && session->statusIcon(kIconRecord) == 1; }));
    session->disconnectCommand();
    // The disconnect closes the second file, so there are two indexed records.
    EXPECT_EQ(session->link().recorder().indexedRecords(), 2u);
    EXPECT_TRUE(session->recordAllowed()) << "the Record button outlives the connection";
}

TEST_F(ViewerSessionTest, FreeSpaceIsMeasuredAgainWhileAFileIsRecorded)
{
    // The probe reports bytes. 5000 << 20 bytes is read back as 5000 megabytes, and 4000 << 20
    // later reads as 4000.
    std::atomic<int64_t> freeBytes { int64_t { 5000 } << 20 };
    session->link().recorder().setFreeSpaceProbe([&](const std::string&) { return freeBytes.load(); });
    // A 20 ms interval lets the change of free space be noticed well within the spin limit.
    session->setFreeSpaceCheckIntervalMs(20);
    session->setRecordAllowed(true);
    // The periodic check runs only while a file is open.
    EXPECT_FALSE(session->freeSpaceCheckRunning()) << "no file, no check";
    ASSERT_EQ(session->connectTo("127.0.0.1", server.port(), 0), 1);
    ASSERT_TRUE(server.accept());
    passwordHandshake(0);
    const auto pictures = encodePictures(176, 144, 3, 3);
    const auto now = static_cast<uint32_t>(std::time(nullptr));
    for (size_t i = 0; i < pictures.size(); ++i)
        server.send(pictures[i].key ? MSG_KEY_FRAME : MSG_DELTA_FRAME, pictures[i].bytes, now + static_cast<uint32_t>(i));
    ASSERT_TRUE(spinUntil([&] { return session->statusIcon(kIconRecord) == 1; }));
    EXPECT_TRUE(session->freeSpaceCheckRunning());
    EXPECT_EQ(session->link().recorder().lastFreeMegabytes(), 5000);
    freeBytes = int64_t { 4000 } << 20;
    EXPECT_TRUE(spinUntil([&] { return session->link().recorder().lastFreeMegabytes() == 4000; }));
    session->disconnectCommand();
    ASSERT_TRUE(spinUntil([&] { return session->statusIcon(kIconRecord) == 0; }));
    EXPECT_FALSE(session->freeSpaceCheckRunning());
}

TEST_F(ViewerSessionTest, StartBeforeTheServerKeepsTrying)
{
    session->setReconnectIntervalMs(200);
    const uint16_t port = server.port();
    server.closeClient();
    server.stopListening();
    // Nothing is listening yet, so the connection to camera 1 fails and returns 0. retryLater then
    // schedules attempts at the 200 ms interval.
    EXPECT_EQ(session->connectTo("127.0.0.1", port, 1), 0);
    session->retryLater();
    spinUntil([] { return false; }, 500ms);
    // A new server binds the same port after half a second. The session's next retry reaches it
    // and keeps camera 1 from the first call.
    ScriptedServer late(port);
    std::atomic<bool> accepted { false };
    std::thread acceptor([&] { accepted = late.accept(5000ms); });
    spinUntil([&] { return accepted.load(); });
    acceptor.join();
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(spinUntil([&] { return session->link().connected(); }));
    EXPECT_EQ(session->link().camera(), 1);
}

TEST_F(ViewerSessionTest, CameraSwitchReusesThePasswordWithoutAsking)
{
    ASSERT_EQ(session->connectTo("127.0.0.1", server.port(), 0), 1);
    ASSERT_TRUE(server.accept());
    passwordHandshake(0);
    ASSERT_TRUE(spinUntil([&] { return session->markedCamera() == 0; }));

    // Switching to the camera already shown changes nothing.
    EXPECT_EQ(session->switchCamera(0), 1);
    EXPECT_TRUE(session->link().connected());

    // The acceptor is already waiting when the switch opens its new connection.
    std::thread acceptor([&] { server.accept(); });
    EXPECT_EQ(session->switchCamera(2), 1);
    acceptor.join();
    // This prompt gives no password. The "pass" that passwordHandshake checks can therefore only
    // come from the stored password, and the counting prompt stays at 1.
    session->setPasswordPrompt([] { return std::optional<std::string>(); });
    passwordHandshake(2);
    EXPECT_TRUE(spinUntil([&] { return session->markedCamera() == 2; }));
    EXPECT_EQ(passwordPrompts, 1);
    EXPECT_TRUE(session->cameraButtonsShown());

    // A switch that cannot connect says so.
    server.closeClient();
    server.stopListening();
    spinUntil([&] { return !session->link().connected(); });
    // A switch that cannot connect returns 0 and reports the cannot-connect text through the
    // message sink.
    EXPECT_EQ(session->switchCamera(1), 0);
    EXPECT_EQ(messages.back(), "Cannot connect to Vantry.");
}

TEST_F(ViewerSessionTest, LockNeedsTheRightPassword)
{
    // Locking needs hasMask set. The comparison is case-sensitive, and an empty entry does not
    // match a non-empty password.
    session->settings().hasMask = 1;
    session->settings().lockPassword = "guard";
    session->lock();
    EXPECT_TRUE(session->locked());
    EXPECT_FALSE(session->showVideo());
    EXPECT_FALSE(session->unlock("Guard"));
    EXPECT_FALSE(session->unlock(""));
    EXPECT_TRUE(session->unlock("guard"));
    EXPECT_TRUE(session->showVideo());
    // Without the lock flag there is nothing to lock.
    session->settings().hasMask = 0;
    session->lock();
    EXPECT_FALSE(session->locked());
}

TEST_F(ViewerSessionTest, TheLockFlagLocksAtStartEvenWithoutAPassword)
{
    const struct {
        const char* maskData;
        const char* password;
    } cases[] = {
        { "", "" },      // the flag alone: the empty password opens it, nothing else is needed
        { nullptr, "" }, // no MaskData key at all
    };
    for (const auto& c : cases) {
        // Each case starts a new session reading a freshly truncated vantry.ini from the data
        // folder named in VANTRY_DATA_DIR.
        session->shutdown();
        session.reset();
        std::ofstream(data.path() + "/vantry.ini", std::ios::trunc)
            << "[Preference]\nfHasMask=1\n"
            << (c.maskData ? std::string("MaskData=") + c.maskData + "\n" : "");
        session = std::make_unique<ViewerSession>(ViewerPaths { program.path(), data.path() });
        session->start();
        EXPECT_TRUE(session->locked());
        EXPECT_FALSE(session->unlock("guess"));
        EXPECT_TRUE(session->unlock(c.password));
        session->lock();
        EXPECT_TRUE(session->locked()) << "Logout locks again";
    }
}

TEST_F(ViewerSessionTest, PlayerSaveRequestIsAnsweredThroughTheEndpoints)
{
    std::vector<platform::Message> received;
    // The player's endpoint only records what it receives. The viewer's endpoint passes each
    // message to handlePlayerMessage and returns that result.
    auto player = platform::Endpoint::create("VYPlayer", "", [&](const platform::Message& message) {
        received.push_back(message);
        return 0;
    });
    ASSERT_TRUE(player);
    auto viewer = platform::Endpoint::create("VYRemote", "", [&](const platform::Message& message) {
        return session->handlePlayerMessage(message.msg, message.wParam);
    });
    ASSERT_TRUE(viewer);
    // The save request is posted to the window found under the viewer's name. The answer
    // kIndexSaved must reach the player, and rdb.ndx must exist in the storage folder.
    ASSERT_TRUE(platform::postMessage(platform::findWindow("VYRemote"), common::msg::kPlayerSaveIndex, 0, 0));
    ASSERT_TRUE(spinUntil([&] { return !received.empty(); }));
    EXPECT_EQ(received.front().msg, common::msg::kIndexSaved);
    EXPECT_TRUE(std::filesystem::exists(session->settings().storagePath + "/rdb.ndx"));
}

} // namespace
} // namespace vantry::viewer
