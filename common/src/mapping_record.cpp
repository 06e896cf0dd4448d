/*
 * Converts a MappingRecord to and from a fixed-size little-endian byte layout: four 32-bit numbers
 * at offsets 0, 4, 72 and 76, and two fixed text fields at 8 and 80. Building starts from an
 * all-zero buffer, so unset bytes and text padding are zero. Parsing refuses payloads shorter than
 * kMappingRecordSize and ignores any bytes past it.
 */
#include "common/mapping_record.h"

#include "platform/byte_order.h"

#include <algorithm>

namespace vantry::common {

namespace {

void putText(uint8_t* out, std::size_t field, const std::string& text)
{
    // At most field - 1 bytes are copied, so the last byte of each field stays zero as a
    // terminator, and a longer text is cut.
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
        // Control bytes and DEL read back as '?', so text holding them does not survive a round
        // trip unchanged.
        text.push_back(byte < 0x20 || byte == 0x7F ? '?' : static_cast<char>(byte));
    }
    return text;
}

} // namespace

std::vector<uint8_t> buildMappingRecord(const MappingRecord& record)
{
    std::vector<uint8_t> out(kMappingRecordSize, 0);
    // Signed fields are stored as their 32-bit two's-complement bits and cast back by the parser,
    // so -1 round-trips through FFFFFFFF.
    platform::putLe32(out.data(), static_cast<uint32_t>(record.externalPort));
    platform::putLe32(out.data() + 4, static_cast<uint32_t>(record.protocol));
    putText(out.data() + 8, kMappingClientField, record.internalClient);
    platform::putLe32(out.data() + 72, static_cast<uint32_t>(record.internalPort));
    platform::putLe32(out.data() + 76, static_cast<uint32_t>(record.enabled));
    putText(out.data() + 80, kMappingDescriptionField, record.description);
    return out;
}

std::optional<MappingRecord> parseMappingRecord(std::span<const uint8_t> payload)
{
    if (payload.size() < kMappingRecordSize)
        return std::nullopt;
    MappingRecord record;
    record.externalPort = static_cast<int32_t>(platform::getLe32(payload.data()));
    record.protocol = static_cast<int32_t>(platform::getLe32(payload.data() + 4));
    record.internalClient = getText(payload.subspan(8, kMappingClientField));
    record.internalPort = static_cast<int32_t>(platform::getLe32(payload.data() + 72));
    record.enabled = static_cast<int32_t>(platform::getLe32(payload.data() + 76));
    record.description = getText(payload.subspan(80, kMappingDescriptionField));
    return record;
}

} // namespace vantry::common
