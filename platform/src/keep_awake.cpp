/*
 * Holds two inhibitions over D-Bus: a blocking sleep lock from logind on the system bus, kept as a
 * duplicated file descriptor in suspendLock_, and a screensaver inhibition on the session bus,
 * kept as its nonzero cookie in screensaverCookie_. Each request returns true at once while its
 * own hold already exists, so repeated calls take only one hold. allowSuspend drops both holds,
 * and the destructor calls it. A failed request leaves its reason in lastError_, which each new
 * request clears first.
 */
#include "platform/keep_awake.h"

#include "dbus_call.h"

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

using detail::call;
using detail::sessionBusAvailable;
using detail::systemBusAvailable;

constexpr const char* kAppName = "Vantry";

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
    // Arguments follow logind's Inhibit order: what to block, who, why, and the mode; "block"
    // holds sleep off for as long as the returned descriptor stays open.
    QDBusMessage message = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                          "org.freedesktop.login1.Manager", "Inhibit");
    message << QString("sleep") << QString(kAppName) << QString::fromUtf8(reason.data(), static_cast<qsizetype>(reason.size()))
            << QString("block");
    const QDBusMessage reply = call(QDBusConnection::systemBus(), message, kCallTimeoutMs, &lastError_);
    // A reply with anything other than exactly one argument counts as failure; call may already
    // have written its own reason into lastError_, and that reason is kept.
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
    const QDBusMessage reply = call(QDBusConnection::sessionBus(), message, kCallTimeoutMs, &lastError_);
    if (reply.arguments().size() != 1) {
        if (lastError_.empty())
            lastError_ = "the screensaver answered Inhibit without a cookie";
        return false;
    }
    bool ok = false;
    const uint cookie = reply.arguments().at(0).toUInt(&ok);
    // A cookie of 0 is refused because 0 is what marks "no inhibition held" in screensaverCookie_.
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
    // The cookie is cleared before the call, so even a failed UnInhibit leaves the object free to
    // inhibit again; the call's error is discarded.
    screensaverCookie_ = 0;
    std::string error;
    call(QDBusConnection::sessionBus(), message, kCallTimeoutMs, &error);
}

} // namespace vantry::platform
