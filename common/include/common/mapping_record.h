// The mapping record the station sends with its add and renew requests to gateray (208 bytes,
// little-endian):
//   offset 0   external port (signed 32-bit)
//   offset 4   protocol: 0 = TCP, anything else = UDP
//   offset 8   internal client address, 64 bytes, NUL-terminated text
//   offset 72  internal port
//   offset 76  enabled: nonzero = yes
//   offset 80  description, 128 bytes, NUL-terminated text
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantry::common {

inline constexpr std::size_t kMappingRecordSize = 208;
inline constexpr std::size_t kMappingClientField = 64;
inline constexpr std::size_t kMappingDescriptionField = 128;

struct MappingRecord {
    int32_t externalPort = 0;
    int32_t protocol = 0; // 0 TCP, nonzero UDP
    std::string internalClient;
    int32_t internalPort = 0;
    int32_t enabled = 1;
    std::string description;
};

// Texts longer than their field are cut so that the NUL always fits.
std::vector<uint8_t> buildMappingRecord(const MappingRecord& record);

// Nullopt when the payload is shorter than 208 bytes. A text without its NUL ends at its
// field's end; control characters in texts are replaced by '?', since they end up in SOAP
// requests and in the log.
std::optional<MappingRecord> parseMappingRecord(std::span<const uint8_t> payload);

} // namespace vantry::common
