// Off-site copies over loopback: 1 GiB of record files copied to s3rver by the upload queue at
// nMaxKBps=0 (its 25 % processor share on, and once with it off), against `curl -T` of the
// same files (two at a time, as the queue's two workers) in the same run. Prints throughput,
// the client's processor time and the store's, and the ratios.
// usage: offsite_bench [MiB, default 1024] [files, default 128]
#include "station/offsite/upload_queue.h"

#include "test_support/free_port.h"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Declared so that posix_spawn can hand this process's environment on to s3rver and curl
// unchanged.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace vantry::station::offsite;

// Returns a process's user plus system CPU time in seconds, read from /proc/<pid>/stat. It returns
// 0 when the file holds no ')'.
double cpuSecondsOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may contain spaces, so fields are counted from the last ')'.
    // substr(close + 2) skips ") " and starts at field 3.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double user = 0, system = 0;
    // Fields 14 and 15 are utime and stime in clock ticks. If the stream runs dry first, they stay
    // 0. Example: 250 + 50 ticks at 100 ticks per second give 3.0 s.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            user = std::atof(field.c_str());
        if (i == 15)
            system = std::atof(field.c_str());
    }
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// RUSAGE_SELF covers every thread of this process, the queue's workers included. RUSAGE_CHILDREN
// covers only children already waited for, which is why runCurl reaps every curl before reading
// it.
double rusageSeconds(int who)
{
    rusage usage {};
    ::getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Starts a program without waiting for it and returns -1 if spawning fails. argv[0] must be a
// path, since posix_spawn does no PATH search. The argv pointers borrow from `arguments`, which
// outlives the call.
pid_t spawn(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

struct Result {
    double seconds = 0;
    double clientCpu = 0;
    double storeCpu = 0;
};

// Throughput is total MiB over wall seconds. The core share is client CPU over wall time, so 2 s
// of CPU in a 4 s run prints 50 %; above 100 % means several cores were busy.
void print(const char* name, const Result& r, double mib)
{
    std::printf("%-34s %7.1f MiB/s  %6.2f s  client CPU %6.2f s (%5.1f %% of one core)  store CPU %6.2f s\n", name,
                mib / r.seconds, r.seconds, r.clientCpu, 100.0 * r.clientCpu / r.seconds, r.storeCpu);
}

} // namespace

int main(int argc, char** argv)
{
    // atoi gives 0 for non-numeric text. count must be above zero because it divides at 107.
    const int mib = argc > 1 ? std::atoi(argv[1]) : 1024;
    const int count = argc > 2 ? std::atoi(argv[2]) : 128;
    const std::string s3rver = std::getenv("VANTRY_S3RVER") ? std::getenv("VANTRY_S3RVER")
                                                            : VANTRY_SOURCE_DIR "/.cache/npm-tools/node_modules/.bin/s3rver";
    if (!std::filesystem::exists(s3rver)) {
        std::fprintf(stderr, "offsite_bench: s3rver is missing (scripts/setup-deps installs it)\n");
        // 77 is the status that common test runners read as "skipped" rather than "failed".
        return 77;
    }
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array, not a
    // literal.
    char pattern[] = "/var/tmp/offsite-bench-XXXXXX";
    const std::string root = ::mkdtemp(pattern);
    const std::string records = root + "/records", store = root + "/store", data = root + "/data";
    std::filesystem::create_directories(records);
    std::filesystem::create_directories(store);
    std::filesystem::create_directories(data);

    // Record-like files: random bytes, which no layer can compress.
    std::vector<std::string> files;
    // Each file gets an equal share, rounded down: 1024 MiB over 128 files is 8 MiB each. Because
    // the block holds fileBytes / 8 words, file sizes are also rounded down to a multiple of 8.
    const std::size_t fileBytes = static_cast<std::size_t>(mib) * 1024 * 1024 / static_cast<std::size_t>(count);
    // The fixed seed makes every run write the same bytes.
    std::mt19937_64 random(42);
    std::vector<uint64_t> block(fileBytes / 8);
    for (int i = 0; i < count; ++i) {
        for (uint64_t& word : block)
            word = random();
        char name[40];
        // The name holds the index and index + 1, six digits each; file 3 becomes
        // zt000003000004k.avi.
        std::snprintf(name, sizeof name, "zt%06d%06dk.avi", i, i + 1);
        files.push_back(records + "/" + name);
        std::ofstream(files.back(), std::ios::binary)
            .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    // Computed from the rounded file size, so throughput uses the bytes actually written rather
    // than the requested MiB.
    const double totalMib = static_cast<double>(fileBytes) * count / (1024.0 * 1024.0);
    const int port = vantry::test::freePort();
    const pid_t storePid =
        spawn({ s3rver, "-d", store, "-a", "127.0.0.1", "-p", std::to_string(port), "--silent", "--configure-bucket", "bench" });
    // There is no readiness check; the fixed three-second wait gives s3rver time to start
    // listening before the first copy.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(port);

    // Each run has its own data folder and key prefix, so the two queue runs share neither state
    // nor objects. Leaving the inner block destroys the queue before the clocks are read, so its
    // teardown is measured too.
    const auto runQueue = [&](const std::string& prefix, double cpuShare) {
        OffsiteQueue::Config config;
        config.dataFolder = data + "/" + prefix;
        config.endpoint.endpoint = endpoint;
        config.endpoint.bucket = "bench";
        config.endpoint.accessKey = config.endpoint.secretKey = "S3RVER";
        config.prefix = prefix;
        config.cpuShare = cpuShare;
        config.textLog = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
        Result result;
        const double storeBefore = cpuSecondsOf(storePid);
        const double cpuBefore = rusageSeconds(RUSAGE_SELF);
        const auto started = Clock::now();
        {
            OffsiteQueue queue(config);
            for (const std::string& file : files)
                queue.enqueue(makeUpload(UploadKind::Record, file, prefix, 1, 1714558500, 1714558800));
            // Polling in 20 ms steps can add up to 20 ms to each run's wall time.
            while (queue.waitingCount() > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        result.clientCpu = rusageSeconds(RUSAGE_SELF) - cpuBefore;
        result.storeCpu = cpuSecondsOf(storePid) - storeBefore;
        return result;
    };
    const auto runCurl = [&] {
        Result result;
        const double storeBefore = cpuSecondsOf(storePid);
        // Client time here is curl's alone. s3rver is a child too, but it is only reaped at the
        // end, so its time never enters RUSAGE_CHILDREN and is read from /proc instead.
        const double cpuBefore = rusageSeconds(RUSAGE_CHILDREN);
        const auto started = Clock::now();
        // Two at a time, as the queue's two workers.
        for (std::size_t i = 0; i < files.size(); i += 2) {
            std::vector<pid_t> running;
            for (std::size_t j = i; j < std::min(files.size(), i + 2); ++j) {
                const std::string name = files[j].substr(files[j].rfind('/') + 1);
                // SigV4 with UNSIGNED-PAYLOAD lets curl send the file without hashing it first.
                // Keys under curl/ keep these objects apart from the queue's prefixes.
                running.push_back(spawn({ "/usr/bin/curl", "-sS", "-o", "/dev/null", "--aws-sigv4", "aws:amz:us-east-1:s3",
                                          "--user", "S3RVER:S3RVER", "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-T",
                                          files[j], endpoint + "/bench/curl/" + name }));
            }
            for (const pid_t pid : running) {
                int status = 0;
                ::waitpid(pid, &status, 0);
            }
        }
        result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        result.clientCpu = rusageSeconds(RUSAGE_CHILDREN) - cpuBefore;
        result.storeCpu = cpuSecondsOf(storePid) - storeBefore;
        return result;
    };

    std::printf("Copying %d files, %.0f MiB in all, to s3rver on the loopback\n", count, totalMib);
    // The three runs go one after another against the same s3rver: curl, then the queue at share
    // 0.25, then at share 0.
    const Result curl = runCurl();
    const Result capped = runQueue("vantry", 0.25);
    const Result uncapped = runQueue("uncapped", 0);
    print("curl -T (2 at a time)", curl, totalMib);
    print("upload queue, 25 % CPU share", capped, totalMib);
    print("upload queue, no CPU share", uncapped, totalMib);
    // This is curl time over queue time, so a value above 1 means the queue was faster.
    std::printf("throughput ratio queue/curl: %.2f (25 %% share), %.2f (no share)\n", curl.seconds / capped.seconds,
                curl.seconds / uncapped.seconds);
    // This is queue over curl, so a value above 1 means the queue used more CPU.
    std::printf("client CPU ratio queue/curl: %.2f (25 %% share), %.2f (no share)\n", capped.clientCpu / curl.clientCpu,
                uncapped.clientCpu / curl.clientCpu);

    ::kill(storePid, SIGTERM);
    int status = 0;
    ::waitpid(storePid, &status, 0);
    // Runs only after s3rver has been stopped and reaped; it removes the records, the store and
    // the queues' data folders together.
    std::filesystem::remove_all(root);
    return 0;
}
