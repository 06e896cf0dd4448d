// Keeping a box awake while it watches: the display on and suspend refused. Best effort over
// D-Bus: the desktop's screensaver inhibitor (session bus) keeps the display on, logind's
// inhibitor lock (system bus) refuses suspend. Where neither bus or service exists the calls
// do nothing and say so; a box without a desktop normally does not suspend anyway.
#pragma once

#include "platform/unique_fd.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vantry::platform {

class KeepAwake {
public:
    // How long one D-Bus call may take: a hung service must not hold up the station.
    static constexpr int kCallTimeoutMs = 2000;

    KeepAwake();
    ~KeepAwake();
    KeepAwake(const KeepAwake&) = delete;
    KeepAwake& operator=(const KeepAwake&) = delete;

    // Takes logind's "sleep" inhibitor lock in block mode and holds it until allowSuspend();
    // true when the lock is held.
    bool refuseSuspend(std::string_view reason);
    // Releases the suspend lock and the display inhibition.
    void allowSuspend();
    // Asks the screensaver not to blank the display while this object holds the request; the
    // periodic calls renew nothing once it is held. True when the display is kept on.
    bool keepDisplayOn();

    bool suspendRefused() const { return suspendLock_.valid(); }
    bool displayKeptOn() const { return screensaverCookie_ != 0; }
    // Why the last request did nothing (empty after a success).
    const std::string& lastError() const { return lastError_; }

private:
    void releaseDisplay();

    UniqueFd suspendLock_;
    uint32_t screensaverCookie_ = 0;
    std::string lastError_;
};

} // namespace vantry::platform
