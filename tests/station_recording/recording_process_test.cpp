// The station as a program records demo cameras: files named by the rule in day folders, an
// index that matches them, record information, playback in ffmpeg and GStreamer with sound,
// and a segment cut short by kill -9 repaired at the next start.
#include "../station_hub/hub_test_support.h"

#include "common/avi_reader.h"
#include "common/record_files.h"
#include "common/record_index.h"
#include "common/record_info.h"
#include "test_support/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <map>
#include <set>
#include <regex>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantry::station {
namespace {

namespace fs = std::filesystem;

const std::string kBin = VANTRY_TEST_BIN_DIR;

class Station : public vantry::test::ChildProcess {
public:
    Station()
        : ChildProcess({ kBin + "/vantry", "--headless", "--demo" })
    {
    }
};

struct Found {
    std::string path;
    std::string day;
    std::string name;
};

std::vector<Found> recordFiles(const std::string& storage)
{
    std::vector<Found> files;
    if (!fs::exists(storage))
        return files;
    for (const auto& entry : fs::recursive_directory_iterator(storage))
        if (entry.path().extension() == ".avi")
            files.push_back(
                { entry.path().string(), entry.path().parent_path().filename().string(), entry.path().filename().string() });
    std::sort(files.begin(), files.end(), [](const Found& a, const Found& b) { return a.path < b.path; });
    return files;
}

// Waits until a segment being written (a working name, other than `except`) holds pictures
// (it has grown well past the headers it was created with) and then until it spans at least
// `seconds` of video: capture runs in real time, so that is the clock's progress since. A
// record shorter than a whole second is not kept. The segment's path, or empty when that did
// not happen in time.
std::string waitForPictures(const std::string& storage, int seconds, const std::string& except = {})
{
    std::string segment;
    uintmax_t createdBytes = 0;
    const auto grown = [&] {
        std::error_code ec;
        if (segment.empty()) {
            for (const auto& file : recordFiles(storage)) {
                common::RecordName working;
                if (file.path != except && common::ParseRecordFileName(file.name, working) && working.isWorkingName()) {
                    segment = file.path;
                    createdBytes = fs::file_size(segment, ec);
                }
            }
            return false;
        }
        return fs::file_size(segment, ec) > createdBytes + 20000;
    };
    if (!test::waitFor(grown, std::chrono::seconds(30)))
        return {};
    const auto since = std::chrono::steady_clock::now();
    test::waitFor([&] { return std::chrono::steady_clock::now() - since >= std::chrono::seconds(seconds); },
                  std::chrono::seconds(seconds + 1));
    return segment;
}

// Files with a final name (finished records) in the storage.
size_t finishedFiles(const std::string& storage)
{
    size_t finished = 0;
    for (const auto& file : recordFiles(storage)) {
        common::RecordName name;
        finished += common::ParseRecordFileName(file.name, name) && !name.isWorkingName() ? 1 : 0;
    }
    return finished;
}

int run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Everything a finished record of camera `camera` must be.
void checkFinishedRecords(const std::string& storage, int camera, const std::string& cameraName, size_t minimum)
{
    const auto files = recordFiles(storage);
    ASSERT_GE(files.size(), minimum) << storage;
    common::RecordIndex index;
    ASSERT_EQ(index.open(storage), 1);
    const auto records = index.records();
    EXPECT_EQ(records.size(), files.size()) << "every file is indexed, and nothing else";
    const std::regex name(R"(zt\d{12}[01]\.avi)");
    int withPeriods = 0;
    for (const auto& record : records) {
        SCOPED_TRACE(record.path);
        ASSERT_TRUE(fs::exists(record.path));
        const std::string file = fs::path(record.path).filename().string();
        EXPECT_TRUE(std::regex_match(file, name));
        EXPECT_EQ(file, common::RecordFileName(record.start, record.end, record.kind));
        EXPECT_EQ(fs::path(record.path).parent_path().filename().string(), common::DayFolderName(record.start));
        EXPECT_EQ(record.size, fs::file_size(record.path));
        common::RecordInfo info;
        ASSERT_EQ(common::ReadRecordInfo(record.path, info), 0);
        EXPECT_EQ(info.start, record.start);
        EXPECT_EQ(info.end, record.end);
        EXPECT_EQ(info.cameraIndex, static_cast<uint32_t>(camera));
        EXPECT_EQ(info.cameraName, cameraName);
        EXPECT_EQ(info.siteName, "Warehouse");
        if (!info.periods.empty())
            ++withPeriods;
    }
    EXPECT_GT(withPeriods, 0) << "the demo camera moves: its records carry motion periods";
}

void checkPlays(const std::string& path)
{
    EXPECT_EQ(run("ffmpeg -v error -xerror -c:v h263 -i '" + path + "' -map 0:v -map 0:a -f null -"), 0)
        << "ffmpeg plays video and sound of " << path;
    EXPECT_EQ(run("GST_PLUGIN_PATH='" + kBin + "/gstreamer-1.0' timeout 60 gst-launch-1.0 -q filesrc location='" + path
                  + "' ! avidemux name=d d.video_0 ! queue ! vxdec ! fakesink d.audio_0 ! queue ! gsmdec ! fakesink"),
              0)
        << "GStreamer plays video and sound of " << path;
}

const char* kTwoCameras = "[Preference]\nsSiteName=Warehouse\n"
                          "[ZtCAP01]\nVideoDevice=demo:camera:1\nAudioDevice=demo:microphone:1\n"
                          "[ZtCAP02]\nVideoDevice=demo:camera:2\nAudioDevice=demo:microphone:2\n"
                          "[Preference_ch01]\nbRecordAudio=1\nsCameraName=Gate\nnRecordingType=%d\n"
                          "[Preference_ch02]\nbRecordAudio=1\nsCameraName=Yard\nnRecordingType=%d\n"
                          "[State_ch01]\nfEnableRecording=1\nfEnableMotionDetection=1\n"
                          "[State_ch02]\nfEnableRecording=1\nfEnableMotionDetection=1\n"
                          "[Storage_ch01]\nnMinFreeSpace=1\n[Storage_ch02]\nnMinFreeSpace=1\n";

std::string twoCameras(int type)
{
    char text[1024];
    std::snprintf(text, sizeof text, kTwoCameras, type, type);
    return text;
}

class RecordingProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::application();
        ::setenv("VANTRY_TEST_FILE_SECONDS", "4", 1);
    }
    std::string storage(int camera) const { return folders_.data() + "/records/camera0" + std::to_string(camera + 1); }
    test::PrivateFolders folders_;
};

TEST_F(RecordingProcessTest, RoundTheClockRecordsPlayableFilesWithSoundAndAnIndex)
{
    folders_.write("vantry.ini", twoCameras(0));
    Station station;
    ASSERT_TRUE(station.started());
    // Two file changes per camera: the second file is a whole segment between them.
    ASSERT_TRUE(test::waitFor([&] { return finishedFiles(storage(0)) >= 2 && finishedFiles(storage(1)) >= 2; },
                              std::chrono::seconds(60)));
    // The third file is kept only once it holds a whole second.
    for (int camera = 0; camera < 2; ++camera)
        EXPECT_FALSE(waitForPictures(storage(camera), 2).empty()) << camera;
    ASSERT_EQ(station.stop(SIGTERM), 0);
    for (int camera = 0; camera < 2; ++camera) {
        SCOPED_TRACE(camera);
        checkFinishedRecords(storage(camera), camera, camera == 0 ? "Gate" : "Yard", 3);
        const auto files = recordFiles(storage(camera));
        ASSERT_FALSE(files.empty());
        checkPlays(files[1].path); // a whole segment between two file changes
    }
    EXPECT_TRUE(recordFiles(storage(2)).empty());
}

TEST_F(RecordingProcessTest, EventRecordingKeepsEventFilesOnly)
{
    folders_.write("vantry.ini", twoCameras(1));
    Station station;
    ASSERT_TRUE(station.started());
    // The demo cameras move: an event is recorded and its file finished at a file change.
    ASSERT_TRUE(test::waitFor([&] { return finishedFiles(storage(0)) >= 1 && finishedFiles(storage(1)) >= 1; },
                              std::chrono::seconds(60)));
    ASSERT_EQ(station.stop(SIGTERM), 0);
    for (int camera = 0; camera < 2; ++camera) {
        SCOPED_TRACE(camera);
        checkFinishedRecords(storage(camera), camera, camera == 0 ? "Gate" : "Yard", 1);
        for (const Found& file : recordFiles(storage(camera)))
            EXPECT_EQ(file.name[14], '1') << file.name << ": event mode keeps event records only";
        checkPlays(recordFiles(storage(camera)).front().path);
    }
}

TEST_F(RecordingProcessTest, KillDuringASegmentLosesAtMostTwoSeconds)
{
    ::setenv("VANTRY_TEST_FILE_SECONDS", "60", 1);
    folders_.write("vantry.ini", twoCameras(0));
    int64_t killedAt = 0;
    {
        Station station;
        ASSERT_TRUE(station.started());
        ASSERT_FALSE(waitForPictures(storage(0), 3).empty()) << "the segment holds pictures when it is cut short";
        killedAt = std::time(nullptr);
        station.stop(SIGKILL);
    }
    const auto leftover = recordFiles(storage(0));
    ASSERT_EQ(leftover.size(), 1u);
    common::RecordName name;
    ASSERT_TRUE(common::ParseRecordFileName(leftover[0].name, name));
    EXPECT_TRUE(name.isWorkingName()) << "the segment was cut short";

    {
        Station station;
        ASSERT_TRUE(station.started());
        // The new segment must hold pictures before it is stopped; on a busy machine the
        // graph may take a few seconds to deliver the first ones.
        EXPECT_FALSE(waitForPictures(storage(0), 2, leftover[0].path).empty());
        ASSERT_EQ(station.stop(SIGTERM), 0);
    }
    common::RecordIndex index;
    ASSERT_EQ(index.open(storage(0)), 1);
    const auto records = index.records();
    std::string found;
    for (const auto& file : recordFiles(storage(0)))
        found += " " + file.path + " (" + std::to_string(fs::file_size(file.path)) + " bytes)";
    ASSERT_EQ(records.size(), 2u) << "the repaired segment and the one after the restart; files:" << found;
    EXPECT_EQ(fs::path(records[0].path).parent_path(), fs::path(leftover[0].path).parent_path());
    // Record times are whole seconds: 2 seconds of video lost can show as 3 on the clock.
    EXPECT_GE(records[0].end, killedAt - 3) << "at most 2 seconds lost";
    // Nothing after the kill: it came within a second of the whole second read before it, and
    // the pictures after the last time mark are counted up to the next whole second.
    EXPECT_LE(records[0].end, killedAt + 2);
    EXPECT_TRUE(fs::exists(records[0].path));
    EXPECT_FALSE(fs::exists(leftover[0].path)) << "renamed to its final name";
    common::RecordInfo info;
    EXPECT_EQ(common::ReadRecordInfo(records[0].path, info), 0);
    EXPECT_EQ(info.cameraName, "Gate") << "the repair names the camera";
    EXPECT_EQ(info.siteName, "Warehouse");
    EXPECT_EQ(run("ffmpeg -v error -xerror -c:v h263 -i '" + records[0].path + "' -f null -"), 0);
}

// What a box without keyboard uses: vantry --send, answered by the running station.
TEST_F(RecordingProcessTest, SendSwitchesRecordingAndFiresTheManualTrigger)
{
    ::setenv("VANTRY_TEST_FILE_SECONDS", "60", 1); // one file for the whole run
    folders_.write("vantry.ini",
                   "[Log]\nfCountInMotionEvents=1\n[ZtCAP01]\nVideoDevice=demo:camera:1\n"
                   "[State_ch01]\nfEnableManualTrigger=1\nnManualTriggerLength=2\n"
                   "[Storage_ch01]\nnMinFreeSpace=1\n");
    const std::string send = kBin + "/vantry --send ";
    EXPECT_EQ(run(send + "trigger"), 256) << "no station runs: exit status 1";
    Station station;
    ASSERT_TRUE(station.started());
    ASSERT_TRUE(test::waitFor([&] { return run(send + "record on 1") == 0; }, std::chrono::seconds(30)));
    ASSERT_FALSE(waitForPictures(storage(0), 2).empty()) << "recording runs before the trigger";
    EXPECT_EQ(run(send + "trigger"), 0);
    EXPECT_TRUE(test::waitFor(
        [&] { return test::countEntries(test::readLogFile(folders_.file("Log.Dat")), "Manual triggered event.", 0) == 1; },
        std::chrono::seconds(10)));
    EXPECT_EQ(run(send + "record off 1"), 0);
    for (const char* bad : { "record", "record maybe", "record on 5", "record on 1 2", "trigger 1", "dance" })
        EXPECT_EQ(run(send + bad), 2 << 8) << bad;
    ASSERT_EQ(station.stop(SIGTERM), 0);

    const auto entries = test::readLogFile(folders_.file("Log.Dat"));
    EXPECT_EQ(test::countEntries(entries, "Manual triggered event.", 0), 1);
    EXPECT_EQ(test::countEntries(entries, "Start the round-the-clock recording.", 0), 1);
    EXPECT_EQ(test::countEntries(entries, "Stop the round-the-clock recording.", 0), 1);
    const auto files = recordFiles(storage(0));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].name[14], '1') << "the manual event marks the record";
}

// ---------------------------------------------------------------------------------------
// Surviving crashes, closed pipes and commands

// Runs a command through the shell; its exit status, with standard output and error in output.
int capture(const std::string& command, std::string& output)
{
    output.clear();
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return -1;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    return ::pclose(pipe);
}

// Every record file of a folder, to tell later which ones are new.
// A file is known by its path and its inode: a new file may take the name of one renamed away.
std::string fileKey(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? path + "#" + std::to_string(st.st_ino) : path;
}

std::set<std::string> filesNow(const std::string& storage)
{
    std::set<std::string> keys;
    for (const auto& file : recordFiles(storage))
        keys.insert(fileKey(file.path));
    return keys;
}

// Watches a camera's folder for recording: a working file (start time twice in its name) that
// was not there before grows well past the size it had when first seen (its headers).
class RecordingWatch {
public:
    RecordingWatch(std::string storage, std::set<std::string> before)
        : storage_(std::move(storage))
        , before_(std::move(before))
    {
    }
    bool recording()
    {
        for (const auto& file : recordFiles(storage_)) {
            common::RecordName name;
            const std::string key = fileKey(file.path);
            if (before_.count(key) || !common::ParseRecordFileName(file.name, name) || !name.isWorkingName())
                continue;
            std::error_code ec;
            const uintmax_t size = fs::file_size(file.path, ec);
            if (ec)
                continue;
            const auto [seen, added] = firstSize_.emplace(key, size);
            if (size > seen->second + 20000)
                return true;
        }
        return false;
    }

private:
    std::string storage_;
    std::set<std::string> before_;
    std::map<std::string, uintmax_t> firstSize_;
};

std::string fourCameras()
{
    std::string ini = "[Preference]\nsSiteName=Warehouse\n";
    for (int n = 1; n <= 4; ++n) {
        const std::string nn = "0" + std::to_string(n);
        ini += "[ZtCAP" + nn + "]\nVideoDevice=demo:camera:" + std::to_string(n) + "\n";
        ini += "[State_ch" + nn + "]\nfEnableRecording=1\n[Storage_ch" + nn + "]\nnMinFreeSpace=1\n";
    }
    return ini;
}

// A camera switched on by a command records again after a crash: the command's change was
// written at once, not at a clean exit that never came. A refused start says why.
TEST_F(RecordingProcessTest, RecordingSwitchedOnByACommandSurvivesAKill)
{
    ::setenv("VANTRY_TEST_FILE_SECONDS", "60", 1);
    folders_.write("vantry.ini", "[ZtCAP01]\nVideoDevice=demo:camera:1\n[Storage_ch01]\nnMinFreeSpace=1\n");
    const std::string send = kBin + "/vantry --send ";
    {
        Station station;
        ASSERT_TRUE(station.started());
        ASSERT_TRUE(test::waitFor([&] { return run(send + "record on 1") == 0; }, std::chrono::seconds(30)));
        RecordingWatch first(storage(0), {});
        ASSERT_TRUE(test::waitFor([&] { return first.recording(); }, std::chrono::seconds(30)));
        std::string output;
        EXPECT_EQ(capture(send + "record on 3", output), 1 << 8);
        EXPECT_NE(output.find("recording refused: camera 3 has no video device"), std::string::npos) << output;
        station.stop(SIGKILL);
    }
    RecordingWatch watch(storage(0), filesNow(storage(0)));
    Station station;
    ASSERT_TRUE(station.started());
    EXPECT_TRUE(test::waitFor([&] { return watch.recording(); }, std::chrono::seconds(30)))
        << "camera 1 records after the restart";
    ASSERT_EQ(station.stop(SIGTERM), 0);
}

// Standard output and error piped into a reader that goes away (as "| head -2" does).
TEST_F(RecordingProcessTest, AClosedStandardErrorNeverEndsTheStation)
{
    ::setenv("VANTRY_TEST_FILE_SECONDS", "2", 1);
    folders_.write("vantry.ini",
                   "[ZtCAP01]\nVideoDevice=demo:camera:1\n[State_ch01]\nfEnableRecording=1\n"
                   "[Storage_ch01]\nnMinFreeSpace=1\n");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::string program = kBin + "/vantry", headless = "--headless", demo = "--demo";
    char* argv[] = { program.data(), headless.data(), demo.data(), nullptr };
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    char first[64];
    EXPECT_GT(::read(fds[0], first, sizeof first), 0) << "the station writes its log lines";
    ::close(fds[0]); // the reader is gone
    const auto finished = [&] {
        size_t count = 0;
        for (const auto& file : recordFiles(storage(0))) {
            common::RecordName name;
            count += common::ParseRecordFileName(file.name, name) && !name.isWorkingName();
        }
        return count;
    };
    const bool recorded = test::waitFor([&] { return finished() >= 3; }, std::chrono::seconds(40));
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    EXPECT_EQ(ended, 0) << "the station still runs (status " << status << ")";
    EXPECT_TRUE(recorded) << "file changes go on after the pipe closed";
    if (ended == 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (const auto& file : recordFiles(storage(0))) {
        common::AviFileInfo info;
        EXPECT_EQ(common::ReadAviFile(file.path, info), 0) << file.path;
        EXPECT_EQ(info.state, common::AviState::Finished) << file.path;
    }
}

// Four cameras recording, killed at random moments again and again: every file plays, each
// kill costs at most two seconds, and every start records again.
TEST_F(RecordingProcessTest, RepeatedKillsLoseAtMostTwoSecondsEach)
{
    ::setenv("VANTRY_TEST_FILE_SECONDS", "3", 1);
    folders_.write("vantry.ini", fourCameras());
    const unsigned seed = static_cast<unsigned>(std::time(nullptr));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<int64_t> kills;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<RecordingWatch> watches;
        for (int camera = 0; camera < 4; ++camera)
            watches.emplace_back(storage(camera), filesNow(storage(camera)));
        const auto allRecording = [&] {
            for (RecordingWatch& watch : watches)
                if (!watch.recording())
                    return false;
            return true;
        };
        Station station;
        ASSERT_TRUE(station.started());
        ASSERT_TRUE(test::waitFor(allRecording, std::chrono::seconds(60))) << "every camera records again";
        if (round == 5) {
            ASSERT_EQ(station.stop(SIGTERM), 0);
            break;
        }
        ::usleep(std::uniform_int_distribution<useconds_t>(500000, 3500000)(random));
        kills.push_back(std::time(nullptr));
        station.stop(SIGKILL);
    }
    for (int camera = 0; camera < 4; ++camera) {
        SCOPED_TRACE("camera " + std::to_string(camera + 1));
        common::RecordIndex index;
        ASSERT_EQ(index.open(storage(camera)), 1);
        const auto records = index.records();
        std::string unindexed;
        for (const auto& file : recordFiles(storage(camera)))
            if (std::none_of(records.begin(), records.end(), [&](const auto& r) { return r.path == file.path; }))
                unindexed += " " + file.path;
        std::string indexed;
        for (const auto& r : records)
            indexed += " " + std::to_string(r.start) + "-" + std::to_string(r.end);
        EXPECT_TRUE(unindexed.empty()) << "every file is indexed; not:" << unindexed << "; indexed:" << indexed;
        for (const auto& record : records) {
            common::AviFileInfo info;
            ASSERT_EQ(common::ReadAviFile(record.path, info), 0) << record.path;
            EXPECT_EQ(info.state, common::AviState::Finished) << record.path;
            EXPECT_GT(info.frameCount(), 0u) << record.path;
        }
        for (const int64_t killed : kills) {
            // Record times are whole seconds: 2 seconds of video lost can show as 3.
            const auto covering = std::find_if(records.begin(), records.end(),
                                               [&](const auto& r) { return r.start <= killed && r.end >= killed - 3; });
            ASSERT_NE(covering, records.end()) << "kill at " << killed;
            if (camera == 0) {
                EXPECT_EQ(run("ffmpeg -v error -xerror -c:v h263 -i '" + covering->path + "' -f null -"), 0) << covering->path;
            }
        }
    }
}

// A small file system of its own at folder (a tmpfs), unmounted at the end; needs root.
class SmallDisk {
public:
    SmallDisk(std::string folder, int megabytes)
        : folder_(std::move(folder))
    {
        fs::create_directories(folder_);
        const std::string options = "size=" + std::to_string(megabytes) + "m";
        mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk()
    {
        if (mounted_)
            ::umount2(folder_.c_str(), MNT_DETACH);
    }
    explicit operator bool() const { return mounted_; }

private:
    std::string folder_;
    bool mounted_ = false;
};

// Fills what is left of the file system with one file; true when the disk is then full.
bool fillUp(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    const std::vector<char> block(65536, 'f');
    bool full = false;
    for (int i = 0; i < 100000 && !full; ++i)
        full = ::write(fd, block.data(), block.size()) < 0 && errno == ENOSPC;
    // The last partial block: whatever bytes are left.
    for (int i = 0; i < 65536 && ::write(fd, block.data(), 1) == 1; ++i) {}
    ::close(fd);
    return full;
}

// The disk fills while a segment is written: what it holds is repaired and kept (it plays),
// the stop is logged with its reason, and recording resumes once there is room again.
TEST_F(RecordingProcessTest, AFullDiskKeepsTheOpenSegmentAndRecordingResumesWithRoom)
{
    ::setenv("VANTRY_TEST_FILE_SECONDS", "60", 1);
    ::setenv("VANTRY_TEST_RECYCLE_SECONDS", "1", 1);
    SmallDisk disk(folders_.data() + "/records", 24);
    if (!disk) {
        ::unsetenv("VANTRY_TEST_RECYCLE_SECONDS");
        GTEST_SKIP() << "needs root to mount a small file system";
    }
    folders_.write("vantry.ini",
                   "[ZtCAP01]\nVideoDevice=demo:camera:1\n[State_ch01]\nfEnableRecording=1\n"
                   "[Storage_ch01]\nnMinFreeSpace=0\n");
    const std::string filler = folders_.data() + "/records/filler.bin";
    std::string kept;
    {
        Station station;
        ASSERT_TRUE(station.started());
        RecordingWatch first(storage(0), {});
        ASSERT_TRUE(test::waitFor([&] { return first.recording(); }, std::chrono::seconds(30)));
        // A segment under a second long is dropped rather than repaired: let it grow past that
        // before the disk fills, or a loaded machine makes the test's outcome depend on timing.
        const auto began = std::chrono::steady_clock::now();
        test::waitFor([&] { return std::chrono::steady_clock::now() - began >= std::chrono::seconds(2); },
                      std::chrono::seconds(3));
        ASSERT_TRUE(fillUp(filler));
        const auto stopped = [&] {
            return folders_.read("vantry.log").find("Recording stopped for lack of storage: 0 MB free") != std::string::npos;
        };
        EXPECT_TRUE(test::waitFor(stopped, std::chrono::seconds(20))) << folders_.read("vantry.log");
        const std::set<std::string> beforeRoom = filesNow(storage(0));
        fs::remove(filler);
        RecordingWatch again(storage(0), beforeRoom);
        EXPECT_TRUE(test::waitFor([&] { return again.recording(); }, std::chrono::seconds(30)))
            << "recording resumes once there is room";
        // A record shorter than a whole second is not kept: let the resumed one span two.
        const auto since = std::chrono::steady_clock::now();
        test::waitFor([&] { return std::chrono::steady_clock::now() - since >= std::chrono::seconds(2); },
                      std::chrono::seconds(3));
        ASSERT_EQ(station.stop(SIGTERM), 0);
    }
    ::unsetenv("VANTRY_TEST_RECYCLE_SECONDS");
    const std::string log = folders_.read("vantry.log");
    EXPECT_NE(log.find("CH01 - Recording resumed: "), std::string::npos) << log;
    EXPECT_NE(log.find("Record file repaired and kept: "), std::string::npos) << log;
    int stops = 0, resumes = 0;
    for (const auto& entry : test::readLogFile(folders_.file("Log.Dat"))) {
        stops += entry.camera == 0 && entry.text.rfind("Recording stopped for lack of storage: ", 0) == 0;
        resumes += entry.camera == 0 && entry.text.rfind("Recording resumed: ", 0) == 0;
    }
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(resumes, 1);
    common::RecordIndex index;
    ASSERT_EQ(index.open(storage(0)), 1);
    const auto records = index.records();
    ASSERT_GE(records.size(), 2u) << "the segment the full disk cut and the one after";
    EXPECT_EQ(records.size(), recordFiles(storage(0)).size());
    EXPECT_EQ(run("ffmpeg -v error -xerror -c:v h263 -i '" + records[0].path + "' -f null -"), 0)
        << "the segment open when the disk filled plays: " << records[0].path;
    EXPECT_GE(records[0].end - records[0].start, 1);
}

// Free space of the file system that holds folder, in bytes.
int64_t freeBytes(const std::string& folder)
{
    struct statvfs st {};
    return ::statvfs(folder.c_str(), &st) == 0 ? static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize) : -1;
}

// Four cameras on one small disk: recycling takes the oldest records of any camera and leaves
// every camera its newest; a disk filled by something else stops them all with a reason, and
// they record again once there is room.
TEST_F(RecordingProcessTest, FourCamerasOnOneSmallDiskShareItAndResumeWhenRoomReturns)
{
    ::setenv("VANTRY_TEST_FILE_SECONDS", "2", 1);
    ::setenv("VANTRY_TEST_RECYCLE_SECONDS", "1", 1);
    SmallDisk disk(folders_.data() + "/records", 16);
    if (!disk) {
        ::unsetenv("VANTRY_TEST_RECYCLE_SECONDS");
        GTEST_SKIP() << "needs root to mount a small file system";
    }
    folders_.write("vantry.ini", fourCameras()); // a minimum of 1 MB free
    // Leave a megabyte above what the minimum needs: the cameras soon need recycling, and
    // have finished records of their own by then.
    const std::string filler = folders_.data() + "/records/filler.bin";
    {
        const int64_t keep = 3 * 1048576;
        std::vector<char> bytes(static_cast<size_t>(std::max<int64_t>(freeBytes(folders_.data() + "/records") - keep, 0)), 'f');
        std::FILE* file = std::fopen(filler.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        std::fclose(file);
    }
    const auto log = [&] { return folders_.read("vantry.log1") + folders_.read("vantry.log"); };
    const auto linesOf = [&](const std::string& text) {
        int n = 0;
        const std::string all = log();
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    };
    Station station;
    ASSERT_TRUE(station.started());
    // Recycling has taken records of several cameras.
    EXPECT_TRUE(test::waitFor(
        [&] {
            int cameras = 0;
            for (int n = 1; n <= 4; ++n)
                cameras += linesOf("CH0" + std::to_string(n) + " - Min-Recycle") > 0;
            return cameras >= 2;
        },
        std::chrono::seconds(40)))
        << log();
    EXPECT_EQ(linesOf("Recording stopped for lack of storage"), 0) << "recycling made room: " << log();

    // Something else fills the disk: every camera stops and says why.
    ASSERT_TRUE(fillUp(filler + "2"));
    EXPECT_TRUE(test::waitFor([&] { return linesOf("Recording stopped for lack of storage") >= 4; }, std::chrono::seconds(20)))
        << log();
    std::set<std::string> before[4];
    for (int camera = 0; camera < 4; ++camera) {
        SCOPED_TRACE(camera);
        before[camera] = filesNow(storage(camera));
        EXPECT_FALSE(before[camera].empty()) << "the newest records stay";
    }
    fs::remove(filler + "2");
    for (int camera = 0; camera < 4; ++camera) {
        RecordingWatch watch(storage(camera), before[camera]);
        EXPECT_TRUE(test::waitFor([&] { return watch.recording(); }, std::chrono::seconds(30))) << "camera " << camera + 1;
    }
    EXPECT_GE(linesOf("Recording resumed: "), 4) << log();
    ASSERT_EQ(station.stop(SIGTERM), 0);
    ::unsetenv("VANTRY_TEST_RECYCLE_SECONDS");
    for (int camera = 0; camera < 4; ++camera) {
        common::RecordIndex index;
        ASSERT_EQ(index.open(storage(camera)), 1);
        EXPECT_GE(index.recordCount(), 1u) << "camera " << camera + 1;
        EXPECT_EQ(index.recordCount(), recordFiles(storage(camera)).size()) << "camera " << camera + 1;
    }
}

// ---------------------------------------------------------------------------------------
// Recording with the compressor the camera is set to

struct Coding {
    uint32_t video = 0;
    uint16_t audioTag = 0;
};

Coding codingOf(const std::string& path)
{
    Coding coding;
    common::AviFileInfo info;
    if (common::ReadAviFile(path, info) != 0)
        return coding;
    if (const auto* video = info.videoStream(); video && video->format.size() >= codec::BitmapInfoHeader::kSize)
        coding.video = common::parseBitmapInfoHeader(video->format.data()).compression;
    if (const auto* audio = info.audioStream(); audio && audio->format.size() >= 2)
        coding.audioTag = platform::getLe16(audio->format.data());
    return coding;
}

bool installed(const char* factory)
{
    return run("gst-inspect-1.0 --exists " + std::string(factory)) == 0;
}

// An H.264 record plays in the usual tools with no option: ffmpeg decodes every picture and
// the sound, GStreamer's discoverer names both streams, and playbin plays it to its end.
void checkH264Plays(const std::string& path, const std::string& soundCaps)
{
    EXPECT_EQ(run("ffmpeg -v error -xerror -i '" + path + "' -map 0:v -map 0:a -f null -"), 0)
        << "ffmpeg plays video and sound of " << path;
    std::string discovered;
    capture("timeout 60 gst-discoverer-1.0 -v '" + path + "'", discovered);
    EXPECT_NE(discovered.find("video/x-h264"), std::string::npos) << discovered;
    EXPECT_NE(discovered.find(soundCaps), std::string::npos) << discovered;
    // playbin ends well even when its decoder gives no picture: count the pictures that
    // reach the video sink.
    std::string played;
    capture("timeout 120 gst-launch-1.0 -v playbin uri='file://" + path
                + "' video-sink='fakesink name=pictures silent=false sync=false' audio-sink='fakesink sync=false'"
                  " | grep -c 'pictures.*chain'",
            played);
    common::AviFileInfo info;
    ASSERT_EQ(common::ReadAviFile(path, info), 0);
    EXPECT_EQ(std::atoi(played.c_str()), static_cast<int>(info.frameCount())) << "playbin shows every picture of " << path;
}

// Adds lines at the top of a section of a settings text.
std::string withLines(std::string ini, const std::string& section, const std::string& lines)
{
    const std::string header = "[" + section + "]\n";
    const size_t at = ini.find(header);
    return at == std::string::npos ? ini + header + lines : ini.insert(at + header.size(), lines);
}

std::string compressorCameras(const std::string& camera1Video, const std::string& camera1Audio)
{
    return withLines(twoCameras(0), "ZtCAP01", "VCodec=" + camera1Video + "\nACodec=" + camera1Audio + "\n");
}

// Camera 1 records H.264 with MP3 beside camera 2 with the defaults, for three minutes of
// one-minute files: every file of camera 1 plays in ffmpeg and GStreamer with its sound, is
// indexed with its motion periods, and is much smaller than camera 2's.
TEST_F(RecordingProcessTest, H264AndVx01CamerasRecordSideBySide)
{
    if (!installed("x264enc") || !installed("lamemp3enc"))
        GTEST_SKIP() << "x264enc or lamemp3enc is not installed (gstreamer1.0-plugins-ugly, -good)";
    ::unsetenv("VANTRY_TEST_FILE_SECONDS");
    std::string ini = compressorCameras("x264 H.264 Encoder", "L.A.M.E. mp3 encoder");
    for (const char* section : { "Storage_ch01", "Storage_ch02" })
        ini = withLines(ini, section, "nFileLength=1\n");
    folders_.write("vantry.ini", ini);
    Station station;
    ASSERT_TRUE(station.started());
    ASSERT_TRUE(test::waitFor([&] { return finishedFiles(storage(0)) >= 3 && finishedFiles(storage(1)) >= 3; },
                              std::chrono::seconds(260)));
    // The fourth file is kept only once it holds a whole second.
    for (int camera = 0; camera < 2; ++camera)
        EXPECT_FALSE(waitForPictures(storage(camera), 2).empty()) << camera;
    ASSERT_EQ(station.stop(SIGTERM), 0);
    uint64_t bytes[2] = {};
    for (int camera = 0; camera < 2; ++camera) {
        SCOPED_TRACE(camera);
        checkFinishedRecords(storage(camera), camera, camera == 0 ? "Gate" : "Yard", 4);
        const auto files = recordFiles(storage(camera));
        for (const Found& file : files) {
            SCOPED_TRACE(file.path);
            const Coding coding = codingOf(file.path);
            EXPECT_EQ(coding.video, camera == 0 ? common::fourcc::kH264 : common::fourcc::kVx01);
            EXPECT_EQ(coding.audioTag, camera == 0 ? common::kWaveFormatMp3 : common::kWaveFormatGsm610);
        }
        // The whole minutes between file changes.
        for (size_t i = 1; i + 1 < files.size(); ++i) {
            common::AviFileInfo info;
            ASSERT_EQ(common::ReadAviFile(files[i].path, info), 0);
            EXPECT_NEAR(info.durationSeconds(), 60.0, 3.0) << files[i].path;
            bytes[camera] += fs::file_size(files[i].path);
            if (camera == 0)
                checkH264Plays(files[i].path, "audio/mpeg");
        }
        if (camera == 0) {
            checkH264Plays(files.front().path, "audio/mpeg");
            checkH264Plays(files.back().path, "audio/mpeg");
        } else {
            checkPlays(files[1].path);
        }
    }
    EXPECT_LT(bytes[0], bytes[1]) << "H.264 stores the same minutes in fewer bytes";
}

// The other sound formats, named by their factories as a hand-written settings file does,
// and a camera set to compressors that do not exist: it records with the defaults and the
// log says why.
TEST_F(RecordingProcessTest, EachSoundFormatRecordsAndAnUnknownCompressorFallsBackToTheDefaults)
{
    if (!installed("x264enc"))
        GTEST_SKIP() << "x264enc is not installed (gstreamer1.0-plugins-ugly)";
    ::setenv("VANTRY_TEST_FILE_SECONDS", "4", 1);
    struct Camera {
        const char* video;
        const char* audio;
        uint32_t compression;
        uint16_t tag;
        const char* soundCaps;
    } cameras[] = {
        { "x264enc", "PCM", common::fourcc::kH264, common::kWaveFormatPcm, "audio/x-raw" },
        { "x264enc", "alawenc", common::fourcc::kH264, common::kWaveFormatALaw, "audio/x-alaw" },
        { "X264ENC", "mulawenc", common::fourcc::kH264, common::kWaveFormatMuLaw, "audio/x-mulaw" },
        { "No Such Video Codec", "No Such Audio Codec", common::fourcc::kVx01, common::kWaveFormatGsm610, nullptr },
    };
    std::string ini = "[Preference]\nsSiteName=Warehouse\n";
    for (int n = 1; n <= 4; ++n) {
        const std::string nn = "0" + std::to_string(n);
        ini += "[ZtCAP" + nn + "]\nVideoDevice=demo:camera:" + std::to_string(n) + "\nAudioDevice=demo:microphone:"
            + std::to_string(n) + "\nVCodec=" + cameras[n - 1].video + "\nACodec=" + cameras[n - 1].audio + "\n";
        // Camera 3 records events only: its H.264 files start at the key frame asked for
        // when the gate opens.
        ini += "[Preference_ch" + nn + "]\nbRecordAudio=1\nnRecordingType=" + (n == 3 ? "1" : "0") + "\n[State_ch" + nn
            + "]\nfEnableRecording=1\nfEnableMotionDetection=1\n[Storage_ch" + nn + "]\nnMinFreeSpace=1\n";
    }
    folders_.write("vantry.ini", ini);
    Station station;
    ASSERT_TRUE(station.started());
    ASSERT_TRUE(test::waitFor(
        [&] {
            for (int camera = 0; camera < 4; ++camera)
                if (finishedFiles(storage(camera)) < (camera == 2 ? 1u : 2u))
                    return false;
            return true;
        },
        std::chrono::seconds(90)));
    ASSERT_EQ(station.stop(SIGTERM), 0);
    for (int camera = 0; camera < 4; ++camera) {
        SCOPED_TRACE(camera);
        const auto files = recordFiles(storage(camera));
        ASSERT_GE(files.size(), camera == 2 ? 1u : 2u);
        for (const Found& file : files) {
            const Coding coding = codingOf(file.path);
            EXPECT_EQ(coding.video, cameras[camera].compression) << file.path;
            EXPECT_EQ(coding.audioTag, cameras[camera].tag) << file.path;
            if (camera == 2) {
                EXPECT_EQ(file.name[14], '1') << file.name << ": event mode keeps event records only";
            }
        }
        const std::string& whole = camera == 2 ? files.front().path : files[1].path;
        if (cameras[camera].soundCaps)
            checkH264Plays(whole, cameras[camera].soundCaps);
        else
            checkPlays(whole);
    }
    const auto entries = test::readLogFile(folders_.file("Log.Dat"));
    EXPECT_GE(test::countEntries(entries,
                                 "The video compressor \"No Such Video Codec\" cannot be used (it is not installed or "
                                 "its pictures cannot be stored in a record file); recording with \"VX Video Encoder\" "
                                 "instead.",
                                 3),
              1);
    EXPECT_GE(test::countEntries(entries,
                                 "The audio compressor \"No Such Audio Codec\" cannot be used (it is not installed or "
                                 "its sound cannot be stored in a record file); recording with \"GSM 6.10\" instead.",
                                 3),
              1);
    for (const auto& entry : entries)
        if (entry.text.find("compressor") != std::string::npos) {
            EXPECT_EQ(entry.camera, 3) << "cameras with usable compressors use them silently: " << entry.text;
        }
}

// kill -9 while camera 1 records H.264: the repaired file loses at most two seconds and plays.
TEST_F(RecordingProcessTest, KillDuringAnH264SegmentLosesAtMostTwoSecondsAndThePieceStillPlays)
{
    if (!installed("x264enc"))
        GTEST_SKIP() << "x264enc is not installed (gstreamer1.0-plugins-ugly)";
    ::setenv("VANTRY_TEST_FILE_SECONDS", "60", 1);
    folders_.write("vantry.ini", compressorCameras("x264enc", "alawenc"));
    int64_t killedAt = 0;
    {
        Station station;
        ASSERT_TRUE(station.started());
        // Past the first key-frame interval, so that the cut falls among P pictures.
        ASSERT_FALSE(waitForPictures(storage(0), 5).empty());
        killedAt = std::time(nullptr);
        station.stop(SIGKILL);
    }
    const auto leftover = recordFiles(storage(0));
    ASSERT_EQ(leftover.size(), 1u);
    {
        Station station; // repairs what it finds at start
        ASSERT_TRUE(station.started());
        EXPECT_FALSE(waitForPictures(storage(0), 2, leftover[0].path).empty());
        ASSERT_EQ(station.stop(SIGTERM), 0);
    }
    common::RecordIndex index;
    ASSERT_EQ(index.open(storage(0)), 1);
    const auto records = index.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_GE(records[0].end, killedAt - 3) << "at most 2 seconds lost";
    // Nothing after the kill (as above).
    EXPECT_LE(records[0].end, killedAt + 2);
    EXPECT_EQ(codingOf(records[0].path).video, common::fourcc::kH264);
    checkH264Plays(records[0].path, "audio/x-alaw");
    // Every picture after the cut's last key frame decodes too: ffmpeg counts them all.
    std::string output;
    capture("ffmpeg -v error -i '" + records[0].path + "' -map 0:v -fps_mode passthrough -f framemd5 - | grep -c '^0,'", output);
    common::AviFileInfo info;
    ASSERT_EQ(common::ReadAviFile(records[0].path, info), 0);
    EXPECT_EQ(std::atoi(output.c_str()), static_cast<int>(info.frameCount())) << output;
}

} // namespace
} // namespace vantry::station
