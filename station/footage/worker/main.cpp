// vyfootage: makes one file for the footage service and ends. The station starts it for each
// job, in a process of its own so that a heavy encode runs at low priority and a damaged record
// can only end this process.
//
//   vyfootage [--nice N] --out FILE play [--from-ms MS] [--bytes N] RECORD
//   vyfootage [--nice N] --out FILE picture --at-ms MS [--bytes N] RECORD
//   vyfootage [--nice N] --out FILE export [--cut-from-ms MS] [--cut-to-ms MS] [--bytes N] RECORD...
//   vyfootage delete --settings INI --data FOLDER --camera N (--record START | --day TIME)
//
// play --from-ms MS: a VX01 record from the picture at that moment on (see MakePlayableMp4).
// --bytes N before a record: the record is still being written; its first N bytes are copied
// and repaired in memory. FILE appears only once complete (FILE.part while it is made; the
// export also writes FILE.sha256). Standard output carries "progress PERCENT" and
// "error TEXT" lines; the exit status is 0 when FILE was made, 1 when not, 2 for a wrong
// command line, 3 when a deletion finds no such record or day in the index.
//
// A deletion is the record player's own delete of the station's records: the files go, the
// index forgets them and is saved, and the running station (or viewer) is told as the player
// tells it, so that its index and any running player stay in step.
#include "footage_media/producers.h"
#include "player/mp4_export.h"
#include "player/record_database.h"
#include "player/record_tree.h"

#include <sys/resource.h>

#include <cerrno>
#include <climits>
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

int DeleteRecords(const std::vector<std::string>& args)
{
    std::string settingsPath;
    std::string dataFolder;
    long long camera = 0;
    long long time = 0;
    bool day = false;
    bool timeGiven = false;
    for (size_t i = 1; i < args.size(); i += 2) {
        if (i + 1 >= args.size())
            return Usage("an option without its value");
        const std::string& value = args[i + 1];
        if (args[i] == "--settings")
            settingsPath = value;
        else if (args[i] == "--data")
            dataFolder = value;
        else if (args[i] == "--camera" && ParseNumber(value.c_str(), camera))
            continue;
        else if ((args[i] == "--record" || args[i] == "--day") && ParseNumber(value.c_str(), time) && time > 0
                 && time <= INT32_MAX) {
            day = args[i] == "--day";
            timeGiven = true;
        } else
            return Usage(("unknown option or value " + args[i]).c_str());
    }
    if (settingsPath.empty() || dataFolder.empty() || camera < 1 || !timeGiven)
        return Usage("delete needs --settings, --data, --camera and --record or --day");
    auto writers = vantry::player::MakeEndpointWriterLink();
    vantry::player::RecordDatabase database(*writers);
    database.openMain(settingsPath, vantry::player::PlayerMode::Station, dataFolder);
    int listIndex = -1;
    for (size_t k = 0; k < database.cameras().size(); ++k)
        if (database.cameras()[k].number == camera)
            listIndex = static_cast<int>(k);
    if (listIndex < 0) {
        std::printf("error no such camera\n");
        return 3;
    }
    database.selectCamera(listIndex);
    vantry::player::Selection selection;
    selection.kind = day ? vantry::player::SelectionKind::Day : vantry::player::SelectionKind::Record;
    selection.time = static_cast<int32_t>(time);
    const auto covered = vantry::player::RecordsOfSelection(database.tree(), selection);
    // A record is named by its start, never by a moment inside it.
    if (covered.empty() || (!day && covered.front().start != selection.time)) {
        std::printf("error the index holds no such %s\n", day ? "day" : "record");
        return 3;
    }
    if (database.remove(selection) != vantry::player::OperationResult::Done)
        return Fail(database.lastError().empty() ? "the deletion failed" : database.lastError());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args.front() == "delete")
        return DeleteRecords(args);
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
    long long fromMs = 0;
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
        } else if (args[i] == "--from-ms" && job == "play") {
            fromMs = value;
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
        error = vantry::footage::MakePlayableMp4(records.front(), output, Progress, fromMs);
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
