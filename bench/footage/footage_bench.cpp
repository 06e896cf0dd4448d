// What a browser waits for: the encode of a 5-minute 352x288 VX01 record to H.264 (seconds, and
// as a multiple of real time on one processor: the producer encodes on one thread), and the
// time from the request to the first fragment of the MP4, for a VX01 and an H.264 record, as
// the footage service runs it (the producer program started for the job, at its priority).
// usage: footage_bench [seconds of record, default 300] [pictures a second, default 30] [runs, default 3]
#include "footage/footage_service.h"
#include "footage/footage_fixtures.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace vantry;

// Whether bytes hold ftyp, moov and one whole fragment (moof and its mdat).
bool HasFirstFragment(const std::vector<uint8_t>& bytes)
{
    size_t at = 0;
    bool moof = false;
    while (at + 8 <= bytes.size()) {
        const size_t size =
            (size_t { bytes[at] } << 24) | (size_t { bytes[at + 1] } << 16) | (size_t { bytes[at + 2] } << 8) | bytes[at + 3];
        if (size < 8 || at + size > bytes.size())
            return false;
        const std::string type(bytes.begin() + static_cast<long>(at) + 4, bytes.begin() + static_cast<long>(at) + 8);
        if (type == "mdat" && moof)
            return true;
        moof = moof || type == "moof";
        at += size;
    }
    return false;
}

// Seconds from asking for the record's MP4 to holding its first fragment.
double FirstFragmentSeconds(const std::string& storage, const std::string& id, const std::string& cache)
{
    footage::FootageSettings settings;
    settings.cameras = { { 1, storage } };
    settings.cacheFolder = cache;
    settings.producerProgram = std::string(VANTRY_BIN_DIR) + "/vyfootage";
    footage::FootageService service(settings);
    const auto start = Clock::now();
    footage::MediaAnswer answer = service.playback(id, {});
    if (!answer.stream) {
        std::fprintf(stderr, "footage_bench: %s\n", answer.error.c_str());
        return -1;
    }
    std::vector<uint8_t> bytes;
    uint8_t block[65536];
    while (!HasFirstFragment(bytes)) {
        const int64_t got = answer.stream->read(bytes.size(), block, sizeof block, std::chrono::seconds(60));
        if (got <= 0) {
            std::fprintf(stderr, "footage_bench: no fragment: %s\n", answer.stream->progress().error.c_str());
            return -1;
        }
        bytes.insert(bytes.end(), block, block + got);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    service.releaseCache(UINT64_MAX);
    return seconds;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 300;
    const int rate = argc > 2 ? std::atoi(argv[2]) : 30;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    test::TempFolder folder;
    const std::string storage = folder / "camera01";
    const int32_t start = 1'765'620'000;

    std::printf("footage_bench: making a %d s 352x288 VX01 record and an H.264 one at %d pictures a second...\n", seconds, rate);
    std::fflush(stdout);
    test::Vx01RecordSpec vx;
    vx.seconds = seconds;
    vx.framesPerSecond = rate;
    vx.keyFrameInterval = rate * 2;
    vx.start = start;
    const std::string vxRecord = test::RecordPathIn(storage, start, start + seconds, 0);
    test::H264RecordSpec h264;
    h264.seconds = seconds;
    h264.framesPerSecond = rate;
    h264.start = start + seconds + 60;
    const std::string h264Record = test::RecordPathIn(storage, h264.start, h264.start + seconds, 0);
    if (!test::WriteVx01Record(vxRecord, vx) || !test::WriteH264Record(h264Record, h264)) {
        std::fprintf(stderr, "footage_bench: cannot make the records (ffmpeg?)\n");
        return 1;
    }

    // The whole encode, as the service starts it (without its lowered priority, so that the
    // figure is the encode's own).
    std::vector<double> wall, cpu;
    for (int run = 0; run < runs; ++run) {
        const std::string output = folder / "encode.mp4";
        struct rusage before {};
        getrusage(RUSAGE_CHILDREN, &before);
        const auto begin = Clock::now();
        const std::string command = std::string(VANTRY_BIN_DIR) + "/vyfootage --out " + test::Quote(output) + " play "
            + test::Quote(vxRecord) + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "footage_bench: the encode failed\n");
            return 1;
        }
        wall.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
        struct rusage after {};
        getrusage(RUSAGE_CHILDREN, &after);
        const auto used = [](const struct rusage& r) {
            return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
        };
        cpu.push_back(used(after) - used(before));
    }
    const double encodeCpu = Median(cpu);
    std::printf("VX01 -> H.264 encode of %d s: %.2f s wall, %.2f s processor time = %.1fx real time on one core (goal >= 10x)\n",
                seconds, Median(wall), encodeCpu, seconds / encodeCpu);

    std::vector<double> vxFirst, h264First;
    for (int run = 0; run < runs; ++run) {
        vxFirst.push_back(FirstFragmentSeconds(storage, "1-" + std::to_string(start), folder / "cache"));
        h264First.push_back(FirstFragmentSeconds(storage, "1-" + std::to_string(h264.start), folder / "cache"));
    }
    std::printf("first fragment, VX01 record:  %.3f s (median of %d; goal <= 2 s)\n", Median(vxFirst), runs);
    std::printf("first fragment, H.264 record: %.3f s (median of %d; goal <= 1 s)\n", Median(h264First), runs);
    return 0;
}
