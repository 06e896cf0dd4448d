// A fake network camera as a program of its own, so that tests can kill it and start it again
// on the same port, and the benchmark can run several beside the source it measures.
// vantry_fake_camera --port N [--user U --password P] [--session-pictures N] [--cache FOLDER]
//                    [--pattern "smpte horizontal-speed=4"] --stream /mount=WIDTHxHEIGHT@RATE[/KEYINTERVAL[/KBPS]] ...
#include "fake_camera.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>

using namespace vantry::test;

int main(int argc, char** argv)
{
    int port = 0;
    int sessionPictures = 0;
    std::string user, password, cache, pattern = "ball";
    std::vector<std::string> streams;
    // Options are read in pairs, and the loop ends when no value follows, so a trailing option
    // without a value is ignored; an unknown option is skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--port")
            port = std::atoi(value.c_str());
        else if (option == "--user")
            user = value;
        else if (option == "--password")
            password = value;
        else if (option == "--session-pictures")
            sessionPictures = std::atoi(value.c_str());
        else if (option == "--cache")
            cache = value;
        else if (option == "--pattern")
            pattern = value;
        else if (option == "--stream")
            streams.push_back(value);
    }
    FakeRtspCamera camera(port, user, password);
    for (const std::string& spec : streams) {
        const size_t equals = spec.find('=');
        FakeStream stream;
        stream.mount = spec.substr(0, equals);
        int width = 320, height = 240, rate = 25, key = 25, kbps = 0;
        // sscanf stops at the first field that does not match, so the fields left out keep the
        // defaults above: "/main=320x240@25/10" gives key 10 and kbps 0.
        std::sscanf(spec.c_str() + equals + 1, "%dx%d@%d/%d/%d", &width, &height, &rate, &key, &kbps);
        stream.rate = rate;
        stream.sessionPictures = sessionPictures;
        // Each clip holds four key intervals, and the camera loops it; with key 10 that is 40
        // pictures.
        const int pictures = key * 4;
        // The cache file name carries every value makeClip is given, with the pattern hashed, so a
        // clip is reused only for the same size, rate, key interval, bitrate and pattern.
        const std::string cacheFile = cache.empty() ? std::string()
                                                    : cache + "/clip-" + std::to_string(width) + "x" + std::to_string(height)
                + "-" + std::to_string(rate) + "-" + std::to_string(key) + "-" + std::to_string(kbps) + "-"
                + std::to_string(std::hash<std::string> {}(pattern)) + ".units";
        // A clip is encoded only when there is no cache folder or the cached clip cannot be
        // loaded; the result of saving is not checked, so a failed save costs only time on the
        // next run.
        if (cacheFile.empty() || !loadClip(cacheFile, stream.clip)) {
            stream.clip = makeClip(FakeCodec::H264, width, height, rate, pictures, key, kbps, pattern);
            if (!cacheFile.empty())
                saveClip(cacheFile, stream.clip);
        }
        if (stream.clip.empty()) {
            std::fprintf(stderr, "fake camera: no clip for %s\n", spec.c_str());
            return 1;
        }
        camera.addStream(std::move(stream));
    }
    if (!camera.start()) {
        std::fprintf(stderr, "fake camera: cannot listen on port %d\n", port);
        return 1;
    }
    // Tests wait for a first log line that starts with "ready"; the flush is needed because stdout
    // redirected to a file is fully buffered.
    std::printf("ready %d\n", camera.port());
    std::fflush(stdout);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // The signals are blocked before sigwait so that SIGTERM or SIGINT is taken by sigwait instead
    // of ending the process; main then returns and the camera's destructor runs.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    int received = 0;
    sigwait(&signals, &received);
    return 0;
}
