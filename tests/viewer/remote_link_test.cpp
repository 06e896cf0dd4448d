// The viewer's side of the stream protocol against a scripted server on loopback.
#include "viewer_test_support.h"

#include "common/text_log.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vantry::viewer {
namespace {

using namespace test;
using namespace stream;

// Each test gets a fresh scripted server, notice collector, log and link. The link is declared
// last, so it is destroyed first, before the log and the observer it was given in SetUp.
class RemoteLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        link.setObserver(notices.observer());
        link.setLog(&log);
        // Quality 4 and frame rate 10 come back in the handshake test's CMD_SET_OPTIONS payload.
        // EventOnlyModeIsAnnouncedFromTheStart passes its own options over these.
        StreamOptions options;
        options.quality = 4;
        options.halfSize = 0;
        options.frameRate = 10;
        link.setStreamOptions(options);
    }
    void TearDown() override { link.disconnect(); }

    // connect must return 1, and the server must then accept the link's connection, before any
    // expectation can read the link's commands.
    void connect(int camera = 0)
    {
        ASSERT_EQ(link.connect("127.0.0.1", server.port(), camera, 3), 1);
        ASSERT_TRUE(server.accept());
    }

    ScriptedServer server;
    Notices notices;
    ConnectionLog log;
    RemoteLink link;
};

TEST_F(RemoteLinkTest, HandshakeRunsInOrderAndFramesBecomePictures)
{
    // Camera 2 is chosen so that CMD_SELECT_CAMERA carrying 2 shows that the number is passed
    // through.
    connect(2);
    server.expect(CMD_EVENT_ONLY_QUIET, 0);
    // The hello's word carries kServerWordCameraStatus, which is why CMD_GET_CAMERA_STATUS follows
    // the options. WrongPasswordIsRetriedWithTheNewOne sends 0 and sees CMD_EVENT_ONLY come next
    // instead.
    server.sendU32(MSG_HELLO, kServerWordCameraStatus);
    server.expect(CMD_SELECT_CAMERA, 2);
    server.send(MSG_CAMERA_OK);
    server.expect(CMD_ASK_PASSWORD);
    // A zero here means no password is needed, so the link moves straight on to its stream
    // options.
    server.sendU32(MSG_PASSWORD_NEEDED, 0);
    const auto options = server.next();
    ASSERT_TRUE(options && options->code == CMD_SET_OPTIONS);
    const auto sent = parseStreamOptions(options->payload);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->quality, 4u);
    EXPECT_EQ(sent->frameRate, 10u);
    server.send(MSG_OPTIONS_OK);
    server.expect(CMD_GET_CAMERA_STATUS);
    server.sendU32(MSG_CAMERA_STATUS, 7);
    server.expect(CMD_EVENT_ONLY, 0);
    server.send(MSG_EVENT_ONLY_OK);
    server.expect(CMD_GET_INFO);
    // The format announces 176 by 144, the size of the pictures sent below.
    server.send(MSG_VIDEO_FORMAT, encodeVideoFormat(makeVx01Format(176, 144)));
    server.sendText(MSG_SITE_NAME, "Harbour");
    server.sendText(MSG_CAMERA_NAME, "Gate");
    server.expect(CMD_START_STREAM);
    EXPECT_TRUE(notices.waitFor(LinkNotice::RestoreVideoSize));
    EXPECT_TRUE(notices.waitFor(LinkNotice::TitleChanged));
    EXPECT_EQ(link.title(), "Harbour - Gate");
    EXPECT_EQ(link.cameraStatus(), 7u);
    EXPECT_TRUE(notices.has(LinkNotice::StatusIcon, kIconVideo, kVideoPtz));

    const auto pictures = encodePictures(176, 144, 3);
    for (size_t i = 0; i < pictures.size(); ++i)
        server.send(pictures[i].key ? MSG_KEY_FRAME : MSG_DELTA_FRAME, pictures[i].bytes, 1700000100 + static_cast<uint32_t>(i));
    ASSERT_TRUE(waitFor([&] { return link.framesDecoded() == 3; }));
    // Frame i is sent with time 1700000100 + i, so the third frame, i = 2, gives 1700000102.
    EXPECT_EQ(link.lastFrameTime(), 1700000102u);
    Picture picture;
    ASSERT_TRUE(link.picture(picture));
    EXPECT_EQ(picture.width, 176);
    EXPECT_EQ(picture.height, 144);
    // The gradient runs from dark at the top left to light at the bottom right (rows top-down).
    const auto luma = [&](int x, int y) { return picture.bgr[(static_cast<size_t>(y) * 176 + x) * 3 + 1]; };
    // luma reads the middle (green) byte of each BGR triple; for (2, 2) the index is (2 * 176 + 2)
    // * 3 + 1 = 1063.
    EXPECT_LT(luma(2, 2), 60);
    EXPECT_GT(luma(170, 140), 200);
}

TEST_F(RemoteLinkTest, WrongPasswordIsRetriedWithTheNewOne)
{
    connect();
    server.expect(CMD_EVENT_ONLY_QUIET);
    server.sendU32(MSG_HELLO, 0);
    server.expect(CMD_SELECT_CAMERA, 0);
    server.send(MSG_CAMERA_OK);
    server.expect(CMD_ASK_PASSWORD);
    server.sendU32(MSG_PASSWORD_NEEDED, 1);
    // A one in MSG_PASSWORD_NEEDED makes the link ask through a PasswordNeeded notice instead of
    // answering on its own.
    ASSERT_TRUE(notices.waitFor(LinkNotice::PasswordNeeded));
    link.answerPassword(std::string("guess"));
    auto request = server.next();
    ASSERT_TRUE(request && request->code == CMD_PASSWORD);
    // The payload is the password's bytes alone, five for "guess", with no terminator.
    EXPECT_EQ(std::string(request->payload.begin(), request->payload.end()), "guess");
    server.sendU32(MSG_PASSWORD_RESULT, 0);
    // A zero result is a refusal, and answerRetry(true) then makes the link send CMD_ASK_PASSWORD
    // again.
    ASSERT_TRUE(notices.waitFor(LinkNotice::PasswordIncorrect));
    link.answerRetry(true);
    server.expect(CMD_ASK_PASSWORD);
    // Cleared before the second request so that waitFor can only be satisfied by the new
    // PasswordNeeded, not by the one kept from the first round.
    notices.clear();
    server.sendU32(MSG_PASSWORD_NEEDED, 1);
    ASSERT_TRUE(notices.waitFor(LinkNotice::PasswordNeeded));
    // Sixteen characters, all of them sent: the server compares up to sixteen.
    link.answerPassword(std::string("0123456789abcdef"));
    request = server.next();
    ASSERT_TRUE(request && request->code == CMD_PASSWORD);
    EXPECT_EQ(std::string(request->payload.begin(), request->payload.end()), "0123456789abcdef");
    server.sendU32(MSG_PASSWORD_RESULT, 1);
    server.expect(CMD_SET_OPTIONS);
    server.send(MSG_OPTIONS_OK);
    server.expect(CMD_EVENT_ONLY); // no camera status bit in the server word
}

TEST_F(RemoteLinkTest, StoredPasswordIsReusedButNotRepeatedAfterARefusal)
{
    // With reuse on and a stored password, the first request is answered with "secret" and no
    // PasswordNeeded notice. After the refusal and the retry, the link asks the user rather than
    // sending "secret" again.
    link.setReusePassword(true);
    link.setPassword("secret");
    connect();
    server.expect(CMD_EVENT_ONLY_QUIET);
    server.sendU32(MSG_HELLO, 0);
    server.expect(CMD_SELECT_CAMERA);
    server.send(MSG_CAMERA_OK);
    server.expect(CMD_ASK_PASSWORD);
    server.sendU32(MSG_PASSWORD_NEEDED, 1);
    const auto request = server.next();
    ASSERT_TRUE(request && request->code == CMD_PASSWORD);
    EXPECT_EQ(std::string(request->payload.begin(), request->payload.end()), "secret");
    EXPECT_FALSE(notices.has(LinkNotice::PasswordNeeded));
    server.sendU32(MSG_PASSWORD_RESULT, 0);
    ASSERT_TRUE(notices.waitFor(LinkNotice::PasswordIncorrect));
    link.answerRetry(true);
    server.expect(CMD_ASK_PASSWORD);
    server.sendU32(MSG_PASSWORD_NEEDED, 1);
    EXPECT_TRUE(notices.waitFor(LinkNotice::PasswordNeeded));
}

TEST_F(RemoteLinkTest, CancelledPasswordOrDeclinedRetryEndsTheLink)
{
    connect();
    server.expect(CMD_EVENT_ONLY_QUIET);
    // No server request comes before these answers: a cancelled password (nullopt) and a declined
    // retry each raise EndRequested on their own.
    link.answerPassword(std::nullopt);
    EXPECT_TRUE(notices.waitFor(LinkNotice::EndRequested));
    notices.clear();
    link.answerRetry(false);
    EXPECT_TRUE(notices.waitFor(LinkNotice::EndRequested));
}

TEST_F(RemoteLinkTest, PtzCommandsAndEventOnlyReachTheServer)
{
    connect();
    server.handshake(0, 176, 144, kServerWordCameraStatus, 7);
    for (uint32_t command : { kPtzPanLeft, kPtzPanRight, kPtzTiltUp, kPtzTiltDown, kPtzZoomIn, kPtzZoomOut }) {
        EXPECT_TRUE(link.sendPtz(command));
        // Each command goes out as CMD_PTZ with the command itself as its value, in the order
        // sent.
        server.expect(CMD_PTZ, command);
    }
    link.setEventOnly(true);
    // Switching to event-only mid-stream sends the quiet command with 1, the same command the
    // handshake opens with.
    server.expect(CMD_EVENT_ONLY_QUIET, 1);
    server.send(MSG_IDLE);
    EXPECT_TRUE(notices.waitFor(LinkNotice::DataArrived));
    server.send(MSG_EVENT_ON);
    EXPECT_TRUE(notices.waitFor(LinkNotice::StatusIcon, kIconEvent, 1));
    EXPECT_TRUE(waitFor([&] { return link.eventOn(); }));
    server.send(MSG_EVENT_OFF);
    EXPECT_TRUE(notices.waitFor(LinkNotice::StatusIcon, kIconEvent, 0));
    EXPECT_TRUE(waitFor([&] { return !link.eventOn(); }));
}

TEST_F(RemoteLinkTest, EventOnlyModeIsAnnouncedFromTheStart)
{
    StreamOptions options;
    // Only eventOnly is set here, and it shows in the first command, in the options payload and in
    // CMD_EVENT_ONLY.
    options.eventOnly = 1;
    link.setStreamOptions(options);
    connect();
    server.expect(CMD_EVENT_ONLY_QUIET, 1);
    server.sendU32(MSG_HELLO, 0);
    server.expect(CMD_SELECT_CAMERA);
    server.send(MSG_CAMERA_OK);
    server.expect(CMD_ASK_PASSWORD);
    server.sendU32(MSG_PASSWORD_NEEDED, 0);
    const auto request = server.next();
    ASSERT_TRUE(request && request->code == CMD_SET_OPTIONS);
    EXPECT_EQ(parseStreamOptions(request->payload)->eventOnly, 1u);
    server.send(MSG_OPTIONS_OK);
    server.expect(CMD_EVENT_ONLY, 1);
}

TEST_F(RemoteLinkTest, MessageLengthLimitIsOneMebibyte)
{
    connect();
    server.handshake(0, 176, 144);
    // Exactly 1 MiB is a message like any other (here of an unknown code, so ignored) ...
    std::vector<uint8_t> payload(kMaxViewerMessageLength - 8, 0xAB);
    // send adds the 8 header bytes, so this message is exactly kMaxViewerMessageLength long. Code
    // 0xFE30 is not one the link acts on.
    server.send(0xFE30, payload);
    server.send(MSG_IDLE);
    // DataArrived for the trailing MSG_IDLE is the sign that the large message before it was read
    // through.
    ASSERT_TRUE(notices.waitFor(LinkNotice::DataArrived));
    EXPECT_FALSE(notices.has(LinkNotice::EndRequested));
    // ... one byte more ends the connection, and nothing after it is read.
    std::vector<uint8_t> header = { kMarker, 0x01, 0x00, 0x10, 0x00 };
    notices.clear();
    // Only a header goes out, so the link must refuse on the declared length alone. The
    // MSG_EVENT_ON that follows must never show as an event icon.
    server.sendRaw(header);
    server.send(MSG_EVENT_ON);
    EXPECT_TRUE(notices.waitFor(LinkNotice::EndRequested));
    EXPECT_FALSE(notices.has(LinkNotice::StatusIcon, kIconEvent, 1));
}

TEST_F(RemoteLinkTest, WrongMarkerEndsTheConnection)
{
    connect();
    server.expect(CMD_EVENT_ONLY_QUIET);
    // A first byte other than kMarker, followed by zeros.
    server.sendRaw({ 0x53, 0, 0, 0, 0 });
    EXPECT_TRUE(notices.waitFor(LinkNotice::EndRequested));
}

TEST_F(RemoteLinkTest, SecondVideoFormatStopsThePictures)
{
    connect();
    // After one decoded frame at 176 by 144, a format of 352 by 288 arrives mid-stream. The link
    // then starts no new stream, decodes no further frames and drops its picture.
    server.handshake(0, 176, 144);
    const auto pictures = encodePictures(176, 144, 2);
    server.send(MSG_KEY_FRAME, pictures[0].bytes);
    ASSERT_TRUE(waitFor([&] { return link.framesDecoded() == 1; }));
    server.send(MSG_VIDEO_FORMAT, encodeVideoFormat(makeVx01Format(352, 288)));
    server.send(MSG_DELTA_FRAME, pictures[1].bytes);
    server.send(MSG_IDLE);
    ASSERT_TRUE(notices.waitFor(LinkNotice::DataArrived));
    EXPECT_FALSE(server.next(300ms).has_value()) << "no second CMD_START_STREAM";
    EXPECT_EQ(link.framesDecoded(), 1u);
    EXPECT_FALSE(link.havePicture());
}

TEST_F(RemoteLinkTest, PictureOfAnotherSizeThanAnnouncedIsNotShown)
{
    connect();
    server.handshake(0, 176, 144);
    // A key frame of 352 by 288 against the announced 176 by 144. The extra 100 ms sleep leaves
    // time for any decoding before havePicture is checked.
    const auto larger = encodePictures(352, 288, 1);
    server.send(MSG_KEY_FRAME, larger[0].bytes);
    server.send(MSG_IDLE);
    ASSERT_TRUE(notices.waitFor(LinkNotice::DataArrived));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(link.havePicture());
}

TEST_F(RemoteLinkTest, BadHelloIsReportedAndEnds)
{
    connect();
    server.expect(CMD_EVENT_ONLY_QUIET);
    // Three bytes where sendU32 would put a four-byte word.
    server.send(MSG_HELLO, std::vector<uint8_t> { 1, 0, 1 });
    EXPECT_TRUE(notices.waitFor(LinkNotice::ShowMessage, static_cast<int>(ViewerText::InvalidVersion)));
    EXPECT_TRUE(notices.waitFor(LinkNotice::EndRequested));
    EXPECT_FALSE(server.next(200ms).has_value()) << "no camera selected";
}

TEST_F(RemoteLinkTest, UnavailableCameraIsReportedAndEnds)
{
    connect(3);
    server.expect(CMD_EVENT_ONLY_QUIET);
    server.sendU32(MSG_HELLO, 0);
    server.expect(CMD_SELECT_CAMERA, 3);
    server.send(MSG_CAMERA_UNAVAILABLE);
    EXPECT_TRUE(notices.waitFor(LinkNotice::ShowMessage, static_cast<int>(ViewerText::CameraUnavailable)));
    EXPECT_TRUE(notices.waitFor(LinkNotice::EndRequested));
}

TEST_F(RemoteLinkTest, ServerThatClosesIsReportedAndDisconnectIsClean)
{
    connect();
    server.handshake(0, 176, 144);
    server.closeClient();
    // A server that hangs up is reported as ServerClosed, not as an end the link asks for.
    EXPECT_TRUE(notices.waitFor(LinkNotice::ServerClosed));
    EXPECT_FALSE(notices.has(LinkNotice::EndRequested));
    link.disconnect();
    EXPECT_FALSE(link.connected());
    EXPECT_EQ(link.cameraStatus(), 0u);
    // A new connection on the same link goes through the whole exchange again.
    connect();
    server.handshake(0, 176, 144);
}

TEST_F(RemoteLinkTest, ConnectRefusesWhileConnectedOrForABadCamera)
{
    // Camera numbers 4 and -1 are refused before any connection exists, and a second connect while
    // one is open also returns 0.
    EXPECT_EQ(link.connect("127.0.0.1", server.port(), 4, 1), 0);
    EXPECT_EQ(link.connect("127.0.0.1", server.port(), -1, 1), 0);
    connect();
    EXPECT_EQ(link.connect("127.0.0.1", server.port(), 0, 1), 0);
}

// A viewer retries a station that is down every few seconds for as long as it runs: neither
// failed attempts nor ended links may keep a descriptor.
TEST_F(RemoteLinkTest, FailedAndEndedConnectionsKeepNoDescriptor)
{
    // Counts the entries of /proc/self/fd. The iterator's own descriptor appears in every count,
    // so comparisons between counts are unaffected.
    const auto openDescriptors = [] {
        size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            ++count;
        return count;
    };
    connect();
    server.handshake(0, 176, 144);
    link.disconnect();
    server.closeClient();
    // The baseline is taken after a first full cycle, so whatever that cycle leaves open is
    // already in it.
    const size_t baseline = openDescriptors();
    connect();
    server.handshake(0, 176, 144);
    link.disconnect();
    server.closeClient();
    const uint16_t port = server.port();
    server.stopListening();
    // Twenty connects to a port with no listener must each fail with 0 and leave no descriptor
    // behind.
    for (int attempt = 0; attempt < 20; ++attempt)
        ASSERT_EQ(link.connect("127.0.0.1", port, 0, 1), 0);
    EXPECT_EQ(openDescriptors(), baseline - 1) << "the scripted server's listening socket is the one gone";
}

TEST_F(RemoteLinkTest, RefusedConnectIsLoggedWithItsText)
{
    char folderTemplate[] = "/tmp/vyremote-log-XXXXXX";
    ASSERT_NE(::mkdtemp(folderTemplate), nullptr);
    const std::string logPath = std::string(folderTemplate) + "/vyremote.Log";
    ASSERT_TRUE(log.open(logPath));
    const uint16_t port = server.port();
    server.stopListening();
    EXPECT_EQ(link.connect("127.0.0.1", port, 0, 1), 0);
    EXPECT_FALSE(link.connected());
    std::ifstream in(logPath);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find(" - Connect(Fail):The attempt to connect was forcefully rejected.\r\n"), std::string::npos)
        << text.str();
    // A name that does not resolve fails without a line.
    EXPECT_EQ(link.connect("no-such-host.invalid", port, 0, 1), 0);
    log.close();
    std::filesystem::remove_all(folderTemplate);
}

TEST(RemoteLinkWithoutSocket, MessagesBeforeAnyFormatAreHarmless)
{
    Notices notices;
    RemoteLink link;
    link.setObserver(notices.observer());
    const auto pictures = encodePictures(176, 144, 1);
    Message frame { MSG_KEY_FRAME, 1, pictures[0].bytes };
    // handleMessage returns true for each of these, even for the refused format below. True
    // therefore means the link goes on, not that the message was used.
    EXPECT_TRUE(link.handleMessage(frame));
    EXPECT_TRUE(link.handleMessage(Message { MSG_DELTA_FRAME, 1, {} }));
    EXPECT_TRUE(link.handleMessage(Message { MSG_CAMERA_STATUS, 1, {} }));
    EXPECT_TRUE(link.handleMessage(Message { 0xFE30, 1, { 1, 2, 3 } }));
    // Formats the decoder cannot take are refused.
    const auto huge = encodeVideoFormat(makeVx01Format(4096, 4096));
    EXPECT_TRUE(link.handleMessage(Message { MSG_VIDEO_FORMAT, 1, std::vector<uint8_t>(huge.begin(), huge.end()) }));
    EXPECT_FALSE(notices.has(LinkNotice::RestoreVideoSize));
    EXPECT_FALSE(link.havePicture());
}

} // namespace
} // namespace vantry::viewer
