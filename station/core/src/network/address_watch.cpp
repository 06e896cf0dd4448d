/*
 * Keeps the computer's local address and the router's external address current. Through the
 * gateray helper, reached by window messages, it asks the router over UPnP to forward the stream
 * and web server ports. The check timer calls localCheck, which watches the helper, reads the
 * local address and starts a router address lookup. The pump timer sends queued requests to the
 * helper one at a time, each waiting until its answer sets readyToSend_ again. Lookups and
 * connection ID registrations run on detached threads and come back through the main-thread relay.
 */
#include "station/core/network/address_watch.h"

#include "common/endpoint_names.h"
#include "common/link_packet.h"
#include "common/log_texts.h"
#include "common/mapping_record.h"
#include "common/service_settings.h"
#include "common/settings_schema.h"
#include "common/station_messages.h"
#include "platform/endpoint.h"
#include "platform/program_launcher.h"
#include "station/core/serving/web_server_link.h"
#include "station/services/address_service.h"
#include "station/services/event_mail.h"
#include "station/services/local_address.h"

#include <QObject>
#include <QTimer>

#include <thread>

namespace vantry::station {

namespace msg = common::msg;
using common::LogEntryType;

namespace {

// Indexed like servers_: 0 is the stream server and 1 the web server. The descriptions name the
// mappings on the router.
constexpr const char* kUtilityProgram = "gateray";
constexpr const char* kDescriptions[2] = { "Vantry(Video Server)", "Vantry(Web Server)" };
constexpr const char* kServerNames[2] = { "stream server", "web server" };

// Platform side of the watch: finds the helper by window title, starts it hidden from the program
// folder, talks to it through copy-data messages and closes it with a close message.
class SystemPort final : public AddressWatchPort {
public:
    explicit SystemPort(std::string programFolder)
        : programFolder_(std::move(programFolder))
    {
    }
    platform::WindowHandle findUtility() override { return platform::findWindowByTitle(common::endpoint::kGaterayTitle); }
    bool isWindow(platform::WindowHandle window) override { return platform::isWindow(window); }
    bool startUtility(std::string& error) override
    {
        const std::string program = programFolder_ + "/" + kUtilityProgram;
        if (platform::startProgram(program, {}, platform::ShowMode::Hidden, programFolder_))
            return true;
        error = "cannot start " + program;
        return false;
    }
    bool sendToUtility(platform::WindowHandle utility, uint32_t kind, const std::vector<uint8_t>& packet) override
    {
        return platform::sendCopyData(utility, kind, packet, 2000);
    }
    void closeUtility(platform::WindowHandle utility) override { platform::postMessage(utility, platform::kMsgClose, 0, 0); }
    int localAddress(std::string& address) override { return services::localIpv4Address(address); }

private:
    std::string programFolder_;
};

// Puts value in place of the first %s only; a pattern without one comes back unchanged.
std::string fill(std::string_view pattern, const std::string& value)
{
    std::string text(pattern);
    const auto at = text.find("%s");
    if (at != std::string::npos)
        text.replace(at, 2, value);
    return text;
}

} // namespace

// The server argument is not read, so both servers get the same answer. A ticked check with an
// empty password counts as no check.
bool serverHasPasswordCheck(const common::StationSettings& settings, MappedServer)
{
    // Both servers guard their viewers with the one "Verify password before remote viewing".
    return settings.videoServerPasswordCheck != 0 && !settings.videoServerPassword.empty();
}

std::unique_ptr<AddressWatchPort> makeSystemAddressWatchPort(std::string programFolder)
{
    return std::make_unique<SystemPort>(std::move(programFolder));
}

// Timers are connected but not started: start runs the check timer, and queueRequest or a gateway
// answer runs the pump timer. The lambdas are tied to context_, so they stop with it.
AddressWatch::AddressWatch(HubAccess& hub, AddressWatchPort& port, Options options)
    : hub_(hub)
    , port_(port)
    , options_(std::move(options))
    , context_(std::make_unique<QObject>())
    , checkTimer_(std::make_unique<QTimer>())
    , pumpTimer_(std::make_unique<QTimer>())
{
    checkTimer_->setInterval(kCheckPeriodMs);
    QObject::connect(checkTimer_.get(), &QTimer::timeout, context_.get(), [this] { localCheck(); });
    pumpTimer_->setInterval(kPumpPeriodMs);
    QObject::connect(pumpTimer_.get(), &QTimer::timeout, context_.get(), [this] { pump(); });
}

AddressWatch::~AddressWatch()
{
    // Results of lookups and registrations still running are dropped from now on.
    relay_.close();
}

// Runs once; later calls return at once. Saved addresses are taken only when they contain a dot,
// so an empty or unknown value keeps the current one. Server state is copied from the settings
// here; later changes arrive through settingsChanged.
void AddressWatch::start()
{
    if (started_)
        return;
    started_ = true;
    common::GaterayAddressSettings saved;
    std::string error;
    // A file that cannot be read is reported, and start goes on with nothing saved.
    if (!options_.settingsPath.empty()
        && !common::loadSettingsFile(options_.settingsPath, saved, 0, hub_.settings().context(), &error))
        hub_.diagnostic("Address watch: cannot read the saved addresses: " + error);
    if (saved.externalAddress.find('.') != std::string::npos)
        router_ = saved.externalAddress;
    if (saved.internalAddress.find('.') != std::string::npos)
        local_ = saved.internalAddress;
    const common::StationSettings& settings = hub_.settings();
    mappingOn_ = settings.gaterayEnabled != 0;
    servers_[0].enabled = settings.videoServerEnabled != 0;
    servers_[0].port = settings.videoServerPort;
    servers_[1].enabled = settings.webServerEnabled != 0;
    servers_[1].port = webPublicPort(settings);
    // The address now, without the change report: a different address than last time is
    // nothing the user needs to hear about at start-up.
    std::string address = kUnknownAddress;
    if (port_.localAddress(address) && address.find('.') != std::string::npos)
        local_ = address;
    if (!mappingOn_)
        hub_.diagnostic(std::string("Address watch: mapping ports on the router is switched off; gateray is not "
                                    "started and no UPnP gateway is searched for. ")
                        + (options_.lookupUrl.empty() ? "The router address is not looked up (no lookup URL is set)."
                                                      : "The router address comes from the lookup service."));
    else if (options_.lookupUrl.empty())
        hub_.diagnostic("Address watch: the router address comes from the gateway (no lookup URL is set).");
    // The first lookup runs now rather than after the first check period.
    startLookup();
    checkTimer_->start();
    if (!settings.connectID.empty())
        registerIdLater();
}

// Runs only after start, and only once. closeLink asks gateray to delete the mappings before the
// addresses are saved.
void AddressWatch::stop()
{
    if (!started_ || stopped_)
        return;
    stopped_ = true;
    checkTimer_->stop();
    closeLink("the station closes");
    saveAddresses();
}

// The file is read first so its other fields are written back as they were.
void AddressWatch::saveAddresses()
{
    if (options_.settingsPath.empty())
        return;
    common::GaterayAddressSettings record;
    std::string error;
    // The URLs are the user's; only the addresses are the watch's to write.
    common::loadSettingsFile(options_.settingsPath, record, 0, hub_.settings().context(), &error);
    record.externalAddress = router_;
    record.internalAddress = local_;
    if (!common::saveSettingsFile(options_.settingsPath, record, 0, hub_.settings().context(), &error))
        hub_.diagnostic("Address watch: cannot save the addresses: " + error);
}

void AddressWatch::rescan()
{
    localCheck();
}

// Each check period, this notices a helper that ended, follows a new local address, then asks for
// the router address.
void AddressWatch::localCheck()
{
    if (stopped_)
        return;
    checkUtilityAlive();
    std::string address = kUnknownAddress;
    if (port_.localAddress(address) && address.find('.') != std::string::npos && address != local_) {
        local_ = address;
        // The router forwards to the old address until the mappings are made anew.
        updateMapping(MappedServer::Stream, servers_[0].enabled, servers_[0].port, true);
        updateMapping(MappedServer::Web, servers_[1].enabled, servers_[1].port, true);
        // The value 0 marks the local address; addressChanged treats 1 as the router's.
        hub_.post(msg::kAddressChanged, 0, 0);
    }
    startLookup();
}

// A known handle whose window is gone means gateray ended on its own. The watch forgets it, and
// ensureUtility starts it again on a later check.
void AddressWatch::checkUtilityAlive()
{
    if (utility_ == platform::kNoWindow || port_.isWindow(utility_))
        return;
    hub_.diagnostic("Address watch: gateray ended without being asked to; the router's port mappings are no longer "
                    "kept. It is started again with the next address check.");
    forgetUtility();
    if (options_.utilityEnded)
        options_.utilityEnded();
}

// Without a lookup URL, the router address comes from the gateway through gateray: a query goes
// out if gateray is known, otherwise gateray is started. With a URL, at most one lookup runs at a
// time.
void AddressWatch::startLookup()
{
    if (stopped_)
        return;
    if (options_.lookupUrl.empty()) {
        if (!mappingOn_)
            return; // without gateray there is nobody to ask
        // The gateway tells its own external address through gateray.
        if (utility_ != platform::kNoWindow)
            queueRequest(msg::kGaterayQueryGateway, 0);
        else
            ensureUtility();
        return;
    }
    if (lookupRunning_)
        return;
    lookupRunning_ = true;
    const std::string url = services::serviceUrl(options_.lookupUrl, services::kLookupPath);
    const platform::MainThreadRelay::Sender relay = relay_.sender();
    // Detached: a lookup that hangs must not hold up the station's closing; its result is
    // dropped when the watch is gone.
    std::thread([this, url, relay] {
        const services::ServiceAnswer answer = services::requestAddressService(url, nullptr);
        relay.post([this, answer] { lookupFinished(answer.answered, answer.text, answer.error); });
    }).detach();
}

// The running mark is cleared first, even once stopped, so a later check may look again.
void AddressWatch::lookupFinished(bool answered, const std::string& answer, const std::string& error)
{
    lookupRunning_ = false;
    if (stopped_)
        return;
    // A failed lookup closes gateray, which deletes its mappings first. A later successful lookup
    // starts it again through ensureUtility.
    if (!answered) {
        hub_.diagnostic("Address watch: the router address lookup failed: " + error);
        if (utility_ != platform::kNoWindow)
            closeLink("the router address lookup failed");
        return;
    }
    const auto address = services::routerAddressFromAnswer(answer);
    if (!address) {
        hub_.diagnostic("Address watch: the lookup answer holds no address between two '#'; nothing changes.");
        return;
    }
    adoptRouterAddress(*address);
    ensureUtility();
}

// Only a real change is posted; the value 1 marks the router address.
void AddressWatch::adoptRouterAddress(const std::string& address)
{
    if (address == router_)
        return;
    router_ = address;
    hub_.post(msg::kAddressChanged, 1, 0);
}

// A gateray already running but not yet adopted is left to announce itself. A start failure is
// reported once, until a start succeeds again.
void AddressWatch::ensureUtility()
{
    if (utility_ != platform::kNoWindow || stopped_ || !mappingOn_)
        return;
    // A gateray already running announces itself to the station it finds.
    if (port_.findUtility() != platform::kNoWindow)
        return;
    std::string error;
    if (port_.startUtility(error)) {
        hub_.diagnostic("Address watch: gateray started.");
        startFailureReported_ = false;
    } else if (!startFailureReported_) {
        startFailureReported_ = true;
        hub_.diagnostic("Address watch: " + error + "; the router's ports are not mapped.");
    }
}

// The queue is emptied before the delete-both request, so nothing queued follows it. That request
// goes out directly, not through the pump.
void AddressWatch::closeLink(const char* why)
{
    pumpTimer_->stop();
    queue_.clear();
    if (utility_ != platform::kNoWindow) {
        hub_.diagnostic(std::string("Address watch: gateray is closed (") + why + ").");
        sendNow(msg::kGaterayDeleteBoth, 0);
        port_.closeUtility(utility_);
    }
    forgetUtility();
}

// With nobody keeping them, both servers count as unmapped, so the next updateMapping adds rather
// than edits.
void AddressWatch::forgetUtility()
{
    pumpTimer_->stop();
    queue_.clear();
    utility_ = platform::kNoWindow;
    readyToSend_ = true;
    utilityReady_ = false;
    servers_[0].mapped = false;
    servers_[1].mapped = false;
}

// Returns false without a helper. Otherwise the packet carries the link magic, the kind, the value
// and the payload.
bool AddressWatch::sendNow(uint32_t kind, uint32_t value, std::span<const uint8_t> payload)
{
    if (utility_ == platform::kNoWindow)
        return false;
    const auto packet = common::buildLinkPacket(common::kGaterayLinkMagic, kind, value, payload);
    return port_.sendToUtility(utility_, kind, packet);
}

// Brings one server's mapping to the wanted state by queueing requests. If the server is mapped,
// wanted, on the same port and not forced, only an edit goes out, which renews it. Otherwise an
// existing mapping is deleted first, then added again if the server is enabled and may be mapped.
// A disabled server keeps its old port.
void AddressWatch::updateMapping(MappedServer which, bool enabled, int port, bool force)
{
    Server& server = servers_[index(which)];
    const int serverIndex = static_cast<int>(index(which));
    server.enabled = enabled;
    const bool wanted = mayMap(which, enabled);
    if (!wanted) {
        // Nothing waits to map a server that may not be mapped, and what was mapped goes.
        std::erase_if(queue_, [&](const Request& r) {
            return r.server == serverIndex && (r.kind == msg::kGaterayAddMapping || r.kind == msg::kGaterayEditMapping);
        });
    }
    if (server.mapped) {
        if (wanted && port == server.port && !force) {
            queueRequest(msg::kGaterayEditMapping, serverIndex);
            return;
        }
        queueRequest(msg::kGaterayDeleteMapping, serverIndex);
        server.mapped = false;
    }
    if (!enabled)
        return;
    server.port = port;
    if (wanted)
        queueRequest(msg::kGaterayAddMapping, serverIndex);
}

// A refused mapping is reported once per server. Disabling the server, switching mapping off, or
// adding a password arms the report again.
bool AddressWatch::mayMap(MappedServer which, bool enabled)
{
    const std::size_t i = index(which);
    if (!enabled || !mappingOn_) {
        refusalReported_[i] = false;
        return false;
    }
    if (serverHasPasswordCheck(hub_.settings(), which)) {
        refusalReported_[i] = false;
        return true;
    }
    if (!refusalReported_[i]) {
        refusalReported_[i] = true;
        const std::string text = std::string("The router's port for the ") + kServerNames[i]
            + " is not opened: remote viewing has no password (Verify password before remote "
              "viewing).";
        hub_.addLogEntry(LogEntryType::Operation, common::kSystemCamera, text);
        hub_.diagnostic("Address watch: " + text);
    }
    return false;
}

// before holds the settings as they were, so the code can see which password checks came or went.
void AddressWatch::settingsChanged(const common::StationSettings& before)
{
    if (!started_ || stopped_)
        return;
    const common::StationSettings& settings = hub_.settings();
    const bool on = settings.gaterayEnabled != 0;
    if (on != mappingOn_) {
        mappingOn_ = on;
        if (!on) {
            hub_.diagnostic("Address watch: mapping ports on the router was switched off.");
            // gateray deletes what it mapped for the station, then ends.
            closeLink("mapping ports on the router was switched off");
            refusalReported_ = {};
            return;
        }
        hub_.diagnostic("Address watch: mapping ports on the router was switched on.");
        // A gateray the user started already runs: it announced itself while mapping was off.
        const platform::WindowHandle running = port_.findUtility();
        if (utility_ == platform::kNoWindow && running != platform::kNoWindow)
            adoptUtility(running);
        else
            ensureUtility();
        // Mappings are queued even before gateray is ready; the pump starts once gateray finds the
        // gateway.
        reapplyMappings();
        return;
    }
    if (!on)
        return;
    // A password check that came or went opens or closes the router's port.
    for (const MappedServer which : { MappedServer::Stream, MappedServer::Web }) {
        if (serverHasPasswordCheck(before, which) == serverHasPasswordCheck(settings, which))
            continue;
        const Server& server = servers_[index(which)];
        updateMapping(which, server.enabled, server.port, false);
    }
}

// Not forced, so a server already mapped on the same port is only renewed.
void AddressWatch::reapplyMappings()
{
    const common::StationSettings& settings = hub_.settings();
    updateMapping(MappedServer::Stream, settings.videoServerEnabled != 0, settings.videoServerPort, false);
    updateMapping(MappedServer::Web, settings.webServerEnabled != 0, webPublicPort(settings), false);
}

// Only adds and gateway queries are merged; deletes and edits are queued every time. The pump
// starts only when gateray is known and has found the gateway; otherwise the requests wait for its
// found answer.
void AddressWatch::queueRequest(uint32_t kind, int server)
{
    if (stopped_ || !mappingOn_)
        return;
    // The same add or query already waiting is enough.
    for (const Request& r : queue_)
        if (r.kind == kind && r.server == server && (kind == msg::kGaterayAddMapping || kind == msg::kGaterayQueryGateway))
            return;
    if (queue_.size() >= kQueueLimit) {
        hub_.diagnostic("Address watch: 128 requests wait for gateray; a further one is dropped.");
        return;
    }
    queue_.push_back({ kind, server });
    if (utility_ != platform::kNoWindow && utilityReady_ && !pumpTimer_->isActive())
        pumpTimer_->start();
}

bool AddressWatch::pumpRunning() const
{
    return pumpTimer_->isActive();
}

// Sends at most one request per tick, and none while the previous one waits for its answer. A
// missing or unready helper, or an empty queue, stops the timer and re-arms sending.
void AddressWatch::pump()
{
    if (utility_ == platform::kNoWindow || !utilityReady_ || queue_.empty()) {
        readyToSend_ = true;
        pumpTimer_->stop();
        return;
    }
    if (!readyToSend_)
        return; // the previous request has not been answered yet
    const Request request = queue_.front();
    queue_.pop_front();
    readyToSend_ = false;
    // last_ lets the result handlers tell which server an answer belongs to.
    last_ = request;
    std::vector<uint8_t> payload;
    if (request.kind == msg::kGaterayAddMapping || request.kind == msg::kGaterayEditMapping) {
        const Server& server = servers_[static_cast<std::size_t>(request.server)];
        common::MappingRecord record;
        // The router forwards the same port number outside and inside, to this computer's local
        // address.
        record.externalPort = server.port;
        record.internalPort = server.port;
        record.protocol = 0;
        record.internalClient = local_;
        record.enabled = server.enabled ? 1 : 0;
        record.description = kDescriptions[request.server];
        payload = common::buildMappingRecord(record);
    }
    // The value names the server, except for a gateway query, which sends 0.
    const uint32_t value = request.kind == msg::kGaterayQueryGateway ? 0 : static_cast<uint32_t>(request.server);
    // A failed send drops the helper and all waiting requests; a later check finds or starts it
    // again.
    if (!sendNow(request.kind, value, payload)) {
        hub_.diagnostic("Address watch: gateray does not take requests any more.");
        forgetUtility();
        return;
    }
    if (queue_.empty())
        pumpTimer_->stop();
}

// Returns 1 for a gateray packet it took in. Returns 0 for an unparsable packet, a hello naming
// another endpoint, or a packet from a window other than the adopted helper.
int32_t AddressWatch::utilityMessage(const platform::Message& message)
{
    const auto packet = common::parseLinkPacket(message.copyData, common::kGaterayLinkMagic, message.copyDataType);
    if (!packet)
        return 0;
    if (packet->kind == msg::kGaterayHello) {
        // The announcement names the utility's own endpoint; anybody else's is not taken.
        if (message.sender == platform::kNoWindow || packet->value != message.sender)
            return 0;
        if (!mappingOn_) {
            // A gateray the user started: it gets no request, not even to look for a gateway.
            hub_.diagnostic("Address watch: a gateray announced itself, but mapping ports on the router is switched "
                            "off; it gets no requests.");
            return 1;
        }
        adoptUtility(packet->value);
        return 1;
    }
    if (utility_ == platform::kNoWindow || message.sender != utility_)
        return 0;
    switch (packet->kind) {
    // A non-zero value means gateray found the gateway; any answer frees sending.
    case msg::kGaterayFound: {
        const bool wasReady = utilityReady_;
        utilityReady_ = packet->value != 0;
        readyToSend_ = true;
        // gateray answers every query, found or not; its own log says why no gateway answers.
        // Here only a change is worth a line.
        if (utilityReady_ && !wasReady)
            hub_.diagnostic("Address watch: gateray found the UPnP gateway.");
        else if (!utilityReady_ && wasReady)
            hub_.diagnostic("Address watch: gateray lost the UPnP gateway; the ports are not mapped (see gateray.Log).");
        if (utilityReady_ && !queue_.empty() && !pumpTimer_->isActive())
            pumpTimer_->start();
        return 1;
    }
    case msg::kGaterayAddResult: {
        readyToSend_ = true;
        const int server = last_.server;
        // An add result that does not answer an add only frees sending.
        if (last_.kind != msg::kGaterayAddMapping)
            return 1;
        // 1 means the router mapped the port; 2 means gateray was busy; any other value is a plain
        // refusal.
        if (packet->value == 1) {
            servers_[static_cast<std::size_t>(server)].mapped = true;
            hub_.diagnostic(std::string("Address watch: the router maps TCP port ")
                            + std::to_string(servers_[static_cast<std::size_t>(server)].port) + " to the " + kServerNames[server]
                            + ".");
            // Serving or its password check was switched off while the add was on its way.
            const Server& mapped = servers_[static_cast<std::size_t>(server)];
            // In that case updateMapping deletes the fresh mapping again.
            if (!mapped.enabled || !serverHasPasswordCheck(hub_.settings(), static_cast<MappedServer>(server)))
                updateMapping(static_cast<MappedServer>(server), mapped.enabled, mapped.port, false);
        } else {
            hub_.diagnostic(std::string("Address watch: the router did not map TCP port ")
                            + std::to_string(servers_[static_cast<std::size_t>(server)].port) + " for the " + kServerNames[server]
                            + (packet->value == 2 ? " (gateray was busy)." : "."));
        }
        return 1;
    }
    case msg::kGaterayDeleteResult:
    case msg::kGaterayEditResult:
        readyToSend_ = true;
        if (packet->value != 1)
            hub_.diagnostic(std::string("Address watch: the router did not ")
                            + (packet->kind == msg::kGaterayDeleteResult ? "delete" : "renew") + " the mapping of the "
                            + kServerNames[last_.server] + ".");
        return 1;
    case msg::kGaterayChange:
        // Value 0 with a payload carries the gateway's external address as text, ended by a zero
        // byte or cut after 15 characters, the length of the longest dotted IPv4 address. The text
        // is wrapped in '#' so the lookup answer parser can check it.
        if (packet->value == 0 && !packet->payload.empty()) {
            std::string text;
            for (const uint8_t byte : packet->payload) {
                if (byte == 0 || text.size() >= 15)
                    break;
                text.push_back(static_cast<char>(byte));
            }
            // Only a dotted address is taken.
            if (!services::routerAddressFromAnswer("#" + text + "#"))
                return 1;
            gatewayExternal_ = text;
            reportSecondNat();
            // The gateway address becomes the router address only when no lookup URL is set, which
            // is when the gateway is its source.
            if (options_.lookupUrl.empty())
                adoptRouterAddress(text);
        }
        return 1;
    default:
        return 1;
    }
}

// Taking on a helper resets readiness, so requests wait until it answers the gateway query sent
// here.
void AddressWatch::adoptUtility(platform::WindowHandle utility)
{
    utility_ = utility;
    utilityReady_ = false;
    readyToSend_ = true;
    hub_.diagnostic("Address watch: gateray announced itself.");
    sendNow(msg::kGaterayQueryGateway, 0);
    hub_.post(msg::kReapplyPortMappings, 3, 0);
}

// The gateway's own external address, once known, wins over the looked-up router address.
bool AddressWatch::behindSecondNat() const
{
    const std::string& address = gatewayExternal_.empty() ? router_ : gatewayExternal_;
    return services::isPrivateOrSharedAddress(address);
}

// Reports once while behind a second NAT; leaving that state arms the report again.
void AddressWatch::reportSecondNat()
{
    if (!behindSecondNat()) {
        secondNatReported_ = false;
        return;
    }
    if (secondNatReported_)
        return;
    secondNatReported_ = true;
    hub_.diagnostic("Address watch: the router's own Internet address " + gatewayExternal_
                    + " is a private or shared address: the line is behind a second NAT (carrier-grade NAT), and port "
                      "forwarding on this router will not make the station reachable from the Internet.");
}

// Succeeds only when gateray is known and takes the message; otherwise the diagnostic says why
// there is no window.
void AddressWatch::toggleUtilityWindow()
{
    if (sendNow(msg::kGaterayToggleWindow, 0))
        return;
    hub_.diagnostic(mappingOn_ ? "Address watch: gateray is not running; there is no window to show."
                               : "Address watch: gateray is not running: mapping ports on the router is switched off "
                                 "(Remote Viewing Options).");
}

// Returns 1 when gateray has found the gateway. Otherwise, when local and router addresses differ,
// it returns 2 if the local address is known and not loopback, else 0. When they are equal, it
// returns 3 if known, else 0. A known router address with a loopback local address gives 0.
int AddressWatch::status() const
{
    if (utilityReady_)
        return 1;
    const bool localUsable = local_ != kUnknownAddress && local_ != "127.0.0.1";
    if (local_ != router_)
        return localUsable ? 2 : 0;
    return local_ != kUnknownAddress ? 3 : 0;
}

// which is 1 for the router address and anything else for the local one, as posted by localCheck
// and adoptRouterAddress.
void AddressWatch::addressChanged(uint32_t which)
{
    const bool router = which == 1;
    hub_.addLogEntry(LogEntryType::Operation, common::kSystemCamera,
                     fill(router ? common::logtext::kRouterAddressChanged : common::logtext::kComputerAddressChanged,
                          router ? router_ : local_));
    reportSecondNat();
    if (options_.changed) {
        // Unknown addresses reach the callback as empty strings.
        const auto known = [](const std::string& address) { return address == kUnknownAddress ? std::string() : address; };
        options_.changed(known(router_), known(local_));
    }
    const common::StationSettings& settings = hub_.settings();
    if (settings.notifyIPChange != 0 && options_.mail)
        options_.mail(addressReportText(settings.siteName, which, local_, router_));
    // Registration repeats on each change once the router address is known and status is not 0.
    if (router_ != kUnknownAddress && status() != 0 && !settings.connectID.empty())
        registerIdLater();
}

// Settings and ports are copied before the thread starts, so it reads nothing of the watch and
// only the result comes back through the relay. A result of 1 is success, 0 failure, and anything
// else means no answer.
void AddressWatch::registerIdLater()
{
    if (options_.registrationUrl.empty())
        return;
    const common::StationSettings& settings = hub_.settings();
    const std::string base = options_.registrationUrl;
    const int connectById = settings.connectByID;
    const std::string id = settings.connectID;
    const int streamPort = servers_[0].port;
    const int webPort = servers_[1].port;
    const platform::MainThreadRelay::Sender relay = relay_.sender();
    // The request runs beside the window so that a slow service never freezes it.
    std::thread([=, this] {
        const int result = services::registerConnectionId(base, connectById, id, streamPort, webPort);
        relay.post([this, result] {
            if (result == 1)
                hub_.addLogEntry(LogEntryType::Operation, common::kSystemCamera, "Update connection information (Success).");
            else if (result == 0)
                hub_.addLogEntry(LogEntryType::Operation, common::kSystemCamera, "Update connection information (Fail).");
            else
                hub_.diagnostic("Address watch: the registration service did not answer.");
        });
    }).detach();
}

// With the router unknown, the local address is named. When router and local are the same, that
// single address is named. Otherwise the changed one is named: the external address when which is
// 1, the internal one otherwise.
std::string addressReportText(const std::string& siteName, uint32_t which, const std::string& local, const std::string& router)
{
    const std::string head = std::string(services::kReportLabel) + " event report (" + siteName + ") - ";
    const bool routerKnown = router != AddressWatch::kUnknownAddress;
    if (!routerKnown)
        return head + "internal IP address change to " + local;
    if (router == local)
        return head + "IP address change to " + local;
    if (which == 1)
        return head + "external IP address change to " + router;
    return head + "internal IP address change to " + local;
}

// Builds the help text from a status as status() gives it. 0 means no address. 3 lists the router
// address only. 1 and 2 list the local address first, web before stream for 1 and stream before
// web for 2, then a part about reaching the computer from outside.
std::string connectionInformation(const ConnectionInfoInput& in)
{
    const std::string crlf = "\r\n";
    const auto browser = [&](const std::string& address, const char* indent) {
        return std::string(indent) + "In Internet browser - Type the URL \"" + (in.webHttps ? "https" : "http") + "://" + address
            + ":" + std::to_string(in.webPort) + "\"." + crlf;
    };
    const auto program = [&](const std::string& address, const char* indent) {
        return std::string(indent) + "In Remote programs - Type the IP address \"" + address + "\" and  TCP port  \""
            + std::to_string(in.streamPort) + "\" in the \"Connect\" dialog box." + crlf;
    };
    const auto idLine = [&](const char* indent) {
        if (in.streamEnabled && in.connectById && !in.connectId.empty())
            return std::string(indent) + "In Remote programs - Type the connection ID \"" + in.connectId
                + "\" in the \"Connect\" dialog box." + crlf;
        return std::string();
    };
    const std::string noRouter = "Cannot get the router IP address. \r\nThe computer is required to connect to the "
                                 "Internet to support the remote viewing function. ";
    const std::string secondNat = in.secondNat ? crlf
            + "The router's own Internet address is a private or shared address: the line is behind a "
              "second NAT (carrier-grade NAT), and port forwarding on this router will not make the "
              "computer reachable from the Internet. Ask the Internet provider for a public address."
            + crlf
                                               : std::string();
    if (in.status == 0)
        return "The computer does not have an IP address. \r\nIn order to enable remote viewing function, the computer  "
               "must  connect to a network or to the Internet.  ";
    if (!in.webEnabled && !in.streamEnabled)
        return "The remote viewing function is disabled.";
    // An empty router address counts as unknown too.
    const bool routerKnown = in.routerAddress != AddressWatch::kUnknownAddress && !in.routerAddress.empty();
    std::string text;
    if (in.status == 3) {
        if (in.webEnabled)
            text += browser(in.routerAddress, "");
        if (in.streamEnabled)
            text += program(in.routerAddress, "");
        text += idLine("");
        return text;
    }
    text += " - To start remote viewing within the local network," + crlf;
    if (in.status == 1) {
        if (in.webEnabled)
            text += browser(in.localAddress, "    ");
        if (in.streamEnabled)
            text += program(in.localAddress, "    ");
    } else {
        if (in.streamEnabled)
            text += program(in.localAddress, "    ");
        if (in.webEnabled)
            text += browser(in.localAddress, "    ");
    }
    text += crlf;
    // Mapping that the user has not allowed, or that waits for a password, is said as such
    // rather than blamed on the router.
    const bool refused = in.mappingEnabled && !in.passwordCheck;
    if (refused) {
        text += "The ports are not mapped on the router while remote viewing has no password: tick \"Verify password "
                "before remote viewing\" and enter a password.";
    } else if (!routerKnown) {
        if (!in.lookupConfigured && !in.mappingEnabled)
            text += "The router IP address is not known: it is asked from the router once \"Map the ports on my router "
                    "(UPnP)\" is ticked, or from an address lookup service (Gateray/sLookupURL).";
        else if (!in.lookupConfigured && in.mappingPending)
            text += "The router is asked for its IP address once these options are confirmed with OK.";
        else
            text += noRouter;
    } else if (!in.mappingEnabled) {
        std::string ports = in.streamEnabled ? std::to_string(in.streamPort) : std::string();
        if (in.webEnabled)
            ports += (ports.empty() ? "" : " and ") + std::to_string(in.webPort);
        text += "The ports are not mapped on the router: \"Map the ports on my router (UPnP)\" is off. To start "
                "remote viewing outside the local network, tick it, or forward TCP port"
            + std::string(in.streamEnabled && in.webEnabled ? "s " : " ") + ports + " on the router to " + in.localAddress
            + " by hand.";
    } else if (in.status == 1) {
        text += " - To start remote viewing outside the local network," + crlf;
        if (in.webEnabled)
            text += browser(in.routerAddress, "    ");
        if (in.streamEnabled)
            text += program(in.routerAddress, "    ");
        text += idLine("    ");
    } else if (in.mappingPending) {
        text += "The ports are mapped on the router once these options are confirmed with OK.";
    } else {
        text += "Cannot auto-configure port forwarding in the router. Two possible causes are, \r\n"
                "1. The router's UPnP capability is not enabled.\r\n"
                "2. The firewall is blocking TCP port 2869 or UDP port 1900.\r\n"
                "Please check and solve the causes, or configure the port forwarding in the router manually.";
    }
    // Only the outside listing of status 1 ends without a blank line, so one is added here.
    if (in.status == 1)
        text += crlf;
    text += secondNat;
    return text;
}

} // namespace vantry::station
