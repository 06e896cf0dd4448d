// The few D-Bus steps the platform's requests share: whether a bus is there at all, and one
// method call with a bounded wait.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>

#include <string>

namespace vantry::platform::detail {

// Only a bus that is really there: asking libdbus for a session bus without one may start
// an autolaunched daemon that outlives the station.
bool sessionBusAvailable();
bool systemBusAvailable();

// One call with a bounded wait; the reply, or an empty message and *error saying why.
QDBusMessage call(QDBusConnection bus, const QDBusMessage& message, int timeoutMs, std::string* error);

} // namespace vantry::platform::detail
