// Records for the player's tests, written by the station's own AVI writer: decodable H.263
// pictures (intra pictures only, so that any stretch of them plays), optional sound, and the
// record information with its motion periods.
#pragma once

#include "common/avi_format.h"
#include "common/avi_writer.h"
#include "common/gsm_encoder.h"
#include "common/record_files.h"
#include "common/record_info.h"
#include "record_fixtures.h"

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace vantry::test {

struct PlayerRecordSpec {
    int32_t start = 0;
    int32_t seconds = 10;
    int framesPerSecond = 5;
    int frames = 0; // other than seconds x framesPerSecond: a rate of frames / seconds
    bool withAudio = false;
    bool finish = true;
    uint32_t kind = 0;
    std::vector<common::MotionPeriod> events; // absolute times
};

inline std::vector<Bytes> IntraPictures(size_t count)
{
    const std::vector<Bytes>& pictures = H263Pictures(); // an intra picture every 10
    std::vector<Bytes> frames;
    for (size_t i = 0; i < count; ++i)
        frames.push_back(pictures[(i % 3) * 10]);
    return frames;
}

// Writes the record into its day folder below storage; returns its path.
inline std::string WritePlayerRecord(const std::string& storage, const PlayerRecordSpec& spec)
{
    StationFileSpec file;
    file.frames = IntraPictures(static_cast<size_t>(spec.frames > 0 ? spec.frames : spec.seconds * spec.framesPerSecond));
    file.start = spec.start;
    file.end = spec.start + spec.seconds;
    file.withAudio = spec.withAudio;
    file.syncIntervalMs = spec.finish ? 0 : 1;
    file.finish = spec.finish;
    const std::string day = storage + "/" + common::DayFolderName(spec.start);
    std::filesystem::create_directories(day);
    const int32_t nameEnd = spec.finish ? file.end : spec.start;
    const std::string path = day + "/" + common::RecordFileName(spec.start, nameEnd, spec.kind);
    if (WriteStationFile(path, file) != 0)
        return {};
    if (spec.finish) {
        common::RecordInfo info;
        info.start = file.start;
        info.end = file.end;
        info.periods = spec.events;
        if (common::AppendRecordInfo(path, info) != 0)
            return {};
    }
    return path;
}

// An AVI file made by GStreamer's own muxer: 5 s of H.264 at 10 pictures a second, a key frame
// every second, and a tone in the sound format that soundCaps makes (a caps string, optionally
// followed by an encoder: "audio/x-raw,rate=8000,channels=1 ! alawenc"; empty: no sound).
inline bool WriteH264Avi(const std::string& path, const std::string& soundCaps)
{
    std::string line =
        "gst-launch-1.0 -q videotestsrc num-buffers=50 ! video/x-raw,format=I420,width=320,height=240,framerate=10/1"
        " ! x264enc key-int-max=10 tune=zerolatency ! avimux name=m ! filesink location="
        + Quote(path);
    if (!soundCaps.empty())
        line += " audiotestsrc samplesperbuffer=800 num-buffers=50 ! " + soundCaps + " ! m.";
    return RunCommand(line + " >/dev/null 2>&1") == 0;
}

// A record of a network camera that sends H.265, kept as it came (four-character code HEVC):
// 320x240, 10 pictures a second for 5 s, a key picture each second. Made by Debian's ffmpeg.
inline bool WriteHevcAvi(const std::string& path)
{
    return RunCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=10 -t 5 -c:v libx265 -x265-params "
                      "log-level=none:keyint=10 -tag:v HEVC -f avi "
                      + Quote(path) + " >/dev/null 2>&1")
        == 0;
}

// A VX01 record of any standard H.263 size, rate and quantiser, with GSM or MP3 sound or none:
// what a station writes with other camera settings. The pictures are made by Debian's ffmpeg.
struct Vx01RecordSpec {
    enum class Sound { None, Gsm, Mp3 };
    int width = 352;
    int height = 288;
    int framesPerSecond = 5;
    int seconds = 4;
    int quantiser = 5;         // of every picture
    int keyFrameInterval = 10; // pictures
    Sound sound = Sound::Gsm;
    int32_t start = 1'700'000'000;
    std::vector<common::MotionPeriod> events;
};

// The coded pictures of an H.263 stream, split at their start codes.
inline std::vector<Bytes> SplitH263(const Bytes& stream)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 2 < stream.size(); ++i)
        if (stream[i] == 0 && stream[i + 1] == 0 && (stream[i + 2] & 0xfc) == 0x80)
            starts.push_back(i);
    std::vector<Bytes> pictures;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
        pictures.emplace_back(stream.begin() + static_cast<long>(starts[k]), stream.begin() + static_cast<long>(end));
    }
    return pictures;
}

inline bool WriteVx01Record(const std::string& path, const Vx01RecordSpec& spec)
{
    TempFolder work;
    const int frames = spec.framesPerSecond * spec.seconds;
    const std::string h263 = work / "pictures.h263";
    if (RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + std::to_string(spec.width) + "x"
                   + std::to_string(spec.height) + ":rate=" + std::to_string(spec.framesPerSecond) + " -frames:v "
                   + std::to_string(frames) + " -c:v h263 -qmin " + std::to_string(spec.quantiser) + " -qmax "
                   + std::to_string(spec.quantiser) + " -q:v " + std::to_string(spec.quantiser) + " -g "
                   + std::to_string(spec.keyFrameInterval) + " -f h263 " + Quote(h263))
        != 0)
        return false;
    const std::vector<Bytes> pictures = SplitH263(ReadBytes(h263));
    if (pictures.size() != static_cast<size_t>(frames))
        return false;

    common::RecordAudioFormat format;
    Bytes mp3;
    if (spec.sound == Vx01RecordSpec::Sound::Mp3) {
        format.codec = common::RecordAudioCodec::Mp3;
        format.sampleRate = 16000;
        format.bitrateKbps = 32;
        const std::string file = work / "sound.mp3";
        if (RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=16000 -t "
                       + std::to_string(spec.seconds) + " -c:a libmp3lame -b:a 32k -write_xing 0 -id3v2_version 0 -f mp3 "
                       + Quote(file))
            != 0)
            return false;
        mp3 = ReadBytes(file);
    }
    const bool withSound = spec.sound != Vx01RecordSpec::Sound::None;
    common::AviWriterSetup setup = common::RecordAviSetup(common::fourcc::kVx01, spec.width, spec.height, spec.framesPerSecond,
                                                          withSound ? &format : nullptr);
    setup.syncIntervalMs = 0;
    common::AviWriter writer;
    if (writer.open(path, setup) != 0)
        return false;
    common::GsmEncoder gsm;
    const size_t gsmSamples = static_cast<size_t>(spec.seconds) * common::kGsmSampleRate;
    size_t gsmDone = 0, mp3Done = 0;
    for (int i = 0; i < frames; ++i) {
        const Bytes& picture = pictures[static_cast<size_t>(i)];
        const int32_t t = spec.start + i / spec.framesPerSecond;
        if (writer.writeVideoFrame(picture.data(), picture.size(), common::IsIntraPicture(picture.data(), picture.size()), t)
            != 0)
            return false;
        // The sound of the picture's time, interleaved as a recorder does.
        if (spec.sound == Vx01RecordSpec::Sound::Gsm) {
            std::vector<int16_t> pcm;
            for (const size_t upTo = gsmSamples * static_cast<size_t>(i + 1) / static_cast<size_t>(frames); gsmDone < upTo;
                 ++gsmDone)
                pcm.push_back(static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * gsmDone / common::kGsmSampleRate)));
            Bytes blocks;
            gsm.encode(pcm.data(), pcm.size(), blocks);
            if (i + 1 == frames)
                gsm.flush(blocks);
            if (!blocks.empty() && writer.writeAudio(blocks.data(), blocks.size()) != 0)
                return false;
        } else if (spec.sound == Vx01RecordSpec::Sound::Mp3) {
            const size_t upTo = mp3.size() * static_cast<size_t>(i + 1) / static_cast<size_t>(frames);
            if (upTo > mp3Done && writer.writeAudio(mp3.data() + mp3Done, upTo - mp3Done) != 0)
                return false;
            mp3Done = upTo;
        }
    }
    if (writer.finish(spec.start, spec.start + spec.seconds) != 0)
        return false;
    common::RecordInfo info;
    info.start = spec.start;
    info.end = spec.start + spec.seconds;
    info.periods = spec.events;
    return common::AppendRecordInfo(path, info) == 0;
}

} // namespace vantry::test
