#pragma once

#include "platform/endpoint.h"

#include <cstdint>

namespace vantry::common {
struct StationSettings;
}

namespace vantry::station {

// The partners the hub calls back, each set once by the program around it before start-up.
// The hub does not own them; every call comes on the hub's thread.

// The login dialog: asked when a command behind the login gate comes while logged out.
class LoginGate {
public:
    virtual ~LoginGate() = default;
    // True when the user gave the right password.
    virtual bool askPassword() = 0;
};

// The program around the hub: the hub itself decided to close (the Exit command). The hub
// must not be closed inside this call; the program closes it from its loop.
class CloseRequestHandler {
public:
    virtual ~CloseRequestHandler() = default;
    virtual void closeRequested() = 0;
};

// The Preferences dialog was confirmed and its settings stored: the daily restart and the
// start at log-in follow them.
class PreferencesListener {
public:
    virtual ~PreferencesListener() = default;
    virtual void preferencesApplied() = 0;
};

// The station's address watch as the hub reaches it: the messages of the port-mapping utility,
// the settings it follows, and the closing. Implemented by AddressWatch.
class AddressLink {
public:
    virtual ~AddressLink() = default;

    virtual void stop() = 0;
    // The remote-viewing settings changed from these.
    virtual void settingsChanged(const common::StationSettings& before) = 0;
    virtual void registerIdLater() = 0;
    // A message of the port-mapping utility: 1 when handled.
    virtual int32_t utilityMessage(const platform::Message& message) = 0;
    virtual void addressChanged(uint32_t which) = 0;
    virtual void reapplyMappings() = 0;
    virtual void toggleUtilityWindow() = 0;
};

} // namespace vantry::station
