// Four network cameras (1920x1080, 25 pictures a second, 4 Mbit/s H.264, each with a 640x360
// substream) served by fake cameras on the loopback, taken in two ways one after the other in
// the same run:
//   1. by our network source: the main stream's coded pictures written to a file per camera as
//      they come (no decoding), the substream decoded into pictures copied out as a frame store
//      would;
//   2. by one ffmpeg per camera, the usual way: the main stream copied into segment files, the
//      substream decoded.
// The processor time of each side over the same span is printed, with our resident memory
// at the first minute and at the end.
// With --station, side 1 is the whole station instead (`vantry --headless` with the four
// cameras recording their own pictures round the clock, detection on the substreams).
//
// With --together, both sides run at the same time and are measured over the same span: on a
// machine shared with other work, one after the other meets different loads.
//
// With --general-rtsp, RTSP cameras are read by GStreamer's RTSP source instead of our own
// reader (the figures before the reader), in the station too.
//
// netcam_bench [--seconds 60] [--rate 25] [--cameras 4] [--fake-camera PATH] [--cache FOLDER]
//              [--skip-ffmpeg] [--station [PATH]] [--together] [--general-rtsp]
#include "netcam/network_source.h"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

extern char** environ;

using namespace vantry::netcam;
using Clock = std::chrono::steady_clock;

namespace {

pid_t spawn(const std::vector<std::string>& arguments, const std::string& output)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

double cpuSecondsOf(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < text.size()) {
        const size_t space = text.find(' ', at);
        fields.push_back(text.substr(at, space - at));
        if (space == std::string::npos)
            break;
        at = space + 1;
    }
    // Fields after the name start at "state" (3rd field of the file): utime is the 14th, stime the 15th.
    if (fields.size() < 13)
        return 0;
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ownCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

long residentKiB(const std::string& process = "self")
{
    std::ifstream status("/proc/" + process + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

bool waitReady(const std::string& log, int seconds, int& port)
{
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
        std::ifstream in(log);
        std::string word;
        if (in >> word >> port && word == "ready")
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

struct Camera {
    std::unique_ptr<NetworkSource> source;
    FILE* file = nullptr;
    std::vector<uint8_t> frameStore;
    std::atomic<long> coded { 0 };
    std::atomic<long> pictures { 0 };
};

// One ffmpeg per camera, the usual way: the main stream copied into one-minute segment files,
// the substream decoded. Their processor seconds and the wall seconds they were measured over.
template <typename Url>
std::pair<double, double> measureFfmpeg(const std::string& work, int cameras, int seconds, int warmUp, const Url& url,
                                        bool mainOnly, bool subOnly)
{
    std::vector<pid_t> peers;
    for (int n = 1; n <= cameras; ++n) {
        const std::string folder = work + "/ffmpeg" + std::to_string(n);
        std::system(("mkdir -p '" + folder + "'").c_str());
        std::vector<std::string> command { "ffmpeg", "-nostdin", "-loglevel", "error" };
        if (!subOnly)
            command.insert(command.end(), { "-rtsp_transport", "tcp", "-i", url(n, false) });
        if (!mainOnly)
            command.insert(command.end(), { "-rtsp_transport", "tcp", "-i", url(n, true) });
        if (!subOnly)
            command.insert(command.end(),
                           { "-map", "0:v", "-c", "copy", "-f", "segment", "-segment_time", "60", "-reset_timestamps", "1",
                             folder + "/seg%03d.mp4" });
        if (!mainOnly)
            command.insert(command.end(), { "-map", subOnly ? "0:v" : "1:v", "-f", "null", "-" });
        peers.push_back(spawn(command, folder + "/ffmpeg.log"));
    }
    std::this_thread::sleep_for(std::chrono::seconds(warmUp));
    double start = 0;
    for (pid_t peer : peers)
        start += cpuSecondsOf(peer);
    const auto wallStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double end = 0;
    for (pid_t peer : peers)
        end += cpuSecondsOf(peer);
    const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    for (pid_t peer : peers) {
        ::kill(peer, SIGINT);
        ::waitpid(peer, nullptr, 0);
    }
    return { end - start, wall };
}

// The whole station records the cameras (their own pictures, one-minute files) round the clock
// with detection on the substreams, measured as a process; then the ffmpeg side.
template <typename Url, typename Peer>
int runStation(const std::string& program, const std::string& work, int cameras, int seconds, const Url& url, pid_t server,
               bool skipFfmpeg, bool together, const Peer& peer)
{
    const std::string data = work + "/data";
    std::system(("mkdir -p '" + data + "' '" + work + "/run' && chmod 700 '" + work + "/run'").c_str());
    {
        std::ofstream ini(data + "/vantry.ini");
        ini << "[Preference]\nsSiteName=Bench\n";
        for (int n = 1; n <= cameras; ++n) {
            const std::string nn = "0" + std::to_string(n);
            ini << "[ZtCAP" << nn << "]\nVideoDevice=" << url(n, false) << "\nsSubstreamURL=" << url(n, true)
                << "\nVCodec=camera\nFrameRate=25\n"
                << "[VideoSize_ch" << nn << "]\nbiWidth=640\nbiHeight=360\n"
                << "[Preference_ch" << nn << "]\nnRecordingType=0\n"
                << "[State_ch" << nn << "]\nfEnableRecording=1\nfEnableMotionDetection=1\n"
                << "[Storage_ch" << nn << "]\nnMinFreeSpace=1\nnFileLength=1\n";
        }
    }
    ::setenv("VANTRY_DATA_DIR", data.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (work + "/run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (work + "/config").c_str(), 1);
    const pid_t stationPid = spawn({ program, "--headless" }, work + "/station.out");
    if (stationPid <= 0) {
        std::fprintf(stderr, "netcam_bench: the station did not start\n");
        return 1;
    }
    // Together: the peers warm up while the station connects, then both are measured at once.
    std::future<std::pair<double, double>> peerRun;
    if (together && !skipFfmpeg)
        peerRun = std::async(std::launch::async, peer);
    std::this_thread::sleep_for(std::chrono::seconds(10)); // connected, first files open
    const std::string process = std::to_string(stationPid);
    const double start = cpuSecondsOf(stationPid);
    const auto wallStart = Clock::now();
    long memoryAtMinute = 0;
    const int minute = std::min(60, seconds / 2);
    while (Clock::now() - wallStart < std::chrono::seconds(seconds)) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (memoryAtMinute == 0 && Clock::now() - wallStart >= std::chrono::seconds(minute))
            memoryAtMinute = residentKiB(process);
    }
    const double stationCpu = cpuSecondsOf(stationPid) - start;
    const double stationWall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    const long memoryAtEnd = residentKiB(process);
    ::kill(stationPid, SIGTERM);
    ::waitpid(stationPid, nullptr, 0);
    size_t records = 0;
    double recordMegabytes = 0;
    FILE* list = ::popen(("find '" + data + "/records' -name '*.avi' -printf '%s\\n'").c_str(), "r");
    if (list) {
        char text[64] = {};
        while (std::fgets(text, sizeof text, list)) {
            ++records;
            recordMegabytes += std::atof(text) / 1e6;
        }
        ::pclose(list);
    }
    double ffmpegCpu = 0, ffmpegWall = 0;
    if (peerRun.valid())
        std::tie(ffmpegCpu, ffmpegWall) = peerRun.get();
    else if (!skipFfmpeg)
        std::tie(ffmpegCpu, ffmpegWall) = peer();
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);

    const double stationShare = 100.0 * stationCpu / stationWall;
    std::printf("cameras: %d x (1920x1080 25/s 4 Mbit/s H.264 + 640x360 substream), station recording their own pictures "
                "with detection on the substreams\n",
                cameras);
    std::printf("station: %.1f %% of one core over %.0f s (%.1f %% per camera); %zu record files, %.0f MB\n", stationShare,
                stationWall, stationShare / cameras, records, recordMegabytes);
    std::printf("station memory: %ld KiB at %d s, %ld KiB at the end\n", memoryAtMinute, minute, memoryAtEnd);
    if (!skipFfmpeg) {
        const double ffmpegShare = 100.0 * ffmpegCpu / ffmpegWall;
        std::printf("ffmpeg (one per camera): %.1f %% of one core over %.0f s%s\n", ffmpegShare, ffmpegWall,
                    together ? ", measured at the same time as the station" : "");
        std::printf("ratio station / ffmpeg: %.2f\n", ffmpegShare > 0 ? stationShare / ffmpegShare : 0.0);
    }
    std::system(("rm -rf '" + work + "'").c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 60;
    double rate = 25;
    int cameras = 4;
    bool skipFfmpeg = false;
    bool together = false;
    bool mainOnly = false; // for finding where the time goes: one half of the work alone
    bool subOnly = false;
    std::string fakeCamera = std::string(VANTRY_BIN_DIR) + "/vantry_fake_camera";
    std::string station; // empty: our source alone
    std::string cache = "/tmp/vantry-netcam-bench";
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (option == "--seconds")
            seconds = std::atoi(value), ++i;
        else if (option == "--rate")
            rate = std::atof(value), ++i;
        else if (option == "--cameras")
            cameras = std::max(1, std::min(4, std::atoi(value))), ++i;
        else if (option == "--fake-camera")
            fakeCamera = value, ++i;
        else if (option == "--cache")
            cache = value, ++i;
        else if (option == "--skip-ffmpeg")
            skipFfmpeg = true;
        else if (option == "--main-only")
            mainOnly = true;
        else if (option == "--sub-only")
            subOnly = true;
        else if (option == "--together")
            together = true;
        else if (option == "--general-rtsp")
            ::setenv("VANTRY_NETCAM_GENERAL_RTSP", "1", 1);
        else if (option == "--station") {
            station = std::string(VANTRY_BIN_DIR) + "/vantry";
            if (value[0] != '\0' && value[0] != '-')
                station = value, ++i;
        }
    }
    std::string work = "/tmp/vantry-netcam-bench-run.XXXXXX";
    if (!mkdtemp(work.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    std::system(("mkdir -p '" + cache + "'").c_str());

    // One fake camera program serves all cameras' streams (its own processor time is not counted).
    // Moving colour bars: a picture with motion everywhere, which the encoder needs its bit rate for.
    std::vector<std::string> arguments { fakeCamera,
                                         "--port",
                                         "0",
                                         "--user",
                                         "bench",
                                         "--password",
                                         "bench-pw",
                                         "--cache",
                                         cache,
                                         "--pattern",
                                         "smpte horizontal-speed=4" };
    for (int n = 1; n <= cameras; ++n) {
        arguments.insert(arguments.end(), { "--stream", "/cam" + std::to_string(n) + "=1920x1080@25/50/4000" });
        arguments.insert(arguments.end(), { "--stream", "/cam" + std::to_string(n) + "sub=640x360@25/50/512" });
    }
    std::printf("netcam_bench: making or loading the cameras' clips (1920x1080 and 640x360, key frame every 2 s)...\n");
    std::fflush(stdout);
    const pid_t server = spawn(arguments, work + "/camera.log");
    int port = 0;
    if (server <= 0 || !waitReady(work + "/camera.log", 600, port)) {
        std::fprintf(stderr, "netcam_bench: the fake cameras did not start (see %s/camera.log)\n", work.c_str());
        return 1;
    }
    auto url = [&](int n, bool sub) {
        return "rtsp://bench:bench-pw@127.0.0.1:" + std::to_string(port) + "/cam" + std::to_string(n) + (sub ? "sub" : "");
    };
    const int warmUp = together ? 10 : 5; // together: the station's own settling time

    if (!station.empty())
        return runStation(station, work, cameras, seconds, url, server, skipFfmpeg, together,
                          [&] { return measureFfmpeg(work, cameras, seconds, warmUp, url, mainOnly, subOnly); });

    // 1. Our source.
    std::vector<std::unique_ptr<Camera>> ours;
    for (int n = 1; n <= cameras; ++n) {
        auto camera = std::make_unique<Camera>();
        camera->file = std::fopen((work + "/ours" + std::to_string(n) + ".h264").c_str(), "wb");
        SourceSettings settings;
        settings.url = url(n, subOnly);
        settings.substreamUrl = mainOnly || subOnly ? std::string() : url(n, true);
        settings.decode = true;
        settings.pictureWidth = 640;
        settings.pictureHeight = 360;
        settings.pictureRate = rate;
        Camera* raw = camera.get();
        SourceCallbacks callbacks;
        if (!subOnly)
            callbacks.coded = [raw](const CodedPicture& picture) {
                std::fwrite(picture.data, 1, picture.size, raw->file);
                raw->coded++;
            };
        if (!mainOnly)
            callbacks.picture = [raw](const Picture& picture) {
                // What the station's frame store does with a picture: one copy of its planes.
                const size_t lumaSize = static_cast<size_t>(picture.width) * picture.height;
                raw->frameStore.resize(lumaSize * 3 / 2);
                uint8_t* out = raw->frameStore.data();
                for (int row = 0; row < picture.height; ++row, out += picture.width)
                    std::memcpy(out, picture.planes[0] + row * picture.strides[0], static_cast<size_t>(picture.width));
                for (int plane = 1; plane < 3; ++plane)
                    for (int row = 0; row < picture.height / 2; ++row, out += picture.width / 2)
                        std::memcpy(out, picture.planes[plane] + row * picture.strides[plane],
                                    static_cast<size_t>(picture.width / 2));
                raw->pictures++;
            };
        callbacks.event = [n](const SourceEvent& event) {
            if (event.kind == SourceEventKind::Lost)
                std::fprintf(stderr, "camera %d %s lost: %s %s\n", n, streamRoleName(event.role), problemText(event.problem),
                             event.detail.c_str());
        };
        camera->source = std::make_unique<NetworkSource>(settings, callbacks);
        camera->source->start();
        ours.push_back(std::move(camera));
    }
    std::this_thread::sleep_for(std::chrono::seconds(warmUp));
    long codedBefore = 0, picturesBefore = 0;
    for (auto& camera : ours) {
        codedBefore += camera->coded;
        picturesBefore += camera->pictures;
    }
    const double oursStart = ownCpuSeconds();
    const auto oursWallStart = Clock::now();
    long memoryAtMinute = 0;
    while (Clock::now() - oursWallStart < std::chrono::seconds(seconds)) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (memoryAtMinute == 0 && (Clock::now() - oursWallStart >= std::chrono::seconds(std::min(60, seconds / 2))))
            memoryAtMinute = residentKiB();
    }
    const double oursCpu = ownCpuSeconds() - oursStart;
    const double oursWall = std::chrono::duration<double>(Clock::now() - oursWallStart).count();
    const long memoryAtEnd = residentKiB();
    long codedAfter = 0, picturesAfter = 0;
    for (auto& camera : ours) {
        codedAfter += camera->coded;
        picturesAfter += camera->pictures;
    }
    // Without a substream the main stream is the one decoded.
    std::string decoder = ours.front()->source->info(StreamRole::Substream).decoder;
    if (decoder.empty())
        decoder = ours.front()->source->info(StreamRole::Main).decoder;
    for (auto& camera : ours) {
        camera->source.reset();
        std::fclose(camera->file);
    }

    // 2. One ffmpeg per camera.
    double ffmpegCpu = 0, ffmpegWall = 0;
    if (!skipFfmpeg)
        std::tie(ffmpegCpu, ffmpegWall) = measureFfmpeg(work, cameras, seconds, warmUp, url, mainOnly, subOnly);
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);

    const double oursShare = 100.0 * oursCpu / oursWall;
    std::printf("cameras: %d x (1920x1080 25/s 4 Mbit/s H.264 + 640x360 substream), pictures at %.0f/s, decoder %s\n", cameras,
                rate, decoder.empty() ? "none" : decoder.c_str());
    std::printf("our source: %.1f %% of one core over %.0f s (%.1f %% per camera); %ld coded and %ld decoded pictures/s\n",
                oursShare, oursWall, oursShare / cameras, static_cast<long>((codedAfter - codedBefore) / oursWall),
                static_cast<long>((picturesAfter - picturesBefore) / oursWall));
    std::printf("our memory: %ld KiB at %d s, %ld KiB at the end\n", memoryAtMinute, std::min(60, seconds / 2), memoryAtEnd);
    if (!skipFfmpeg) {
        const double ffmpegShare = 100.0 * ffmpegCpu / ffmpegWall;
        std::printf("ffmpeg (one per camera): %.1f %% of one core over %.0f s%s\n", ffmpegShare, ffmpegWall,
                    together ? ", measured at the same time as the station" : "");
        std::printf("ratio ours / ffmpeg: %.2f\n", ffmpegShare > 0 ? oursShare / ffmpegShare : 0.0);
    }
    std::system(("rm -rf '" + work + "'").c_str());
    return 0;
}
