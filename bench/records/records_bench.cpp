// Record folder costs that a user waits for: rebuilding (and opening) the index of a folder
// with 10,000 record files, and repairing a 100 MB file left unfinished by a crash. Fixtures
// are made in a temporary folder and removed afterwards.
#include "common/avi_writer.h"
#include "common/gsm_encoder.h"
#include "common/record_files.h"
#include "common/record_index.h"
#include "common/record_repair.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace vantry::common;

namespace {

constexpr int kRecordFiles = 10000;
constexpr int kFilesPerDay = 96; // a 15-minute segment round the clock
constexpr uint64_t kLargeFileBytes = 100ull << 20;

// Creates a uniquely named folder under the system temp directory: mkdtemp replaces the trailing
// six Xs in the string's own buffer. It aborts if this fails, because no benchmark can run without
// its fixtures.
std::string MakeTempFolder(const char* name)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort();
    return pattern;
}

// A small finished station record (3 frames), the bytes every fixture file starts from.
std::vector<char> SmallRecord(const std::string& folder)
{
    // The template is written, read back whole and deleted, so each fixture file is a byte copy of
    // one finished record.
    const std::string path = folder + "/template.avi";
    AviWriter writer;
    writer.open(path, StationAviSetup(352, 288, 15, false));
    const std::vector<uint8_t> frame(600, 0x42);
    for (int i = 0; i < 3; ++i)
        writer.writeVideoFrame(frame.data(), frame.size(), i == 0, 1700000000 + i);
    writer.finish(1700000000, 1700000003);
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    return bytes;
}

const std::string& RecordFolder()
{
    // The function-local static builds the folder only on the first call, and both index
    // benchmarks share it. The call comes before each timed loop, so writing the 10,000 files is
    // never measured.
    static const std::string folder = [] {
        const std::string root = MakeTempFolder("vantry-bench-index");
        const std::vector<char> bytes = SmallRecord(root);
        const int32_t first = MakeLocalTime(2024, 1, 1, 0, 0, 0);
        for (int i = 0; i < kRecordFiles; ++i) {
            // Each file covers 900 seconds in slot i % 96 of day i / 96. For i = 97 that is day 1,
            // slot 1: start = first + 86400 + 900, end = start + 899. The 10,000 files fill 105
            // day folders.
            const int32_t start = first + (i / kFilesPerDay) * 86400 + (i % kFilesPerDay) * 900;
            const std::string day = root + "/" + DayFolderName(start);
            // A day folder is prepared only for the first file of that day.
            if (i % kFilesPerDay == 0)
                PrepareRecordFolder(day);
            // Every seventh file (i = 0, 7, 14 …) is named with the third argument set to true.
            std::ofstream(day + "/" + RecordFileName(start, start + 899, i % 7 == 0), std::ios::binary)
                .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        return root;
    }();
    return folder;
}

void BM_RebuildIndex10000Files(benchmark::State& state)
{
    const std::string& folder = RecordFolder();
    // Each iteration uses a fresh RecordIndex, so rebuild scans the whole folder every time.
    // Saving is inside the timed loop as well.
    for (auto _ : state) {
        RecordIndex index;
        index.setStorageFolder(folder);
        index.rebuild();
        index.save();
        if (index.recordCount() != kRecordFiles)
            state.SkipWithError("records missing after the rebuild");
    }
}
BENCHMARK(BM_RebuildIndex10000Files)->Unit(benchmark::kMillisecond)->Iterations(3);

// Start-up: load rdb.ndx, then check the folder for records the index misses.
void BM_OpenIndex10000Files(benchmark::State& state)
{
    const std::string& folder = RecordFolder();
    {
        RecordIndex index;
        // This untimed open keeps any first-open work on this folder out of the measured
        // iterations.
        index.open(folder);
    }
    for (auto _ : state) {
        RecordIndex index;
        index.open(folder);
        if (index.recordCount() != kRecordFiles)
            state.SkipWithError("records missing after the open");
    }
}
BENCHMARK(BM_OpenIndex10000Files)->Unit(benchmark::kMillisecond)->Iterations(3);

const std::string& LargeUnfinishedFile()
{
    static const std::string path = [] {
        const std::string folder = MakeTempFolder("vantry-bench-repair");
        const std::string file = folder + "/source.avi";
        AviWriter writer;
        writer.open(file, StationAviSetup(640, 480, 15, true));
        GsmEncoder encoder;
        const std::vector<int16_t> pcm(533, 1000); // a fifteenth of a second at 8000 Hz
        std::vector<uint8_t> frame(25000), blocks;
        int32_t t = 1700000000;
        // Besides the 100 MB check below, the loop ends once writer.fileSize() reports nonzero or
        // after 100,000 pictures.
        for (uint32_t i = 0; writer.fileSize() == 0 && i < 100000; ++i) {
            // Bytes vary with both i and j, so no two pictures are identical.
            for (size_t j = 0; j < frame.size(); ++j)
                frame[j] = static_cast<uint8_t>(i * 31 + j);
            // Lengths shrink by i % 7 bytes, every 15th picture is a key frame, and the timestamp
            // advances one second per 15 pictures (i = 30 gives t + 2). Any nonzero return aborts
            // the fixture.
            if (writer.writeVideoFrame(frame.data(), frame.size() - i % 7, i % 15 == 0, t + static_cast<int32_t>(i / 15)) != 0)
                std::abort();
            blocks.clear();
            encoder.encode(pcm.data(), pcm.size(), blocks);
            // An encode call can yield no blocks, so audio is written only when some came out.
            if (!blocks.empty())
                writer.writeAudio(blocks.data(), blocks.size());
            if (std::filesystem::file_size(file) >= kLargeFileBytes)
                break;
        }
        // Abandoning instead of finishing leaves the file unfinished, as a crash would.
        writer.abandon();
        // Cut inside the last frame, as a power cut would.
        std::filesystem::resize_file(file, std::filesystem::file_size(file) - 1000);
        return file;
    }();
    return path;
}

void BM_Repair100MBUnfinishedFile(benchmark::State& state)
{
    const std::string& source = LargeUnfinishedFile();
    const std::string folder = std::filesystem::path(source).parent_path().string() + "/2023-11-14";
    PrepareRecordFolder(folder);
    for (auto _ : state) {
        state.PauseTiming();
        const std::string working = folder + "/zt0000000000000.avi";
        // Each iteration repairs a fresh copy of the same cut file. Copying is paused, so only
        // RepairRecord is timed.
        std::filesystem::copy_file(source, working, std::filesystem::copy_options::overwrite_existing);
        state.ResumeTiming();
        const RepairOutcome out = RepairRecord(working);
        state.PauseTiming();
        if (out.result != RepairResult::Repaired)
            state.SkipWithError("repair failed");
        state.counters["frames"] = out.videoFrames;
        // The repaired output is removed so the next iteration starts from the same folder
        // contents.
        std::filesystem::remove(out.path);
        state.ResumeTiming();
    }
    // Bytes processed are iterations times the source size, for example 3 × about 100 MB, so the
    // report shows repair throughput.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(source)));
}
BENCHMARK(BM_Repair100MBUnfinishedFile)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    // This removes every temp folder with either prefix, including ones left by earlier runs. The
    // error_code overloads make failures silent instead of throwing.
    for (const char* prefix : { "vantry-bench-index", "vantry-bench-repair" })
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec))
            if (entry.path().filename().string().rfind(prefix, 0) == 0)
                std::filesystem::remove_all(entry.path(), ec);
    return 0;
}
