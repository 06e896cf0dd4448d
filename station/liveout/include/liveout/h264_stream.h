// What the room needs to know of an H.264 access unit in byte-stream form: its NAL units,
// whether it starts a picture a new viewer can decode from, and the parameter sets it
// carries. Camera bytes come from the network, so nothing here reads past its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantry::liveout {

inline constexpr int kNalSlice = 1;
inline constexpr int kNalIdrSlice = 5;
inline constexpr int kNalSps = 7;
inline constexpr int kNalPps = 8;
inline constexpr int kNalAccessUnitDelimiter = 9;

// The NAL units of an Annex B byte stream, without their start codes (3 or 4 bytes) and
// without the zero bytes that pad before the next start code. Bytes before the first start
// code are not a NAL unit and are left out.
std::vector<std::span<const uint8_t>> splitNalUnits(std::span<const uint8_t> stream);

inline int nalType(std::span<const uint8_t> nal)
{
    return nal.empty() ? -1 : (nal[0] & 0x1f);
}

struct AccessUnitFacts {
    bool keyFrame = false;    // holds an IDR slice
    std::vector<uint8_t> sps; // the last of each in the unit, as NAL units without start code
    std::vector<uint8_t> pps;
};

AccessUnitFacts inspectAccessUnit(std::span<const uint8_t> accessUnit);

// "42e01f" from a sequence parameter set NAL unit (its profile, constraint and level bytes);
// empty when the unit is too short to say.
std::string profileLevelIdOf(std::span<const uint8_t> sps);

// The parameter sets in byte-stream form (4-byte start codes), to put before a key frame
// that came without them.
std::vector<uint8_t> parameterSetPrefix(std::span<const uint8_t> sps, std::span<const uint8_t> pps);

} // namespace vantry::liveout
