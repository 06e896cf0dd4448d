// The address watch: the computer's local IPv4 address and the router's public address,
// their changes (log, mail, connection-ID registration), and the link with gateray, which
// maps the stream server's and the web server's TCP ports on the router.
//
// Everything runs on the hub's thread except the router lookup, which runs on its own thread
// and hands its answer back. Requests to gateray wait in a queue of at most 128 and go one at
// a time: the next only after gateray answered the previous one.
//
// Mapping ports on the router puts the station on the Internet, so it is the user's choice
// (`[Gateray] fEnable`, off by default). While it is off the watch still follows the local
// address and, with a lookup URL, the router's, but starts no gateray, so that nothing searches
// the network for a gateway. A server without a password check is never mapped.
#pragma once

#include "common/service_settings.h"
#include "platform/main_thread_relay.h"
#include "platform/messages.h"
#include "station/core/hub/hub_access.h"
#include "station/core/hub/hub_partners.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

class QObject;
class QTimer;

namespace vantry::station {

// What the watch needs from the system; tests give their own.
class AddressWatchPort {
public:
    virtual ~AddressWatchPort() = default;
    virtual platform::WindowHandle findUtility() = 0;
    virtual bool isWindow(platform::WindowHandle window) = 0;
    // Starts gateray hidden; false with the reason when it cannot.
    virtual bool startUtility(std::string& error) = 0;
    virtual bool sendToUtility(platform::WindowHandle utility, uint32_t kind, const std::vector<uint8_t>& packet) = 0;
    virtual void closeUtility(platform::WindowHandle utility) = 0;
    // The computer's own address: 1 and the address, or 0.
    virtual int localAddress(std::string& address) = 0;
};

std::unique_ptr<AddressWatchPort> makeSystemAddressWatchPort(std::string programFolder);

enum class MappedServer { Stream = 0, Web = 1 };

// Whether viewers of that server must give a password ("Verify password before remote viewing"
// with a password set); only then may its port be opened on the router.
bool serverHasPasswordCheck(const common::StationSettings& settings, MappedServer server);

class AddressWatch final : public AddressLink {
public:
    static constexpr int kCheckPeriodMs = 30000;
    static constexpr int kPumpPeriodMs = 1000;
    static constexpr std::size_t kQueueLimit = 128;
    static constexpr const char* kUnknownAddress = "0.0.0.0";

    struct Options {
        std::string settingsPath; // section Gateray: the addresses and the service URLs
        std::string lookupUrl;    // empty: the router address comes from the gateway
        std::string registrationUrl;
        // Queues the address-change mail with this report text.
        std::function<void(const std::string& text)> mail;
        // Told of every change: the router's address and the computer's (empty: unknown).
        std::function<void(const std::string& external, const std::string& local)> changed;
        // Told when gateray ended without being asked to (the health alarms).
        std::function<void()> utilityEnded;
    };

    AddressWatch(HubAccess& hub, AddressWatchPort& port, Options options);
    ~AddressWatch() override;
    AddressWatch(const AddressWatch&) = delete;
    AddressWatch& operator=(const AddressWatch&) = delete;

    // Reads the saved addresses, takes the local address, starts a lookup and the 30 s check;
    // registers the connection ID when one is set.
    void start();
    // Closes the link (gateray deletes the mappings it made and ends), stops the timers and
    // saves the addresses.
    void stop() override;

    // The local check and a new lookup, now.
    void rescan();
    // A server's switch or port changed (enabled, port, force a new mapping).
    void updateMapping(MappedServer server, bool enabled, int port, bool force);
    // Both servers as the settings say (after gateray announced itself, message 33873).
    void reapplyMappings() override;
    // The remote viewing options changed: the mapping switch starts or ends gateray, and a
    // server whose password check came or went is mapped or deleted.
    void settingsChanged(const common::StationSettings& before) override;
    // Message 33872: log, mail and register after an address change (1 router, 0 local).
    void addressChanged(uint32_t which) override;
    // Copy-data of magic 723 from gateray; 1 when taken.
    int32_t utilityMessage(const platform::Message& message) override;
    // Menu "Show/hide Gateray".
    void toggleUtilityWindow() override;
    // The registration of the connection ID with the settings as they are now (in the
    // background; the outcome goes to the log).
    void registerIdLater() override;

    // 1 utility ready; otherwise 2 local and router differ (local usable), 3 equal and known,
    // 0 no usable address.
    int status() const;
    const std::string& localAddress() const { return local_; }
    const std::string& routerAddress() const { return router_; }
    // The gateway's own external address, as gateray reported it (empty when unknown).
    const std::string& gatewayExternalAddress() const { return gatewayExternal_; }
    // The router's public side is itself a private or shared address: mapping on this router
    // cannot make the station reachable.
    bool behindSecondNat() const;
    bool registrationConfigured() const { return !options_.registrationUrl.empty(); }
    const std::string& registrationUrl() const { return options_.registrationUrl; }

    // The user allows mapping ports on the router (as last applied).
    bool mappingEnabled() const { return mappingOn_; }
    // The lookup service is set, so the router address is known without gateray.
    bool lookupConfigured() const { return !options_.lookupUrl.empty(); }

    // For tests and the dialog.
    platform::WindowHandle utility() const { return utility_; }
    bool utilityReady() const { return utilityReady_; }
    bool isMapped(MappedServer server) const { return servers_[index(server)].mapped; }
    std::size_t queuedRequests() const { return queue_.size(); }
    bool pumpRunning() const;

    // Called when a lookup ended (from the lookup's thread, through the hub's thread).
    void lookupFinished(bool answered, const std::string& answer, const std::string& error);

private:
    struct Server {
        bool enabled = false;
        int port = 0;
        bool mapped = false;
    };
    struct Request {
        uint32_t kind = 0;
        int server = 0;
    };
    static std::size_t index(MappedServer server) { return static_cast<std::size_t>(server); }

    void localCheck();
    // The server serves, mapping is on and its viewers need a password; a refusal is logged
    // once until its reason goes.
    bool mayMap(MappedServer server, bool enabled);
    void adoptUtility(platform::WindowHandle utility);
    void startLookup();
    void adoptRouterAddress(const std::string& address);
    void ensureUtility();
    void closeLink(const char* why);
    void forgetUtility();
    void queueRequest(uint32_t kind, int server);
    void pump();
    bool sendNow(uint32_t kind, uint32_t value, std::span<const uint8_t> payload = {});
    void checkUtilityAlive();
    void reportSecondNat();
    void saveAddresses();

    HubAccess& hub_;
    AddressWatchPort& port_;
    Options options_;
    std::string local_ = kUnknownAddress;
    std::string router_ = kUnknownAddress;
    std::string gatewayExternal_;
    platform::WindowHandle utility_ = platform::kNoWindow;
    bool utilityReady_ = false;
    bool readyToSend_ = true;
    Request last_ {};
    std::array<Server, 2> servers_ {};
    std::deque<Request> queue_;
    bool started_ = false;
    bool stopped_ = false;
    bool lookupRunning_ = false;
    bool startingUtility_ = false;
    bool secondNatReported_ = false;
    bool startFailureReported_ = false;
    bool mappingOn_ = false;
    std::array<bool, 2> refusalReported_ {};
    std::unique_ptr<QObject> context_;
    std::unique_ptr<QTimer> checkTimer_;
    std::unique_ptr<QTimer> pumpTimer_;
    // Running lookups and registrations hand their results to the hub's thread through it;
    // they are dropped once the watch is gone.
    platform::MainThreadRelay relay_;
};

// The Remote Viewing Options dialog's connection information for a status, the two server
// switches, the addresses and ports and the connection ID.
struct ConnectionInfoInput {
    int status = 0;
    bool webEnabled = false;
    bool streamEnabled = false;
    std::string localAddress;
    std::string routerAddress;
    int webPort = 80; // the port browsers use (the HTTPS port while HTTPS is on)
    bool webHttps = false;
    int streamPort = 81;
    bool connectById = false;
    std::string connectId;
    bool secondNat = false;
    // The user allows mapping ports on the router; ticked in the dialog but not yet applied
    // (gateray starts after OK).
    bool mappingEnabled = true;
    bool mappingPending = false;
    // Viewers must give a password: without it no port is mapped.
    bool passwordCheck = true;
    // A lookup service gives the router address without gateray.
    bool lookupConfigured = true;
};
std::string connectionInformation(const ConnectionInfoInput& input);

// The address-change report text (without the mail's sender name), or empty when none goes.
std::string addressReportText(const std::string& siteName, uint32_t which, const std::string& local, const std::string& router);

} // namespace vantry::station
