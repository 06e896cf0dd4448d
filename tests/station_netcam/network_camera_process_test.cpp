// The station as a program with network cameras made by the test on the loopback: an RTSP
// camera with a user name and password recorded without re-encoding, its loss and return, a
// refused password, an HTTP MJPEG camera and a looped clip file recorded through the encoder.
#include "../station_hub/hub_test_support.h"

#include "common/avi_format.h"
#include "common/avi_reader.h"
#include "common/record_files.h"
#include "common/record_index.h"
#include "common/record_info.h"
#include "fake_camera.h"
#include "platform/byte_order.h"
#include "test_support/child_process.h"
#include "test_support/free_port.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace vantry::station {
namespace {

namespace fs = std::filesystem;

// Runs the station as a headless child process against fake cameras that the test serves on the
// loopback, waits until enough finished records appear, stops the station with SIGTERM and then
// inspects the AVI files it left. Each test writes vantry.ini through cameraIni before it calls
// startStation, because the station reads its settings when it starts. The helpers select finished
// records by name, walk each record's movi list for video or sound chunks, and read the stream
// formats. matchingRun then compares those chunks, NAL unit by NAL unit, with the clip the fake
// camera sent. SetUp sets VANTRY_TEST_FILE_SECONDS to 4 before any station starts, and ffmpeg and
// ffprobe, run through the shell, judge whether each record plays.
const std::string kBin = VANTRY_TEST_BIN_DIR;
constexpr const char* kUser = "watcher";
constexpr const char* kPassword = "s3cret-Pw";

using Bytes = std::vector<uint8_t>;

// The redirect throws away the command's output. The raw std::system status comes back, so callers
// only compare it with 0, which means success.
int run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// The storage tree is walked recursively. It keeps .avi files whose names parse as record names
// and are not working names, so a file still being written is never counted. A missing folder
// gives an empty list, so waitFor polls can start before the station has created it.
std::vector<std::string> finishedRecords(const std::string& storage)
{
    std::vector<std::string> files;
    if (!fs::exists(storage))
        return files;
    for (const auto& entry : fs::recursive_directory_iterator(storage)) {
        common::RecordName name;
        if (entry.path().extension() == ".avi" && common::ParseRecordFileName(entry.path().filename().string(), name)
            && !name.isWorkingName())
            files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The video (or sound) chunks of a record, in file order.
std::vector<Bytes> chunksOf(const std::string& path, bool sound)
{
    std::vector<Bytes> chunks;
    common::AviFileInfo info;
    // A file the reader rejects, or one with no movi list, gives no chunks.
    if (common::ReadAviFile(path, info) != 0 || info.moviListPos == 0)
        return chunks;
    const std::string file = readFile(path);
    size_t pos = static_cast<size_t>(info.moviListPos) + 12; // "LIST", size, "movi"
    // End is clamped to the real file size, so a moviEnd past the end of a short file cannot send
    // the walk beyond the data.
    const size_t end = std::min<size_t>(file.size(), static_cast<size_t>(info.moviEnd));
    // Each chunk starts with an 8-byte header: a four-character id, then a little-endian size.
    while (pos + 8 <= end) {
        const auto* p = reinterpret_cast<const uint8_t*>(file.data() + pos);
        const uint32_t size = platform::getLe32(p + 4);
        // A chunk that claims more bytes than the file holds ends the walk instead of being read
        // short.
        if (pos + 8 + size > file.size())
            break;
        // In ids such as "00dc" or "01wb", bytes 2 and 3 give the kind: "dc" or "db" for video,
        // "wb" for sound.
        const bool video = p[2] == 'd' && (p[3] == 'c' || p[3] == 'b');
        if (sound ? (p[2] == 'w' && p[3] == 'b') : video)
            chunks.emplace_back(p + 8, p + 8 + size);
        // RIFF pads odd-sized chunks to an even length; a 5-byte chunk moves pos on by 8 + 5 + 1 =
        // 14.
        pos += 8 + size + (size & 1);
    }
    return chunks;
}

std::vector<Bytes> videoChunks(const std::string& path)
{
    return chunksOf(path, false);
}

// Reads the first two bytes of the sound stream's format, the little-endian wave format tag. It
// returns 0 when the file can't be read, has no sound stream, or has a format too short for the
// tag.
uint16_t soundTag(const std::string& path)
{
    common::AviFileInfo info;
    if (common::ReadAviFile(path, info) != 0)
        return 0;
    const auto* sound = info.audioStream();
    return sound && sound->format.size() >= 2 ? platform::getLe16(sound->format.data()) : 0;
}

// Reads bytes 16 to 19 of the video stream's format, the compression fourcc field of a
// BITMAPINFOHEADER. It returns 0 when the file can't be read or the format is shorter than 20
// bytes.
uint32_t videoCompression(const std::string& path)
{
    common::AviFileInfo info;
    if (common::ReadAviFile(path, info) != 0)
        return 0;
    const auto* video = info.videoStream();
    return video && video->format.size() >= 20 ? platform::getLe32(video->format.data() + 16) : 0;
}

// Joins vantry.log1 and then vantry.log into one text, used both as a failure message and as the
// place to search for alarm lines.
std::string wholeLog(const test::PrivateFolders& folders)
{
    return folders.read("vantry.log1") + folders.read("vantry.log");
}

// No file the station wrote, apart from its settings, holds the password.
void checkPasswordHidden(const test::PrivateFolders& folders)
{
    // vantry.ini is skipped because the test itself wrote it with the camera address. Every other
    // regular file under the data folder, logs and records included, is searched for the password
    // text.
    for (const auto& entry : fs::recursive_directory_iterator(folders.data())) {
        if (!entry.is_regular_file() || entry.path().filename() == "vantry.ini")
            continue;
        EXPECT_EQ(readFile(entry.path().string()).find(kPassword), std::string::npos) << entry.path();
    }
}

// Camera 1 (and 2) recording round the clock with detection on; `camera1Lines` go into its
// capture section.
std::string cameraIni(const std::string& camera1, const std::string& camera2 = {}, const std::string& camera1Lines = {})
{
    // camera1Lines is appended right after VideoDevice, so its lines belong to the [ZtCAP01]
    // section.
    std::string ini = "[Preference]\nsSiteName=Warehouse\n"
                      "[ZtCAP01]\nVideoDevice="
        + camera1 + "\n" + camera1Lines;
    if (!camera2.empty())
        ini += "[ZtCAP02]\nVideoDevice=" + camera2 + "\n";
    // One set of preference, state and storage sections is written per camera: only ch01, or ch01
    // and ch02 when a second device is given.
    for (int camera = 1; camera <= (camera2.empty() ? 1 : 2); ++camera) {
        const std::string n = "0" + std::to_string(camera);
        ini += "[Preference_ch" + n + "]\nsCameraName=Cam" + std::to_string(camera) + "\nnRecordingType=0\nbRecordAudio=1\n"
            + "[State_ch" + n + "]\nfEnableRecording=1\nfEnableMotionDetection=1\n" + "[Storage_ch" + n + "]\nnMinFreeSpace=1\n";
    }
    return ini;
}

// Each test gets its own PrivateFolders, so records and logs from one test never reach another.
class NetworkCameraProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::application();
        ::setenv("VANTRY_TEST_FILE_SECONDS", "4", 1);
    }
    // Cameras are numbered from 0 here but from 1 in folder names: storage(0) is records/camera01.
    std::string storage(int camera) const { return folders_.data() + "/records/camera0" + std::to_string(camera + 1); }
    std::unique_ptr<vantry::test::ChildProcess> startStation()
    {
        // The caller must check started() before it relies on the station running.
        auto station = std::make_unique<vantry::test::ChildProcess>(std::vector<std::string> { kBin + "/vantry", "--headless" });
        return station;
    }
    test::PrivateFolders folders_;
};

// The NAL units of a coded picture; for H.265 without its parameter sets, which a camera's
// encoder may send only once and the record repeats before every key picture.
std::vector<Bytes> units(const Bytes& picture, bool hevc)
{
    // The H.265 NAL type is bits 1 to 6 of the first byte; types 32 to 34 are VPS, SPS and PPS. A
    // first byte of 0x40 gives (0x40 >> 1) & 0x3f = 32. An empty unit counts as type 0 and is
    // kept.
    auto all = vantry::test::nalUnits(picture.data(), picture.size());
    if (hevc)
        std::erase_if(all, [](const Bytes& nal) {
            const int type = nal.empty() ? 0 : (nal[0] >> 1) & 0x3f;
            return type >= 32 && type <= 34;
        });
    return all;
}

// Which clip picture each record chunk is: the chunks of a record follow the clip (looped)
// from some key picture on, byte for byte in their NAL units.
size_t matchingRun(const std::vector<Bytes>& chunks, const std::vector<vantry::test::CodedUnit>& clip, size_t* from = nullptr,
                   bool hevc = false)
{
    // An empty record matches nothing and gives 0.
    if (chunks.empty())
        return 0;
    const auto first = units(chunks[0], hevc);
    // Only key pictures whose units equal the record's first chunk can be a start. The first such
    // start decides the result, even if its run is short and a later start would match longer.
    for (size_t start = 0; start < clip.size(); ++start) {
        if (!clip[start].keyFrame || units(clip[start].bytes, hevc) != first)
            continue;
        size_t same = 0;
        while (same < chunks.size()) {
            // The modulo follows the looped clip: with 100 pictures and start 90, chunk 15 is
            // compared with clip picture 5.
            const auto& unit = clip[(start + same) % clip.size()].bytes;
            if (units(unit, hevc) != units(chunks[same], hevc))
                break;
            ++same;
        }
        if (from)
            *from = start;
        // Callers compare the run with chunks.size(); equality means every chunk of the record is
        // a clip picture, in order.
        return same;
    }
    return 0;
}

// An H.264 camera records its own pictures: every record starts with a key picture, holds the
// camera's coded pictures unchanged, plays in ffmpeg with -xerror with the camera's sound, is
// indexed, and carries the motion of the ball the camera shows, seen in its substream. No
// password in any file but the settings.
TEST_F(NetworkCameraProcessTest, H264CameraIsRecordedAsItSendsAndDetected)
{
    const auto clip = vantry::test::makeClip(vantry::test::FakeCodec::H264, 640, 360, 25, 100, 25);
    ASSERT_EQ(clip.size(), 100u);
    vantry::test::FakeRtspCamera camera(0, kUser, kPassword);
    vantry::test::FakeStream main { "/main", vantry::test::FakeCodec::H264, clip, 25 };
    main.withSound = true; // G.711 A-law
    camera.addStream(main);
    camera.addStream({ "/sub", vantry::test::FakeCodec::H264,
                       vantry::test::makeClip(vantry::test::FakeCodec::H264, 320, 180, 25, 100, 25), 25 });
    ASSERT_TRUE(camera.start());
    // VCodec=camera and AudioDevice=camera go into the capture section, and the substream address
    // is taken from the same fake camera.
    folders_.write(
        "vantry.ini",
        cameraIni(camera.url("/main"), {}, "VCodec=camera\nAudioDevice=camera\nsSubstreamURL=" + camera.url("/sub") + "\n"));
    auto station = startStation();
    ASSERT_TRUE(station->started());
    // Waits for three finished records, and prints the whole log if they do not appear in time.
    ASSERT_TRUE(test::waitFor([&] { return finishedRecords(storage(0)).size() >= 3; }, std::chrono::seconds(60)))
        << wholeLog(folders_);
    // Records are read only after the station has exited with status 0.
    ASSERT_EQ(station->stop(SIGTERM), 0);

    const auto records = finishedRecords(storage(0));
    ASSERT_GE(records.size(), 3u);
    common::RecordIndex index;
    ASSERT_EQ(index.open(storage(0)), 1);
    EXPECT_EQ(index.records().size(), records.size()) << "every record is indexed";
    int withPeriods = 0;
    for (const std::string& path : records) {
        SCOPED_TRACE(path);
        EXPECT_EQ(videoCompression(path), common::fourcc::kH264);
        const auto chunks = videoChunks(path);
        ASSERT_FALSE(chunks.empty());
        EXPECT_TRUE(common::IsH264KeyFrame(chunks[0].data(), chunks[0].size())) << "a record starts with a key picture";
        EXPECT_EQ(matchingRun(chunks, clip), chunks.size()) << "the record holds the camera's pictures unchanged";
        EXPECT_FALSE(chunksOf(path, true).empty()) << "the camera's sound is recorded";
        EXPECT_EQ(soundTag(path), common::kWaveFormatALaw) << "as the camera sends it";
        // -xerror makes ffmpeg stop with a non-zero status at the first decoding error. Mapping
        // 0:a also fails when the record has no sound stream.
        EXPECT_EQ(run("ffmpeg -v error -xerror -i '" + path + "' -map 0:v -map 0:a -f null -"), 0)
            << "ffmpeg plays the camera's pictures and sound";
        common::RecordInfo info;
        ASSERT_EQ(common::ReadRecordInfo(path, info), 0);
        // Counts records that hold at least one detected period; the check after the loop needs
        // just one.
        withPeriods += info.periods.empty() ? 0 : 1;
    }
    EXPECT_GT(withPeriods, 0) << "the moving ball is detected";
    checkPasswordHidden(folders_);
}

// An H.265 camera is recorded as it sends too: fourcc HEVC, each record from a key picture
// with its three parameter sets, the camera's pictures unchanged, playable and exported.
TEST_F(NetworkCameraProcessTest, H265CameraIsRecordedAsItSends)
{
    const auto clip = vantry::test::makeClip(vantry::test::FakeCodec::H265, 320, 240, 25, 50, 25);
    ASSERT_EQ(clip.size(), 50u);
    vantry::test::FakeRtspCamera camera(0, kUser, kPassword);
    camera.addStream({ "/main", vantry::test::FakeCodec::H265, clip, 25 });
    ASSERT_TRUE(camera.start());
    folders_.write("vantry.ini", cameraIni(camera.url("/main"), {}, "VCodec=camera\n"));
    auto station = startStation();
    ASSERT_TRUE(station->started());
    ASSERT_TRUE(test::waitFor([&] { return finishedRecords(storage(0)).size() >= 2; }, std::chrono::seconds(60)))
        << wholeLog(folders_);
    ASSERT_EQ(station->stop(SIGTERM), 0);
    for (const std::string& path : finishedRecords(storage(0))) {
        SCOPED_TRACE(path);
        EXPECT_EQ(videoCompression(path), common::fourcc::kHevc);
        const auto chunks = videoChunks(path);
        ASSERT_FALSE(chunks.empty());
        EXPECT_TRUE(common::IsHevcKeyFrame(chunks[0].data(), chunks[0].size()));
        // Collects the NAL types in the first chunk; an empty unit is recorded as -1, which
        // matches no parameter set.
        std::set<int> types;
        for (const Bytes& nal : vantry::test::nalUnits(chunks[0].data(), chunks[0].size()))
            types.insert(nal.empty() ? -1 : (nal[0] >> 1) & 0x3f);
        EXPECT_TRUE(types.count(32) && types.count(33) && types.count(34)) << "VPS, SPS and PPS before the first picture";
        // hevc is true so that the parameter sets, which the record repeats and the clip may not,
        // are left out of the comparison.
        EXPECT_EQ(matchingRun(chunks, clip, nullptr, true), chunks.size());
        EXPECT_EQ(run("ffmpeg -v error -xerror -i '" + path + "' -map 0:v -f null -"), 0);
        // The player's export carries it into MP4 as it is.
        const std::string exported = folders_.root() + "/export.mp4";
        // The vyrecords tool exports the record to MP4. ffprobe then has to name the video codec
        // exactly "hevc", since grep -qx needs a whole-line match and its status is the pipeline's
        // status.
        ASSERT_EQ(run(kBin + "/vyrecords export '" + path + "' '" + exported + "'"), 0);
        EXPECT_EQ(run("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 '" + exported
                      + "' | grep -qx hevc"),
                  0);
        EXPECT_EQ(run("ffmpeg -v error -xerror -i '" + exported + "' -f null -"), 0);
    }
}

// A refused password is told once in the operation log with its reason; the password shows
// nowhere.
TEST_F(NetworkCameraProcessTest, WrongPasswordIsToldOnceAndNeverShown)
{
    const auto clip = vantry::test::makeClip(vantry::test::FakeCodec::H264, 320, 240, 25, 25, 25);
    vantry::test::FakeRtspCamera camera(0, kUser, "another-one");
    camera.addStream({ "/main", vantry::test::FakeCodec::H264, clip, 25 });
    ASSERT_TRUE(camera.start());
    folders_.write("vantry.ini", cameraIni(camera.url("/main", false).replace(7, 0, std::string(kUser) + ":" + kPassword + "@")));
    auto station = startStation();
    ASSERT_TRUE(station->started());
    const std::string line = "Camera 1: the network camera stopped sending (the camera refused the user name or password).";
    EXPECT_TRUE(test::waitFor([&] { return test::countEntries(test::readLogFile(folders_.file("Log.Dat")), line, 0) >= 1; },
                              std::chrono::seconds(30)))
        << wholeLog(folders_);
    // Retries fail the same way without a second line.
    test::waitFor([] { return false; }, std::chrono::seconds(4));
    ASSERT_EQ(station->stop(SIGTERM), 0);
    // After the wait that only sleeps and after the stop, the refusal line must still appear
    // exactly once.
    EXPECT_EQ(test::countEntries(test::readLogFile(folders_.file("Log.Dat")), line, 0), 1);
    // The log must show the address with "***" in place of the password.
    EXPECT_NE(wholeLog(folders_).find("***"), std::string::npos) << "the address is logged with its password hidden";
    checkPasswordHidden(folders_);
}

// A camera gone for 40 s: the loss is told with its reason, the health alarm fires after 30 s,
// and when it is back that is told and recording goes on in a new file.
TEST_F(NetworkCameraProcessTest, CameraGoneFor40SecondsIsToldAlarmedAndRecordedAgainOnReturn)
{
    const auto clip = vantry::test::makeClip(vantry::test::FakeCodec::H264, 320, 240, 25, 50, 25);
    vantry::test::FakeStream stream { "/main", vantry::test::FakeCodec::H264, clip, 25 };
    stream.withSound = true;
    stream.aacSound = true;
    auto camera = std::make_unique<vantry::test::FakeRtspCamera>(0, kUser, kPassword);
    camera->addStream(stream);
    ASSERT_TRUE(camera->start());
    // The port is kept so that the replacement camera can listen where the station keeps trying to
    // reconnect.
    const int port = camera->port();
    const std::string url = camera->url("/main");
    folders_.write("vantry.ini", cameraIni(url, {}, "VCodec=camera\nAudioDevice=camera\n"));
    auto station = startStation();
    ASSERT_TRUE(station->started());
    ASSERT_TRUE(test::waitFor([&] { return finishedRecords(storage(0)).size() >= 1; }, std::chrono::seconds(40)))
        << wholeLog(folders_);

    // Destroying the fake camera takes it off the network while the station records.
    camera.reset();
    const auto killedAt = std::chrono::steady_clock::now();
    const auto entries = [&] { return test::readLogFile(folders_.file("Log.Dat")); };
    // Counts log entries that start with the stopped-sending text, whatever reason follows, so a
    // second loss line with a different reason would also be caught.
    const auto countStopped = [&] {
        int n = 0;
        for (const auto& entry : entries())
            n += entry.text.rfind("Camera 1: the network camera stopped sending (", 0) == 0 ? 1 : 0;
        return n;
    };
    EXPECT_TRUE(test::waitFor([&] { return countStopped() == 1; }, std::chrono::seconds(20))) << wholeLog(folders_);
    EXPECT_TRUE(test::waitFor(
        [&] {
            return wholeLog(folders_).find("Camera lost: no picture for 30 seconds while it should record (the network "
                                           "camera stopped sending: the connection was lost)")
                != std::string::npos;
        },
        std::chrono::seconds(40)))
        << wholeLog(folders_);
    // Records counted before the return, so the later wait needs two more records made after the
    // camera is back.
    const size_t beforeReturn = finishedRecords(storage(0)).size();
    // The predicate only looks at the clock, so this sleeps until 40 s have passed since the
    // camera was destroyed. The 41 s timeout merely bounds the wait.
    test::waitFor([&] { return std::chrono::steady_clock::now() - killedAt >= std::chrono::seconds(40); },
                  std::chrono::seconds(41));

    // The new camera uses the same port, path and credentials, so the station's saved address
    // reaches it without any change.
    camera = std::make_unique<vantry::test::FakeRtspCamera>(port, kUser, kPassword);
    camera->addStream(stream);
    ASSERT_TRUE(camera->start());
    EXPECT_TRUE(test::waitFor([&] { return test::countEntries(entries(), "Camera 1: the network camera is back.", 0) == 1; },
                              std::chrono::seconds(45)))
        << wholeLog(folders_);
    EXPECT_TRUE(test::waitFor([&] { return finishedRecords(storage(0)).size() >= beforeReturn + 2; }, std::chrono::seconds(30)))
        << "recording goes on after the return";
    ASSERT_EQ(station->stop(SIGTERM), 0);
    // Checked after the stop, so every retry made during the 40 s of loss is covered.
    EXPECT_EQ(countStopped(), 1) << "the loss is told once however often the retries fail";
    for (const std::string& path : finishedRecords(storage(0))) {
        const auto chunks = videoChunks(path);
        ASSERT_FALSE(chunks.empty()) << path;
        EXPECT_TRUE(common::IsH264KeyFrame(chunks[0].data(), chunks[0].size())) << path;
        EXPECT_FALSE(chunksOf(path, true).empty()) << path;
        // This camera sends AAC sound, and the records must carry that tag for files from both
        // before and after the loss.
        EXPECT_EQ(soundTag(path), common::kWaveFormatAac) << path;
        EXPECT_EQ(run("ffmpeg -v error -xerror -i '" + path + "' -map 0:v -map 0:a -f null -"), 0) << path;
    }
    checkPasswordHidden(folders_);
}

// A camera whose picture size changes every two seconds while it records: every record holds
// pictures of one size only, begins with a key picture and plays.
TEST_F(NetworkCameraProcessTest, APictureSizeChangeClosesTheRecordAndTheNextHasTheNewSize)
{
    // 50 pictures at 320 x 240 are followed by 50 at 160 x 96. Looped, the size changes every 50
    // pictures, which is two seconds at 25 pictures a second.
    auto clip = vantry::test::makeClip(vantry::test::FakeCodec::H264, 320, 240, 25, 50, 25);
    const auto small = vantry::test::makeClip(vantry::test::FakeCodec::H264, 160, 96, 25, 50, 25);
    clip.insert(clip.end(), small.begin(), small.end());
    vantry::test::FakeRtspCamera camera(0, kUser, kPassword);
    camera.addStream({ "/main", vantry::test::FakeCodec::H264, clip, 25 });
    ASSERT_TRUE(camera.start());
    folders_.write("vantry.ini", cameraIni(camera.url("/main"), {}, "VCodec=camera\n"));
    auto station = startStation();
    ASSERT_TRUE(station->started());
    ASSERT_TRUE(test::waitFor([&] { return finishedRecords(storage(0)).size() >= 4; }, std::chrono::seconds(60)))
        << wholeLog(folders_);
    ASSERT_EQ(station->stop(SIGTERM), 0);
    std::set<int> widths;
    for (const std::string& path : finishedRecords(storage(0))) {
        SCOPED_TRACE(path);
        const auto chunks = videoChunks(path);
        ASSERT_FALSE(chunks.empty());
        EXPECT_TRUE(common::IsH264KeyFrame(chunks[0].data(), chunks[0].size()));
        size_t from = 0;
        ASSERT_EQ(matchingRun(chunks, clip, &from), chunks.size()) << "the camera's pictures, unchanged";
        for (size_t i = 0; i < chunks.size(); ++i)
            EXPECT_EQ((from + i) % clip.size() < 50, from < 50) << "picture " << i << " is of the record's size";
        common::AviFileInfo info;
        ASSERT_EQ(common::ReadAviFile(path, info), 0);
        // The width in the main header must be the size of the record's first picture.
        EXPECT_EQ(static_cast<int>(info.mainHeader.width), from < 50 ? 320 : 160);
        widths.insert(static_cast<int>(info.mainHeader.width));
        EXPECT_EQ(run("ffmpeg -v error -xerror -i '" + path + "' -map 0:v -f null -"), 0);
    }
    EXPECT_EQ(widths.size(), 2u) << "records of both sizes";
}

// A snapshot of one process's threads, open descriptors and resident memory in KiB.
struct ProcessUse {
    long threads = 0;
    long descriptors = 0;
    long residentKiB = 0;
};

// Reads Threads and VmRSS from /proc/<pid>/status and counts the entries in /proc/<pid>/fd. stol
// skips the spaces after the label and stops at " kB".
ProcessUse useOf(pid_t pid)
{
    ProcessUse use;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0)
            use.threads = std::stol(line.substr(8));
        else if (line.rfind("VmRSS:", 0) == 0)
            use.residentKiB = std::stol(line.substr(6));
    }
    // The error-code forms of the directory calls mean an unreadable fd folder ends the count
    // without an exception.
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++use.descriptors;
    return use;
}

// A camera whose every session ends after a third of a second: a hundred reconnects, while it
// records, leave the station's threads, descriptors and memory where they were after twenty.
TEST_F(NetworkCameraProcessTest, HundredReconnectsLeaveThreadsDescriptorsAndMemoryFlat)
{
    ::setenv("VANTRY_TEST_NETCAM_RETRY_MS", "50", 1);
    // The retry setting is placed in this process's environment before the spawn, so the station
    // inherits it. It is removed right after the spawn so that later tests do not.
    vantry::test::FakeStream stream { "/main", vantry::test::FakeCodec::H264,
                                      vantry::test::makeClip(vantry::test::FakeCodec::H264, 320, 240, 25, 25, 8), 25 };
    // Each session ends after 8 pictures, about a third of a second at 25 pictures a second, which
    // forces a reconnect.
    stream.sessionPictures = 8;
    vantry::test::FakeRtspCamera camera(0, kUser, kPassword);
    camera.addStream(stream);
    ASSERT_TRUE(camera.start());
    folders_.write("vantry.ini", cameraIni(camera.url("/main"), {}, "VCodec=camera\n"));
    auto station = startStation();
    ::unsetenv("VANTRY_TEST_NETCAM_RETRY_MS");
    ASSERT_TRUE(station->started());
    ASSERT_TRUE(test::waitFor([&] { return camera.sessionsStarted() >= 20; }, std::chrono::seconds(60))) << wholeLog(folders_);
    // The baseline is taken after 20 sessions, once start-up allocations are behind it.
    const ProcessUse after20 = useOf(station->pid());
    ASSERT_TRUE(test::waitFor([&] { return camera.sessionsStarted() >= 120; }, std::chrono::seconds(200)))
        << camera.sessionsStarted() << " sessions\n"
        << wholeLog(folders_);
    const ProcessUse after120 = useOf(station->pid());
    ASSERT_EQ(station->stop(SIGTERM), 0);
    // Limits for the next 100 sessions: at most 2 more threads, 4 more descriptors and 12 MiB more
    // resident memory.
    EXPECT_LE(after120.threads, after20.threads + 2);
    EXPECT_LE(after120.descriptors, after20.descriptors + 4);
    EXPECT_LE(after120.residentKiB, after20.residentKiB + 12 * 1024);
    // The figures are printed even when the test passes, to show how much use grew.
    std::printf("threads %ld -> %ld, descriptors %ld -> %ld, memory %ld -> %ld KiB\n", after20.threads, after120.threads,
                after20.descriptors, after120.descriptors, after20.residentKiB, after120.residentKiB);
}

// An HTTP MJPEG camera and a looped clip file record through the encoder and are detected.
TEST_F(NetworkCameraProcessTest, MjpegCameraAndLoopedClipRecordAndDetect)
{
    const auto jpegs = vantry::test::makeClip(vantry::test::FakeCodec::Jpeg, 320, 240, 10, 40, 1);
    vantry::test::FakeMjpegCamera mjpeg(jpegs, 10, kUser, kPassword);
    ASSERT_TRUE(mjpeg.start());
    const std::string clip = folders_.data() + "/clip.mp4";
    ASSERT_TRUE(vantry::test::writeMp4(clip, 320, 240, 15, 45));
    folders_.write("vantry.ini", cameraIni(mjpeg.url(), "file://" + clip));
    auto station = startStation();
    ASSERT_TRUE(station->started());
    ASSERT_TRUE(test::waitFor([&] { return finishedRecords(storage(0)).size() >= 2 && finishedRecords(storage(1)).size() >= 2; },
                              std::chrono::seconds(60)))
        << wholeLog(folders_);
    ASSERT_EQ(station->stop(SIGTERM), 0);
    for (int cam = 0; cam < 2; ++cam) {
        SCOPED_TRACE(cam);
        int withPeriods = 0;
        for (const std::string& path : finishedRecords(storage(cam))) {
            // Encoded records carry the station's own fourcc, not the source's.
            EXPECT_EQ(videoCompression(path), common::fourcc::kVx01) << path;
            // ffmpeg is told to decode the video as H.263, and it must finish without error.
            EXPECT_EQ(run("ffmpeg -v error -xerror -c:v h263 -i '" + path + "' -map 0:v -f null -"), 0) << path;
            common::RecordInfo info;
            ASSERT_EQ(common::ReadRecordInfo(path, info), 0);
            withPeriods += info.periods.empty() ? 0 : 1;
        }
        EXPECT_GT(withPeriods, 0) << "the moving picture is detected";
    }
    checkPasswordHidden(folders_);
}

} // namespace
} // namespace vantry::station
