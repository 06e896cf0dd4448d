/*
 * Manages a DeviceProvider's listeners without null entries or duplicates, finds a device by
 * display name in devices(kind), and tells listeners about changes.
 */
#include "station/core/capture/capture_device.h"

#include <algorithm>

namespace vantry::station {

void DeviceProvider::addListener(DeviceListener* listener)
{
    if (listener && std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
        listeners_.push_back(listener);
}

void DeviceProvider::removeListener(DeviceListener* listener)
{
    // Removing a listener that is not registered does nothing.
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

// An empty name never matches, and the first match wins. found may be null when only existence
// matters.
bool DeviceProvider::find(DeviceKind kind, const std::string& displayName, CaptureDevice* found) const
{
    if (displayName.empty())
        return false;
    for (const auto& device : devices(kind)) {
        if (device.displayName == displayName) {
            if (found)
                *found = device;
            return true;
        }
    }
    return false;
}

void DeviceProvider::notify(DeviceChange change, const CaptureDevice& device)
{
    // A listener may remove itself while being told; walk a copy.
    const auto listeners = listeners_;
    // A listener removed by an earlier callback is skipped by checking the live list; one added
    // during the walk is not told this time.
    for (auto* listener : listeners)
        if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end())
            listener->onDeviceChanged(change, device);
}

} // namespace vantry::station
