// Records for the footage service's tests: VX01 records with sound (player_fixtures.h) and
// H.264 records written by the station's own AVI writer, with access units from Debian's
// ffmpeg (x264, no B-frames, a key frame every second), in a camera's storage folder.
#pragma once

#include "../player/player_fixtures.h"

#include "common/avi_writer.h"
#include "common/record_files.h"
#include "common/record_info.h"

#include <filesystem>
#include <string>
#include <vector>

namespace vantry::test {

struct H264RecordSpec {
    int width = 352;
    int height = 288;
    int framesPerSecond = 10;
    int seconds = 4;
    bool withGsm = true;
    int32_t start = 1'700'000'000;
    std::vector<common::MotionPeriod> events;
    uint32_t kind = 0;
};

// The access units of an H.264 stream whose units each begin with a delimiter (NAL type 9).
inline std::vector<Bytes> SplitAccessUnits(const Bytes& stream)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 < stream.size(); ++i)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && (stream[i + 3] & 0x1f) == 9)
            starts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
    std::vector<Bytes> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
        units.emplace_back(stream.begin() + static_cast<long>(starts[k]), stream.begin() + static_cast<long>(end));
    }
    return units;
}

inline bool HasIdrSlice(const Bytes& unit)
{
    for (size_t i = 0; i + 3 < unit.size(); ++i)
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1f) == 5)
            return true;
    return false;
}

// Writes the record at path (finished, with its record information). False on failure.
inline bool WriteH264Record(const std::string& path, const H264RecordSpec& spec)
{
    TempFolder work;
    const int frames = spec.framesPerSecond * spec.seconds;
    const std::string stream = work / "video.h264";
    if (RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + std::to_string(spec.width) + "x"
                   + std::to_string(spec.height) + ":rate=" + std::to_string(spec.framesPerSecond) + " -frames:v "
                   + std::to_string(frames) + " -c:v libx264 -preset ultrafast -bf 0 -g " + std::to_string(spec.framesPerSecond)
                   + " -x264-params aud=1 -pix_fmt yuv420p -f h264 " + Quote(stream))
        != 0)
        return false;
    const std::vector<Bytes> units = SplitAccessUnits(ReadBytes(stream));
    if (units.size() != static_cast<size_t>(frames))
        return false;
    common::RecordAudioFormat sound;
    common::AviWriterSetup setup = common::RecordAviSetup(common::fourcc::kH264, spec.width, spec.height, spec.framesPerSecond,
                                                          spec.withGsm ? &sound : nullptr);
    setup.syncIntervalMs = 0;
    common::AviWriter writer;
    if (writer.open(path, setup) != 0)
        return false;
    common::GsmEncoder gsm;
    const size_t gsmSamples = static_cast<size_t>(spec.seconds) * common::kGsmSampleRate;
    size_t gsmDone = 0;
    for (int i = 0; i < frames; ++i) {
        const Bytes& unit = units[static_cast<size_t>(i)];
        if (writer.writeVideoFrame(unit.data(), unit.size(), HasIdrSlice(unit), spec.start + i / spec.framesPerSecond) != 0)
            return false;
        if (spec.withGsm) {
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

// The path a record of a camera's storage folder has: its day folder and its final name.
inline std::string RecordPathIn(const std::string& storage, int32_t start, int32_t end, uint32_t kind)
{
    const std::string day = storage + "/" + common::DayFolderName(start);
    std::filesystem::create_directories(day);
    return day + "/" + common::RecordFileName(start, end, kind);
}

// What ffprobe says of a media file: "key=value" lines of the asked entries.
inline std::string Probe(const std::string& path, const std::string& entries, const std::string& stream = "v:0")
{
    std::string out;
    RunCommand("ffprobe -v error -select_streams " + stream + " -count_frames -show_entries " + entries
                   + " -of default=noprint_wrappers=1 " + Quote(path),
               &out);
    return out;
}

} // namespace vantry::test
