// vyfootage: makes one file for the footage service and ends. The station starts it for each
// job, in a process of its own so that a heavy encode runs at low priority and a damaged record
// can only end this process.
//
//   vyfootage [--nice N] --out FILE play [--bytes N] RECORD
//   vyfootage [--nice N] --out FILE picture --at-ms MS [--bytes N] RECORD
//   vyfootage [--nice N] --out FILE export [--cut-from-ms MS] [--cut-to-ms MS] [--bytes N] RECORD...
//
// --bytes N before a record: the record is still being written; its first N bytes are copied
// and repaired in memory. FILE appears only once complete (FILE.part while it is made; the
// export also writes FILE.sha256). Standard output carries "progress PERCENT" and
// "error TEXT" lines; the exit status is 0 when FILE was made, 1 when not, 2 for a wrong
// command line.
#include "footage_media/producers.h"
#include "player/mp4_export.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using vantry::footage::RepairedCopy;

int Usage(const char* why)
{
    std::fprintf(stderr, "vyfootage: %s\n", why);
    std::printf("error wrong command line: %s\n", why);
    return 2;
}

int Fail(const std::string& why)
{
    std::printf("error %s\n", why.c_str());
    std::fflush(stdout);
    return 1;
}

void Progress(int percent)
{
    std::printf("progress %d\n", percent);
    std::fflush(stdout);
}

bool ParseNumber(const char* text, long long& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    size_t i = 0;
    std::string output;
    long long niceness = 0;
    while (i < args.size() && args[i].rfind("--", 0) == 0) {
        if (i + 1 >= args.size())
            return Usage("an option without its value");
        if (args[i] == "--nice" && ParseNumber(args[i + 1].c_str(), niceness)) {
            // Before any thread starts, so that every one the media framework makes inherits it.
            if (niceness > 0 && ::setpriority(PRIO_PROCESS, 0, static_cast<int>(niceness)) != 0)
                std::fprintf(stderr, "vyfootage: cannot lower the priority: %s\n", std::strerror(errno));
        } else if (args[i] == "--out") {
            output = args[i + 1];
        } else {
            return Usage(("unknown option " + args[i]).c_str());
        }
        i += 2;
    }
    if (output.empty() || i >= args.size())
        return Usage("--out FILE and a job are needed");
    const std::string job = args[i++];

    long long atMs = 0;
    vantry::player::ExportCut cut;
    std::vector<std::string> records;
    std::vector<std::unique_ptr<RepairedCopy>> copies;
    long long snapshotBytes = -1;
    for (; i < args.size(); ++i) {
        long long value = 0;
        const bool option = args[i].rfind("--", 0) == 0;
        if (option && (i + 1 >= args.size() || !ParseNumber(args[i + 1].c_str(), value) || value < 0))
            return Usage(("a number must follow " + args[i]).c_str());
        if (args[i] == "--bytes") {
            snapshotBytes = value;
        } else if (args[i] == "--at-ms") {
            atMs = value;
        } else if (args[i] == "--cut-from-ms") {
            cut.firstFrom100ns = value * 10'000;
        } else if (args[i] == "--cut-to-ms") {
            cut.lastTo100ns = value * 10'000;
        } else if (option) {
            return Usage(("unknown option " + args[i]).c_str());
        } else {
            std::string path = args[i];
            if (snapshotBytes >= 0) {
                std::string error;
                auto copy = RepairedCopy::make(path, static_cast<uint64_t>(snapshotBytes), error);
                if (!copy)
                    return Fail(error);
                path = copy->path();
                copies.push_back(std::move(copy));
                snapshotBytes = -1;
            }
            records.push_back(path);
            continue;
        }
        ++i;
    }
    if (records.empty())
        return Usage("no record");

    std::string error;
    if (job == "play") {
        if (records.size() != 1)
            return Usage("play takes one record");
        error = vantry::footage::MakePlayableMp4(records.front(), output, Progress);
    } else if (job == "picture") {
        if (records.size() != 1)
            return Usage("picture takes one record");
        error = vantry::footage::MakePicture(records.front(), atMs, output);
    } else if (job == "export") {
        const vantry::player::ExportResult result = vantry::player::ExportRecordsToMp4(
            records, output,
            [](int percent) {
                Progress(percent);
                return true;
            },
            cut);
        if (!result.ok)
            error = result.error;
    } else {
        return Usage(("unknown job " + job).c_str());
    }
    if (!error.empty())
        return Fail(error);
    Progress(100);
    return 0;
}
