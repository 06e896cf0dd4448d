// vyrecords list FOLDER | rebuild FOLDER | info FILE.avi | repair FILE.avi | export FILE.avi OUT.mp4
#include "common/avi_format.h"
#include "common/avi_reader.h"
#include "common/record_index.h"
#include "common/record_info.h"
#include "common/record_repair.h"
#include "player/mp4_export.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

using namespace vantry::common;

namespace {

// Formats seconds since the epoch as local time, widening the int32 to time_t first. When
// localtime_r fails, the text stays "?".
std::string LocalText(int32_t t)
{
    const time_t value = t;
    struct tm local {};
    char text[32] = "?";
    if (localtime_r(&value, &local) != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Returns 1 so that callers can return its result as the exit status.
int Usage()
{
    std::fprintf(stderr,
                 "usage: vyrecords list FOLDER\n"
                 "       vyrecords rebuild FOLDER\n"
                 "       vyrecords info FILE.avi\n"
                 "       vyrecords repair FILE.avi\n"
                 "       vyrecords export FILE.avi OUT.mp4\n");
    return 1;
}

// Prints the saved index as it is, without scanning the folder. When the index cannot be loaded,
// the message points to rebuild.
int List(const std::string& folder)
{
    RecordIndex index;
    index.setStorageFolder(folder);
    if (!index.load()) {
        std::fprintf(stderr, "vyrecords: cannot read the record index %s (run: vyrecords rebuild %s)\n",
                     index.indexPath().c_str(), folder.c_str());
        return 1;
    }
    // Only kind 1 prints as "event"; every other kind prints as "normal".
    for (const IndexRecord& r : index.records())
        std::printf("%s  %s  %-6s  %12" PRIu64 "  %s\n", LocalText(r.start).c_str(), LocalText(r.end).c_str(),
                    r.kind == 1 ? "event" : "normal", r.size, r.path.c_str());
    return 0;
}

// Scans the folder, then saves the index. The repaired, deleted and skipped counts come from that
// scan via lastScan.
int Rebuild(const std::string& folder)
{
    RecordIndex index;
    index.setStorageFolder(folder);
    if (!index.rebuild()) {
        std::fprintf(stderr, "vyrecords: cannot read the folder %s\n", folder.c_str());
        return 1;
    }
    if (!index.save()) {
        std::fprintf(stderr, "vyrecords: cannot write the record index %s\n", index.indexPath().c_str());
        return 1;
    }
    const FolderScanStats& scan = index.lastScan();
    std::printf("%zu records indexed (%zu repaired, %zu deleted, %zu skipped), %" PRIu64 " bytes\n", index.recordCount(),
                scan.repaired, scan.deleted, scan.skipped, index.totalBytes());
    return 0;
}

int Info(const std::string& path)
{
    AviFileInfo info;
    if (ReadAviFile(path, info) != 0) {
        std::fprintf(stderr, "vyrecords: %s is not a readable AVI file\n", path.c_str());
        return 1;
    }
    std::printf("file: %s (%" PRIu64 " bytes, %s)\n", path.c_str(), info.fileSize,
                info.state == AviState::Finished ? "finished" : "unfinished: run vyrecords repair");
    std::printf("frames: %u, %u microseconds per frame, duration %.3f s, %ux%u\n", info.frameCount(),
                info.mainHeader.microSecPerFrame, info.durationSeconds(), info.mainHeader.width, info.mainHeader.height);
    for (size_t i = 0; i < info.streams.size(); ++i) {
        const AviStreamHeader& h = info.streams[i].header;
        const std::vector<uint8_t>& format = info.streams[i].format;
        std::string detail;
        // A video format is parsed only when it holds at least a full BitmapInfoHeader. For audio,
        // the first two bytes are read little-endian as the format tag. Any other stream gets an
        // empty detail.
        if (h.type == fourcc::kVids && format.size() >= vantry::codec::BitmapInfoHeader::kSize)
            detail = "format " + FourccText(parseBitmapInfoHeader(format.data()).compression);
        else if (h.type == fourcc::kAuds && format.size() >= 2) {
            char tag[16];
            std::snprintf(tag, sizeof tag, "0x%04x", vantry::platform::getLe16(format.data()));
            detail = std::string("format tag ") + tag;
        }
        std::printf("stream %zu: %s handler %s, %s, rate %u / scale %u, length %u\n", i, FourccText(h.type).c_str(),
                    FourccText(h.handler).c_str(), detail.c_str(), h.rate, h.scale, h.length);
    }
    // Files without record information still count as success.
    if (!info.hasRecordInfo) {
        std::printf("record information: none\n");
        return 0;
    }
    const RecordInfo& r = info.recordInfo;
    // The camera index is printed one-based.
    std::printf("record: %s - %s, camera %u \"%s\", site \"%s\", %zu motion periods\n", LocalText(r.start).c_str(),
                LocalText(r.end).c_str(), r.cameraIndex + 1, r.cameraName.c_str(), r.siteName.c_str(), r.periods.size());
    for (const MotionPeriod& p : r.periods)
        std::printf("  motion %s - %s\n", LocalText(p.start).c_str(), LocalText(p.end).c_str());
    return 0;
}

int Repair(const std::string& path)
{
    RepairOptions options;
    // With this option off, a record without frames is reported rather than deleted.
    options.deleteWithoutFrames = false; // asked by hand: report, never delete
    const RepairOutcome out = RepairRecord(path, options);
    switch (out.result) {
    case RepairResult::Repaired:
        std::printf("repaired: %u frames, %s - %s -> %s\n", out.videoFrames, LocalText(out.start).c_str(),
                    LocalText(out.end).c_str(), out.path.c_str());
        return 0;
    case RepairResult::AlreadyFinished:
        std::printf("nothing to repair: %s\n", out.path.c_str());
        return 0;
    // Only Failed prints errno's text; the other unsuccessful results print their own text from
    // RepairResultText.
    case RepairResult::Failed:
        std::fprintf(stderr, "vyrecords: cannot repair %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    default:
        std::fprintf(stderr, "vyrecords: %s: %s\n", path.c_str(), RepairResultText(out.result));
        return 1;
    }
}

// Prints progress when the percentage enters a new tens band. shown starts at -1, and -1 / 10 is 0
// in C++, so 5% prints nothing; 12% prints and sets shown to 12; 17% stays silent; 20% prints
// again. The callback returns true on every call.
int Export(const std::string& record, const std::string& output)
{
    int shown = -1;
    const vantry::player::ExportResult result = vantry::player::ExportRecordToMp4(record, output, [&](int percent) {
        if (percent / 10 != shown / 10) {
            shown = percent;
            std::fprintf(stderr, "export: %d%%\n", percent);
        }
        return true;
    });
    if (!result.ok) {
        std::fprintf(stderr, "vyrecords: %s\n", result.error.c_str());
        return 1;
    }
    std::printf("exported %u frames to %s%s\nsha256 %s (%s)\n", result.videoFrames, output.c_str(),
                result.reencoded ? " (VX01 video encoded as H.264)" : "", result.sha256Hex.c_str(), result.sumPath.c_str());
    return 0;
}

} // namespace

// export is checked first because it is the only command with two arguments. Every other command
// needs exactly one argument, and an unknown name falls through to Usage.
int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "export")
        return Export(argv[2], argv[3]);
    if (argc != 3)
        return Usage();
    const std::string command = argv[1];
    const std::string argument = argv[2];
    if (command == "list")
        return List(argument);
    if (command == "rebuild")
        return Rebuild(argument);
    if (command == "info")
        return Info(argument);
    if (command == "repair")
        return Repair(argument);
    return Usage();
}
