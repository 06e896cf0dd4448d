/*
 * Exercises cross-process messaging endpoints against a helper child started with the "endpoint"
 * argument, which the tests find by the class name "TestPeer". Each test starts the child and
 * waits in startPeer until findWindow sees that class. It then posts or sends messages and checks
 * the answers, timeouts, cleanup after a hard kill and how malformed socket traffic is handled.
 * Tests that create their own Endpoint in this process also check that its handler runs on the Qt
 * application's main thread.
 */
#include "child_protocol.h"
#include "platform/endpoint.h"
#include "platform/endpoint_frame.h"
#include "test_support.h"

#include <QThread>

#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <sys/socket.h>
#include <sys/un.h>

namespace vantry::platform {
namespace {

namespace protocol = test::protocol;
using test::Child;
using test::waitUntil;

class EndpointTest : public test::PlatformTest {
protected:
    // The base fixture runs first, then the shared Qt application is created, since the handler
    // checks below compare the current thread with the application's thread.
    void SetUp() override
    {
        test::PlatformTest::SetUp();
        test::application();
    }

    // Starts the child endpoint and waits until it can be found.
    WindowHandle startPeer(Child& child, const char* className = "TestPeer")
    {
        // The child is not used; the lookup goes by class name alone.
        static_cast<void>(child);
        WindowHandle handle = kNoWindow;
        // The lambda stores each lookup in handle, so the last value found is returned; on timeout
        // handle stays kNoWindow and the failure message names the class.
        EXPECT_TRUE(waitUntil([&] { return (handle = findWindow(className)) != kNoWindow; })) << className;
        return handle;
    }

    std::string socketFile(WindowHandle handle) const
    {
        // Sixteen bytes hold "ep-", eight hex digits and the terminator, so handle 0x1a gives
        // "ep-0000001a" in the runtime folder; the garbage test connects to this path and the kill
        // test expects it removed.
        char name[16] = {};
        std::snprintf(name, sizeof name, "ep-%08x", handle);
        return (runtimeDir() / name).string();
    }
};

TEST_F(EndpointTest, PostedMessagesArriveInOrderAndSentMessagesReturnTheResult)
{
    Child child({ "endpoint", "TestPeer" });
    const WindowHandle peer = startPeer(child);
    ASSERT_NE(peer, kNoWindow);
    EXPECT_TRUE(isWindow(peer));

    // A thousand posts give the order check enough traffic for any reordering to show.
    constexpr std::uint32_t kCount = 1000;
    for (std::uint32_t i = 0; i < kCount; ++i)
        ASSERT_TRUE(postMessage(peer, protocol::kNumbered, i, 0)) << i;
    // A sent message may overtake posts still on their way, so ask until all have arrived.
    std::int32_t inOrder = 0;
    // A negative answer also ends the wait, so the check below fails at once instead of waiting
    // out the whole time.
    EXPECT_TRUE(waitUntil(
        [&] { return sendMessage(peer, protocol::kCountInOrder, 0, 0, 2000, &inOrder) && (inOrder < 0 || inOrder == kCount); }));
    EXPECT_EQ(inOrder, static_cast<std::int32_t>(kCount));

    std::int32_t sum = 0;
    // 40 + (-2) = 38 shows that both parameters arrive, sign included.
    ASSERT_TRUE(sendMessage(peer, protocol::kAdd, 40, -2, 2000, &sum));
    EXPECT_EQ(sum, 38);

    // Closing by post must end the child with status 0 and take its class out of lookup.
    ASSERT_TRUE(postMessage(peer, kMsgClose, 0, 0));
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(findWindow("TestPeer"), kNoWindow);
}

TEST_F(EndpointTest, MessagesFromAnotherProgramReachTheHandlerOnTheMainThreadInOrder)
{
    std::vector<std::uint32_t> numbers;
    bool ended = false;
    bool offMainThread = false;
    WindowHandle sender = kNoWindow;
    // The handler writes plain locals captured by reference; this only holds together because it
    // runs on the main thread, which offMainThread checks.
    auto host = Endpoint::create("TestHost", "", [&](const Message& message) -> std::int32_t {
        offMainThread |= QThread::currentThread() != test::application().thread();
        if (message.msg == protocol::kNumbered) {
            numbers.push_back(message.wParam);
            sender = message.sender;
        }
        ended |= message.msg == protocol::kEnd;
        return 0;
    });
    ASSERT_TRUE(host);
    Child child({ "endpoint", "TestPeer" });
    const WindowHandle peer = startPeer(child);
    ASSERT_NE(peer, kNoWindow);

    // The assertions below expect this to make the peer post back kNumbered messages carrying 0 to
    // 999, followed by kEnd.
    ASSERT_TRUE(postMessage(peer, protocol::kPostBack, 1000, 0));
    ASSERT_TRUE(waitUntil([&] { return ended; }));
    ASSERT_EQ(numbers.size(), 1000u);
    for (std::uint32_t i = 0; i < numbers.size(); ++i)
        ASSERT_EQ(numbers[i], i);
    // message.sender must carry the peer's handle, so the handler knows whom to answer.
    EXPECT_EQ(sender, peer);
    EXPECT_FALSE(offMainThread);
}

TEST_F(EndpointTest, CopyDataOfOneMegabyteArrivesWhole)
{
    Child child({ "endpoint", "TestPeer" });
    const WindowHandle peer = startPeer(child);
    ASSERT_NE(peer, kNoWindow);
    // One MiB from a fixed seed, so a failure repeats with the same data; each draw keeps only its
    // low byte.
    std::vector<std::uint8_t> bytes(1024 * 1024);
    std::mt19937 random(7);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(random());
    constexpr std::uint32_t kDataType = 0x10000004;

    std::int32_t answer = 0;
    ASSERT_TRUE(sendCopyData(peer, kDataType, bytes, 5000, &answer));
    // The answer is the checksum XORed with the data type, so a wrong type or any corrupted byte
    // changes it.
    EXPECT_EQ(static_cast<std::uint32_t>(answer), protocol::checksum(bytes) ^ kDataType);

    // Empty data is a valid copy-data; more than the bound is refused before sending.
    ASSERT_TRUE(sendCopyData(peer, 1, {}, 2000, &answer));
    EXPECT_EQ(static_cast<std::uint32_t>(answer), protocol::checksum({}) ^ 1u);
    // One byte over wire::kMaxCopyDataBytes must make the call fail.
    EXPECT_FALSE(sendCopyData(peer, 1, std::vector<std::uint8_t>(wire::kMaxCopyDataBytes + 1), 2000, &answer));
}

TEST_F(EndpointTest, TwoProgramsSendingToEachOtherDoNotDeadlock)
{
    // Doubles wParam for kDouble and answers 0 for anything else.
    auto host = Endpoint::create("TestHost", "", [](const Message& message) -> std::int32_t {
        return message.msg == protocol::kDouble ? static_cast<std::int32_t>(message.wParam) * 2 : 0;
    });
    ASSERT_TRUE(host);
    Child child({ "endpoint", "TestPeer" });
    const WindowHandle peer = startPeer(child);
    ASSERT_NE(peer, kNoWindow);

    // The peer answers by sending to us while we wait for it.
    std::int32_t answer = 0;
    // The expected 43 is one above the 42 this handler returns for kDouble with 21, so the result
    // needs this process to answer while its own send is still waiting.
    ASSERT_TRUE(sendMessage(peer, protocol::kAskBack, 21, 0, 4000, &answer));
    EXPECT_EQ(answer, 43);
}

TEST_F(EndpointTest, SendingToABusyProgramGivesUpAfterTheTimeout)
{
    Child child({ "endpoint", "TestPeer" });
    const WindowHandle peer = startPeer(child);
    ASSERT_NE(peer, kNoWindow);

    const auto start = std::chrono::steady_clock::now();
    std::int32_t answer = 7;
    // The peer stalls for 1500 ms while this send allows 200 ms; finishing under 1200 ms shows the
    // caller gave up at its own timeout, and answer keeps its 7.
    EXPECT_FALSE(sendMessage(peer, protocol::kStall, 1500, 0, 200, &answer));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
    EXPECT_EQ(answer, 7) << "no result on timeout";
    // The receiver goes on once its handler returns.
    std::int32_t sum = 0;
    // The 5000 ms timeout covers what is left of the stall before the peer reaches this message.
    ASSERT_TRUE(sendMessage(peer, protocol::kAdd, 2, 2, 5000, &sum));
    EXPECT_EQ(sum, 4);
}

TEST_F(EndpointTest, AProgramKilledHardIsFoundAsNone)
{
    Child child({ "endpoint", "TestPeer" });
    const WindowHandle peer = startPeer(child);
    ASSERT_NE(peer, kNoWindow);
    ASSERT_TRUE(postMessage(peer, protocol::kNumbered, 0, 0)); // leaves a cached connection behind

    // A hard kill gives the child no chance to remove its own files, so the checks below test the
    // cleanup done by the lookup.
    child.killHard();
    EXPECT_FALSE(isWindow(peer));
    EXPECT_EQ(findWindow("TestPeer"), kNoWindow);
    // The connection cached by the earlier post must not let a post to the dead peer succeed.
    EXPECT_FALSE(postMessage(peer, protocol::kNumbered, 1, 0));
    EXPECT_FALSE(sendMessage(peer, protocol::kAdd, 1, 1, 500));
    // Its marker and socket are cleaned up by the lookup.
    for (const auto& entry : std::filesystem::directory_iterator(runtimeDir()))
        EXPECT_EQ(entry.path().filename().string().find("TestPeer"), std::string::npos) << entry.path();
    EXPECT_FALSE(std::filesystem::exists(socketFile(peer)));

    // A new program of that class is found again.
    Child second({ "endpoint", "TestPeer" });
    const WindowHandle again = startPeer(second);
    EXPECT_NE(again, kNoWindow);
    // The new child must get a different handle, so the old handle cannot address it.
    EXPECT_NE(again, peer);
}

TEST_F(EndpointTest, GarbageFromAStrayClientDropsOnlyThatConnection)
{
    Child child({ "endpoint", "TestPeer" });
    const WindowHandle peer = startPeer(child);
    ASSERT_NE(peer, kNoWindow);

    const std::string path = socketFile(peer);
    // Each entry is written raw to the peer's socket over a fresh connection.
    const std::vector<std::vector<std::uint8_t>> attacks = {
        { 'G', 'E', 'T', ' ', '/', '\r', '\n' },
        [] { // a copy-data header that claims 4 GiB
            wire::Frame frame;
            frame.kind = wire::FrameKind::CopyData;
            frame.msg = kMsgCopyData;
            auto bytes = wire::encodeFrame(frame);
            // Setting header bytes 28 to 31 to 0xFF is what makes the size claim; if encodeFrame's
            // layout moves, these offsets must move with it.
            bytes[28] = bytes[29] = bytes[30] = bytes[31] = 0xFF;
            return bytes;
        }(),
        [] { // a reply, which no endpoint accepts
            wire::Frame frame;
            frame.kind = wire::FrameKind::Reply;
            return wire::encodeFrame(frame);
        }(),
    };
    for (const auto& attack : attacks) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // address is zero-filled and at most size - 1 bytes are copied, so sun_path stays
        // terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // MSG_NOSIGNAL turns a write to an already closed socket into an error instead of a
        // SIGPIPE.
        ASSERT_EQ(::send(fd, attack.data(), attack.size(), MSG_NOSIGNAL), static_cast<ssize_t>(attack.size()));
        // recv waits at most 3 s; a timeout returns -1 and fails the check, while 0 means the
        // endpoint closed the connection.
        timeval timeout { 3, 0 };
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char byte = 0;
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "the endpoint closes a connection that sends garbage";
        ::close(fd);
    }
    std::int32_t sum = 0;
    // The endpoint still answers normal traffic after dropping the three connections.
    ASSERT_TRUE(sendMessage(peer, protocol::kAdd, 1, 2, 2000, &sum));
    EXPECT_EQ(sum, 3);
}

TEST_F(EndpointTest, PostsFromWorkerThreadsMeetEndpointMessagesInOneHandler)
{
    // Keyed by worker index, which is sent as wParam, with each list in arrival order; only the
    // handler touches it.
    std::map<std::uint32_t, std::vector<std::int32_t>> byThread;
    std::atomic<bool> offMainThread { false };
    auto endpoint = Endpoint::create("TestHost", "", [&](const Message& message) -> std::int32_t {
        if (QThread::currentThread() != test::application().thread())
            offMainThread = true;
        if (message.msg == protocol::kNumbered)
            byThread[message.wParam].push_back(message.lParam);
        return message.msg == protocol::kAdd ? static_cast<std::int32_t>(message.wParam) + message.lParam : 0;
    });
    ASSERT_TRUE(endpoint);

    std::vector<std::thread> workers;
    std::atomic<int> sendsAnswered { 0 };
    // Four workers each post 250 numbered messages with lParam 0 to 249, then send kAdd with t and
    // 100 to their own endpoint.
    for (std::uint32_t t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            for (std::int32_t i = 0; i < 250; ++i)
                endpoint->postLocal(protocol::kNumbered, t, i);
            // A worker sending to its own program waits for the main thread's handler.
            std::int32_t sum = 0;
            // A worker counts only when the send succeeds with sum t + 100, for example 103 for
            // worker 3.
            if (sendMessage(endpoint->handle(), protocol::kAdd, t, 100, 4000, &sum) && sum == static_cast<std::int32_t>(t) + 100)
                ++sendsAnswered;
        });
    }
    EXPECT_TRUE(waitUntil([&] { return sendsAnswered.load() == 4; }));
    for (auto& worker : workers)
        worker.join();
    // The result is ignored; posts still queued get up to 1000 ms more, and the assertions below
    // report any shortfall.
    waitUntil([&] { return byThread.size() == 4 && byThread[3].size() == 250; }, 1000);
    ASSERT_EQ(byThread.size(), 4u);
    for (const auto& [thread, values] : byThread) {
        ASSERT_EQ(values.size(), 250u) << thread;
        // Each worker's values must arrive in the order posted, while different workers may
        // interleave.
        for (std::int32_t i = 0; i < 250; ++i)
            ASSERT_EQ(values[static_cast<std::size_t>(i)], i);
    }
    EXPECT_FALSE(offMainThread.load());

    // From the main thread, a message sent to the own endpoint runs the handler at once.
    std::int32_t direct = 0;
    // With 2 and 3 the handler's kAdd branch returns 5.
    ASSERT_TRUE(sendMessage(endpoint->handle(), protocol::kAdd, 2, 3, 1000, &direct));
    EXPECT_EQ(direct, 5);
}

TEST_F(EndpointTest, FoundByClassAndTitleAndGoneWhenDestroyed)
{
    auto handler = [](const Message&) -> std::int32_t { return 0; };
    // Created with class GatewayWindow and title Gateray; both kinds of lookup must return its
    // handle.
    auto gateway = Endpoint::create("GatewayWindow", "Gateray", handler);
    ASSERT_TRUE(gateway);
    EXPECT_EQ(findWindow("GatewayWindow"), gateway->handle());
    EXPECT_EQ(findWindowByTitle("Gateray"), gateway->handle());
    // Title lookup is case-sensitive.
    EXPECT_EQ(findWindowByTitle("gateray"), kNoWindow);

    // After setTitle only the new title finds the endpoint.
    ASSERT_TRUE(gateway->setTitle("Site - Camera 1"));
    EXPECT_EQ(findWindowByTitle("Gateray"), kNoWindow);
    EXPECT_EQ(findWindowByTitle("Site - Camera 1"), gateway->handle());

    std::string error;
    // The empty name, a slash, dot-dot and a space are each refused as class names, and error gets
    // filled.
    for (const char* bad : { "", "VY/Watch", "..", "a b" })
        EXPECT_FALSE(Endpoint::create(bad, "", handler, &error)) << bad;
    EXPECT_FALSE(error.empty());
    // A path-like class name finds nothing.
    EXPECT_EQ(findWindow("../x"), kNoWindow);
    EXPECT_FALSE(postMessage(kNoWindow, 1, 0, 0));
    EXPECT_FALSE(postMessage(0x80000000u, 1, 0, 0));

    const WindowHandle old = gateway->handle();
    // Destroying the endpoint removes its class, makes the old handle invalid and leaves the
    // runtime folder empty.
    gateway.reset();
    EXPECT_EQ(findWindow("GatewayWindow"), kNoWindow);
    EXPECT_FALSE(isWindow(old));
    EXPECT_TRUE(std::filesystem::is_empty(runtimeDir()));
}

TEST(EndpointWithoutApplication, CannotBeCreatedOffTheMainThread)
{
    // The application is created here so a main thread exists; create then runs on another thread
    // and must fail with an error message.
    test::application();
    std::unique_ptr<Endpoint> endpoint;
    std::string error;
    std::thread([&] { endpoint = Endpoint::create("TestHost", "", nullptr, &error); }).join();
    EXPECT_FALSE(endpoint);
    EXPECT_FALSE(error.empty());
}

} // namespace
} // namespace vantry::platform
