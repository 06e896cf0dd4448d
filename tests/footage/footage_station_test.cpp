// The footage service beside a running station (vantry --headless --demo): VX01 records with
// motion, H.264 records, and a day with a manual event, read while the station writes them
// (its saved index lags behind), played and shown as a browser gets them; the manual event
// told apart by the station's log.
#include "footage/footage_service.h"
#include "footage_fixtures.h"

#include "common/event_log.h"
#include "common/record_index.h"
#include "footage/footage_events.h"
#include "test_support/child_process.h"
#include "test_support/private_folders.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>

namespace vantry::footage {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::Quote;
using test::RunCommand;

const std::string kBin = VANTRY_TEST_BIN_DIR;

std::string Json(const std::string& body, const std::string& expression)
{
    test::TempFolder work;
    test::WriteBytes(work / "body.json", Bytes(body.begin(), body.end()));
    std::string out;
    RunCommand("/usr/bin/python3 -c " + Quote("import json,sys; d=json.load(open(sys.argv[1])); print(" + expression + ")") + " "
                   + Quote(work / "body.json") + " 2>&1",
               &out);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

Bytes ReadAll(MediaStream& stream)
{
    Bytes bytes;
    uint8_t block[65536];
    for (;;) {
        const int64_t got = stream.read(bytes.size(), block, sizeof block, std::chrono::seconds(120));
        if (got <= 0) {
            EXPECT_EQ(got, 0) << stream.progress().error;
            return bytes;
        }
        bytes.insert(bytes.end(), block, block + got);
    }
}

// Frames ffprobe counts in an MP4 made for a browser, and its video codec.
std::string PlayableSummary(const test::TempFolder& folder, const std::string& name, const Bytes& bytes)
{
    test::WriteBytes(folder / name, bytes);
    std::string out;
    RunCommand("ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=codec_name,nb_read_frames "
               "-of csv=p=0 "
                   + Quote(folder / name),
               &out);
    return out;
}

size_t FinishedRecords(const std::string& storage)
{
    size_t count = 0;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(storage, ec)) {
        common::RecordName name;
        count += common::ParseRecordFileName(entry.path().filename().string(), name) && !name.isWorkingName() ? 1 : 0;
    }
    return count;
}

TEST(FootageWithStation, RecordsEventsAndPlaybackOfTheStationsOwnRecords)
{
    test::PrivateFolders folders;
    ::setenv("VANTRY_TEST_FILE_SECONDS", "3", 1);
    // Camera 1: VX01 round the clock with motion detection; camera 2: H.264 round the clock;
    // camera 3: round the clock without motion detection (event recording would switch it on,
    // and the moving demo picture would start every event before the trigger), the manual
    // trigger on.
    folders.write("vantry.ini",
                  "[Preference]\nsSiteName=Depot\n"
                  "[ZtCAP01]\nVideoDevice=demo:camera:1\n"
                  "[ZtCAP02]\nVideoDevice=demo:camera:2\nVCodec=x264enc\n"
                  "[ZtCAP03]\nVideoDevice=demo:camera:3\n"
                  "[Preference_ch01]\nnRecordingType=0\n[Preference_ch02]\nnRecordingType=0\n"
                  "[Preference_ch03]\nnRecordingType=0\n"
                  "[State_ch01]\nfEnableRecording=1\nfEnableMotionDetection=1\n"
                  "[State_ch02]\nfEnableRecording=1\n"
                  "[State_ch03]\nfEnableRecording=1\nfEnableMotionDetection=0\nfEnableManualTrigger=1\n"
                  "nManualTriggerLength=2\n"
                  "[Storage_ch01]\nnMinFreeSpace=1\n[Storage_ch02]\nnMinFreeSpace=1\n[Storage_ch03]\nnMinFreeSpace=1\n");
    const auto storage = [&](int camera) { return folders.data() + "/records/camera0" + std::to_string(camera); };
    test::ChildProcess station({ kBin + "/vantry", "--headless", "--demo" });
    ASSERT_TRUE(station.started());
    ASSERT_TRUE(test::waitFor([&] { return FinishedRecords(storage(1)) >= 2 && FinishedRecords(storage(2)) >= 2; },
                              std::chrono::seconds(90)));
    const std::string send = kBin + "/vantry --send trigger >/dev/null 2>&1";
    const size_t before = FinishedRecords(storage(3));
    const auto triggeredAt = static_cast<int32_t>(std::time(nullptr));
    ASSERT_EQ(std::system(send.c_str()), 0);
    // The 2-second span ends, and the 3-second file that holds its end is finished.
    ASSERT_TRUE(test::waitFor([&] { return FinishedRecords(storage(3)) >= before + 3; }, std::chrono::seconds(60)));

    test::TempFolder cache;
    FootageSettings settings;
    settings.cameras = { { 1, storage(1) }, { 2, storage(2) }, { 3, storage(3) } };
    settings.cacheFolder = cache / "cache";
    settings.producerProgram = kBin + "/vyfootage";
    FootageService service(settings);
    const std::string today = DayText(static_cast<int32_t>(std::time(nullptr)));

    // What the station finished since it last saved its index, and what it writes now.
    const std::string days = service.days({ { "camera", "1" } }).body;
    EXPECT_EQ(Json(days, "d['days'][0]['day']"), today);
    const FootageAnswer records = service.records({ { "camera", "1" }, { "day", today } });
    ASSERT_EQ(records.status, 200);
    EXPECT_EQ(Json(records.body, "sorted(set(r['video'] for r in d['records']))"), "['vx01']");
    EXPECT_EQ(Json(records.body, "[r['recording'] for r in d['records']][-1]"), "True");
    const std::string finishedId = Json(records.body, "[r['id'] for r in d['records'] if not r['recording']][0]");
    const std::string liveId = Json(records.body, "d['records'][-1]['id']");
    const std::string liveBytes = Json(records.body, "d['records'][-1]['bytes']");
    const size_t finishedWhenListed = FinishedRecords(storage(1));
    const FootageAnswer h264 = service.records({ { "camera", "2" }, { "day", today } });
    EXPECT_EQ(Json(h264.body, "sorted(set(r['video'] for r in d['records']))"), "['h264']");
    const std::string h264Id = Json(h264.body, "[r['id'] for r in d['records'] if not r['recording']][0]");

    // The demo picture moves: motion events; the trigger: an event of its own on camera 3.
    const std::string motion = service.events({ { "camera", "1" } }).body;
    EXPECT_EQ(Json(motion, "sorted(set(e['kind'] for e in d['events']))"), "['motion']");
    const std::string manual = service.events({ { "camera", "3" } }).body;
    EXPECT_EQ(Json(manual,
                   "len([e for e in d['events'] if e['start'] <= " + std::to_string(triggeredAt + 2)
                       + " and e['end'] >= " + std::to_string(triggeredAt - 1) + "])"),
              "1")
        << manual;

    // Played as a browser gets them: VX01 encoded, H.264 carried over, the one being written.
    test::TempFolder files;
    MediaAnswer vx = service.playback(finishedId, {});
    ASSERT_TRUE(vx.stream) << vx.error;
    EXPECT_EQ(PlayableSummary(files, "vx.mp4", ReadAll(*vx.stream)).substr(0, 5), "h264,");
    MediaAnswer carried = service.playback(h264Id, {});
    ASSERT_TRUE(carried.stream) << carried.error;
    EXPECT_EQ(PlayableSummary(files, "h264.mp4", ReadAll(*carried.stream)).substr(0, 5), "h264,");
    MediaAnswer live = service.playback(liveId, { { "v", liveBytes } });
    ASSERT_TRUE(live.stream) << live.error;
    const std::string liveSummary = PlayableSummary(files, "live.mp4", ReadAll(*live.stream));
    EXPECT_EQ(liveSummary.substr(0, 5), "h264,") << liveSummary;
    MediaAnswer picture = service.picture(h264Id, { { "t", "1" } });
    ASSERT_TRUE(picture.stream) << picture.error;
    EXPECT_GT(ReadAll(*picture.stream).size(), 1000u);

    // Once the station has closed and saved its index, the same ids name the same records. The
    // record being written is let finish first: a stop within its first second would drop it
    // as holding no whole second.
    ASSERT_TRUE(test::waitFor([&] { return FinishedRecords(storage(1)) > finishedWhenListed; }, std::chrono::seconds(30)));
    ASSERT_EQ(station.stop(SIGTERM), 0);
    FootageService after(settings);
    const FootageAnswer saved = after.records({ { "camera", "1" }, { "day", today } });
    EXPECT_EQ(Json(saved.body, "'" + finishedId + "' in [r['id'] for r in d['records']]"), "True");
    EXPECT_EQ(Json(saved.body, "'" + liveId + "' in [r['id'] for r in d['records'] if not r['recording']]"), "True")
        << liveId << "\n"
        << saved.body;
    common::RecordIndex index;
    index.setStorageFolder(storage(1));
    ASSERT_EQ(index.load(), 1);
    EXPECT_EQ(Json(saved.body, "len(d['records'])"), std::to_string(index.recordCount()));

    // With the station's log, the trigger's span is listed as a manual event, and only there.
    common::EventLog log;
    ASSERT_TRUE(log.open(folders.file("vantry.ini"), folders.data())) << log.lastError();
    const auto entries = log.readAll();
    ASSERT_TRUE(entries.has_value());
    const std::map<int, std::vector<int32_t>> triggers = ManualTriggers(*entries);
    ASSERT_EQ(triggers.count(3), 1u);
    settings.manualTriggers = [&](int camera) {
        return triggers.count(camera) > 0 ? triggers.at(camera) : std::vector<int32_t> {};
    };
    FootageService told(settings);
    const std::string manualTold = told.events({ { "camera", "3" } }).body;
    EXPECT_EQ(Json(manualTold,
                   "[e['kind'] for e in d['events'] if e['start'] <= " + std::to_string(triggeredAt + 2)
                       + " and e['end'] >= " + std::to_string(triggeredAt - 1) + "]"),
              "['manual']")
        << manualTold;
    EXPECT_EQ(Json(told.events({ { "camera", "1" } }).body, "sorted(set(e['kind'] for e in d['events']))"), "['motion']");
}

} // namespace
} // namespace vantry::footage
