// "Find cameras...": one WS-Discovery probe for network video transmitters, sent only when the
// user asks, and the cameras that answered within a short wait.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantry::netcam {

struct DiscoveredCamera {
    std::string address;                  // the host of its first service address
    std::vector<std::string> serviceUrls; // its device service addresses (XAddrs)
    std::string maker;
    std::string model;
    std::string name;
    std::string endpoint; // its stable identity (urn:uuid:...)
};

// The probe message with this message id ("uuid:...").
std::string makeProbeMessage(std::string_view messageId);
// A fresh "uuid:..." message id (random, version 4).
std::string newMessageId();

// The cameras in one ProbeMatches answer; only answers to `messageId` count when it is given.
// Broken or foreign answers give an empty list.
std::vector<DiscoveredCamera> parseProbeMatches(std::string_view xml, std::string_view messageId = {});

struct DiscoveryOptions {
    std::string group = "239.255.255.250";
    int port = 3702;
    std::string interfaceAddress; // the interface to send from (IPv4); empty: the system's choice
    int listenMs = 3000;
};

class CameraFinder {
public:
    // Sends the probe at once from a thread of its own; `done` is called once on that thread
    // with the cameras found (each once) or an error text (nothing could be sent).
    CameraFinder(DiscoveryOptions options,
                 std::function<void(const std::vector<DiscoveredCamera>&, const std::string& error)> done);
    // Cancels a search still listening (its callback then does not come) and waits for it.
    ~CameraFinder();
    CameraFinder(const CameraFinder&) = delete;
    CameraFinder& operator=(const CameraFinder&) = delete;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace vantry::netcam
