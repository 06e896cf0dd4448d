// Live MJPEG from the station to browsers: pictures per second each viewer receives and the
// station's CPU, for 1 and 8 viewers of one camera, against the same station with nobody
// watching, and the CPU of the threads the server runs for the viewers alone. A timed run of
// the real program (`vantry --headless --demo`) over loopback.
// usage: web_bench [seconds per run, default 8] [station program ...]
// With several programs (another build's vantry beside this one's), each is measured in turn in
// the same run, so that their figures compare on the same machine load.
#include "test_support/free_port.h"
#include <curl/curl.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

using vantry::test::freePort;

// User and system CPU seconds in a /proc stat file (a process's or one of its threads'); nothing
// when the file is gone or unreadable.
std::optional<double> cpuSecondsOfStat(const std::filesystem::path& statFile)
{
    std::ifstream in(statFile);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long user = 0;
    unsigned long system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            user = std::stoul(field);
        if (i == 15)
            system = std::stoul(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// User and system CPU seconds of a process so far.
double cpuSeconds(pid_t pid)
{
    return cpuSecondsOfStat("/proc/" + std::to_string(pid) + "/stat").value_or(0);
}

// The station's threads by id, with their user and system CPU seconds so far.
std::vector<std::pair<std::string, double>> threadTimes(pid_t pid)
{
    std::vector<std::pair<std::string, double>> threads;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        if (const auto seconds = cpuSecondsOfStat(entry.path() / "stat"))
            threads.emplace_back(entry.path().filename().string(), *seconds);
    }
    return threads;
}

struct Counter {
    std::string tail;
    long pictures = 0;
};

size_t countParts(char* data, size_t size, size_t count, void* user)
{
    auto* counter = static_cast<Counter*>(user);
    counter->tail.append(data, size * count);
    static const std::string boundary = "--vantryframe\r\n";
    size_t at = 0;
    while ((at = counter->tail.find(boundary, at)) != std::string::npos) {
        ++counter->pictures;
        at += boundary.size();
    }
    // Keep only what may hold the start of the next boundary.
    if (counter->tail.size() > boundary.size())
        counter->tail.erase(0, counter->tail.size() - boundary.size());
    return size * count;
}

bool serves(int port)
{
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/Index.html";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 1000L);
    const bool ok = curl_easy_perform(curl) == CURLE_OK;
    curl_easy_cleanup(curl);
    return ok;
}

struct Run {
    double cpuPercent = 0;
    // The threads the server started for these viewers (one per connection: they make and
    // send the live pictures), as a share of one core: the viewers' own cost, which the
    // station's cameras and detection do not blur.
    double viewerThreadsPercent = 0;
    double meanRate = 0;
    double minRate = 0;
};

Run measure(pid_t station, int port, int viewers, int seconds)
{
    Run run;
    std::vector<Counter> counters(static_cast<size_t>(viewers));
    std::vector<std::thread> threads;
    std::vector<std::string> before;
    for (const auto& [tid, cpu] : threadTimes(station))
        before.push_back(tid);
    const double cpuBefore = cpuSeconds(station);
    const auto start = Clock::now();
    for (int i = 0; i < viewers; ++i) {
        threads.emplace_back([&, i] {
            CURL* curl = curl_easy_init();
            const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/live/1.mjpg";
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &countParts);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &counters[static_cast<size_t>(i)]);
            curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(seconds));
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            // Each viewer from its own loopback address, as browsers on several computers:
            // the server lets one address hold only a few connections.
            const std::string source = "host!127.0.1." + std::to_string(i + 1);
            curl_easy_setopt(curl, CURLOPT_INTERFACE, source.c_str());
            curl_easy_perform(curl);
            curl_easy_cleanup(curl);
        });
    }
    if (viewers == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    } else {
        // Read while the connections' threads still live: they end with their viewers.
        std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 1000 - 500));
        double viewerSeconds = 0;
        for (const auto& [tid, cpu] : threadTimes(station))
            if (std::find(before.begin(), before.end(), tid) == before.end())
                viewerSeconds += cpu;
        run.viewerThreadsPercent = 100.0 * viewerSeconds / std::chrono::duration<double>(Clock::now() - start).count();
    }
    for (auto& thread : threads)
        thread.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpuPercent = 100.0 * (cpuSeconds(station) - cpuBefore) / elapsed;
    if (viewers > 0) {
        double sum = 0;
        run.minRate = 1e9;
        for (const Counter& counter : counters) {
            const double rate = static_cast<double>(counter.pictures) / elapsed;
            sum += rate;
            run.minRate = std::min(run.minRate, rate);
        }
        run.meanRate = sum / viewers;
    }
    return run;
}

struct Result {
    Run idle;
    std::vector<std::pair<int, Run>> watched;
};

// One station program from start to stop: idle, then 1 and 8 viewers. Its plug-ins are the
// ones built beside it.
bool measureStation(const std::string& program, int seconds, Result& result)
{
    char pattern[] = "/tmp/vantry-web-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        return false;
    const std::filesystem::path root = pattern;
    std::filesystem::create_directories(root / "data");
    std::filesystem::create_directories(root / "run");
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    const int port = freePort();
    // Plain HTTP: the pictures are what is measured, not the encryption of a new station's HTTPS.
    std::ofstream(root / "data" / "vantry.ini")
        << "[WebServer]\nfEnable=1\nfHttps=0\nnTCPPort=" << port << "\nnWidth=320\nnHeight=240\n";

    ::setenv("VANTRY_DATA_DIR", (root / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    const std::string plugins = (std::filesystem::path(program).parent_path() / "gstreamer-1.0").string();
    ::setenv("GST_PLUGIN_PATH", plugins.c_str(), 1);
    std::string path = program;
    std::vector<char*> arguments { path.data(), const_cast<char*>("--headless"), const_cast<char*>("--demo"), nullptr };
    pid_t station = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 0, 0);
    const bool started = posix_spawn(&station, path.c_str(), &actions, nullptr, arguments.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!started) {
        std::fprintf(stderr, "web_bench: cannot start %s\n", program.c_str());
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!serves(port) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const bool serving = serves(port);
    if (serving) {
        // The demo cameras settle before the first measurement.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        result.idle = measure(station, port, 0, seconds);
        for (const int viewers : { 1, 8 })
            result.watched.emplace_back(viewers, measure(station, port, viewers, seconds));
    } else {
        std::fprintf(stderr, "web_bench: %s does not serve on port %d\n", program.c_str(), port);
    }
    ::kill(station, SIGTERM);
    int status = 0;
    ::waitpid(station, &status, 0);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return serving;
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 8;
    std::vector<std::string> programs;
    for (int i = 2; i < argc; ++i)
        programs.emplace_back(argv[i]);
    if (programs.empty())
        programs.emplace_back(VANTRY_BIN_DIR "/vantry");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int failed = 0;
    for (const std::string& program : programs) {
        Result result;
        if (!measureStation(program, seconds, result)) {
            ++failed;
            continue;
        }
        std::printf("%s\n", program.c_str());
        std::printf("station, nobody watching: %.1f %% CPU\n", result.idle.cpuPercent);
        std::printf("%-8s %14s %14s %12s %16s %18s\n", "viewers", "pictures/s", "slowest", "CPU %", "CPU % over idle",
                    "viewer threads %");
        for (const auto& [viewers, run] : result.watched)
            std::printf("%-8d %14.2f %14.2f %12.1f %16.1f %18.2f\n", viewers, run.meanRate, run.minRate, run.cpuPercent,
                        run.cpuPercent - result.idle.cpuPercent, run.viewerThreadsPercent);
        std::fflush(stdout);
    }
    curl_global_cleanup();
    return failed == 0 ? 0 : 1;
}
