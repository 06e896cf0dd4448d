/*
 * Runs each gateway operation on the fixed worker for its kind, and each piece of work opens its
 * own UpnpGateway. Progress goes through relay_ to the engine's thread, and the done notice comes
 * through the worker's completion callback. Both end in deliver(), which copies the sink under
 * mutex_ and calls it unlocked. mutex_ guards everything shared with the main thread: rows, device
 * information, the last error, the gateway URL and state. gatewayFound_ is atomic so that it can
 * be read without the lock.
 */
#include "gateray/port_forward_engine.h"

#include <algorithm>

namespace vantry::gateray {

namespace {

// WorkerKind's order matches the order of workers_, so the enum's value is the worker's index.
std::size_t slotOf(WorkerKind kind)
{
    return static_cast<std::size_t>(kind);
}

} // namespace

PortForwardEngine::PortForwardEngine(std::string gatewayUrl)
    : gatewayUrl_(std::move(gatewayUrl))
{
}

PortForwardEngine::~PortForwardEngine() = default;

void PortForwardEngine::setNoticeSink(NoticeSink sink)
{
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

void PortForwardEngine::setDiagnostic(Diagnostic diagnostic)
{
    std::lock_guard lock(mutex_);
    diagnostic_ = std::move(diagnostic);
}

bool PortForwardEngine::isRunning(WorkerKind kind) const
{
    return workers_[slotOf(kind)].busy();
}

bool PortForwardEngine::isBusy() const
{
    for (const platform::WorkerThread& worker : workers_)
        if (worker.busy())
            return true;
    return false;
}

std::vector<MappingRow> PortForwardEngine::rows() const
{
    std::lock_guard lock(mutex_);
    return rows_;
}

DeviceInfo PortForwardEngine::deviceInfo() const
{
    std::lock_guard lock(mutex_);
    return deviceInfo_;
}

std::string PortForwardEngine::lastError() const
{
    std::lock_guard lock(mutex_);
    return lastError_;
}

bool PortForwardEngine::start(WorkerKind kind, uint32_t doneCode, std::function<bool()> work)
{
    {
        std::lock_guard lock(mutex_);
        // Without a sink nobody would hear the done notice, so no work starts.
        if (!sink_)
            return false;
    }
    // The worker counts as running until its done notice is delivered, so that whoever reacts
    // to the notice may start the next piece of work of the same kind at once.
    return workers_[slotOf(kind)].run(std::move(work),
                                      [this, doneCode](bool ok) { deliver(doneCode, ok ? 0 : notice::kFailed); });
}

void PortForwardEngine::post(uint32_t code, int32_t value)
{
    relay_.post([this, code, value] { deliver(code, value); });
}

void PortForwardEngine::deliver(uint32_t code, int32_t value)
{
    NoticeSink sink;
    {
        std::lock_guard lock(mutex_);
        // The sink is copied and then called without the lock, so a sink that reads rows() or
        // starts new work can take mutex_ again.
        sink = sink_;
    }
    if (sink)
        sink(code, value);
}

void PortForwardEngine::fail(const std::string& text)
{
    Diagnostic diagnostic;
    {
        std::lock_guard lock(mutex_);
        // lastError_ is kept even when no diagnostic is set.
        lastError_ = text;
        diagnostic = diagnostic_;
    }
    if (diagnostic)
        diagnostic(text);
}

void PortForwardEngine::noteGatewayState(bool found, const std::string& reason)
{
    const GatewayState state = found ? GatewayState::Found : GatewayState::Missing;
    Diagnostic diagnostic;
    std::string url;
    {
        std::lock_guard lock(mutex_);
        // Every failed query records its reason, but a repeated state returns here before anything
        // is logged.
        if (!found)
            lastError_ = reason;
        if (state == gatewayState_)
            return;
        gatewayState_ = state;
        diagnostic = diagnostic_;
        url = gatewayUrl_;
    }
    // The station asks at every announce and every address check: one line per change, not
    // one per question.
    if (diagnostic)
        diagnostic(found ? "UPnP gateway found at " + url + "."
                         : "No UPnP gateway (yet): " + reason + ". Asked again at the station's next check.");
}

bool PortForwardEngine::openGateway(UpnpGateway& gateway, bool logFailure)
{
    std::string url;
    {
        std::lock_guard lock(mutex_);
        url = gatewayUrl_;
    }
    if (!gateway.open(url)) {
        if (logFailure)
            fail(gateway.error());
        return false;
    }
    // Only a discovered gateway's URL is stored; a URL given to the constructor stays as it was.
    if (url.empty()) {
        std::lock_guard lock(mutex_);
        gatewayUrl_ = gateway.descriptionUrl();
    }
    return true;
}

bool PortForwardEngine::retrieveMappings()
{
    return start(WorkerKind::Retrieve, notice::kRetrieveDone, [this] { return retrieveWork(); });
}

bool PortForwardEngine::readDeviceInfo()
{
    return start(WorkerKind::DeviceInfo, notice::kDeviceInfoDone, [this] { return deviceInfoWork(); });
}

bool PortForwardEngine::addMapping(const MappingRow& row)
{
    return start(WorkerKind::Add, notice::kAddDone, [this, row] { return addWork(row); });
}

bool PortForwardEngine::editMapping(const MappingRow& previous, const MappingRow& next)
{
    return start(WorkerKind::Edit, notice::kEditDone, [this, previous, next] { return editWork(previous, next); });
}

bool PortForwardEngine::deleteMapping(const MappingRow& row)
{
    return start(WorkerKind::Delete, notice::kDeleteDone, [this, row] { return deleteWork(row); });
}

bool PortForwardEngine::retrieveWork()
{
    // Progress runs from 0 to 10: 0 before opening, 1 to 3 around the count query, then 3 to 10 as
    // entries arrive.
    post(notice::kRetrieveProgress, 0);
    UpnpGateway gateway;
    if (!openGateway(gateway))
        return false;
    post(notice::kRetrieveProgress, 1);
    post(notice::kRetrieveProgress, 2);
    int count = gateway.mappingCount();
    // Gateways that do not tell their count still list their entries one by one.
    const int progressCount = count <= 0 ? 4 : count;
    post(notice::kRetrieveProgress, 3);
    {
        std::lock_guard lock(mutex_);
        // Rows are cleared and then added one by one, so rows() read during a retrieval returns a
        // partial list.
        rows_.clear();
    }
    // A gateway that keeps answering is not followed forever.
    constexpr int kMaxEntries = 4096;
    for (int index = 0; index < kMaxEntries; ++index) {
        MappingRow row;
        // The list's end and a failed read both stop the loop; the work still reports success with
        // the rows gathered so far.
        if (!gateway.mappingAt(index, row))
            break;
        {
            std::lock_guard lock(mutex_);
            rows_.push_back(row);
        }
        const int fetched = index + 1;
        post(notice::kRetrieveProgress, std::min(10, 7 * fetched / progressCount + 3));
    }
    return true;
}

bool PortForwardEngine::deviceInfoWork()
{
    post(notice::kDeviceInfoProgress, 0);
    UpnpGateway gateway;
    DeviceInfo info;
    // An open failure is not passed to fail(); noteGatewayState records the reason and logs it
    // once per change.
    bool ok = openGateway(gateway, false);
    if (ok) {
        post(notice::kDeviceInfoProgress, 1);
        ok = gateway.deviceInfo(info) != 0;
    }
    {
        std::lock_guard lock(mutex_);
        // A failed query clears the earlier information, so externalAddress reads empty
        // afterwards.
        deviceInfo_ = ok ? info : DeviceInfo {};
    }
    // The gateway counts as found only when it answered and named itself. A device that answers
    // but names nothing gives success here, yet is reported as not found.
    gatewayFound_ = ok && info.identified;
    noteGatewayState(gatewayFound_, ok ? "the device does not say what it is" : gateway.error());
    return ok;
}

bool PortForwardEngine::addWork(const MappingRow& row)
{
    post(notice::kAddProgress, 0);
    UpnpGateway gateway;
    bool ok = openGateway(gateway);
    if (ok) {
        post(notice::kAddProgress, 1);
        ok = gateway.addMapping(row) != 0;
        if (!ok)
            fail(gateway.error());
    }
    return ok;
}

bool PortForwardEngine::editWork(const MappingRow& previous, const MappingRow& next)
{
    post(notice::kEditProgress, 0);
    UpnpGateway gateway;
    bool ok = openGateway(gateway);
    if (ok) {
        post(notice::kEditProgress, 1);
        // A gateway keeps one entry per external port and protocol, and a new client for an
        // existing entry is refused; so the previous entry goes first. An entry the router has
        // lost meanwhile (it restarted) is simply made again.
        if (!gateway.deleteMapping(previous.externalPort, previous.protocol) && gateway.lastCode() != UpnpGateway::kNoSuchEntry) {
            fail(gateway.error());
            ok = false;
        }
    }
    if (ok) {
        post(notice::kEditProgress, 2);
        // Reached when the previous entry was removed or was already gone; any other delete error
        // leaves ok false and skips the add.
        ok = gateway.addMapping(next) != 0;
        if (!ok)
            fail(gateway.error());
    }
    return ok;
}

bool PortForwardEngine::deleteWork(const MappingRow& row)
{
    post(notice::kDeleteProgress, 0);
    UpnpGateway gateway;
    bool ok = openGateway(gateway);
    if (ok) {
        post(notice::kDeleteProgress, 1);
        // Only the external port and protocol pick the entry; the row's client and description are
        // not sent.
        ok = gateway.deleteMapping(row.externalPort, row.protocol) != 0;
        if (!ok)
            fail(gateway.error());
    }
    return ok;
}

} // namespace vantry::gateray
