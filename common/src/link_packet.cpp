/*
 * Frames messages as a header of four little-endian 32-bit words (total size, magic, kind, value)
 * followed by a payload, and reads such frames back. Connection and listen reports are built on
 * that frame with a NUL-terminated text payload. Their parsers check the kind against the caller's
 * dwData, validate the frame through parseLinkPacket, and pass the text through reportText so it
 * can go into a log line.
 */
#include "common/link_packet.h"

#include "common/station_messages.h"
#include "platform/byte_order.h"

namespace vantry::common {

namespace {

constexpr std::size_t kReportTextMax = 259;

} // namespace

std::vector<uint8_t> buildLinkPacket(uint32_t magic, uint32_t kind, uint32_t value, std::span<const uint8_t> payload)
{
    std::vector<uint8_t> packet;
    packet.reserve(kLinkHeaderSize + payload.size());
    // The size word counts the header and the payload together.
    platform::appendLe32(packet, static_cast<uint32_t>(kLinkHeaderSize + payload.size()));
    platform::appendLe32(packet, magic);
    platform::appendLe32(packet, kind);
    platform::appendLe32(packet, value);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

std::optional<LinkPacketView> parseLinkPacket(std::span<const uint8_t> data, uint32_t expectedMagic, uint32_t dwData)
{
    if (data.size() < kLinkHeaderSize)
        return std::nullopt;
    LinkPacketView view;
    view.totalSize = platform::getLe32(data.data());
    view.magic = platform::getLe32(data.data() + 4);
    view.kind = platform::getLe32(data.data() + 8);
    view.value = platform::getLe32(data.data() + 12);
    // totalSize must cover at least the header and no more than the bytes received. Bytes past
    // totalSize are ignored, so a 40-byte buffer whose size word says 24 yields only the payload
    // within those 24 bytes.
    if (view.totalSize < kLinkHeaderSize || view.totalSize > data.size())
        return std::nullopt;
    if (view.magic != expectedMagic || view.kind != dwData)
        return std::nullopt;
    view.payload = data.subspan(kLinkHeaderSize, view.totalSize - kLinkHeaderSize);
    return view;
}

std::vector<uint8_t> buildConnectionReport(std::string_view viewerAddress)
{
    std::vector<uint8_t> text(viewerAddress.begin(), viewerAddress.end());
    text.push_back(0);
    return buildLinkPacket(kConnectionReportMagic, msg::kCopyDataConnectionReport, 0xFFFFFFFFu, text);
}

namespace {

// The report's text as it may go into a log line: up to its NUL, cut, control characters
// replaced.
std::string reportText(std::span<const uint8_t> payload)
{
    std::string text;
    for (const uint8_t byte : payload) {
        // Stops at the first NUL or at kReportTextMax characters, whichever comes first. Bytes
        // 0x80 and above pass through unchanged.
        if (byte == 0 || text.size() == kReportTextMax)
            break;
        text.push_back(byte < 0x20 || byte == 0x7F ? '?' : static_cast<char>(byte));
    }
    return text;
}

} // namespace

std::optional<std::string> parseConnectionReport(std::span<const uint8_t> data, uint32_t dwData)
{
    // Unlike a listen report, a connection report with no payload is refused.
    if (dwData != msg::kCopyDataConnectionReport || data.size() <= kLinkHeaderSize)
        return std::nullopt;
    const auto packet = parseLinkPacket(data, kConnectionReportMagic, dwData);
    if (!packet || packet->payload.empty())
        return std::nullopt;
    return reportText(packet->payload);
}

std::vector<uint8_t> buildListenReport(uint32_t error, std::string_view text)
{
    std::vector<uint8_t> payload(text.begin(), text.end());
    payload.push_back(0);
    return buildLinkPacket(kConnectionReportMagic, msg::kCopyDataListenReport, error, payload);
}

std::optional<ListenReport> parseListenReport(std::span<const uint8_t> data, uint32_t dwData)
{
    if (dwData != msg::kCopyDataListenReport)
        return std::nullopt;
    const auto packet = parseLinkPacket(data, kConnectionReportMagic, dwData);
    if (!packet)
        return std::nullopt;
    // The error code travels in the header's value word, and an empty payload gives an empty text.
    return ListenReport { packet->value, reportText(packet->payload) };
}

} // namespace vantry::common
