#include "platform/keep_awake.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QVariant>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace vantry::platform {

namespace {

constexpr const char* kAppName = "Vantry";

bool socketExists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Only a bus that is really there: asking libdbus for a session bus without one may start
// an autolaunched daemon that outlives the station.
bool sessionBusAvailable()
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime && socketExists(std::string(runtime) + "/bus");
}

bool systemBusAvailable()
{
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (address && *address)
        return true;
    return socketExists("/run/dbus/system_bus_socket") || socketExists("/var/run/dbus/system_bus_socket");
}

// One call with a bounded wait; the reply, or an empty optional-like error message.
QDBusMessage call(QDBusConnection bus, const QDBusMessage& message, std::string* error)
{
    if (!bus.isConnected()) {
        *error = "not connected to the bus: " + bus.lastError().message().toStdString();
        return {};
    }
    QDBusMessage reply = bus.call(message, QDBus::Block, KeepAwake::kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        *error = (message.interface() + "." + message.member() + ": " + reply.errorMessage()).toStdString();
        return {};
    }
    return reply;
}

} // namespace

KeepAwake::KeepAwake() = default;

KeepAwake::~KeepAwake()
{
    allowSuspend();
}

bool KeepAwake::refuseSuspend(std::string_view reason)
{
    if (suspendLock_)
        return true;
    lastError_.clear();
    if (!systemBusAvailable()) {
        lastError_ = "no system bus";
        return false;
    }
    QDBusMessage message = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                          "org.freedesktop.login1.Manager", "Inhibit");
    message << QString("sleep") << QString(kAppName)
            << QString::fromUtf8(reason.data(), static_cast<qsizetype>(reason.size())) << QString("block");
    const QDBusMessage reply = call(QDBusConnection::systemBus(), message, &lastError_);
    if (reply.arguments().size() != 1) {
        if (lastError_.empty())
            lastError_ = "logind answered Inhibit without a lock";
        return false;
    }
    const auto lock = qdbus_cast<QDBusUnixFileDescriptor>(reply.arguments().at(0));
    if (!lock.isValid()) {
        lastError_ = "logind answered Inhibit without a lock";
        return false;
    }
    // The reply's descriptor goes with the reply; the lock lasts as long as our own copy.
    suspendLock_.reset(::fcntl(lock.fileDescriptor(), F_DUPFD_CLOEXEC, 0));
    if (!suspendLock_)
        lastError_ = "cannot keep logind's lock";
    return suspendLock_.valid();
}

void KeepAwake::allowSuspend()
{
    suspendLock_.reset();
    releaseDisplay();
}

bool KeepAwake::keepDisplayOn()
{
    if (screensaverCookie_ != 0)
        return true;
    lastError_.clear();
    if (!sessionBusAvailable()) {
        lastError_ = "no session bus";
        return false;
    }
    QDBusMessage message = QDBusMessage::createMethodCall("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                                          "org.freedesktop.ScreenSaver", "Inhibit");
    message << QString(kAppName) << QString("Watching cameras");
    const QDBusMessage reply = call(QDBusConnection::sessionBus(), message, &lastError_);
    if (reply.arguments().size() != 1) {
        if (lastError_.empty())
            lastError_ = "the screensaver answered Inhibit without a cookie";
        return false;
    }
    bool ok = false;
    const uint cookie = reply.arguments().at(0).toUInt(&ok);
    if (!ok || cookie == 0) {
        lastError_ = "the screensaver answered Inhibit without a cookie";
        return false;
    }
    screensaverCookie_ = cookie;
    return true;
}

void KeepAwake::releaseDisplay()
{
    if (screensaverCookie_ == 0)
        return;
    QDBusMessage message = QDBusMessage::createMethodCall("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                                          "org.freedesktop.ScreenSaver", "UnInhibit");
    message << screensaverCookie_;
    screensaverCookie_ = 0;
    std::string error;
    call(QDBusConnection::sessionBus(), message, &error);
}

} // namespace vantry::platform
