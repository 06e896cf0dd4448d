// Who gets a connection slot: addresses that guess passwords are shut out for a while, one
// address holds only its share of the slots whatever its connections do, and connections
// that do not stream, or whose viewer takes nothing, neither last nor keep others out.
#include "server_test_support.h"

#include "common/text_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vantry::server {
namespace {

using namespace test;
using namespace std::chrono_literals;

std::vector<uint8_t> bytesOf(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The first line of the text that holds `part`; empty when none does.
std::string lineWith(const std::string& text, const std::string& part)
{
    const size_t at = text.find(part);
    if (at == std::string::npos)
        return {};
    const size_t begin = text.rfind('\n', at);
    const size_t end = text.find('\n', at);
    return text.substr(begin == std::string::npos ? 0 : begin + 1,
                       end == std::string::npos ? std::string::npos : end - begin - 1);
}

// One wrong password on a fresh connection; true when the server answered it.
bool guessOnce(uint16_t port, const char* from, const std::string& guess)
{
    TestClient client(port, 0, from);
    auto hello = client.next(2s);
    if (!hello || hello->code != stream::MSG_HELLO)
        return false;
    client.request(stream::CMD_PASSWORD, bytesOf(guess));
    auto result = client.nextOf(stream::MSG_PASSWORD_RESULT, 2s);
    return result && stream::parseU32(result->payload) == 0u;
}

// A server whose own log the test reads.
struct LoggedServer {
    explicit LoggedServer(ServerLimits limits, uint32_t connectionLimit = 16)
        : server((application(), station), 99, openLog(), limits)
    {
        station.server = &server;
        server.start();
        port = freePort();
        station.configure(port, { 0 }, 320, 240, connectionLimit);
    }
    ~LoggedServer()
    {
        server.close();
        station.server = nullptr;
        QCoreApplication::processEvents();
    }
    common::TextLog* openLog()
    {
        log.open(folders.data() + "/vyvserver.Log");
        return &log;
    }
    std::string logText() const { return fileText(folders.data() + "/vyvserver.Log"); }

    PrivateFolders folders;
    common::TextLog log;
    FakeStation station;
    StreamServer server;
    uint16_t port = 0;
};

TEST(ViewerAdmission, AnAddressThatGuessesPasswordsIsShutOutForAWhile)
{
    ServerLimits limits;
    limits.guessBlock = 3s;
    LoggedServer s(limits);
    s.station.sendPassword(1, "Secret");

    // Five wrong passwords, each on a new connection, as a guessing program sends them.
    for (int guess = 1; guess <= 5; ++guess)
        ASSERT_TRUE(guessOnce(s.port, "127.0.0.1", "guess" + std::to_string(guess))) << guess;

    // Now that address's new connections end at once, without a word.
    TestClient shutOut(s.port, 0, "127.0.0.1");
    EXPECT_TRUE(shutOut.closedWithin(2s));
    EXPECT_FALSE(shutOut.next(100ms).has_value());
    TestClient again(s.port, 0, "127.0.0.1");
    EXPECT_TRUE(again.closedWithin(2s));
    EXPECT_EQ(occurrences(s.logText(), "wrong passwords"), 1u) << s.logText();

    // Another address with the right password streams meanwhile.
    TestCamera camera(s.station.writer(0), 320 * 240 * 3 / 2);
    TestClient other(s.port, 0, "127.0.0.2");
    ASSERT_EQ(other.next()->code, stream::MSG_HELLO);
    other.request(stream::CMD_PASSWORD, bytesOf("Secret"));
    auto verdict = other.nextOf(stream::MSG_PASSWORD_RESULT);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(stream::parseU32(verdict->payload), 1u);

    // Once the block time is over, the address may try again.
    pumpEvents(limits.guessBlock + 200ms);
    TestClient later(s.port, 0, "127.0.0.1");
    auto hello = later.next();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->code, stream::MSG_HELLO);
}

TEST(ViewerAdmission, WrongPasswordsSpreadWiderThanTheWindowDoNotShutOut)
{
    ServerLimits limits;
    limits.guessWindow = 1s;
    LoggedServer s(limits);
    s.station.sendPassword(1, "Secret");
    for (int guess = 1; guess <= 4; ++guess)
        ASSERT_TRUE(guessOnce(s.port, "127.0.0.1", "typo"));
    pumpEvents(1200ms);
    for (int guess = 1; guess <= 4; ++guess)
        ASSERT_TRUE(guessOnce(s.port, "127.0.0.1", "typo")) << "a user who mistypes now and then is not shut out";
}

TEST(ViewerAdmission, IdleConnectionsOfOneAddressKeepNoViewerOut)
{
    struct Case {
        const char* name;
        uint32_t connectionLimit;
    };
    // With the usual limit one address gets only its share; with a limit no larger than that
    // share, an idle connection makes room for another address's viewer.
    const Case cases[] = { { "limit 16", 16 }, { "limit 4", 4 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerLimits limits;
        LoggedServer s(limits, c.connectionLimit);
        std::vector<std::unique_ptr<TestClient>> idle;
        for (int i = 0; i < 16; ++i) {
            idle.push_back(std::make_unique<TestClient>(s.port, 0, "127.0.0.1"));
            pumpEvents(20ms); // the listen backlog is short: let the server take each one
        }
        ASSERT_TRUE(waitFor(
            [&] {
                int open = 0;
                for (auto& client : idle) {
                    client->take(0);
                    open += client->isClosed() ? 0 : 1;
                }
                return open == limits.connectionsPerAddress && s.server.connectionCount() == limits.connectionsPerAddress;
            },
            5s))
            << s.server.connectionCount();
        EXPECT_EQ(occurrences(s.logText(), "as many as one address may"), 1u) << s.logText();

        TestCamera camera(s.station.writer(0), 320 * 240 * 3 / 2);
        TestClient viewer(s.port, 0, "127.0.0.2");
        ASSERT_TRUE(viewer.handshake(0, { 5, 0, 15, 0 }));
        EXPECT_TRUE(viewer.nextOf(stream::MSG_KEY_FRAME));
    }
}

TEST(ViewerAdmission, AConnectionThatDoesNotStreamIsDropped)
{
    ServerLimits limits;
    limits.notStreamingLimit = 2s;
    LoggedServer s(limits);
    TestCamera camera(s.station.writer(0), 320 * 240 * 3 / 2);
    TestClient idle(s.port);
    TestClient trickle(s.port);
    TestClient viewer(s.port);
    ASSERT_TRUE(viewer.handshake(0, { 5, 0, 15, 0 }));
    // One that streamed and stopped: its slot is no more use than a never-used one.
    TestClient stopped(s.port, 0, "127.0.0.2");
    ASSERT_TRUE(stopped.handshake(0, { 5, 0, 15, 0 }));
    ASSERT_TRUE(stopped.nextOf(stream::MSG_KEY_FRAME));
    stopped.request(stream::CMD_STOP_STREAM);
    const auto start = std::chrono::steady_clock::now();
    // One byte now and then does not keep a connection that never streams.
    const auto ask = stream::encodeRequest(stream::CMD_GET_CAMERA_STATUS);
    bool closed = false;
    for (size_t i = 0; !closed && std::chrono::steady_clock::now() - start < 5s; ++i) {
        trickle.sendBytes({ ask[i % ask.size()] });
        closed = idle.closedWithin(300ms) && trickle.closedWithin(100ms) && stopped.closedWithin(100ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, limits.notStreamingLimit - 500ms);
    EXPECT_EQ(occurrences(s.logText(), "it did not start streaming within 2 s"), 2u) << s.logText();
    EXPECT_EQ(occurrences(s.logText(), "it stopped its stream and did not start it again within 2 s"), 1u) << s.logText();
    // The streaming viewer stays.
    EXPECT_TRUE(viewer.nextOf(stream::MSG_DELTA_FRAME));
    EXPECT_FALSE(viewer.isClosed());
    EXPECT_EQ(s.server.connectionCount(), 1);
}

// Sixteen connections from one address that each log in, start the stream and then hold
// their slot without costing anything: stopping the stream, or waiting for events while
// never reading the idle ticks. A viewer from another address must still get in and stream.
TEST(ViewerAdmission, OneAddressCannotHoldEverySlot)
{
    enum class Hold { StopTheStream, WaitForEventsUnread };
    struct Case {
        const char* name;
        Hold hold;
    };
    const Case cases[] = { { "start and stop the stream", Hold::StopTheStream },
                           { "event-only, never reading", Hold::WaitForEventsUnread } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerLimits limits;
        LoggedServer s(limits);
        TestCamera camera(s.station.writer(0), 320 * 240 * 3 / 2);
        std::vector<std::unique_ptr<TestClient>> hog;
        int admitted = 0;
        for (int i = 0; i < 16; ++i) {
            auto connection = std::make_unique<TestClient>(s.port, 0, "127.0.0.2");
            const bool eventOnly = c.hold == Hold::WaitForEventsUnread;
            if (connection->handshake(0, { 12, 0, 15, 0 }, eventOnly)) {
                ++admitted;
                if (c.hold == Hold::StopTheStream) {
                    connection->nextOf(stream::MSG_KEY_FRAME);
                    connection->request(stream::CMD_STOP_STREAM);
                } else {
                    connection->nextOf(stream::MSG_IDLE);
                }
            }
            hog.push_back(std::move(connection));
            pumpEvents(20ms);
        }
        EXPECT_LE(admitted, limits.connectionsPerAddress);
        EXPECT_LE(s.server.connectionCount(), limits.connectionsPerAddress);

        TestClient viewer(s.port, 0, "127.0.0.3");
        ASSERT_TRUE(viewer.handshake(0, { 5, 0, 15, 0 })) << "the viewer from another address was kept out";
        EXPECT_TRUE(viewer.nextOf(stream::MSG_KEY_FRAME));
        EXPECT_TRUE(viewer.nextOf(stream::MSG_DELTA_FRAME));
        EXPECT_EQ(occurrences(s.logText(), "Address 127.0.0.2 holds 4 connections"), 1u) << s.logText();
    }
}

// A viewer whose side takes nothing is let go whatever it asked for; one that reads stays.
// The small receive buffers fill within seconds, as a real one does over minutes.
TEST(ViewerAdmission, AViewerThatTakesNothingIsDroppedWhateverItsMode)
{
    ServerLimits limits;
    limits.unreadLimit = 2s;
    LoggedServer s(limits);
    TestCamera camera(s.station.writer(0), 320 * 240 * 3 / 2);
    struct Case {
        const char* name;
        bool eventOnly;
        bool reads;
        const char* from;
    };
    const Case cases[] = {
        { "waits for events, never reads", true, false, "127.0.0.2" },
        { "streams, never reads", false, false, "127.0.0.3" },
        { "waits for events and reads its ticks", true, true, "127.0.0.4" },
        { "streams and reads", false, true, "127.0.0.5" },
    };
    std::vector<std::unique_ptr<TestClient>> clients;
    for (const Case& c : cases) {
        clients.push_back(std::make_unique<TestClient>(s.port, c.reads ? 0 : 2048, c.from));
        ASSERT_TRUE(clients.back()->handshake(0, { 12, 0, 15, 0 }, c.eventOnly)) << c.name;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto dropped = [&](size_t i) {
        // Only a reader notices its close; the others are judged by the server's table.
        for (const auto& row : s.server.connectionRows())
            if (row.address == cases[i].from)
                return false;
        return true;
    };
    while (std::chrono::steady_clock::now() - start < 60s && !(dropped(0) && dropped(1))) {
        for (size_t i = 0; i < clients.size(); ++i)
            if (cases[i].reads)
                clients[i]->take(0);
        pumpEvents(20ms);
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(dropped(i), !cases[i].reads);
    }
    // The event-only one goes for taking nothing: its idle ticks never fill the socket.
    EXPECT_NE(lineWith(s.logText(), "Viewer 127.0.0.2:").find("it has taken nothing for 2 s"), std::string::npos) << s.logText();
    // The readers are still served.
    EXPECT_TRUE(clients[2]->nextOf(stream::MSG_IDLE));
    EXPECT_TRUE(clients[3]->nextOf(stream::MSG_DELTA_FRAME));
}

TEST(ViewerAdmission, AFullServerSaysWhomItRefusedOnce)
{
    LoggedServer s(ServerLimits {}, 1);
    TestClient first(s.port, 0, "127.0.0.1");
    ASSERT_EQ(first.next()->code, stream::MSG_HELLO);
    // Same address: the waiting connection is not made to give way.
    TestClient second(s.port, 0, "127.0.0.1");
    EXPECT_TRUE(second.closedWithin(2s));
    TestClient third(s.port, 0, "127.0.0.1");
    EXPECT_TRUE(third.closedWithin(2s));
    EXPECT_EQ(occurrences(s.logText(), "Viewer 127.0.0.1 refused: the connection limit (1) is reached."), 1u) << s.logText();
    EXPECT_EQ(s.server.connectionCount(), 1);
}

// Open descriptors of this process: client and server sockets alike.
size_t openDescriptors()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Every way a connection ends (refused at once, dropped, left by its viewer) gives its socket
// back: a server that runs for months must not run out of descriptors, nor close one twice.
TEST(ViewerAdmission, EndedConnectionsGiveTheirSocketsBack)
{
    ServerLimits limits;
    limits.guessBlock = 30s;
    LoggedServer s(limits);
    s.station.sendPassword(1, "Secret");
    ASSERT_TRUE(waitFor([&] { return s.server.isListening(); }));
    const size_t baseline = openDescriptors();
    {
        // One address holding more idle connections than its share: the rest are refused.
        std::vector<std::unique_ptr<TestClient>> idle;
        for (int i = 0; i < 8; ++i) {
            idle.push_back(std::make_unique<TestClient>(s.port, 0, "127.0.0.3"));
            pumpEvents(20ms);
        }
        ASSERT_TRUE(waitFor([&] { return s.server.connectionCount() == limits.connectionsPerAddress; }, 5s));
        // A guessing address, then refused at once.
        for (int guess = 1; guess <= 5; ++guess)
            ASSERT_TRUE(guessOnce(s.port, "127.0.0.1", "guess"));
        TestClient shutOut(s.port, 0, "127.0.0.1");
        EXPECT_TRUE(shutOut.closedWithin(2s));
        // A viewer that streams and leaves.
        TestCamera camera(s.station.writer(0), 320 * 240 * 3 / 2);
        TestClient viewer(s.port, 0, "127.0.0.2");
        s.station.sendPassword(0, "");
        ASSERT_TRUE(viewer.handshake(0, { 5, 0, 15, 0 }));
        EXPECT_TRUE(viewer.nextOf(stream::MSG_KEY_FRAME));
    }
    EXPECT_TRUE(waitFor([&] { return s.server.connectionCount() == 0 && openDescriptors() == baseline; }, 5s))
        << openDescriptors() << " open, " << baseline << " before";
}

} // namespace
} // namespace vantry::server
