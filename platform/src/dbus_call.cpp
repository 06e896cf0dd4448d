/*
 * Checks whether a session or system D-Bus is reachable by looking only at the address variables
 * and the usual socket files, without connecting, and makes one blocking method call whose
 * failures become an error text and an empty message.
 */
#include "dbus_call.h"

#include <QDBusError>

#include <sys/stat.h>

#include <cstdlib>

namespace vantry::platform::detail {

namespace {

bool socketExists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

} // namespace

bool sessionBusAvailable()
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Without an address variable, the session bus is taken to listen on $XDG_RUNTIME_DIR/bus; an
    // unset or empty runtime folder means no bus.
    return runtime && *runtime && socketExists(std::string(runtime) + "/bus");
}

bool systemBusAvailable()
{
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (address && *address)
        return true;
    return socketExists("/run/dbus/system_bus_socket") || socketExists("/var/run/dbus/system_bus_socket");
}

QDBusMessage call(QDBusConnection bus, const QDBusMessage& message, int timeoutMs, std::string* error)
{
    // error must not be null: both failure paths write through it.
    if (!bus.isConnected()) {
        *error = "not connected to the bus: " + bus.lastError().message().toStdString();
        return {};
    }
    QDBusMessage reply = bus.call(message, QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        *error = (message.interface() + "." + message.member() + ": " + reply.errorMessage()).toStdString();
        return {};
    }
    return reply;
}

} // namespace vantry::platform::detail
