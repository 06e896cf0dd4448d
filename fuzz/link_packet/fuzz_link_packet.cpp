// Copy-data blocks come from other processes: the first four bytes choose the copy-data kind,
// the rest is the block.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "common/link_packet.h"
#include "common/mapping_record.h"

using namespace vantry::common;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    // The kind is read little-endian: bytes 01 00 00 00 give 1.
    const uint32_t dwData = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8
        | static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    const std::span<const uint8_t> block(data + 4, size - 4);
    // The block is tried against each of the two magics in turn.
    for (const uint32_t magic : { kGaterayLinkMagic, kConnectionReportMagic }) {
        if (const auto packet = parseLinkPacket(block, magic, dwData)) {
            // The payload must be a view that lies inside the block.
            if (packet->payload.data() < block.data()
                || packet->payload.data() + packet->payload.size() > block.data() + block.size())
                std::abort();
            // Building a packet from the parsed fields must give bytes that parse again with the
            // same magic and kind.
            const auto rebuilt = buildLinkPacket(packet->magic, packet->kind, packet->value, packet->payload);
            if (!parseLinkPacket(rebuilt, magic, dwData))
                std::abort();
            // gateray's add and renew requests carry a mapping record.
            if (const auto record = parseMappingRecord(packet->payload)) {
                // Each text must be shorter than its fixed field size.
                if (record->internalClient.size() >= kMappingClientField
                    || record->description.size() >= kMappingDescriptionField)
                    std::abort();
                // Building a record and parsing it again must keep the client, the description and
                // the external port.
                const auto again = parseMappingRecord(buildMappingRecord(*record));
                if (!again || again->internalClient != record->internalClient || again->description != record->description
                    || again->externalPort != record->externalPort)
                    std::abort();
            }
        }
    }
    // Report text is held to at most 259 characters, with no control characters.
    const auto checkText = [](const std::string& text) {
        if (text.size() > 259)
            std::abort();
        for (const char c : text)
            if (static_cast<unsigned char>(c) < 0x20)
                std::abort();
    };
    if (const auto text = parseConnectionReport(block, dwData))
        checkText(*text);
    if (const auto report = parseListenReport(block, dwData))
        checkText(report->text);
    return 0;
}
