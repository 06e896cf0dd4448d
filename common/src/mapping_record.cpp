#include "common/mapping_record.h"

#include <algorithm>

namespace vantry::common {

namespace {

void putLe32(uint8_t* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

int32_t getLe32(std::span<const uint8_t> data, std::size_t offset)
{
    const uint32_t value = static_cast<uint32_t>(data[offset]) | static_cast<uint32_t>(data[offset + 1]) << 8 |
                           static_cast<uint32_t>(data[offset + 2]) << 16 |
                           static_cast<uint32_t>(data[offset + 3]) << 24;
    return static_cast<int32_t>(value);
}

void putText(uint8_t* out, std::size_t field, const std::string& text)
{
    const std::size_t length = std::min(text.size(), field - 1);
    std::copy_n(text.begin(), length, out);
}

// The field's last byte is its terminator's place, as the writer leaves it: a text without
// its NUL ends one byte early, so that what is read is always what would be written again.
std::string getText(std::span<const uint8_t> field)
{
    std::string text;
    for (const uint8_t byte : field.first(field.size() - 1)) {
        if (byte == 0)
            break;
        text.push_back(byte < 0x20 || byte == 0x7F ? '?' : static_cast<char>(byte));
    }
    return text;
}

} // namespace

std::vector<uint8_t> buildMappingRecord(const MappingRecord& record)
{
    std::vector<uint8_t> out(kMappingRecordSize, 0);
    putLe32(out.data(), static_cast<uint32_t>(record.externalPort));
    putLe32(out.data() + 4, static_cast<uint32_t>(record.protocol));
    putText(out.data() + 8, kMappingClientField, record.internalClient);
    putLe32(out.data() + 72, static_cast<uint32_t>(record.internalPort));
    putLe32(out.data() + 76, static_cast<uint32_t>(record.enabled));
    putText(out.data() + 80, kMappingDescriptionField, record.description);
    return out;
}

std::optional<MappingRecord> parseMappingRecord(std::span<const uint8_t> payload)
{
    if (payload.size() < kMappingRecordSize)
        return std::nullopt;
    MappingRecord record;
    record.externalPort = getLe32(payload, 0);
    record.protocol = getLe32(payload, 4);
    record.internalClient = getText(payload.subspan(8, kMappingClientField));
    record.internalPort = getLe32(payload, 72);
    record.enabled = getLe32(payload, 76);
    record.description = getText(payload.subspan(80, kMappingDescriptionField));
    return record;
}

} // namespace vantry::common
