// What a recorder must know about one coded picture of a camera, read from its NAL units:
// whether a decoder can start there, and whether the parameter sets it needs come with it.
// Byte-stream form only (start codes 00 00 01 / 00 00 00 01), as the source hands pictures over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vantry::netcam {

enum class VideoCodec { Unknown, H264, H265, Mjpeg };

const char* codecName(VideoCodec codec); // "H.264", "H.265", "MJPEG", "unknown"

struct AccessUnitInfo {
    int nalUnits = 0;
    bool keyFrame = false;         // H.264 IDR; H.265 IRAP (BLA, IDR, CRA); every MJPEG picture
    bool hasParameterSets = false; // H.264 SPS + PPS; H.265 VPS + SPS + PPS; always for MJPEG
};

AccessUnitInfo inspectAccessUnit(VideoCodec codec, std::span<const uint8_t> data);

// Depayloaders put the parameter sets of the session description before the first key frame,
// also when the camera sends its own there: an access unit with the same set twice gets the
// earlier copy taken out, so that what is handed on is the camera's picture as it coded it.
// True when `out` received a shorter unit.
bool dropRepeatedParameterSets(VideoCodec codec, std::span<const uint8_t> unit, std::vector<uint8_t>& out);

// Keeps the newest parameter sets seen in a stream and puts them before a key frame that came
// without them, so that every key frame handed on can start a file of its own. Cameras that
// send the sets only once (or only in the session description) are common.
class ParameterSetCache {
public:
    explicit ParameterSetCache(VideoCodec codec)
        : codec_(codec)
    {
    }
    // Remembers the sets in `unit`. When the unit is a key frame without its sets and the cache
    // has them, `completed` receives sets + unit and true is returned; otherwise false
    // (the unit is fine as it is, or nothing is known to complete it with).
    bool complete(std::span<const uint8_t> unit, std::vector<uint8_t>& completed);
    // Remembers sets from out-of-band configuration (an SDP's sprop-parameter-sets, already in
    // byte-stream form).
    void remember(std::span<const uint8_t> byteStream);
    bool hasAll() const;
    void clear();

private:
    VideoCodec codec_;
    std::vector<uint8_t> vps_, sps_, pps_; // each with its own start code
};

} // namespace vantry::netcam
