// The footage service over a camera's storage folder: the JSON a page reads, ids that reach
// nothing but their camera's records, files made by the producer program (shared by viewers,
// at most two encodes at a time, kept in a bounded cache), downloads with their sums.
#include "footage/footage_events.h"
#include "footage/footage_service.h"
#include "footage_fixtures.h"

#include "common/record_index.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace vantry::footage {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::Quote;
using test::RunCommand;

const std::string kBin = VANTRY_TEST_BIN_DIR;

// Evaluates a Python expression over the parsed JSON `d` (and fails on JSON that is not).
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

// The nice values of every thread of this process's producer children.
std::vector<int> ProducerNiceness()
{
    std::vector<int> values;
    for (const auto& process : fs::directory_iterator("/proc")) {
        const std::string name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(process.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t close = stat.rfind(')');
        if (stat.find("(vyfootage)") == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long parent = 0;
        fields >> state >> parent;
        if (parent != ::getpid())
            continue;
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(process.path() / "task", ec)) {
            std::ifstream taskIn(task.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(taskIn)), std::istreambuf_iterator<char>());
            std::istringstream taskFields(text.substr(text.rfind(')') + 2));
            std::string field;
            for (int i = 3; i <= 19 && taskFields >> field; ++i)
                if (i == 19)
                    values.push_back(std::stoi(field));
        }
    }
    return values;
}

std::string Save(const test::TempFolder& folder, const std::string& name, const Bytes& bytes)
{
    test::WriteBytes(folder / name, bytes);
    return folder / name;
}

// The first picture of a video or an image, as a small grey thumbnail.
Bytes GreyThumbnail(const std::string& media)
{
    test::TempFolder work;
    RunCommand("ffmpeg -nostdin -v error -y -i " + Quote(media) + " -frames:v 1 -vf scale=88:72 -pix_fmt gray -f rawvideo "
               + Quote(work / "first.gray"));
    return test::ReadBytes(work / "first.gray");
}

double Difference(const Bytes& a, const Bytes& b)
{
    if (a.empty() || a.size() != b.size())
        return 255;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(int { a[i] } - int { b[i] });
    return sum / static_cast<double>(a.size());
}

// Camera 1: two VX01 event records with a motion running across the file change and a manual
// span, both in the saved index; an H.264 record finished since the index was saved; a record
// being written. Camera 2: one record.
class FootageServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        t0_ = common::MakeLocalTime(2026, 12, 13, 10, 0, 0);
        camera1_ = root_ / "camera01";
        camera2_ = root_ / "camera02";
        test::Vx01RecordSpec vx;
        vx.seconds = 8;
        vx.start = t0_;
        vx.events = { { 0, t0_ + 2, t0_ + 8 } };
        first_ = test::RecordPathIn(camera1_, t0_, t0_ + 8, 1);
        ASSERT_TRUE(test::WriteVx01Record(first_, vx));
        vx.start = t0_ + 8;
        // The trigger's span as the station writes it: a period like a motion's.
        vx.events = { { 0, t0_ + 8, t0_ + 10 }, { 0, t0_ + 12, t0_ + 14 } };
        second_ = test::RecordPathIn(camera1_, t0_ + 8, t0_ + 16, 1);
        ASSERT_TRUE(test::WriteVx01Record(second_, vx));
        common::RecordIndex index;
        index.setStorageFolder(camera1_);
        ASSERT_EQ(index.add({ first_, 1, t0_, t0_ + 8, fs::file_size(first_) }), 1);
        ASSERT_EQ(index.add({ second_, 1, t0_ + 8, t0_ + 16, fs::file_size(second_) }), 1);
        ASSERT_EQ(index.save(), 1);

        test::H264RecordSpec h264;
        h264.start = t0_ + 300;
        h264.seconds = 4;
        h264264_ = test::RecordPathIn(camera1_, t0_ + 300, t0_ + 304, 0);
        ASSERT_TRUE(test::WriteH264Record(h264264_, h264));

        test::PlayerRecordSpec live;
        live.start = t0_ + 600;
        live.seconds = 6;
        live.finish = false;
        live_ = test::WritePlayerRecord(camera1_, live);
        ASSERT_FALSE(live_.empty());

        vx.start = t0_ + 100;
        vx.seconds = 4;
        vx.events = {};
        other_ = test::RecordPathIn(camera2_, t0_ + 100, t0_ + 104, 0);
        ASSERT_TRUE(test::WriteVx01Record(other_, vx));
    }

    FootageSettings baseSettings() const
    {
        FootageSettings settings;
        settings.cameras = { { 1, camera1_ }, { 2, camera2_ } };
        settings.cacheFolder = root_ / "cache";
        settings.producerProgram = kBin + "/vyfootage";
        settings.log = [this](const std::string& line) { log_.push_back(line); };
        // The station's log has camera 1's trigger pressed as that span begins.
        settings.manualTriggers = [this](int camera) {
            return camera == 1 ? std::vector<int32_t> { t0_ + 12 } : std::vector<int32_t> {};
        };
        return settings;
    }

    std::string id(int32_t start) const { return "1-" + std::to_string(start); }

    test::ScopedTimeZone zone_ { "UTC" };
    test::TempFolder root_;
    int32_t t0_ = 0;
    std::string camera1_, camera2_, first_, second_, h264264_, live_, other_;
    mutable std::vector<std::string> log_;
};

TEST_F(FootageServiceTest, ListsDaysRecordsAndEvents)
{
    FootageService service(baseSettings());
    FootageAnswer days = service.days({ { "camera", "1" } });
    ASSERT_EQ(days.status, 200) << days.body;
    EXPECT_EQ(Json(days.body, "[(x['day'], x['records'], x['eventRecords']) for x in d['days']]"), "[('2026-12-13', 4, 2)]");

    FootageAnswer records = service.records({ { "camera", "1" }, { "day", "2026-12-13" } });
    ASSERT_EQ(records.status, 200) << records.body;
    EXPECT_EQ(Json(records.body, "[(r['id'], r['kind'], r['video'], r['recording']) for r in d['records']]"),
              "[('" + id(t0_) + "', 'event', 'vx01', False), ('" + id(t0_ + 8) + "', 'event', 'vx01', False), ('" + id(t0_ + 300)
                  + "', 'normal', 'h264', False), ('" + id(t0_ + 600) + "', 'normal', 'vx01', True)]");
    EXPECT_EQ(Json(records.body,
                   "[(p['start'] - " + std::to_string(t0_) + ", p['end'] - " + std::to_string(t0_)
                       + ", p['kind']) for p in d['records'][1]['periods']]"),
              "[(8, 10, 'motion'), (12, 14, 'manual')]");
    EXPECT_EQ(Json(records.body, "d['records'][3]['bytes']"), std::to_string(fs::file_size(live_)));

    // Newest first; the motion the file change split is one event in two pieces.
    FootageAnswer events = service.events({ { "camera", "1" }, { "from", std::to_string(t0_) }, { "to", "2026-12-14" } });
    ASSERT_EQ(events.status, 200) << events.body;
    EXPECT_EQ(Json(events.body,
                   "[(e['start'] - " + std::to_string(t0_) + ", e['end'] - " + std::to_string(t0_)
                       + ", e['kind'], e['record'], [p['record'] for p in e['periods']]) for e in d['events']]"),
              "[(12, 14, 'manual', '" + id(t0_ + 8) + "', ['" + id(t0_ + 8) + "']), (2, 10, 'motion', '" + id(t0_) + "', ['"
                  + id(t0_) + "', '" + id(t0_ + 8) + "'])]");
    EXPECT_EQ(Json(events.body, "d['more']"), "False");
    // A span inside the joined event still gets it whole; one before everything gets none.
    events = service.events({ { "camera", "1" }, { "from", std::to_string(t0_ + 9) }, { "to", std::to_string(t0_ + 10) } });
    EXPECT_EQ(Json(events.body, "[(e['start'] - " + std::to_string(t0_) + ", len(e['periods'])) for e in d['events']]"),
              "[(2, 2)]");
    events = service.events({ { "camera", "1" }, { "to", std::to_string(t0_) } });
    EXPECT_EQ(Json(events.body, "d['events']"), "[]");

    // What the page gets wrong is said, never guessed.
    EXPECT_EQ(service.days({}).status, 400);
    EXPECT_EQ(service.days({ { "camera", "3" } }).status, 404);
    for (const auto& [args, status] : std::vector<std::pair<QueryArgs, int>> {
             { {}, 400 },
             { { { "camera", "one" } }, 400 },
             { { { "camera", "0" } }, 400 },
             { { { "camera", "3" } }, 404 },
             { { { "camera", "1" }, { "day", "13.12.2026" }, { "from", "200" }, { "to", "100" } }, 400 },
         }) {
        EXPECT_EQ(service.records(args).status, status);
        EXPECT_EQ(service.events(args).status, status);
    }
    EXPECT_EQ(service.records({ { "camera", "1" } }).status, 400) << "a day is needed";
}

TEST_F(FootageServiceTest, IdsNameOnlyRecordsOfTheirCamera)
{
    FootageService service(baseSettings());
    const std::string ofCamera2 = "1-" + std::to_string(t0_ + 100); // camera 2's record under camera 1
    std::vector<std::string> ids = { ofCamera2, "2-" + std::to_string(t0_), id(t0_ + 1), id(t0_ + 601),
                                     "3-" + std::to_string(t0_) };
    for (const char* traversal : { "..", "../camera02/2026-12-13/zt1001401004400.avi",
                                   "1-"
                                   "../../../../etc/passwd",
                                   "%2e%2e%2fetc%2fpasswd", "/etc/passwd", "1-1765620000/../1", "camera01/2026-12-13",
                                   "zt1000001000081.avi", "1-0", "01-1765620000", "1-+1765620000", "1-1765620000\n", "" })
        ids.push_back(traversal);
    for (const std::string& id : ids) {
        EXPECT_EQ(service.playback(id, {}).status, 404) << id;
        EXPECT_EQ(service.picture(id, { { "t", "1" } }).status, 404) << id;
        EXPECT_EQ(service.download({ { "id", id } }).status, 404) << id;
        EXPECT_EQ(service.playbackStatus(id, {}).status, 404) << id;
    }
    // Nothing was started and nothing made.
    EXPECT_EQ(service.jobs().runningEncodes() + service.jobs().runningLight(), 0);
    EXPECT_EQ(service.cacheBytes(), 0u);
    EXPECT_TRUE(fs::is_empty(root_ / "cache"));

    // An index entry that names a file outside the folder reaches nothing either.
    const std::string outside = root_ / "secret.avi";
    fs::copy_file(first_, outside);
    common::RecordIndex index;
    index.setStorageFolder(camera1_);
    ASSERT_EQ(index.load(), 1);
    ASSERT_EQ(index.add({ outside, 0, t0_ + 1000, t0_ + 1008, fs::file_size(outside) }), 1);
    ASSERT_EQ(index.save(), 1);
    // ... nor does a link inside the folder that leads out.
    const std::string link = test::RecordPathIn(camera1_, t0_ + 2000, t0_ + 2008, 0);
    fs::create_symlink(outside, link);
    FootageService fresh(baseSettings());
    EXPECT_EQ(fresh.playback(id(t0_ + 1000), {}).status, 404);
    EXPECT_EQ(fresh.playback(id(t0_ + 2000), {}).status, 404);
    EXPECT_EQ(fresh.picture(id(t0_ + 2000), { { "t", "0" } }).status, 404);
}

TEST_F(FootageServiceTest, PlaysVx01H264AndTheRecordBeingWritten)
{
    FootageService service(baseSettings());
    // VX01: encoded; the job is one of the encodes.
    MediaAnswer vx = service.playback(id(t0_), {});
    ASSERT_EQ(vx.status, 200) << vx.error;
    ASSERT_TRUE(vx.stream);
    EXPECT_EQ(vx.stream->contentType(), "video/mp4");
    EXPECT_EQ(Json(service.playbackStatus(id(t0_), {}).body, "d['encode']"), "True");
    const std::string vxFile = Save(root_, "vx.mp4", ReadAll(*vx.stream));
    EXPECT_EQ(test::Probe(vxFile, "stream=codec_name,nb_read_frames"), "codec_name=h264\nnb_read_frames=40\n");
    EXPECT_EQ(Json(service.playbackStatus(id(t0_), {}).body, "d['state']"), "done");

    // H.264: two viewers at once share one job and read the same bytes.
    MediaAnswer a = service.playback(id(t0_ + 300), {});
    MediaAnswer b = service.playback(id(t0_ + 300), {});
    ASSERT_TRUE(a.stream && b.stream);
    EXPECT_LE(service.jobs().runningLight(), 1);
    const Bytes first = ReadAll(*a.stream);
    EXPECT_EQ(ReadAll(*b.stream), first);
    const std::string h264File = Save(root_, "h264.mp4", first);
    EXPECT_EQ(test::Probe(h264File, "stream=codec_name,nb_read_frames"), "codec_name=h264\nnb_read_frames=40\n");
    // Made once: a later viewer reads the cache.
    MediaAnswer later = service.playback(id(t0_ + 300), {});
    ASSERT_TRUE(later.stream);
    EXPECT_EQ(later.stream->progress().state, JobState::Done);
    EXPECT_EQ(ReadAll(*later.stream), first);

    // Being written: what is there so far, from a repaired copy; the file is left as it is.
    const Bytes before = test::ReadBytes(live_);
    MediaAnswer live = service.playback(id(t0_ + 600), { { "v", std::to_string(before.size()) } });
    ASSERT_EQ(live.status, 200) << live.error;
    const std::string liveFile = Save(root_, "live.mp4", ReadAll(*live.stream));
    EXPECT_EQ(test::Probe(liveFile, "stream=codec_name,nb_read_frames"), "codec_name=h264\nnb_read_frames=30\n");
    EXPECT_EQ(test::ReadBytes(live_), before);
    EXPECT_EQ(service.playback(id(t0_ + 600), { { "v", std::to_string(before.size() + 1) } }).status, 400);
    EXPECT_EQ(service.playback(id(t0_ + 600), { { "v", "-1" } }).status, 400);
}

TEST_F(FootageServiceTest, AVx01RecordPlaysFromASoughtMomentInAVideoOfItsOwn)
{
    FootageService service(baseSettings());
    // 5 s into the first record, between its key frames (every 2 s, 5 pictures a second): the
    // last 3 seconds, starting at time 0 with the picture of 5 s, not the key frame before it.
    MediaAnswer sought = service.playback(id(t0_), { { "from", "5" } });
    ASSERT_EQ(sought.status, 200) << sought.error;
    EXPECT_EQ(Json(service.playbackStatus(id(t0_), { { "from", "5" } }).body, "(d['encode'], d['state'] != 'none')"),
              "(True, True)");
    const std::string soughtFile = Save(root_, "from5.mp4", ReadAll(*sought.stream));
    EXPECT_EQ(test::Probe(soughtFile, "stream=codec_name,nb_read_frames"), "codec_name=h264\nnb_read_frames=15\n");
    const auto seconds = [&](const std::string& entry, const std::string& stream) {
        std::string text;
        RunCommand("ffprobe -v error -select_streams " + stream + " -show_entries " + entry + " -of csv=p=0 " + Quote(soughtFile),
                   &text);
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        return end != text.c_str() ? value : -100.0;
    };
    EXPECT_NEAR(seconds("stream=start_time", "v:0"), 0.0, 0.05);
    // The sound of the same moment on: it starts with the pictures, not before or after.
    EXPECT_NEAR(seconds("stream=start_time", "a:0"), 0.0, 0.1);
    EXPECT_NEAR(seconds("format=duration", "v:0"), 3.0, 0.25);
    const Bytes first = GreyThumbnail(soughtFile);
    const double same =
        Difference(first, GreyThumbnail(Save(root_, "at5.jpg", ReadAll(*service.picture(id(t0_), { { "t", "5" } }).stream))));
    const double keyFrame =
        Difference(first, GreyThumbnail(Save(root_, "at4.jpg", ReadAll(*service.picture(id(t0_), { { "t", "4" } }).stream))));
    EXPECT_LT(same, 8);
    EXPECT_LT(same, keyFrame);
    // The whole record's video is another file, never started for this.
    EXPECT_EQ(Json(service.playbackStatus(id(t0_), {}).body, "d['state']"), "none");

    // Whole seconds inside a VX01 record only; 0 is the whole record.
    for (const char* bad : { "5.5", "-1", "8", "9", "x", "" })
        EXPECT_EQ(service.playback(id(t0_), { { "from", bad } }).status, 400) << bad;
    EXPECT_EQ(service.playback(id(t0_ + 300), { { "from", "1" } }).status, 400);
    MediaAnswer whole = service.playback(id(t0_), { { "from", "0" } });
    ASSERT_TRUE(whole.stream);
    EXPECT_EQ(whole.stream->name(), service.playback(id(t0_), {}).stream->name());
}

TEST_F(FootageServiceTest, PicturesAndDownloadsWithTheirSums)
{
    FootageService service(baseSettings());
    MediaAnswer picture = service.picture(id(t0_), { { "t", "3.4" } });
    ASSERT_EQ(picture.status, 200) << picture.error;
    EXPECT_EQ(picture.stream->contentType(), "image/jpeg");
    const Bytes jpeg = ReadAll(*picture.stream);
    ASSERT_GT(jpeg.size(), 1000u);
    EXPECT_EQ(jpeg[0], 0xff);
    EXPECT_EQ(service.picture(id(t0_), { { "t", "-1" } }).status, 400);
    EXPECT_EQ(service.picture(id(t0_), {}).status, 400);

    // A whole record, and an event across the file change, as the player's export makes them.
    MediaAnswer record = service.download({ { "id", id(t0_ + 300) } });
    ASSERT_EQ(record.status, 200) << record.error;
    const Bytes recordBytes = ReadAll(*record.stream);
    EXPECT_EQ(record.stream->fileName(), "camera01_2026-12-13_10-05-00.mp4");
    const std::string sum = record.stream->sumText();
    test::TempFolder check;
    test::WriteBytes(check / record.stream->fileName(), recordBytes);
    test::WriteBytes(check / "sum", Bytes(sum.begin(), sum.end()));
    EXPECT_EQ(RunCommand("cd " + Quote(check.path()) + " && sha256sum --quiet -c sum"), 0) << sum;

    MediaAnswer event =
        service.download({ { "camera", "1" }, { "from", std::to_string(t0_ + 2) }, { "to", std::to_string(t0_ + 10) } });
    ASSERT_EQ(event.status, 200) << event.error;
    const std::string eventFile = Save(root_, "event.mp4", ReadAll(*event.stream));
    EXPECT_EQ(event.stream->fileName(), "camera01_2026-12-13_10-00-02_8s.mp4");
    std::string duration;
    RunCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " + Quote(eventFile), &duration);
    EXPECT_NEAR(std::stod(duration), 8.0, 0.5);
    EXPECT_NE(event.stream->sumText().find(event.stream->fileName()), std::string::npos);

    EXPECT_EQ(service.download({ { "camera", "1" }, { "from", std::to_string(t0_) } }).status, 400);
    EXPECT_EQ(service.download({ { "camera", "1" }, { "from", "0" }, { "to", std::to_string(t0_ + 5 * 3600) } }).status, 400);
    EXPECT_EQ(service.download({ { "camera", "1" }, { "from", "100" }, { "to", "200" } }).status, 404);
}

TEST_F(FootageServiceTest, AtMostTwoEncodesRunAndTheThirdWaitsInLine)
{
    // Three VX01 records long enough to keep an encoder busy for a while.
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        test::Vx01RecordSpec spec;
        spec.framesPerSecond = 25;
        spec.seconds = 30;
        spec.keyFrameInterval = 50;
        spec.start = t0_ + 3600 + i * 60;
        ASSERT_TRUE(test::WriteVx01Record(test::RecordPathIn(camera1_, spec.start, spec.start + 30, 0), spec));
        ids.push_back(id(spec.start));
    }
    FootageService service(baseSettings());
    std::vector<std::shared_ptr<MediaStream>> streams;
    for (const std::string& id : ids)
        streams.push_back(service.playback(id, {}).stream);
    ASSERT_TRUE(test::waitFor([&] { return service.jobs().runningEncodes() == 2; }, std::chrono::seconds(10)));
    const std::string waiting = service.playbackStatus(ids[2], {}).body;
    EXPECT_EQ(Json(waiting, "(d['state'], d['position'])"), "('queued', 1)");
    EXPECT_EQ(Json(service.statusOf(*streams[2]).body, "d['position']"), "1");
    // The encodes run at low priority, every thread of them.
    const std::vector<int> niceness = ProducerNiceness();
    EXPECT_FALSE(niceness.empty());
    for (int value : niceness)
        EXPECT_EQ(value, 10);
    // The third starts once one of the others is done, never beside both. (A quick encode may
    // be over before the first look, so only the upper bound is sure.)
    int most = 0;
    ASSERT_TRUE(test::waitFor(
        [&] {
            most = std::max(most, service.jobs().runningEncodes());
            for (const auto& stream : streams)
                if (stream->progress().state != JobState::Done)
                    return false;
            return true;
        },
        std::chrono::seconds(240)));
    EXPECT_LE(most, 2);
    for (const auto& stream : streams)
        EXPECT_GT(ReadAll(*stream).size(), 10000u);
}

TEST_F(FootageServiceTest, CacheKeepsItsBoundAndEmptiesForRecycling)
{
    FootageSettings settings = baseSettings();
    settings.cacheKeepsRecent = std::chrono::milliseconds(0);
    {
        // Measure one picture to set the bound at about one and a half of them.
        FootageService probe(settings);
        ASSERT_GT(ReadAll(*probe.picture(id(t0_), { { "t", "1" } }).stream).size(), 0u);
        settings.cacheLimitBytes = probe.cacheBytes() * 3 / 2;
        probe.releaseCache(UINT64_MAX);
    }
    FootageService service(settings);
    ASSERT_GT(ReadAll(*service.picture(id(t0_), { { "t", "1" } }).stream).size(), 0u);
    ASSERT_GT(ReadAll(*service.picture(id(t0_), { { "t", "2" } }).stream).size(), 0u);
    ASSERT_GT(ReadAll(*service.picture(id(t0_), { { "t", "3" } }).stream).size(), 0u);
    EXPECT_LE(service.cacheBytes(), settings.cacheLimitBytes);
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(root_ / "cache"))
        files += entry.path().extension() == ".jpg";
    EXPECT_EQ(files, 1u) << "the older pictures went first";
    // The newest stays: it is made again only when it was deleted.
    EXPECT_EQ(service.picture(id(t0_), { { "t", "3" } }).stream->progress().state, JobState::Done);

    // Recycling takes what it needs, however recent.
    EXPECT_GT(service.releaseCache(1), 0u);
    EXPECT_EQ(service.cacheBytes(), 0u);
    EXPECT_TRUE(fs::is_empty(root_ / "cache"));
    EXPECT_FALSE(log_.empty());
}

TEST_F(FootageServiceTest, AJobNobodyWatchesIsStoppedAndAFullLineRefuses)
{
    test::Vx01RecordSpec spec;
    spec.framesPerSecond = 25;
    spec.seconds = 60;
    spec.start = t0_ + 7200;
    ASSERT_TRUE(test::WriteVx01Record(test::RecordPathIn(camera1_, spec.start, spec.start + 60, 0), spec));
    FootageSettings settings = baseSettings();
    settings.abandonAfter = std::chrono::milliseconds(300);
    settings.encodeSlots = 1;
    settings.waitingLimit = 1;
    FootageService service(settings);
    {
        auto stream = service.playback(id(spec.start), {}).stream;
        ASSERT_TRUE(stream);
        ASSERT_TRUE(stream->waitFor(1, std::chrono::seconds(60))) << stream->progress().error;
        // One waits; a further one is refused with the reason.
        auto second = service.playback(id(t0_), {}).stream;
        ASSERT_TRUE(second);
        const MediaAnswer third = service.playback(id(t0_ + 8), {});
        EXPECT_EQ(third.status, 503);
        EXPECT_NE(third.error.find("wait"), std::string::npos);
    }
    EXPECT_TRUE(test::waitFor([&] { return service.jobs().runningEncodes() == 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(Json(service.playbackStatus(id(spec.start), {}).body, "d['state']"), "none");
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "cache"))
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
    bool told = false;
    for (const std::string& line : log_)
        told = told || line.find("nobody watches") != std::string::npos;
    EXPECT_TRUE(told);
}

TEST_F(FootageServiceTest, AnEncodeNobodyWatchesGivesItsPlaceToOneSomebodyWaitsFor)
{
    // A viewer who sought elsewhere in a long record left its encode; the one now asked for
    // starts without waiting for the first to be abandoned.
    test::Vx01RecordSpec spec;
    spec.framesPerSecond = 25;
    spec.seconds = 60;
    spec.start = t0_ + 7200;
    ASSERT_TRUE(test::WriteVx01Record(test::RecordPathIn(camera1_, spec.start, spec.start + 60, 0), spec));
    FootageSettings settings = baseSettings();
    settings.encodeSlots = 1;
    settings.abandonAfter = std::chrono::minutes(10);
    settings.yieldAfter = std::chrono::milliseconds(300);
    FootageService service(settings);
    {
        auto left = service.playback(id(spec.start), {}).stream;
        ASSERT_TRUE(left);
        ASSERT_TRUE(left->waitFor(1, std::chrono::seconds(60))) << left->progress().error;
    }
    auto wanted = service.playback(id(t0_), { { "from", "2" } }).stream;
    ASSERT_TRUE(wanted);
    EXPECT_TRUE(test::waitFor([&] { return wanted->progress().state == JobState::Done; }, std::chrono::seconds(60)))
        << wanted->progress().error;
    bool told = false;
    for (const std::string& line : log_)
        told = told || line.find("another waits for its place") != std::string::npos;
    EXPECT_TRUE(told);
}

} // namespace
} // namespace vantry::footage
