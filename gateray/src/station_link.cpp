/*
 * Keeps the utility's side of the station protocol on the main thread. onCopyData checks each
 * packet, stores mapping rows in two slots and queues the request through the port. execute()
 * later runs the request, and runWhenIdle holds it back while the engine has work running. Each
 * started add, delete or edit raises a pending counter, and onNotice answers the station once per
 * counted done notice. The link timer finds the station, greets it when the station window
 * changes, and slows to 10 s while the station is present.
 */
#include "gateray/station_link.h"

#include "common/link_packet.h"
#include "common/mapping_record.h"
#include "common/station_messages.h"

namespace vantry::gateray {

namespace msg = common::msg;

StationLink::StationLink(PortForwardEngine& engine, StationLinkPort& port, platform::WindowHandle ownHandle)
    : engine_(engine)
    , port_(port)
    , own_(ownHandle)
    , context_(std::make_unique<QObject>())
{
    // The absent period holds until a tick finds the station.
    linkTimer_.setInterval(kStationAbsentPeriodMs);
    QObject::connect(&linkTimer_, &QTimer::timeout, [this] { linkTick(); });
}

StationLink::~StationLink() = default;

void StationLink::start()
{
    linkTick();
    linkTimer_.start();
}

void StationLink::linkTick()
{
    const platform::WindowHandle found = port_.findStation();
    if (found == platform::kNoWindow) {
        station_ = platform::kNoWindow;
        linkTimer_.setInterval(kStationAbsentPeriodMs);
        return;
    }
    linkTimer_.setInterval(kStationPresentPeriodMs);
    // A new or changed station window gets the hello and the gateway state. Clearing
    // lastExternalAddress_ makes the next device query send the address again.
    if (found != station_) {
        station_ = found;
        port_.log("Station found; saying hello.");
        answer(msg::kGaterayHello, own_);
        answer(msg::kGaterayFound, engine_.gatewayFound() ? 1 : 0);
        lastExternalAddress_.clear();
    }
}

void StationLink::answer(uint32_t kind, uint32_t value, std::span<const uint8_t> payload)
{
    // A request that arrived while no station was known is still carried out; only its answer
    // has nobody to go to.
    if (station_ == platform::kNoWindow)
        return;
    const auto packet = common::buildLinkPacket(common::kGaterayLinkMagic, kind, value, payload);
    if (!port_.sendToStation(station_, kind, packet))
        port_.log("The station did not take the answer of kind " + std::to_string(kind) + ".");
}

int32_t StationLink::onCopyData(uint32_t dwData, std::span<const uint8_t> bytes)
{
    const auto packet = common::parseLinkPacket(bytes, common::kGaterayLinkMagic, dwData);
    // A block that is not a valid link packet is ignored.
    if (!packet)
        return 0;
    switch (packet->kind) {
    case msg::kGaterayDeleteBoth:
    case msg::kGaterayQueryGateway:
    case msg::kGaterayToggleWindow:
        // These requests carry no slot, so 0 is queued in its place.
        port_.postRequest(packet->kind, 0);
        return 1;
    case msg::kGaterayAddMapping:
    case msg::kGaterayDeleteMapping:
    case msg::kGaterayEditMapping:
        break;
    default:
        return 0;
    }
    // For mapping requests the packet's value is the slot index.
    if (packet->value > 1) {
        port_.log("A request for slot " + std::to_string(packet->value) + " was ignored; slots are 0 and 1.");
        return 0;
    }
    if (packet->kind != msg::kGaterayDeleteMapping) {
        const auto record = common::parseMappingRecord(packet->payload);
        // Both ports must lie in 1 to 65535 and the client must be named.
        if (!record || record->externalPort <= 0 || record->externalPort > 65535 || record->internalPort <= 0
            || record->internalPort > 65535 || record->internalClient.empty()) {
            // Answered as failed, so that the station does not wait for an answer forever.
            port_.log("A mapping request without a usable mapping record was refused.");
            answer(packet->kind == msg::kGaterayAddMapping ? msg::kGaterayAddResult : msg::kGaterayEditResult, 0);
            return 0;
        }
        const uint32_t slot = packet->value;
        if (packet->kind == msg::kGaterayEditMapping)
            previous_[slot] = slots_[slot];
        slots_[slot] = rowFromRecord(*record);
    }
    port_.postRequest(packet->kind, packet->value);
    return 1;
}

std::optional<MappingRow> StationLink::slot(uint32_t index) const
{
    // An index past slot 1 gives no row.
    return index < slots_.size() ? slots_[index] : std::nullopt;
}

void StationLink::runWhenIdle(std::function<bool()> work, std::function<void()> failed, int stepsWaited, bool retried)
{
    // Only the first call of a chain counts as waiting; the timer re-entries come with stepsWaited
    // above 0 or retried set.
    if (stepsWaited == 0 && !retried)
        ++waitingStarts_;
    // The engine is checked once a second, at most 10 times. After the 10th step the work is tried
    // even if the engine is still busy. If it stays busy throughout, attempts come at 10 s and 11
    // s, and then failed runs.
    if (engine_.isBusy() && stepsWaited < kBusyStepsMax) {
        QTimer::singleShot(kBusyStepMs, context_.get(), [=, this] { runWhenIdle(work, failed, stepsWaited + 1, retried); });
        return;
    }
    // work returns false when the engine refuses to start, for example while a worker of that kind
    // still runs.
    if (work()) {
        --waitingStarts_;
        return;
    }
    if (!retried) {
        // The retry passes kBusyStepsMax, so it skips the busy wait and makes exactly one more
        // attempt.
        QTimer::singleShot(kBusyStepMs, context_.get(), [=, this] { runWhenIdle(work, failed, kBusyStepsMax, true); });
        return;
    }
    --waitingStarts_;
    failed();
}

void StationLink::deleteSlot(uint32_t slot)
{
    // A slot the station never filled is answered as failed at once, without asking the gateway.
    // The row is copied, so a later change to the slot does not alter this delete.
    const std::optional<MappingRow> row = slots_[slot];
    if (!row) {
        answer(msg::kGaterayDeleteResult, 0);
        return;
    }
    runWhenIdle(
        [this, row] {
            if (!engine_.deleteMapping(*row))
                return false;
            // The counter rises only after the engine accepted the work, so each count has a done
            // notice to come.
            ++pendingDeletes_;
            return true;
        },
        [this] {
            port_.log("A delete request could not start; the engine stayed busy.");
            answer(msg::kGaterayDeleteResult, 0);
        },
        0, false);
}

void StationLink::execute(uint32_t kind, uint32_t slot)
{
    switch (kind) {
    case msg::kGaterayDeleteBoth:
        // The station closes the utility after this; only mappings it asked for are removed.
        for (uint32_t index = 0; index < 2; ++index)
            if (slots_[index])
                deleteSlot(index);
        return;
    case msg::kGaterayQueryGateway:
        // A known gateway is confirmed at once; the device query then answers again when it is
        // done.
        if (engine_.gatewayFound())
            answer(msg::kGaterayFound, 1);
        // A fresh look also refreshes the external address the station may be waiting for.
        if (!engine_.isRunning(WorkerKind::DeviceInfo))
            runWhenIdle([this] { return engine_.readDeviceInfo(); }, [this] { answer(msg::kGaterayFound, 0); }, 0, false);
        return;
    case msg::kGaterayToggleWindow:
        port_.toggleWindow();
        return;
    case msg::kGaterayAddMapping: {
        // onCopyData stores a row in the slot before it queues an add or edit, so the slot holds
        // one here.
        const MappingRow row = *slots_[slot];
        runWhenIdle(
            [this, row] {
                if (!engine_.addMapping(row))
                    return false;
                ++pendingAdds_;
                return true;
            },
            [this] {
                port_.log("An add request could not start; the engine stayed busy.");
                // An add that never started is answered with 2, unlike the 0 given for a refused
                // record.
                answer(msg::kGaterayAddResult, 2);
            },
            0, false);
        return;
    }
    case msg::kGaterayDeleteMapping:
        deleteSlot(slot);
        return;
    case msg::kGaterayEditMapping: {
        const MappingRow next = *slots_[slot];
        // Without an earlier mapping in the slot the renew simply maps.
        const MappingRow previous = previous_[slot].value_or(next);
        runWhenIdle(
            [this, previous, next] {
                if (!engine_.editMapping(previous, next))
                    return false;
                ++pendingEdits_;
                return true;
            },
            [this] {
                port_.log("An edit request could not start; the engine stayed busy.");
                answer(msg::kGaterayEditResult, 0);
            },
            0, false);
        return;
    }
    default:
        return;
    }
}

void StationLink::onNotice(uint32_t code, int32_t value)
{
    // Engine value 0 (success) becomes answer 1, and any other value becomes 0.
    const uint32_t result = value == 0 ? 1 : 0;
    switch (code) {
    case notice::kAddDone:
        // A done notice with no pending station request, such as one for work started elsewhere,
        // gets no answer.
        if (pendingAdds_ > 0) {
            --pendingAdds_;
            answer(msg::kGaterayAddResult, result);
        }
        return;
    case notice::kDeleteDone:
        if (pendingDeletes_ > 0) {
            --pendingDeletes_;
            answer(msg::kGaterayDeleteResult, result);
        }
        return;
    case notice::kEditDone:
        if (pendingEdits_ > 0) {
            --pendingEdits_;
            answer(msg::kGaterayEditResult, result);
        }
        return;
    case notice::kDeviceInfoDone: {
        // The gateway state is answered after every query, but the address only when it is new. It
        // goes as text with a terminating zero byte.
        answer(msg::kGaterayFound, engine_.gatewayFound() ? 1 : 0);
        const std::string address = engine_.deviceInfo().externalAddress;
        if (!address.empty() && address != lastExternalAddress_) {
            lastExternalAddress_ = address;
            std::vector<uint8_t> text(address.begin(), address.end());
            text.push_back(0);
            answer(msg::kGaterayChange, 0, text);
        }
        return;
    }
    case notice::kRetrieveDone:
        if (value == 0) {
            const int count = static_cast<int>(engine_.rows().size());
            // The first successful retrieval only records the count; later ones report a change.
            // For example, 3 then 4 sends a change with value 4.
            if (lastCount_ >= 0 && count != lastCount_)
                answer(msg::kGaterayChange, static_cast<uint32_t>(count));
            lastCount_ = count;
        }
        return;
    default:
        return;
    }
}

} // namespace vantry::gateray
