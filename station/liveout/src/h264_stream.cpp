/*
 * Splits an Annex B byte stream into NAL units and reads what the live feed needs from an access
 * unit: whether it holds an IDR slice, its SPS and PPS, the profile-level-id taken from the SPS,
 * and a block of both parameter sets with start codes in front. The spans returned by
 * splitNalUnits point into the caller's bytes and are valid only as long as those bytes are.
 */
#include "liveout/h264_stream.h"

#include <cstdio>
#include <cstring>

namespace vantry::liveout {

namespace {

// The offset of the next 00 00 01 at or after `from`, or size when there is none.
size_t findStartCode(std::span<const uint8_t> stream, size_t from)
{
    const size_t size = stream.size();
    // memchr finds each zero byte, but only a zero followed by 00 01 counts as a start code.
    // Example: in 00 00 00 01 67, the zero at 0 is followed by 00 00, so the search resumes at 1
    // and returns 1.
    while (from + 3 <= size) {
        const void* zero = std::memchr(stream.data() + from, 0, size - from);
        if (!zero)
            return size;
        const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(zero) - stream.data());
        if (at + 3 > size)
            return size;
        if (stream[at + 1] == 0 && stream[at + 2] == 1)
            return at;
        from = at + 1;
    }
    return size;
}

} // namespace

std::vector<std::span<const uint8_t>> splitNalUnits(std::span<const uint8_t> stream)
{
    std::vector<std::span<const uint8_t>> units;
    size_t start = findStartCode(stream, 0);
    while (start < stream.size()) {
        const size_t payload = start + 3;
        const size_t next = findStartCode(stream, payload);
        size_t end = next;
        // The zero bytes before the next start code (a 4-byte start code, trailing zeros)
        // belong to no NAL unit.
        while (end > payload && stream[end - 1] == 0)
            --end;
        // Empty units, such as two start codes in a row, are left out.
        if (end > payload)
            units.push_back(stream.subspan(payload, end - payload));
        start = next;
    }
    return units;
}

AccessUnitFacts inspectAccessUnit(std::span<const uint8_t> accessUnit)
{
    AccessUnitFacts facts;
    for (const auto& nal : splitNalUnits(accessUnit)) {
        switch (nalType(nal)) {
        case kNalIdrSlice:
            facts.keyFrame = true;
            break;
        case kNalSps:
            // SPS and PPS are copied rather than kept as spans, so the facts outlive the mapped
            // buffer they were read from. A later set in the same unit replaces an earlier one.
            facts.sps.assign(nal.begin(), nal.end());
            break;
        case kNalPps:
            facts.pps.assign(nal.begin(), nal.end());
            break;
        default:
            break;
        }
    }
    return facts;
}

std::string profileLevelIdOf(std::span<const uint8_t> sps)
{
    if (sps.size() < 4 || nalType(sps) != kNalSps)
        return {};
    char text[7] = {};
    // Bytes 1 to 3 follow the NAL header: profile, constraint flags and level, each written as two
    // hex digits. For example, 42 e0 1f gives "42e01f".
    std::snprintf(text, sizeof text, "%02x%02x%02x", sps[1], sps[2], sps[3]);
    return text;
}

std::vector<uint8_t> parameterSetPrefix(std::span<const uint8_t> sps, std::span<const uint8_t> pps)
{
    static constexpr uint8_t kStartCode[] = { 0, 0, 0, 1 };
    std::vector<uint8_t> prefix;
    // Without both sets a decoder has nothing to start from, so the prefix stays empty.
    if (sps.empty() || pps.empty())
        return prefix;
    prefix.reserve(sps.size() + pps.size() + 8);
    prefix.insert(prefix.end(), std::begin(kStartCode), std::end(kStartCode));
    prefix.insert(prefix.end(), sps.begin(), sps.end());
    prefix.insert(prefix.end(), std::begin(kStartCode), std::end(kStartCode));
    prefix.insert(prefix.end(), pps.begin(), pps.end());
    return prefix;
}

} // namespace vantry::liveout
