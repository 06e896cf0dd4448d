// The utility's engine: every piece of gateway work runs on a worker thread of one of five
// kinds, at most one of each kind at a time, and reports its progress and its end as notices
// (code, value) to a sink on the thread that made the engine (the program's main thread).
#pragma once

#include "gateray/mapping_row.h"
#include "gateray/upnp_gateway.h"
#include "platform/main_thread_relay.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vantry::gateray {

enum class WorkerKind { Retrieve, DeviceInfo, Add, Edit, Delete };

// Notice codes: progress and done per kind; a notice's kind is code & 0xFFF0.
namespace notice {
inline constexpr uint32_t kRetrieveProgress = 1, kRetrieveDone = 2;
inline constexpr uint32_t kDeviceInfoProgress = 17, kDeviceInfoDone = 18;
inline constexpr uint32_t kAddProgress = 33, kAddDone = 34;
inline constexpr uint32_t kEditProgress = 65, kEditDone = 66;
inline constexpr uint32_t kDeleteProgress = 129, kDeleteDone = 130;
inline constexpr uint32_t kKindMask = 0xFFF0;
// The value of a done notice: 0 success, kFailed failure.
inline constexpr int32_t kFailed = static_cast<int32_t>(0x80004005u);
} // namespace notice

class PortForwardEngine {
public:
    // Called on the engine's thread, in the order the workers reported.
    using NoticeSink = std::function<void(uint32_t code, int32_t value)>;
    // A line for the program's text log: why a piece of work failed.
    using Diagnostic = std::function<void(const std::string& text)>;

    // gatewayUrl: the gateway's description URL, or empty to discover it. Made on the thread
    // whose event loop delivers the notices.
    explicit PortForwardEngine(std::string gatewayUrl);
    ~PortForwardEngine(); // waits for running workers; notices still on their way are dropped
    PortForwardEngine(const PortForwardEngine&) = delete;
    PortForwardEngine& operator=(const PortForwardEngine&) = delete;

    void setNoticeSink(NoticeSink sink);
    void setDiagnostic(Diagnostic diagnostic);

    // Each starts its worker; false when one of that kind still runs or no sink is set.
    bool retrieveMappings();
    bool readDeviceInfo();
    bool addMapping(const MappingRow& row);
    bool editMapping(const MappingRow& previous, const MappingRow& next);
    bool deleteMapping(const MappingRow& row);

    bool isRunning(WorkerKind kind) const;
    bool isBusy() const;

    // What the last retrieval and device-information query found.
    std::vector<MappingRow> rows() const;
    DeviceInfo deviceInfo() const;
    bool gatewayFound() const { return gatewayFound_.load(); }
    // The last failure's reason.
    std::string lastError() const;

private:
    // Runs work on the kind's worker; its outcome becomes the done notice doneCode.
    bool start(WorkerKind kind, uint32_t doneCode, std::function<bool()> work);
    // From a worker: a progress notice.
    void post(uint32_t code, int32_t value);
    void deliver(uint32_t code, int32_t value);
    void fail(const std::string& text);
    // Opens the gateway; a discovered one is remembered so that later workers skip discovery.
    bool openGateway(UpnpGateway& gateway, bool logFailure = true);
    // The device query's outcome; logged only when it differs from the last one.
    void noteGatewayState(bool found, const std::string& reason);

    // Each is one worker's work; true when it succeeded.
    bool retrieveWork();
    bool deviceInfoWork();
    bool addWork(const MappingRow& row);
    bool editWork(const MappingRow& previous, const MappingRow& next);
    bool deleteWork(const MappingRow& row);

    mutable std::mutex mutex_;
    std::string gatewayUrl_;
    NoticeSink sink_;
    Diagnostic diagnostic_;
    std::vector<MappingRow> rows_;
    DeviceInfo deviceInfo_;
    std::string lastError_;
    enum class GatewayState { Unknown, Found, Missing };
    GatewayState gatewayState_ = GatewayState::Unknown;
    std::atomic<bool> gatewayFound_ { false };
    platform::MainThreadRelay relay_;
    // Last: they go first, waiting for work that still uses the members above.
    std::array<platform::WorkerThread, 5> workers_ { platform::WorkerThread("PortRtrv"), platform::WorkerThread("DevInfo"),
                                                     platform::WorkerThread("AddMap"), platform::WorkerThread("EditMap"),
                                                     platform::WorkerThread("DelMap") };
};

} // namespace vantry::gateray
