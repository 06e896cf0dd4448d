// Keeping the box awake over D-Bus, against a private bus daemon with small stand-ins for the
// desktop's screensaver and logind written here. Each test case runs in its own process, so
// each may point the process's buses where it likes before Qt first opens them.
#include "platform/keep_awake.h"

#include "test_support/private_bus.h"
#include "test_support/private_folders.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QThread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vantry::platform {
namespace {

QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "keep_awake_test";
    static char* argv[] = { name, nullptr };
    static auto* app = new QCoreApplication(argc, argv);
    return *app;
}

using test::PrivateBus;

// org.freedesktop.ScreenSaver: hands out cookie 42 and remembers what was given back.
class FakeScreenSaver final : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.member() == "Inhibit") {
            ++inhibits;
            return connection.send(message.createReply(QVariant::fromValue(uint { 42 })));
        }
        if (message.member() == "UnInhibit" && !message.arguments().isEmpty()) {
            released = message.arguments().at(0).toUInt();
            return connection.send(message.createReply());
        }
        return false;
    }
    std::atomic<int> inhibits { 0 };
    std::atomic<uint> released { 0 };
};

// org.freedesktop.login1.Manager: Inhibit answers one end of a pipe; the lock is held as long
// as any copy of that end is open, which the other end sees as end-of-file.
class FakeLogind final : public QDBusVirtualObject {
public:
    ~FakeLogind() override
    {
        if (watchEnd >= 0)
            ::close(watchEnd);
    }
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.member() != "Inhibit")
            return false;
        {
            std::lock_guard lock(mutex);
            for (const QVariant& argument : message.arguments())
                arguments.push_back(argument.toString().toStdString());
        }
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return false;
        watchEnd = ends[0];
        const QDBusUnixFileDescriptor lock(ends[1]); // keeps a copy of its own
        ::close(ends[1]);
        return connection.send(message.createReply(QVariant::fromValue(lock)));
    }
    // True once every copy of the lock was closed.
    bool lockReleased() const
    {
        pollfd p { watchEnd, POLLIN, 0 };
        char byte = 0;
        return watchEnd >= 0 && ::poll(&p, 1, 0) == 1 && ::read(watchEnd, &byte, 1) == 0;
    }
    std::mutex mutex;
    std::vector<std::string> arguments;
    std::atomic<int> watchEnd { -1 };
};

bool waitFor(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class KeepAwakeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        application(); // the private folders also give the process an empty runtime folder
    }
    void TearDown() override
    {
        if (services_.isConnected()) {
            services_.unregisterObject("/org/freedesktop/ScreenSaver");
            services_.unregisterObject("/org/freedesktop/login1");
            QDBusConnection::disconnectFromBus("fake services");
        }
        thread_.quit();
        thread_.wait();
    }
    // Both of the process's buses become the private one.
    void useBus()
    {
        bus_ = std::make_unique<PrivateBus>(folders_.data());
        ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon did not start";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
    }
    // The stand-ins answer on a thread of their own: the station's calls block until answered.
    void offerServices()
    {
        screenSaver_.moveToThread(&thread_);
        logind_.moveToThread(&thread_);
        thread_.start();
        services_ = QDBusConnection::connectToBus(QString::fromStdString(bus_->address()), "fake services");
        ASSERT_TRUE(services_.isConnected());
        ASSERT_TRUE(services_.registerService("org.freedesktop.ScreenSaver"));
        ASSERT_TRUE(services_.registerService("org.freedesktop.login1"));
        ASSERT_TRUE(services_.registerVirtualObject("/org/freedesktop/ScreenSaver", &screenSaver_));
        ASSERT_TRUE(services_.registerVirtualObject("/org/freedesktop/login1", &logind_));
    }

    vantry::test::PrivateFolders folders_;
    std::unique_ptr<PrivateBus> bus_;
    QThread thread_;
    FakeScreenSaver screenSaver_;
    FakeLogind logind_;
    QDBusConnection services_ { QString() };
};

TEST_F(KeepAwakeTest, WithoutASessionBusNothingHappens)
{
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    KeepAwake keepAwake;
    EXPECT_FALSE(keepAwake.keepDisplayOn());
    EXPECT_FALSE(keepAwake.displayKeptOn());
    EXPECT_EQ(keepAwake.lastError(), "no session bus");
}

TEST_F(KeepAwakeTest, ABusWithoutTheServicesLeavesEverythingAsItWas)
{
    useBus();
    KeepAwake keepAwake;
    EXPECT_FALSE(keepAwake.keepDisplayOn());
    EXPECT_FALSE(keepAwake.refuseSuspend("Vantry watches its cameras"));
    EXPECT_FALSE(keepAwake.suspendRefused());
    EXPECT_NE(keepAwake.lastError().find("Inhibit"), std::string::npos) << keepAwake.lastError();
    keepAwake.allowSuspend(); // nothing held, nothing to give back
}

TEST_F(KeepAwakeTest, DisplayAndSuspendAreHeldUntilReleased)
{
    useBus();
    offerServices();
    KeepAwake keepAwake;
    EXPECT_TRUE(keepAwake.keepDisplayOn());
    EXPECT_TRUE(keepAwake.keepDisplayOn()) << "the periodic call keeps the request it has";
    EXPECT_EQ(screenSaver_.inhibits.load(), 1);

    ASSERT_TRUE(keepAwake.refuseSuspend("Vantry watches its cameras")) << keepAwake.lastError();
    {
        std::lock_guard lock(logind_.mutex);
        EXPECT_EQ(logind_.arguments, (std::vector<std::string> { "sleep", "Vantry", "Vantry watches its cameras", "block" }));
    }
    EXPECT_TRUE(waitFor([this] { return logind_.watchEnd >= 0; }));
    EXPECT_FALSE(logind_.lockReleased()) << "the lock lives while the station holds it";

    keepAwake.allowSuspend();
    EXPECT_FALSE(keepAwake.suspendRefused());
    EXPECT_TRUE(waitFor([this] { return logind_.lockReleased(); }));
    EXPECT_TRUE(waitFor([this] { return screenSaver_.released == 42u; }));
}

TEST_F(KeepAwakeTest, GoingAwayReleasesBoth)
{
    useBus();
    offerServices();
    {
        KeepAwake keepAwake;
        ASSERT_TRUE(keepAwake.keepDisplayOn());
        ASSERT_TRUE(keepAwake.refuseSuspend("closing"));
    }
    EXPECT_TRUE(waitFor([this] { return logind_.lockReleased(); }));
    EXPECT_TRUE(waitFor([this] { return screenSaver_.released == 42u; }));
}

} // namespace
} // namespace vantry::platform
