// The compressors a record file can carry, and how the recorder sets them up.
//
// The compression options store a compressor by its long name ("VX Video Encoder",
// "x264 H.264 Encoder"); a settings file written by hand may name the GStreamer factory
// instead ("x264enc", "alawenc"). Only encoders whose output our AVI writer can carry are
// offered: VX01 and H.264 (byte-stream) for video; GSM 6.10, PCM, A-law, mu-law and MP3 for
// sound. GSM 6.10 (libgsm in its WAV49 form) and PCM are built in and need no element.
#pragma once

#include "common/avi_writer.h"
#include "common/service_settings.h"

#include <optional>
#include <string>
#include <vector>

typedef struct _GstElement GstElement;

namespace vantry::station {

// The defaults are common::kDefaultVideoCodec and common::kDefaultAudioCodec.
inline constexpr const char* kPcmCompressor = "PCM";

// Hevc only as a network camera sends it: the station has no H.265 encoder of its own.
enum class VideoCoding { Vx01, H264, Hevc };

struct VideoCompressor {
    std::string factory;  // GStreamer element factory
    std::string longName; // what the compression options show and store
    VideoCoding coding = VideoCoding::Vx01;
    uint32_t compression() const;
};

struct AudioCompressor {
    std::string factory; // empty for the built-in ones
    std::string longName;
    common::RecordAudioCodec codec = common::RecordAudioCodec::Gsm610;
};

// The installed compressors the record file carries, the default first, then by long name.
// Empty lists (apart from the built-in sound formats) before GStreamer is initialised.
std::vector<VideoCompressor> recordableVideoCompressors();
std::vector<AudioCompressor> recordableAudioCompressors();

// What a stored VCodec / ACodec names (long or factory name, without regard to case); nullopt
// when no installed compressor the record file carries answers to it. An empty name is the
// default.
std::optional<VideoCompressor> findVideoCompressor(const std::string& name);
std::optional<AudioCompressor> findAudioCompressor(const std::string& name);

// nVQuality (1..100; 0 counts as the default 80) as an H.264 quantizer on VX01's scale, so
// that either compressor keeps about the same picture at the same setting: 1 gives 35, the
// default 80 gives 25, 100 gives 19; higher quality never gives a higher quantizer.
int h264QuantizerForQuality(int quality);

// Sets up a video encoder for recording: its own quality control from nVQuality, and for
// H.264 no B-frames (a file must be cut anywhere after a key frame) and a key frame at least
// every keyFrameSeconds. Properties an encoder lacks are left alone.
inline constexpr int kH264KeyFrameSeconds = 2;
void configureVideoEncoder(GstElement* encoder, const VideoCompressor& compressor, int quality, int framesPerSecond, int width,
                           int height);

// The bit-rate ceiling (kbit/s) of an H.264 encoder in constant quality: 1.5 bits per pixel,
// 2 Mbit/s at least, 50 Mbit/s at most (a level every decoder takes).
int h264CeilingKbps(int width, int height, int framesPerSecond);

// The sound format a compressor records for the camera's capture format (channels, rate).
common::RecordAudioFormat recordAudioFormat(const AudioCompressor& compressor, int channels, int sampleRate);

} // namespace vantry::station
