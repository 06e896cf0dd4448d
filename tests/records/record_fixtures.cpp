/*
 * Gives the record tests their shared fixtures: a TZ guard, H.263 pictures made by running ffmpeg
 * and cut at picture start codes, patterned byte frames, a station AVI writer, and whole-file
 * read, write, exists and list helpers. WriteStationFile spreads frames and a GSM-coded tone over
 * a time span. It drives common::AviWriter in this order: open with the station setup, then
 * setKind, then for each frame one writeVideoFrame followed by that frame's share of audio, and
 * finally finish or abandon. The pictures live in a function-local static, so ffmpeg runs at most
 * once per process and every caller shares one vector.
 */
#include "record_fixtures.h"

#include "common/gsm_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

namespace vantry::test {

// Remembers whether TZ was set at all, not only its text, so the destructor can tell an unset TZ
// from an empty one; tzset makes local-time calls see the new zone at once.
ScopedTimeZone::ScopedTimeZone(const char* zone)
{
    if (const char* old = std::getenv("TZ")) {
        previous_ = old;
        hadPrevious_ = true;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
}

// Puts back the earlier TZ or removes it, then calls tzset again so later tests do not inherit the
// pinned zone.
ScopedTimeZone::~ScopedTimeZone()
{
    if (hadPrevious_)
        ::setenv("TZ", previous_.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

const std::vector<Bytes>& H263Pictures()
{
    // Built on the first call only; if ffmpeg fails, one test failure is reported and the empty
    // vector stays cached for the rest of the process.
    static const std::vector<Bytes> pictures = [] {
        std::vector<Bytes> out;
        TempFolder folder;
        const std::string file = folder / "pictures.h263";
        // -g 10 asks for an intra picture every 10 frames, and -f h263 writes a bare stream with
        // no container, so pictures can be found by their start codes alone.
        const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=352x288:rate=3 -frames:v 30 "
                                    "-c:v h263 -q:v 5 -g 10 -f h263 "
            + Quote(file);
        if (RunCommand(command) != 0) {
            ADD_FAILURE() << "ffmpeg could not make H.263 pictures";
            return out;
        }
        const Bytes stream = ReadBytes(file);
        std::vector<size_t> starts;
        // An H.263 picture start code is 22 bits: two zero bytes, then a byte whose top six bits
        // are 100000, hence the 0xfc mask and the 0x80 comparison.
        for (size_t i = 0; i + 2 < stream.size(); ++i)
            if (stream[i] == 0 && stream[i + 1] == 0 && (stream[i + 2] & 0xfc) == 0x80)
                starts.push_back(i);
        for (size_t k = 0; k < starts.size(); ++k) {
            // Each picture runs up to the next start code or the end of the stream: with starts 0,
            // 900 and 1500 in 2000 bytes, the pieces are 0-900, 900-1500 and 1500-2000. Bytes
            // before the first start code are dropped.
            const size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
            out.emplace_back(stream.begin() + static_cast<long>(starts[k]), stream.begin() + static_cast<long>(end));
        }
        return out;
    }();
    return pictures;
}

std::vector<Bytes> SyntheticFrames(size_t count, size_t firstSize)
{
    std::vector<Bytes> frames;
    for (size_t i = 0; i < count; ++i) {
        // Multiplication and modulo bind before the addition, so for i = 0..4 the sizes run
        // firstSize, +7, +1, +8, +2.
        Bytes frame(firstSize + i * 7 % 13); // odd and even sizes, to exercise padding
        for (size_t j = 0; j < frame.size(); ++j)
            frame[j] = static_cast<uint8_t>(0xA0 + (i + j) % 50);
        frames.push_back(std::move(frame));
    }
    return frames;
}

int WriteStationFile(const std::string& path, const StationFileSpec& spec)
{
    common::AviWriterSetup setup = common::StationAviSetup(352, 288, 3, spec.withAudio);
    setup.syncIntervalMs = spec.syncIntervalMs;
    common::AviWriter writer;
    if (writer.open(path, setup) != 0)
        return -1;
    writer.setKind(spec.kind);
    common::GsmEncoder encoder;
    // At least one second even when end is not after start, so timestamps and audio length stay
    // positive.
    const double seconds = std::max(1, spec.end - spec.start);
    const size_t totalSamples = static_cast<size_t>(seconds * common::kGsmSampleRate);
    size_t samplesDone = 0;
    std::vector<uint8_t> blocks;
    const size_t n = spec.frames.size();
    for (size_t i = 0; i < n; ++i) {
        // Frame i lands at start + floor(seconds * i / n): 30 frames over 10 seconds put frame 7
        // at start + 2.
        const int32_t t = spec.start + static_cast<int32_t>(seconds * static_cast<double>(i) / static_cast<double>(n));
        const bool key = common::IsIntraPicture(spec.frames[i].data(), spec.frames[i].size());
        if (writer.writeVideoFrame(spec.frames[i].data(), spec.frames[i].size(), key, t) != 0)
            return -1;
        if (spec.withAudio) {
            // Each frame's target is cumulative rather than a fixed count, so rounding never
            // drifts, and after the last frame exactly totalSamples have been produced.
            const size_t upTo = totalSamples * (i + 1) / n;
            std::vector<int16_t> pcm;
            for (; samplesDone < upTo; ++samplesDone)
                pcm.push_back(static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * samplesDone / common::kGsmSampleRate)));
            blocks.clear();
            encoder.encode(pcm.data(), pcm.size(), blocks);
            // After the last frame, any blocks flush still emits go into the same write.
            if (i + 1 == n)
                encoder.flush(blocks);
            if (!blocks.empty() && writer.writeAudio(blocks.data(), blocks.size()) != 0)
                return -1;
        }
    }
    // Abandoning returns 0 without the writer's finishing step.
    if (!spec.finish) {
        writer.abandon();
        return 0;
    }
    // The record's times come from the spec, not from the frame timestamps.
    return writer.finish(spec.start, spec.end);
}

Bytes ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as empty bytes.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path)
{
    std::error_code ec;
    // The error_code overload reports errors as false instead of throwing.
    return std::filesystem::exists(path, ec);
}

std::vector<std::string> ListFiles(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so names are sorted to make comparisons stable; a missing
    // folder gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace vantry::test
