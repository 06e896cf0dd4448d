/*
 * Steers the station's PTZ cameras over serial ports. Each camera has a slot holding its port, its
 * protocol and the last action. operate picks the protocol codes for an operation, and build turns
 * them into a request and queues it. One worker thread, run between start and stop, takes requests
 * off the queue and, before each one, sends the stop code of the command it last sent, so any new
 * request first halts the previous movement. queueMutex_ guards the queue and the worker flags,
 * slotsMutex_ guards the slots, and reportedMutex_ guards the set of codes already logged.
 */
#include "station/services/ptz_mgr.h"

namespace vantry::station::services {

CZtPTZMgr::CZtPTZMgr(Config config)
    : config_(std::move(config))
    , protocols_(config_.dataFolder + "/ptzprotocol.ini")
{
}

CZtPTZMgr::~CZtPTZMgr()
{
    // Joins the worker, so the thread never runs on a destroyed object.
    stop();
}

void CZtPTZMgr::start()
{
    std::lock_guard lock(queueMutex_);
    if (worker_.joinable())
        return;
    stopping_ = false;
    // Lifts the cutoff a previous stop left behind; otherwise sends after a restart would still be
    // bounded by that old, passed deadline.
    sendCutoff_.store(kPtzNoCutoff);
    worker_ = std::thread([this] { workerLoop(); });
}

void CZtPTZMgr::stop()
{
    std::size_t dropped = 0;
    {
        std::lock_guard lock(queueMutex_);
        if (!worker_.joinable())
            return;
        stopping_ = true;
        dropped = queue_.size();
        queue_.clear();
        const auto now = std::chrono::steady_clock::now();
        stopDeadline_ = now + kStopBudget;
        // A send under way gets half of the time; the stop code of the movement it may have
        // started gets the rest.
        sendCutoff_.store((now + kStopBudget / 2).time_since_epoch().count());
    }
    if (dropped > 0)
        log("PTZ: " + std::to_string(dropped) + " queued commands dropped at close.");
    // Once woken, the worker skips the command in hand, sends the last stop code and leaves its
    // loop; join waits for that. A second stop finds no joinable worker and returns at once.
    wake_.notify_all();
    worker_.join();
}

void CZtPTZMgr::loadSlot(int camera, bool enabled, int comPort, int32_t protocolId)
{
    if (!common::isStationCamera(camera))
        return;
    Slot fresh;
    fresh.enabled = enabled;
    fresh.comPort = comPort;
    // When the id is not in the file, fresh.protocol keeps its defaults. The message is logged
    // only for an enabled camera with a nonzero id.
    if (!protocols_.load(protocolId, fresh.protocol) && enabled && protocolId != 0)
        log("PTZ: camera " + std::to_string(camera + 1) + " uses protocol " + std::to_string(protocolId)
            + ", which the protocol file does not have.");
    fresh.capabilityMask = fresh.protocol.capabilityMask();
    {
        // A protocol loaded anew may have been mended: its codes are reported again.
        std::lock_guard lock(reportedMutex_);
        // Clears the reports of every camera, not only this one.
        reportedCodes_.clear();
    }
    std::lock_guard lock(slotsMutex_);
    slots_[static_cast<std::size_t>(camera)] = std::move(fresh);
}

CZtPTZMgr::Slot CZtPTZMgr::slot(int camera) const
{
    std::lock_guard lock(slotsMutex_);
    if (!common::isStationCamera(camera))
        return {};
    return slots_[static_cast<std::size_t>(camera)];
}

uint32_t CZtPTZMgr::capabilityMask(int camera) const
{
    const Slot s = slot(camera);
    return s.enabled ? s.capabilityMask : 0;
}

// Returns 1 when the operation is handled. It returns 0 for an unknown camera, a disabled slot, an
// unknown operation, or a preset or custom number outside 0 to 3. The result does not tell whether
// build queued anything.
int CZtPTZMgr::operate(int camera, int operation, int argument, uint32_t* result)
{
    if (!common::isStationCamera(camera))
        return 0;
    Slot current;
    {
        std::lock_guard lock(slotsMutex_);
        current = slots_[static_cast<std::size_t>(camera)];
    }
    if (!current.enabled)
        return 0;

    const PtzProtocol& p = current.protocol;
    const auto op = static_cast<PtzOperation>(operation);
    const bool numbered = argument >= 0 && argument < 4;
    switch (op) {
    case PtzOperation::Open:
    case PtzOperation::Close: {
        // Open and Close send nothing; they only forget the current action.
        std::lock_guard lock(slotsMutex_);
        slots_[static_cast<std::size_t>(camera)].currentAction = 0;
        return 1;
    }
    case PtzOperation::Query:
        return 1;
    case PtzOperation::Capability:
        if (result)
            *result = current.capabilityMask;
        return 1;
    case PtzOperation::TiltUp:
    case PtzOperation::TiltDown:
    case PtzOperation::PanLeft:
    case PtzOperation::PanRight:
    case PtzOperation::ZoomIn:
    case PtzOperation::ZoomOut: {
        // Indexes p.moves by the offset from TiltUp, so these six operations must stay consecutive
        // and in the order of p.moves. The pause code goes along as the stop code that the worker
        // sends before the next request.
        const auto& codes = p.moves[static_cast<std::size_t>(operation - static_cast<int>(PtzOperation::TiltUp))];
        build(camera, current, codes.act, codes.pause);
        break;
    }
    case PtzOperation::AutoFocus: {
        const auto& f = p.focusOf(PtzFocus::Auto);
        // A nonzero argument sends the auto-focus act code and zero sends its pause code; neither
        // carries a stop code.
        build(camera, current, argument ? f.act : f.pause, {});
        break;
    }
    case PtzOperation::FocusNear:
    case PtzOperation::FocusFar: {
        const auto& f = p.focusOf(op == PtzOperation::FocusNear ? PtzFocus::Near : PtzFocus::Far);
        build(camera, current, f.act, f.pause);
        break;
    }
    case PtzOperation::GoToPreset:
    case PtzOperation::SetPreset: {
        if (!numbered)
            return 0;
        const auto& preset = p.presets[static_cast<std::size_t>(argument)];
        // Preset codes carry no stop code, so the worker sends nothing after them before the next
        // request.
        build(camera, current, op == PtzOperation::GoToPreset ? preset.act : preset.set, {});
        break;
    }
    case PtzOperation::Custom: {
        if (!numbered)
            return 0;
        const auto& custom = p.customs[static_cast<std::size_t>(argument)];
        build(camera, current, custom.act, custom.pause);
        break;
    }
    case PtzOperation::Stop:
        // With both codes empty the worker only sends the previous command's stop code.
        build(camera, current, {}, {});
        break;
    default:
        return 0;
    }
    std::lock_guard lock(slotsMutex_);
    slots_[static_cast<std::size_t>(camera)].currentAction = operation;
    slots_[static_cast<std::size_t>(camera)].currentArgument = argument;
    return 1;
}

bool CZtPTZMgr::build(int camera, const Slot& slot, std::string_view action, std::string_view stop)
{
    PtzSerialRequest request;
    bool lastDigitIgnored = false;
    const PtzBuildResult result = buildPtzRequest(slot.protocol, slot.comPort, action, stop, request, &lastDigitIgnored);
    if (result == PtzBuildResult::NoPort)
        return false;
    const std::string where = "PTZ: camera " + std::to_string(camera + 1) + ", protocol \"" + slot.protocol.name + "\"";
    const std::string codes =
        "\"" + std::string(action) + "\"" + (stop.empty() ? "" : " (stop code \"" + std::string(stop) + "\")");
    if (result != PtzBuildResult::Queued) {
        // The key joins the camera, the codes and the result number, so each distinct failure is
        // logged once until loadSlot clears the set.
        logCodeOnce(std::to_string(camera) + "|" + codes + "|" + std::to_string(static_cast<int>(result)),
                    where + ": command " + codes + " not sent, " + std::string(describe(result)) + ".");
        return false;
    }
    // The odd digit is reported, but the command is still queued with the digits that paired up.
    if (lastDigitIgnored)
        logCodeOnce(std::to_string(camera) + "|" + codes + "|odd",
                    where + ": code " + codes + " has an odd number of digits; its last digit was ignored.");
    queue(camera, request);
    return true;
}

void CZtPTZMgr::logCodeOnce(const std::string& key, const std::string& text)
{
    {
        std::lock_guard lock(reportedMutex_);
        if (!reportedCodes_.insert(key).second)
            return;
    }
    log(text);
}

void CZtPTZMgr::queue(int camera, const PtzSerialRequest& request)
{
    std::string report;
    {
        std::lock_guard lock(queueMutex_);
        if (stopping_)
            return;
        if (queue_.size() >= kMaxQueuedRequests) {
            // A viewer holding a button over a line that takes nothing would otherwise write a
            // line per command; one report a minute says the same.
            ++droppedSinceReport_;
            const auto now = std::chrono::steady_clock::now();
            // The first drop always reports, since no report exists yet; later drops wait for
            // queueFullLogInterval. For example, seven drops after a report go out together as "7
            // commands dropped" in the next report.
            if (!lastFullReport_ || now - *lastFullReport_ >= config_.queueFullLogInterval) {
                report = "PTZ: camera " + std::to_string(camera + 1) + ": " + std::to_string(droppedSinceReport_)
                    + (droppedSinceReport_ == 1 ? " command" : " commands") + " dropped, " + std::to_string(queue_.size())
                    + " commands are already waiting for the serial port.";
                lastFullReport_ = now;
                droppedSinceReport_ = 0;
            }
        } else {
            queue_.push_back(request);
        }
    }
    if (!report.empty()) {
        log(report);
        // A dropped request gives the worker nothing new, so there is no wake-up.
        return;
    }
    wake_.notify_one();
}

std::size_t CZtPTZMgr::pendingRequests() const
{
    std::lock_guard lock(queueMutex_);
    return queue_.size();
}

bool CZtPTZMgr::waitIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(queueMutex_);
    // The predicate is checked before any waiting, so an empty queue with no send in progress
    // returns true at once, whether or not a worker runs.
    return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !busy_; });
}

void CZtPTZMgr::workerLoop()
{
    std::unique_lock lock(queueMutex_);
    for (;;) {
        if (queue_.empty()) {
            idle_.notify_all();
            if (stopping_)
                break;
            // The wake-up comes with every queued request; the time-out only bounds how long a
            // missed one could keep a request waiting.
            wake_.wait_for(lock, std::chrono::seconds(5), [this] { return stopping_ || !queue_.empty(); });
            continue;
        }
        const PtzSerialRequest request = queue_.front();
        queue_.pop_front();
        // busy_ keeps waitIdle from reporting idle while the popped request is still being sent.
        busy_ = true;
        lock.unlock();

        // Every request, whether a movement, a preset or a stop, first ends the last movement
        // through its stop code.
        if (previous_ && previous_->hasStopCode)
            send(*previous_, previous_->stop.data());
        // Reset even when no stop code went out, so each stop code is sent at most once.
        previous_.reset();
        lock.lock();
        // A close that came meanwhile dropped this command with the others.
        const bool sendCommand = request.kind == PtzSerialRequest::Kind::Command && !stopping_;
        lock.unlock();
        if (sendCommand) {
            send(request, request.action.data());
            previous_ = request;
        }

        lock.lock();
        busy_ = false;
    }
    const auto deadline = stopDeadline_;
    lock.unlock();
    // A camera left moving when the station ends would keep turning until someone stops it.
    sendCutoff_.store(deadline.time_since_epoch().count());
    if (previous_ && previous_->hasStopCode)
        send(*previous_, previous_->stop.data());
    previous_.reset();
}

void CZtPTZMgr::send(const PtzSerialRequest& request, const uint8_t* bytes)
{
    const std::string device = ptzComDevice(config_.settingsPath, request.comPort);
    std::string error;
    if (device.empty()) {
        error = "no serial device for COM" + std::to_string(request.comPort);
    } else if (sendPtzBytes(device, request, bytes, &error, &sendCutoff_)) {
        // Success forgets the port's last error, so the next failure is logged again even if its
        // text repeats.
        portFailures_.erase(request.comPort);
        return;
    }
    // Once per port and reason: a camera steered by hand would otherwise fill the log.
    auto& last = portFailures_[request.comPort];
    // Logs only when the error text differs from the last one for this port: the same "in use"
    // error on every button press is logged once.
    if (last != error) {
        last = error;
        log("PTZ: COM" + std::to_string(request.comPort) + ": command dropped, " + error + ".");
    }
}

void CZtPTZMgr::log(const std::string& text)
{
    // Without a textLog set, messages are dropped.
    if (config_.textLog)
        config_.textLog(text);
}

} // namespace vantry::station::services
