// Little-endian integers in byte buffers: every file format and wire format of the programs
// (AVI and its record information, the record index, Log.Dat, link packets, the endpoint
// frames, the stream protocol, bitmaps and WAV sounds) stores its integers this way, whatever
// the processor's own order. Callers check the buffer's size before reading.
#pragma once

#include <cstdint>
#include <vector>

namespace vantry::platform {

constexpr uint16_t getLe16(const uint8_t* in)
{
    return static_cast<uint16_t>(in[0] | (in[1] << 8));
}

constexpr uint32_t getLe32(const uint8_t* in)
{
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) | (static_cast<uint32_t>(in[2]) << 16)
        | (static_cast<uint32_t>(in[3]) << 24);
}

constexpr uint64_t getLe64(const uint8_t* in)
{
    return getLe32(in) | (static_cast<uint64_t>(getLe32(in + 4)) << 32);
}

constexpr void putLe16(uint8_t* out, uint16_t value)
{
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

constexpr void putLe32(uint8_t* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

constexpr void putLe64(uint8_t* out, uint64_t value)
{
    putLe32(out, static_cast<uint32_t>(value));
    putLe32(out + 4, static_cast<uint32_t>(value >> 32));
}

inline void appendLe16(std::vector<uint8_t>& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

inline void appendLe32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

} // namespace vantry::platform
