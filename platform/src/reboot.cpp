/*
 * Asks logind over the system bus to reboot the machine without an interactive prompt. It returns
 * true only when a method reply comes back; otherwise the reason is copied into error when one is
 * given.
 */
#include "platform/reboot.h"

#include "dbus_call.h"

#include <QDBusMessage>
#include <QVariant>

namespace vantry::platform {

bool requestReboot(std::string* error)
{
    std::string why;
    if (!detail::systemBusAvailable()) {
        why = "no system bus";
    } else {
        QDBusMessage message = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                              "org.freedesktop.login1.Manager", "Reboot");
        // Not interactive: nobody is there to type a password.
        message << false;
        // Any failure of the call, or a reply of another type, leaves its reason in why for the
        // error path below.
        const QDBusMessage reply = detail::call(QDBusConnection::systemBus(), message, kRebootCallTimeoutMs, &why);
        if (reply.type() == QDBusMessage::ReplyMessage)
            return true;
    }
    // error may be null, in which case the reason is dropped.
    if (error)
        *error = why;
    return false;
}

} // namespace vantry::platform
