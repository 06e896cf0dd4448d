/*
 * Implements StationPort over the platform's window-message endpoints. The station is found by its
 * window class, plain notifications are posted, and connection and listen reports are built into
 * packets and sent as copy-data with a one-second timeout. makeEndpointStationPort hands this
 * implementation out behind the abstract interface.
 */
#include "common/endpoint_names.h"
#include "common/link_packet.h"
#include "common/station_messages.h"
#include "platform/endpoint.h"
#include "server/stream_server.h"

namespace vantry::server {

namespace {

constexpr uint32_t kConnectionReportKind = common::msg::kCopyDataConnectionReport;
// The station handles the report at once; a station that hangs must not hold the server.
constexpr int kReportTimeoutMs = 1000;

class EndpointStationPort final : public StationPort {
public:
    platform::WindowHandle findStation() override { return platform::findWindow(common::endpoint::kStationClass); }
    bool post(platform::WindowHandle station, uint32_t msg, uint32_t wParam, int32_t lParam) override
    {
        return platform::postMessage(station, msg, wParam, lParam);
    }
    bool reportConnection(platform::WindowHandle station, std::string_view viewer) override
    {
        const std::vector<uint8_t> packet = common::buildConnectionReport(viewer);
        // The result is sendCopyData's own, passed on unchanged, so the caller decides what a
        // failed report means.
        return platform::sendCopyData(station, kConnectionReportKind, packet, kReportTimeoutMs);
    }
    bool reportListening(platform::WindowHandle station, uint32_t error, std::string_view text) override
    {
        const std::vector<uint8_t> packet = common::buildListenReport(error, text);
        return platform::sendCopyData(station, common::msg::kCopyDataListenReport, packet, kReportTimeoutMs);
    }
};

} // namespace

std::unique_ptr<StationPort> makeEndpointStationPort()
{
    return std::make_unique<EndpointStationPort>();
}

} // namespace vantry::server
