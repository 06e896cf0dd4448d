// The upload queue as a process of its own, for the test that kills it: queues the files named
// on the command line (none: only what waits from before) and copies until it is killed.
// Usage: offsite_queue_runner DATA_FOLDER ENDPOINT MAX_KBPS [FILE...]
#include "station/offsite/upload_queue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv)
{
    using namespace vantry::station::offsite;
    using namespace std::chrono_literals;
    if (argc < 4)
        return 2;
    OffsiteQueue::Config config;
    config.dataFolder = argv[1];
    config.endpoint.endpoint = argv[2];
    config.endpoint.bucket = "vault";
    config.endpoint.accessKey = "S3RVER";
    config.endpoint.secretKey = "S3RVER";
    config.prefix = "shop";
    config.maxKBps = std::atoi(argv[3]);
    config.retryDelays = { 500ms, 1s, 2s };
    config.textLog = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    OffsiteQueue queue(config);
    for (int i = 4; i < argc; ++i) {
        struct stat info {};
        ::stat(argv[i], &info);
        const UploadKind kind = std::string(argv[i]).ends_with(".jpg") ? UploadKind::Picture : UploadKind::Record;
        queue.enqueue(makeUpload(kind, argv[i], "shop", 1, info.st_mtime, info.st_mtime, {}));
    }
    std::printf("QUEUED %zu\n", queue.waitingCount());
    std::fflush(stdout);
    for (;;)
        std::this_thread::sleep_for(1s);
}
