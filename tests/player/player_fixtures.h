// Records for the player's tests, written by the station's own AVI writer: decodable H.263
// pictures (intra pictures only, so that any stretch of them plays), optional sound, and the
// record information with its motion periods.
#pragma once

#include "common/record_files.h"
#include "common/record_info.h"
#include "record_fixtures.h"

#include <filesystem>
#include <string>
#include <vector>

namespace vantry::test {

struct PlayerRecordSpec {
    int32_t start = 0;
    int32_t seconds = 10;
    int framesPerSecond = 5;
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
    file.frames = IntraPictures(static_cast<size_t>(spec.seconds * spec.framesPerSecond));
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
    std::string line = "gst-launch-1.0 -q videotestsrc num-buffers=50 ! video/x-raw,format=I420,width=320,height=240,framerate=10/1"
                       " ! x264enc key-int-max=10 tune=zerolatency ! avimux name=m ! filesink location="
        + Quote(path);
    if (!soundCaps.empty())
        line += " audiotestsrc samplesperbuffer=800 num-buffers=50 ! " + soundCaps + " ! m.";
    return RunCommand(line + " >/dev/null 2>&1") == 0;
}

} // namespace vantry::test
