// What a record's video and sound are, and the GStreamer set-up that turns them into what MP4
// players take: H.264 video (VX01 pictures decoded and encoded anew) and AAC or MP3 sound.
// Shared by the MP4 export and the footage service's producers, so that a record handed to a
// browser is read exactly as an exported one.
#pragma once

#include "common/avi_codecs.h"
#include "common/avi_reader.h"

#include <cstdint>
#include <string>

typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;

namespace vantry::player {

// The decoder element for a sound that is made AAC; nullptr for PCM, which needs none.
const char* SoundDecoderFactory(common::AviSoundCodec sound);

inline constexpr uint64_t kNoTime = ~uint64_t { 0 }; // GStreamer's "no clock time"

// The video stream's rate as the record's own headers give it: the demultiplexer gives none for
// a code it does not know.
struct VideoProbeState {
    uint64_t frameDuration = kNoTime; // nanoseconds
    int framesPerSecondNumerator = 0;
    int framesPerSecondDenominator = 1;
    const char* restatedAs = nullptr; // the caps the video is restated under, or null
};
VideoProbeState RecordVideoRate(const common::AviFileInfo& info);

// On the demultiplexer's video pad: the caps restated as state.restatedAs (with the record's
// rate when the demultiplexer gives none), so that our decoder takes VX01 pictures and a parser
// a network camera's H.265. state must outlive the pad.
void AddVideoRestateProbe(GstPad* pad, VideoProbeState* state);
// Gives pictures without a duration (or with a tick-long one) the record's picture duration:
// without it a muxer cuts the last picture.
void AddDurationStampProbe(GstPad* pad, VideoProbeState* state);

// Media time (nanoseconds) of the key frame at or before time in the record, from its index: a
// cut there keeps every picture after it decodable. 0 when the index says nothing.
uint64_t KeyFrameAtOrBefore(const std::string& path, const common::AviFileInfo& info, uint64_t time, uint64_t frameDuration);

// How hard the H.264 encoder works for VX01 pictures.
struct EncoderEffort {
    const char* preset = "faster"; // x264's speed preset
    unsigned threads = 0;          // 0: half the processors
};
inline constexpr int kKeyFrameSeconds = 2;

// Sets up x264enc for the pictures of record: the quality they were recorded with, no B-frames
// (every picture's time is its decoding time, which old players need), a key frame every two
// seconds so that a browser seeks quickly, and a bit-rate ceiling that keeps the declared
// level to what the size needs.
void ConfigureH264Encoder(GstElement* encoder, const std::string& record, const common::AviFileInfo& info,
                          const EncoderEffort& effort);

} // namespace vantry::player
