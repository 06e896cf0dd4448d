// A fragmented MP4 written front to back, for a browser that plays it while it is being made:
// the header (ftyp, moov with the whole length in mvhd and mehd, so that the page knows the
// length from the first bytes) and then one fragment (moof, mdat) after the other, each
// starting on a key frame. Nothing already written is ever changed, so that the bytes a
// browser fetched stay true.
//
// Video is H.264 in its MP4 form (length-prefixed NAL units, the decoder configuration
// "avcC" as the parser gives it); sound is AAC (with its AudioSpecificConfig) or MP3.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vantry::footage {

using Bytes = std::vector<uint8_t>;

struct VideoTrack {
    int width = 0;
    int height = 0;
    Bytes avcConfiguration; // the avcC payload
};

enum class SoundCodec { Aac, Mp3 };

struct SoundTrack {
    SoundCodec codec = SoundCodec::Aac;
    int sampleRate = 0;
    int channels = 0;
    Bytes audioSpecificConfig; // AAC only
};

struct MediaSample {
    Bytes data;
    uint64_t decodeTime = 0; // in the track's time scale (video 90 kHz, sound its sample rate)
    uint32_t duration = 0;
    bool keyFrame = true;
};

inline constexpr uint32_t kVideoTimeScale = 90000;

// ftyp and moov. durationMs: the length of the whole record (0 when unknown).
Bytes Mp4Header(const VideoTrack& video, const std::optional<SoundTrack>& sound, uint64_t durationMs);

// One fragment: moof and mdat. sequence counts from 1; video samples first, their first one a
// key frame; sound samples may be empty (or absent when the header had no sound track).
Bytes Mp4Fragment(uint32_t sequence, const std::vector<MediaSample>& video, const std::vector<MediaSample>& sound,
                  bool withSound);

} // namespace vantry::footage
