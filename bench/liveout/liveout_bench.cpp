// Live video from the station to standard clients: what each viewer of one 1920x1080 network
// camera (25 pictures/s, about 4 Mbit/s H.264, with a 640x360 substream at 512 kbit/s) costs the
// station and the network, over RTSP, WebRTC (the main stream, and the substream the start
// page's grid plays) and MJPEG, in one run of the real program (`vantry --headless`, a data folder of its
// own, web server on plain HTTP, RTSP server on a free port, no passwords).
//
// Phases of --seconds each (default 60): nobody watching (the baseline), then --viewers
// (default 8) RTSP players (rtspsrc over TCP), WebRTC viewers (webrtcbin with WHEP on the web
// server) of cam1 and of cam1sub, and MJPEG readers (GET /live/1.mjpg, each from its own loopback address), one kind at
// a time. For each kind: the station's processor time over the baseline per viewer (% of one
// core, from /proc), the pictures and the bytes each viewer received per second (RTP packets
// at the depayloader for RTSP and WebRTC, the whole response for MJPEG), and the bytes the
// loopback carried over the baseline's per viewer (IP packets both ways, headers and
// acknowledgements included).
// The station's pictures are at most 720 wide, so its MJPEG is smaller than the camera's
// pictures that RTSP and WebRTC pass on; for a like-for-like byte ratio the run also codes the
// clip's own 1080p pictures with the station's JPEG encoder at its quality and rate.
//
// Delay on the RTSP path. The camera is one live stream that all its sessions share, so the
// station and a player reading the camera directly get each picture at the same moment. The
// station passes the camera's coded pictures on untouched, so a picture is recognised on every
// path by a hash of its slice NAL units. Figures, over all RTSP players of the phase: from the
// camera pushing a picture into its RTSP server to the picture's arrival at a player through
// the station; the same for the player reading the camera directly; and, per picture, the
// station's player's arrival less the direct player's (what the station adds).
// (The tests' camera program starts its clip anew for every session, so pictures could not be
// matched across paths; hence a camera of the benchmark's own, with the same clip and cache.)
//
// WebRTC leaves the loopback out of ICE, so the program runs in a network namespace of its own
// with a veth pair (10.77.9.1, 10.77.9.2): nothing leaves the machine. Needs root.
//
// liveout_bench [--seconds 60] [--viewers 8] [--warm-up 8] [--cache FOLDER] [--picture 640x360]
//               [--mjpeg-size picture|WxH] [--station PATH] [--keep]
// --picture: the station's own picture size for the camera (what it decodes to, shows and
// detects on; at most 720 wide, so MJPEG can never show a browser the camera's 1080p).
// --mjpeg-size: the web server's picture size (picture: the station's picture, -1/-1, the
// largest MJPEG it makes; 320x240 is a new station's default).
#include "jpeg_at_camera_size.h"
#include "live_viewers.h"
#include "shared_camera.h"

#include "fake_camera.h"
#include "test_support/free_port.h"
#include "test_support/network_namespace.h"

#include <curl/curl.h>
#include <gst/gst.h>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace vantry::bench;

namespace {

constexpr const char* kStationAddress = "10.77.9.1";
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kRate = 25;
constexpr int kKeyInterval = 50; // pictures: a key frame every 2 s
constexpr int kBitrateKbps = 4000;
// The camera's substream, as cameras ship it: what the station decodes, and what the start
// page's grid plays.
constexpr int kSubWidth = 640;
constexpr int kSubHeight = 360;
constexpr int kSubBitrateKbps = 512;
const std::string kPattern = "smpte horizontal-speed=4"; // motion everywhere: the encoder spends its bit rate

// ---- what the machine says ----

// User and system seconds in a /proc stat file (a process's, or one of its threads').
double cpuSecondsIn(const std::string& statFile)
{
    std::ifstream stat(statFile);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double user = 0, system = 0;
    // The fields after the name start at the state, the 3rd: utime is the 14th, stime the 15th.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            user = std::atof(field.c_str());
        if (i == 15)
            system = std::atof(field.c_str());
    }
    return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpuSecondsOf(pid_t pid)
{
    return cpuSecondsIn("/proc/" + std::to_string(pid) + "/stat");
}

struct ThreadTime {
    std::string name;
    double seconds = 0;
};

// The process's threads by id: their names and processor seconds so far.
std::map<std::string, ThreadTime> threadTimesOf(pid_t pid)
{
    std::map<std::string, ThreadTime> threads;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
        ThreadTime thread;
        std::ifstream(entry.path() / "comm") >> thread.name;
        thread.seconds = cpuSecondsIn(entry.path() / "stat");
        threads[entry.path().filename()] = thread;
    }
    return threads;
}

double ownCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// Bytes the loopback received (every packet between two addresses of this namespace).
long long loopbackBytes()
{
    std::ifstream in("/proc/net/dev");
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        if (name == "lo")
            return std::atoll(line.c_str() + colon + 1);
    }
    return 0;
}

// The whole machine's busy and total jiffies (all cores), from /proc/stat: the load the other
// work on the machine put beside ours.
std::pair<double, double> machineJiffies()
{
    std::ifstream in("/proc/stat");
    std::string cpu;
    in >> cpu;
    double total = 0, idle = 0, value = 0;
    for (int i = 0; i < 8 && in >> value; ++i) {
        total += value;
        if (i == 3 || i == 4) // idle, iowait
            idle += value;
    }
    return { total - idle, total };
}

std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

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

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

// ---- one phase ----

struct Snapshot {
    Clock::time_point at;
    double stationCpu = 0;
    double benchCpu = 0;
    long long loopback = 0;
    std::pair<double, double> machine;
    long pictures = 0;
    long long bytes = 0;
    std::map<std::string, ThreadTime> stationThreads;
};

struct Phase {
    std::string name;
    int viewers = 0;
    int playing = 0; // viewers that received pictures
    double seconds = 0;
    double stationPercent = 0;
    double benchPercent = 0;
    double machinePercent = 0; // of all cores
    double loopbackPerSecond = 0;
    double picturesPerViewerSecond = 0;
    double bytesPerViewerSecond = 0;
    std::string note;
    std::vector<std::pair<std::string, double>> busiestThreads; // the station's, by name, % of one core
};

using Counts = std::vector<const ReceiveCount*>;

Snapshot snapshot(pid_t station, const Counts& counts)
{
    Snapshot s;
    s.at = Clock::now();
    s.stationCpu = cpuSecondsOf(station);
    s.benchCpu = ownCpuSeconds();
    s.loopback = loopbackBytes();
    s.machine = machineJiffies();
    s.stationThreads = threadTimesOf(station);
    for (const ReceiveCount* count : counts) {
        s.pictures += count->pictures.load();
        s.bytes += count->bytes.load();
    }
    return s;
}

Phase measure(const std::string& name, pid_t station, const Counts& counts, int seconds)
{
    const Snapshot before = snapshot(station, counts);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Snapshot after = snapshot(station, counts);
    Phase phase;
    phase.name = name;
    phase.viewers = static_cast<int>(counts.size());
    for (const ReceiveCount* count : counts)
        phase.playing += count->pictures.load() > 0 ? 1 : 0;
    phase.seconds = std::chrono::duration<double>(after.at - before.at).count();
    phase.stationPercent = 100.0 * (after.stationCpu - before.stationCpu) / phase.seconds;
    phase.benchPercent = 100.0 * (after.benchCpu - before.benchCpu) / phase.seconds;
    const double total = after.machine.second - before.machine.second;
    phase.machinePercent = total > 0 ? 100.0 * (after.machine.first - before.machine.first) / total : 0;
    phase.loopbackPerSecond = static_cast<double>(after.loopback - before.loopback) / phase.seconds;
    // Where the station's time went, by thread name (threads that came and went inside the
    // phase are not seen).
    std::map<std::string, double> byName;
    for (const auto& [id, thread] : after.stationThreads) {
        const auto earlier = before.stationThreads.find(id);
        byName[thread.name] += thread.seconds - (earlier == before.stationThreads.end() ? 0 : earlier->second.seconds);
    }
    for (const auto& [threadName, threadSeconds] : byName)
        phase.busiestThreads.emplace_back(threadName, 100.0 * threadSeconds / phase.seconds);
    std::sort(phase.busiestThreads.begin(), phase.busiestThreads.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    phase.busiestThreads.resize(std::min<size_t>(phase.busiestThreads.size(), 5));
    if (phase.viewers > 0) {
        phase.picturesPerViewerSecond = static_cast<double>(after.pictures - before.pictures) / phase.seconds / phase.viewers;
        phase.bytesPerViewerSecond = static_cast<double>(after.bytes - before.bytes) / phase.seconds / phase.viewers;
    }
    return phase;
}

// ---- delay ----

struct Spread {
    size_t samples = 0;
    double medianMs = 0;
    double p95Ms = 0;
};

Spread spreadOf(std::vector<double> values)
{
    Spread spread;
    spread.samples = values.size();
    if (values.empty())
        return spread;
    std::sort(values.begin(), values.end());
    const auto rank = [&](double share) {
        const size_t at = static_cast<size_t>(std::ceil(share * static_cast<double>(values.size())));
        return values[std::min(values.size() - 1, at == 0 ? 0 : at - 1)];
    };
    spread.medianMs = rank(0.5);
    spread.p95Ms = rank(0.95);
    return spread;
}

struct Delays {
    Spread throughStation; // camera's push to the arrival at a player of the station
    Spread direct;         // camera's push to the arrival at the player reading the camera
    Spread added;          // per picture: the station's player's arrival less the direct one's
    size_t unmatched = 0;  // arrivals of the station's players that no picture of the camera explains
};

Delays delaysOf(const SharedCamera& camera, const std::vector<Arrival>& reference, const std::vector<Arrival>& throughStation)
{
    constexpr double kFarMs = 4000; // half the clip's loop: beyond it a match is another round
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    Delays delays;
    std::map<int, std::vector<Clock::time_point>> directArrivals;
    std::vector<double> direct, through, added;
    for (const Arrival& arrival : reference) {
        const int index = camera.clipIndexOf(arrival.hash);
        Clock::time_point pushed;
        if (index < 0 || !camera.pushedBefore(index, arrival.at, pushed) || ms(arrival.at - pushed) > kFarMs)
            continue;
        direct.push_back(ms(arrival.at - pushed));
        directArrivals[index].push_back(arrival.at);
    }
    for (const Arrival& arrival : throughStation) {
        const int index = camera.clipIndexOf(arrival.hash);
        Clock::time_point pushed;
        if (index < 0 || !camera.pushedBefore(index, arrival.at, pushed) || ms(arrival.at - pushed) > kFarMs) {
            ++delays.unmatched;
            continue;
        }
        through.push_back(ms(arrival.at - pushed));
        double nearest = kFarMs;
        for (const auto& at : directArrivals[index])
            if (std::abs(ms(arrival.at - at)) < std::abs(nearest))
                nearest = ms(arrival.at - at);
        if (std::abs(nearest) < kFarMs)
            added.push_back(nearest);
    }
    delays.throughStation = spreadOf(through);
    delays.direct = spreadOf(direct);
    delays.added = spreadOf(added);
    return delays;
}

// ---- the phases ----

// What every phase needs to know of the run.
struct Run {
    pid_t station = -1;
    int viewers = 8;
    int seconds = 60;
    int warmUp = 8;
    int webPort = 0;
    int rtspPort = 0;
};

// Until every viewer has had more than `pictures` pictures (20 s at most), then the warm-up.
void settle(const Counts& counts, long pictures, int warmUp)
{
    waitFor([&] { return std::all_of(counts.begin(), counts.end(), [&](auto* c) { return c->pictures > pictures; }); },
            std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::seconds(warmUp));
}

// RTSP players of camera 1, and the delay of their pictures against the direct player's.
Phase watchOverRtsp(const Run& run, const SharedCamera& camera, RtspViewer& reference, Delays& delays)
{
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(run.rtspPort) + "/cam1";
    std::vector<std::unique_ptr<RtspViewer>> players;
    Counts counts;
    for (int i = 0; i < run.viewers; ++i) {
        players.push_back(std::make_unique<RtspViewer>(url));
        players.back()->start();
        counts.push_back(&players.back()->count());
    }
    settle(counts, 0, run.warmUp);
    for (auto& player : players)
        player->setRecording(true);
    reference.setRecording(true);
    Phase phase = measure("RTSP", run.station, counts, run.seconds);
    reference.setRecording(false);
    std::vector<Arrival> throughStation;
    for (auto& player : players) {
        player->setRecording(false);
        const auto arrivals = player->arrivals();
        throughStation.insert(throughStation.end(), arrivals.begin(), arrivals.end());
        if (player->count().pictures == 0)
            phase.note += " player: " + player->error() + ";";
    }
    delays = delaysOf(camera, reference.arrivals(), throughStation);
    return phase;
}

// WebRTC viewers of camera 1's `stream` (cam1, or cam1sub as the start page's grid plays it),
// each signalled by WHEP as a browser would, and each session ended by its DELETE.
Phase watchOverWebRtc(const Run& run, const std::string& stream, const std::string& name)
{
    const std::string base = std::string("http://") + kStationAddress + ":" + std::to_string(run.webPort);
    std::vector<std::unique_ptr<WebRtcViewer>> peers;
    std::vector<std::string> locations;
    Counts counts;
    std::string refusals;
    for (int i = 0; i < run.viewers; ++i) {
        auto peer = std::make_unique<WebRtcViewer>();
        const std::string offer = peer->makeOffer();
        HttpReply reply;
        if (!offer.empty())
            reply = httpRequest("POST", base + "/whep/" + stream, offer);
        if (reply.status == 201 && peer->takeAnswer(reply.body))
            locations.push_back(reply.location);
        else
            refusals += " viewer " + std::to_string(i + 1) + ": "
                + (offer.empty() ? "no offer" : "status " + std::to_string(reply.status) + " " + reply.body) + ";";
        counts.push_back(&peer->count());
        peers.push_back(std::move(peer));
    }
    settle(counts, 0, run.warmUp);
    Phase phase = measure(name, run.station, counts, run.seconds);
    phase.note = refusals;
    for (const std::string& location : locations)
        if (const long ended = httpRequest("DELETE", base + location).status; ended != 200)
            phase.note += " DELETE " + location + ": " + std::to_string(ended) + ";";
    for (auto& peer : peers)
        peer->stop();
    return phase;
}

// MJPEG readers of camera 1, each from an address of its own; the phase is named with the
// picture size they got.
Phase watchMjpeg(const Run& run)
{
    const std::string url = "http://127.0.0.1:" + std::to_string(run.webPort) + "/live/1.mjpg";
    std::vector<std::unique_ptr<MjpegViewer>> readers;
    Counts counts;
    for (int i = 0; i < run.viewers; ++i) {
        readers.push_back(std::make_unique<MjpegViewer>(url, "127.0.1." + std::to_string(i + 1)));
        readers.back()->start();
        counts.push_back(&readers.back()->count());
    }
    settle(counts, 1, run.warmUp);
    Phase phase = measure("MJPEG", run.station, counts, run.seconds);
    const auto [width, height] = readers.front()->pictureSize();
    phase.name = "MJPEG " + std::to_string(width) + "x" + std::to_string(height);
    for (auto& reader : readers) {
        reader->stop();
        if (!reader->error().empty())
            phase.note += " reader: " + reader->error() + ";";
    }
    return phase;
}

// ---- the station ----

struct Station {
    pid_t pid = -1;
    std::string log;
};

Station startStation(const std::string& program, const std::string& work, const std::string& cameraUrl,
                     const std::string& substreamUrl, int webPort, int rtspPort, const std::string& pictureSize,
                     const std::string& mjpegSize)
{
    const std::string data = work + "/data";
    std::system(("mkdir -p '" + data + "' '" + work + "/run' && chmod 700 '" + work + "/run'").c_str());
    int pictureWidth = 640, pictureHeight = 360;
    std::sscanf(pictureSize.c_str(), "%dx%d", &pictureWidth, &pictureHeight);
    int mjpegWidth = -1, mjpegHeight = -1;
    if (mjpegSize != "picture")
        std::sscanf(mjpegSize.c_str(), "%dx%d", &mjpegWidth, &mjpegHeight);
    {
        std::ofstream ini(data + "/vantry.ini");
        ini << "[Preference]\nsSiteName=Bench\n"
            << "[ZtCAP01]\nVideoDevice=" << cameraUrl << "\nsSubstreamURL=" << substreamUrl
            << "\nVCodec=camera\nFrameRate=" << kRate << "\n"
            << "[VideoSize_ch01]\nbiWidth=" << pictureWidth << "\nbiHeight=" << pictureHeight << "\n"
            << "[WebServer]\nfEnable=1\nfHttps=0\nnTCPPort=" << webPort << "\nnWidth=" << mjpegWidth
            << "\nnHeight=" << mjpegHeight << "\n"
            << "[RtspServer]\nfEnable=1\nnPort=" << rtspPort << "\n"
            << "[WebRtc]\nfEnable=1\n";
    }
    ::setenv("VANTRY_DATA_DIR", data.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (work + "/run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (work + "/config").c_str(), 1);
    Station station;
    station.log = data + "/vantry.log";
    station.pid = spawn({ program, "--headless" }, work + "/station.out");
    return station;
}

void printRow(const Phase& phase, const Phase& baseline)
{
    const double added = phase.viewers > 0 ? (phase.stationPercent - baseline.stationPercent) / phase.viewers : 0;
    const double wire = phase.viewers > 0 ? (phase.loopbackPerSecond - baseline.loopbackPerSecond) / phase.viewers : 0;
    if (phase.viewers == 0) {
        std::printf("%-22s %8.1f %10s %8s %10s %10s %8.1f %8.1f\n", phase.name.c_str(), phase.stationPercent, "-", "-", "-", "-",
                    phase.benchPercent, phase.machinePercent);
        return;
    }
    std::printf("%-22s %8.1f %10.2f %8.1f %10.0f %10.0f %8.1f %8.1f\n", phase.name.c_str(), phase.stationPercent, added,
                phase.picturesPerViewerSecond, phase.bytesPerViewerSecond / 1000, wire / 1000, phase.benchPercent,
                phase.machinePercent);
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 60;
    int viewers = 8;
    int warmUp = 8;
    bool keep = false;
    std::string cache = "/tmp/vantry-netcam-bench"; // shared with netcam_bench: the 1080p clip is encoded once
    std::string mjpegSize = "picture";
    std::string pictureSize = "640x360";
    std::string program = std::string(VANTRY_BIN_DIR) + "/vantry";
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (option == "--seconds")
            seconds = std::max(1, std::atoi(value)), ++i;
        else if (option == "--viewers")
            viewers = std::max(1, std::min(16, std::atoi(value))), ++i;
        else if (option == "--warm-up")
            warmUp = std::max(0, std::atoi(value)), ++i;
        else if (option == "--cache")
            cache = value, ++i;
        else if (option == "--picture")
            pictureSize = value, ++i;
        else if (option == "--mjpeg-size")
            mjpegSize = value, ++i;
        else if (option == "--station")
            program = value, ++i;
        else if (option == "--keep")
            keep = true;
        else {
            std::fprintf(stderr,
                         "usage: liveout_bench [--seconds 60] [--viewers 8] [--warm-up 8] [--cache FOLDER] "
                         "[--picture 640x360] [--mjpeg-size picture|WxH] [--station PATH] [--keep]\n");
            return 2;
        }
    }
    // Before any thread: a namespace belongs to a thread, and everything started later shares it.
    if (!vantry::test::enterOwnNetwork({
            "ip link add vlbench0 type veth peer name vlbench1",
            std::string("ip addr add ") + kStationAddress + "/24 dev vlbench0",
            "ip addr add 10.77.9.2/24 dev vlbench1",
            "ip link set vlbench0 up",
            "ip link set vlbench1 up",
        })) {
        std::fprintf(stderr, "liveout_bench: cannot make a network of its own (needs root)\n");
        return 1;
    }
    gst_init(&argc, &argv);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    std::system(("mkdir -p '" + cache + "'").c_str());
    // The same clips and cache files as the tests' camera program makes for these shapes.
    const auto clipOf = [&](int width, int height, int kbps) {
        const std::string clipFile = cache + "/clip-" + std::to_string(width) + "x" + std::to_string(height) + "-"
            + std::to_string(kRate) + "-" + std::to_string(kKeyInterval) + "-" + std::to_string(kbps) + "-"
            + std::to_string(std::hash<std::string> {}(kPattern)) + ".units";
        std::vector<vantry::test::CodedUnit> clip;
        if (!vantry::test::loadClip(clipFile, clip)) {
            std::printf("liveout_bench: encoding the camera's %dx%d clip once (cached in %s)...\n", width, height, cache.c_str());
            std::fflush(stdout);
            clip = vantry::test::makeClip(vantry::test::FakeCodec::H264, width, height, kRate, kKeyInterval * 4, kKeyInterval,
                                          kbps, kPattern);
            if (!clip.empty())
                vantry::test::saveClip(clipFile, clip);
        }
        return clip;
    };
    const std::vector<vantry::test::CodedUnit> clip = clipOf(kWidth, kHeight, kBitrateKbps);
    const std::vector<vantry::test::CodedUnit> subClip = clipOf(kSubWidth, kSubHeight, kSubBitrateKbps);
    if (clip.empty() || subClip.empty()) {
        std::fprintf(stderr, "liveout_bench: no clip for the camera\n");
        return 1;
    }
    double clipBytes = 0;
    for (const auto& unit : clip)
        clipBytes += static_cast<double>(unit.bytes.size());
    const double cameraKbps = clipBytes * 8 / 1000 / (static_cast<double>(clip.size()) / kRate);

    SharedCamera camera(clip, kRate);
    SharedCamera substream(subClip, kRate);
    if (!camera.start() || !substream.start()) {
        std::fprintf(stderr, "liveout_bench: the camera cannot listen\n");
        return 1;
    }
    std::string work = "/tmp/vantry-liveout-bench.XXXXXX";
    if (!mkdtemp(work.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const int webPort = vantry::test::freePort();
    int rtspPort = vantry::test::freePort();
    while (rtspPort == 8554)
        rtspPort = vantry::test::freePort();
    const Station station = startStation(program, work, camera.url(), substream.url(), webPort, rtspPort, pictureSize, mjpegSize);
    if (station.pid <= 0) {
        std::fprintf(stderr, "liveout_bench: cannot start %s\n", program.c_str());
        return 1;
    }
    int status = 0;
    const auto stopStation = [&] {
        ::kill(station.pid, SIGTERM);
        ::waitpid(station.pid, &status, 0);
    };
    const auto fail = [&](const std::string& why) {
        std::fprintf(stderr, "liveout_bench: %s\n--- vantry.log ---\n%s\n", why.c_str(), readFile(station.log).c_str());
        stopStation();
        std::fprintf(stderr, "(work folder kept: %s)\n", work.c_str());
        return 1;
    };
    const bool serving = waitFor(
        [&] {
            const std::string log = readFile(station.log);
            return log.find("RTSP server: live video at") != std::string::npos
                && log.find("The web server serves") != std::string::npos;
        },
        std::chrono::seconds(30));
    if (!serving)
        return fail("the station does not serve RTSP and the web page within 30 s");

    std::printf("liveout_bench: camera %dx%d %d/s H.264 at %.0f kbit/s, substream %dx%d at %d kbit/s; station picture %s; "
                "station pid %d; %d viewers per kind; %d s per phase; load average %s\n",
                kWidth, kHeight, kRate, cameraKbps, kSubWidth, kSubHeight, kSubBitrateKbps, pictureSize.c_str(), station.pid,
                viewers, seconds, loadAverage().c_str());
    std::fflush(stdout);

    // The direct player reads the camera through the whole run, so that its traffic is part of
    // every phase's baseline alike.
    RtspViewer reference(camera.url());
    reference.start();
    if (!waitFor([&] { return reference.count().pictures > kRate && camera.sessions() > 0; }, std::chrono::seconds(20)))
        return fail("the camera's own stream does not play: " + reference.error());
    std::this_thread::sleep_for(std::chrono::seconds(warmUp + 4)); // the station connected and settled

    std::vector<Phase> phases;
    const Run run { station.pid, viewers, seconds, warmUp, webPort, rtspPort };
    phases.push_back(measure("nobody watching", station.pid, {}, seconds));
    const Phase baseline = phases.front(); // a copy: the vector grows

    Delays delays;
    phases.push_back(watchOverRtsp(run, camera, reference, delays));
    std::this_thread::sleep_for(std::chrono::seconds(3)); // the players' sessions ended
    phases.push_back(watchOverWebRtc(run, "cam1", "WebRTC"));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    phases.push_back(watchOverWebRtc(run, "cam1sub", "WebRTC substream"));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    phases.push_back(watchMjpeg(run));
    reference.stop();
    stopStation();

    std::printf("\n%-22s %8s %10s %8s %10s %10s %8s %8s\n", "", "station", "added CPU", "pictures", "received", "loopback",
                "bench", "machine");
    std::printf("%-22s %8s %10s %8s %10s %10s %8s %8s\n", "phase", "CPU %", "%/viewer", "/s each", "kB/viewer-s", "kB/viewer-s",
                "CPU %", "busy %");
    for (const Phase& phase : phases)
        printRow(phase, baseline);
    std::printf("\nthe station's busiest threads (%% of one core):\n");
    for (const Phase& phase : phases) {
        std::printf("  %-20s", phase.name.c_str());
        for (const auto& [name, percent] : phase.busiestThreads)
            std::printf(" %s %.1f", name.c_str(), percent);
        std::printf("\n");
    }
    for (const Phase& phase : phases)
        if (phase.viewers > 0 && (phase.playing < phase.viewers || !phase.note.empty()))
            std::printf("  %s: %d of %d viewers played;%s\n", phase.name.c_str(), phase.playing, phase.viewers,
                        phase.note.c_str());
    const Phase& mjpeg = phases[4];
    const double mjpegBytes = mjpeg.bytesPerViewerSecond;
    const double mjpegWire = mjpeg.loopbackPerSecond - baseline.loopbackPerSecond;
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("\nbytes against MJPEG (received / loopback): WebRTC %.2f / %.2f, WebRTC substream %.2f / %.2f, RTSP %.2f / "
                "%.2f\n",
                ratio(phases[2].bytesPerViewerSecond, mjpegBytes),
                ratio(phases[2].loopbackPerSecond - baseline.loopbackPerSecond, mjpegWire),
                ratio(phases[3].bytesPerViewerSecond, mjpegBytes),
                ratio(phases[3].loopbackPerSecond - baseline.loopbackPerSecond, mjpegWire),
                ratio(phases[1].bytesPerViewerSecond, mjpegBytes),
                ratio(phases[1].loopbackPerSecond - baseline.loopbackPerSecond, mjpegWire));
    // Like for like: MJPEG of the camera's own pictures, which the station cannot serve.
    if (const double jpegBytes = meanJpegBytes(clip, kRate * 2); jpegBytes > 0) {
        const double fullSize = jpegBytes * mjpeg.picturesPerViewerSecond;
        std::printf("MJPEG at the camera's %dx%d (the station's JPEG encoder and quality, %.1f pictures/s), estimated: %.0f "
                    "kB/viewer-s; WebRTC %.2f, RTSP %.2f of it\n",
                    kWidth, kHeight, mjpeg.picturesPerViewerSecond, fullSize / 1000,
                    ratio(phases[2].bytesPerViewerSecond, fullSize), ratio(phases[1].bytesPerViewerSecond, fullSize));
    }
    std::printf("RTSP delay, camera to player through the station: median %.0f ms, p95 %.0f ms (%zu pictures, %zu unmatched)\n",
                delays.throughStation.medianMs, delays.throughStation.p95Ms, delays.throughStation.samples, delays.unmatched);
    std::printf("            camera to a player reading it directly: median %.0f ms, p95 %.0f ms (%zu pictures)\n",
                delays.direct.medianMs, delays.direct.p95Ms, delays.direct.samples);
    std::printf("            added by the station, picture by picture: median %.0f ms, p95 %.0f ms (%zu pictures)\n",
                delays.added.medianMs, delays.added.p95Ms, delays.added.samples);
    std::printf("goals: RTSP and WebRTC under 1 %% of one core per viewer, at most 0.25 of MJPEG's bytes, median delay under "
                "300 ms\n");
    std::printf("machine: 2 cores shared; load average at the end %s; 'machine busy' is of all cores, 'bench' is this "
                "program's clients and camera\n",
                loadAverage().c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        std::printf("the station ended with status %d\n", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        std::printf("the station ended by signal %d\n", WTERMSIG(status));
    if (!keep)
        std::system(("rm -rf '" + work + "'").c_str());
    else
        std::printf("work folder kept: %s\n", work.c_str());
    return 0;
}
