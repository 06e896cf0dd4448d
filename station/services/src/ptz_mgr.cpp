#include "station/services/ptz_mgr.h"

#include "station/services/ptz_serial_port.h"

namespace vantry::station::services {

CZtPTZMgr::CZtPTZMgr(Config config)
    : config_(std::move(config))
    , protocols_(config_.dataFolder + "/ptzprotocol.ini")
{
}

CZtPTZMgr::~CZtPTZMgr()
{
    Stop();
}

void CZtPTZMgr::Start()
{
    std::lock_guard lock(queueMutex_);
    if (worker_.joinable())
        return;
    stopping_ = false;
    worker_ = std::thread([this] { workerLoop(); });
}

void CZtPTZMgr::Stop()
{
    {
        std::lock_guard lock(queueMutex_);
        if (!worker_.joinable())
            return;
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

void CZtPTZMgr::LoadSlot(int camera, bool enabled, int comPort, int32_t protocolId)
{
    if (camera < 0 || camera >= kPtzCameraCount)
        return;
    Slot fresh;
    fresh.enabled = enabled;
    fresh.comPort = comPort;
    if (!protocols_.Load(protocolId, fresh.protocol) && enabled && protocolId != 0)
        log("PTZ: camera " + std::to_string(camera + 1) + " uses protocol " + std::to_string(protocolId)
            + ", which the protocol file does not have.");
    fresh.capabilityMask = fresh.protocol.capabilityMask();
    std::lock_guard lock(slotsMutex_);
    slots_[static_cast<std::size_t>(camera)] = std::move(fresh);
}

CZtPTZMgr::Slot CZtPTZMgr::slot(int camera) const
{
    std::lock_guard lock(slotsMutex_);
    if (camera < 0 || camera >= kPtzCameraCount)
        return {};
    return slots_[static_cast<std::size_t>(camera)];
}

uint32_t CZtPTZMgr::CapabilityMask(int camera) const
{
    const Slot s = slot(camera);
    return s.enabled ? s.capabilityMask : 0;
}

int CZtPTZMgr::Operate(int camera, int operation, int argument, uint32_t* result)
{
    if (camera < 0 || camera >= kPtzCameraCount)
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
        const auto& codes = p.moves[static_cast<std::size_t>(operation - static_cast<int>(PtzOperation::TiltUp))];
        build(camera, current, codes.act, codes.pause);
        break;
    }
    case PtzOperation::AutoFocus: {
        const auto& f = p.focusOf(PtzFocus::Auto);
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
    const PtzBuildResult result = buildPtzRequest(slot.protocol, slot.comPort, action, stop, request);
    if (result == PtzBuildResult::NoPort)
        return false;
    if (result != PtzBuildResult::Queued) {
        log("PTZ: camera " + std::to_string(camera + 1) + ", protocol \"" + slot.protocol.name
            + "\": command not sent, " + std::string(describe(result)) + ".");
        return false;
    }
    queue(camera, request);
    return true;
}

void CZtPTZMgr::queue(int camera, const PtzSerialRequest& request)
{
    {
        std::lock_guard lock(queueMutex_);
        if (queue_.size() >= kMaxQueuedRequests) {
            log("PTZ: camera " + std::to_string(camera + 1) + ": command dropped, " + std::to_string(queue_.size())
                + " commands are already waiting for the serial port.");
            return;
        }
        queue_.push_back(request);
    }
    wake_.notify_one();
}

std::size_t CZtPTZMgr::pendingRequests() const
{
    std::lock_guard lock(queueMutex_);
    return queue_.size();
}

bool CZtPTZMgr::WaitIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(queueMutex_);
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
        busy_ = true;
        lock.unlock();

        if (previous_ && previous_->hasStopCode)
            send(*previous_, previous_->stop.data());
        if (request.kind == PtzSerialRequest::Kind::Stop) {
            previous_.reset();
        } else {
            send(request, request.action.data());
            previous_ = request;
        }

        lock.lock();
        busy_ = false;
    }
    lock.unlock();
    // A camera left moving when the station ends would keep turning until someone stops it.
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
    } else if (sendPtzBytes(device, request, bytes, &error)) {
        portFailures_.erase(request.comPort);
        return;
    }
    // Once per port and reason: a camera steered by hand would otherwise fill the log.
    auto& last = portFailures_[request.comPort];
    if (last != error) {
        last = error;
        log("PTZ: COM" + std::to_string(request.comPort) + ": command dropped, " + error + ".");
    }
}

void CZtPTZMgr::log(const std::string& text)
{
    if (config_.textLog)
        config_.textLog(text);
}

} // namespace vantry::station::services
