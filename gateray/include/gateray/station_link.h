// The utility's side of the link with the station: link packets (magic 723) over copy-data,
// the link timer that finds the station (every 10 s while it runs, every 2 s while it does
// not), the two request slots (0 stream server, 1 web server) and the answers.
#pragma once

#include "gateray/port_forward_engine.h"
#include "platform/messages.h"

#include <QObject>
#include <QTimer>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantry::gateray {

// What the link needs from the program around it.
class StationLinkPort {
public:
    virtual ~StationLinkPort() = default;
    virtual platform::WindowHandle findStation() = 0;
    virtual bool sendToStation(platform::WindowHandle station, uint32_t kind, const std::vector<uint8_t>& packet) = 0;
    // Queues a checked request for execute() on the main thread, so that the copy-data call
    // returns at once.
    virtual void postRequest(uint32_t kind, uint32_t slot) = 0;
    virtual void toggleWindow() = 0;
    virtual void log(const std::string& text) = 0;
};

class StationLink {
public:
    static constexpr int kStationPresentPeriodMs = 10000;
    static constexpr int kStationAbsentPeriodMs = 2000;
    // Waiting for a busy engine before a station request: steps of 1 s, at most 10.
    static constexpr int kBusyStepMs = 1000;
    static constexpr int kBusyStepsMax = 10;

    StationLink(PortForwardEngine& engine, StationLinkPort& port, platform::WindowHandle ownHandle);
    ~StationLink();

    // Starts the link timer with a first look for the station now.
    void start();
    // One tick of the link timer.
    void linkTick();

    // A copy-data block from another program: 1 when it was a valid request (then queued), 0
    // when it was ignored.
    int32_t onCopyData(uint32_t dwData, std::span<const uint8_t> bytes);
    // Runs a queued request (main thread).
    void execute(uint32_t kind, uint32_t slot);
    // An engine notice (main thread): answers the station for the work it asked for.
    void onNotice(uint32_t code, int32_t value);

    platform::WindowHandle station() const { return station_; }
    // No station request waits to start and no gateway work runs: the program may end now.
    bool idle() const { return waitingStarts_ == 0 && !engine_.isBusy(); }
    int linkPeriodMs() const { return linkTimer_.interval(); }
    std::optional<MappingRow> slot(uint32_t index) const;

private:
    enum class Pending { None, Add, Delete, Edit };
    void answer(uint32_t kind, uint32_t value, std::span<const uint8_t> payload = {});
    // Starts `work` once the engine is idle; retries once after a second when it cannot
    // start; `failed` runs when it never starts.
    void runWhenIdle(std::function<bool()> work, std::function<void()> failed, int stepsWaited, bool retried);
    void deleteSlot(uint32_t slot);

    PortForwardEngine& engine_;
    StationLinkPort& port_;
    platform::WindowHandle own_ = platform::kNoWindow;
    platform::WindowHandle station_ = platform::kNoWindow;
    QTimer linkTimer_;
    std::unique_ptr<QObject> context_; // owns pending single-shot retries
    std::array<std::optional<MappingRow>, 2> slots_;
    std::array<std::optional<MappingRow>, 2> previous_;
    // Station requests whose done notices are answered, by kind, in start order.
    int pendingAdds_ = 0, pendingDeletes_ = 0, pendingEdits_ = 0;
    int waitingStarts_ = 0;
    int lastCount_ = -1;
    std::string lastExternalAddress_;
};

} // namespace vantry::gateray
