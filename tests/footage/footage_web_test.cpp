// The station's recordings over its own web server, as a browser reaches them: a running
// station (vantry --headless --demo) records VX01 and H.264 round the clock; its pages list the
// days, records and events, play records with ranges, give pictures and downloads with their
// sums, refuse every name that is not a record of that camera without reading anything, and
// let only the remote password delete, through the record player's delete.
#include "footage/footage_query.h"
#include "footage_fixtures.h"

#include "common/record_files.h"
#include "common/record_index.h"
#include "common/station_settings.h"
#include "test_support/child_process.h"
#include "test_support/free_port.h"
#include "test_support/http_client.h"
#include "test_support/private_folders.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <memory>

namespace vantry::footage {
namespace {

namespace fs = std::filesystem;
using test::httpRequest;
using test::HttpOptions;
using test::HttpResult;
using test::Quote;
using test::RunCommand;

const std::string kBin = VANTRY_TEST_BIN_DIR;
constexpr const char* kRemotePassword = "remote-pw";
constexpr const char* kWatchPassword = "watch-pw";

// Writes input to a file "in" in a temporary folder and runs python3 with program, passing that
// file's path as sys.argv[1]. Standard error is merged into the output (2>&1), and the exit status
// is not looked at. Trailing newlines are stripped so that the result compares directly with plain
// strings.
std::string Python(const std::string& input, const std::string& program)
{
    test::TempFolder work;
    test::WriteBytes(work / "in", test::Bytes(input.begin(), input.end()));
    std::string out;
    RunCommand("/usr/bin/python3 -c " + Quote(program) + " " + Quote(work / "in") + " 2>&1", &out);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Binds the parsed JSON body to d and prints the expression in Python's own form. A list therefore
// comes back as text such as ['h264'], which is what the tests compare against.
std::string Json(const std::string& body, const std::string& expression)
{
    return Python(body, "import json,sys; d=json.load(open(sys.argv[1])); print(" + expression + ")");
}

// Counts files at any depth whose names parse as record names and are not working names.
// Constructing the iterator with an error_code means a storage folder that does not exist yet
// counts 0 instead of throwing, so the start-up wait can poll before the station has made it.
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

// Counts regular files at any depth and stops at the first iteration error. A cache folder that
// does not exist counts 0, so the before and after counts still compare.
size_t FilesBelow(const std::string& folder)
{
    size_t count = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        count += it->is_regular_file() ? 1 : 0;
    return count;
}

// Returns the value of the last header with this name, matched without regard to case. Lowercasing
// keeps the length, so a position found in the lowered copy indexes the original headers. Leading
// spaces are skipped and the value ends at '\r' or at the end of the text. For example,
// "Content-Range: bytes 1000-1999/5000\r\n" gives "bytes 1000-1999/5000". Without the header the
// result is empty.
std::string HeaderOf(const HttpResult& result, const std::string& name)
{
    const std::string lower = [&] {
        std::string text = result.headers;
        for (char& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }();
    std::string key = name + ":";
    for (char& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.rfind(key);
    if (at == std::string::npos)
        return {};
    size_t begin = at + key.size();
    while (begin < result.headers.size() && result.headers[begin] == ' ')
        ++begin;
    return result.headers.substr(begin, result.headers.find('\r', begin) - begin);
}

// The station, its folders and its port are static, so every test in the suite talks to the same
// running station and sees what earlier tests left or deleted.
class FootageWeb : public ::testing::Test {
protected:
    // The ini is written first, then loaded and saved through StationSettings so the web server
    // and password fields are added to the camera sections. The station is started only after that
    // save. ASSERT here returns from this function on failure, so any later step is not reached.
    static void SetUpTestSuite()
    {
        folders_ = std::make_unique<test::PrivateFolders>();
        port_ = test::freePort();
        // Camera 1: VX01, camera 2: H.264, both round the clock.
        folders_->write("vantry.ini",
                        "[Preference]\nsSiteName=Depot\n"
                        "[ZtCAP01]\nVideoDevice=demo:camera:1\n"
                        "[ZtCAP02]\nVideoDevice=demo:camera:2\nVCodec=x264enc\n"
                        "[Preference_ch01]\nnRecordingType=0\n[Preference_ch02]\nnRecordingType=0\n"
                        "[State_ch01]\nfEnableRecording=1\nfEnableMotionDetection=1\n"
                        "[State_ch02]\nfEnableRecording=1\n"
                        "[Storage_ch01]\nnMinFreeSpace=1\n[Storage_ch02]\nnMinFreeSpace=1\n");
        common::StationSettings settings;
        ASSERT_TRUE(settings.load(folders_->file("vantry.ini")));
        settings.webServerEnabled = 1;
        settings.webServerPort = port_;
        settings.webHttps = 0;
        settings.videoServerPasswordCheck = 1;
        settings.videoServerPassword = kRemotePassword;
        settings.webViewerPassword = kWatchPassword;
        ASSERT_TRUE(settings.save());
        station_ = std::make_unique<test::ChildProcess>(std::vector<std::string> { kBin + "/vantry", "--headless", "--demo" },
                                                        std::vector<std::string> { "VANTRY_TEST_FILE_SECONDS=4" });
        ASSERT_TRUE(station_->started());
        // On timeout the whole station log is printed with the failure.
        ASSERT_TRUE(test::waitFor([] { return folders_->read("vantry.log").find("The web server serves") != std::string::npos; },
                                  std::chrono::seconds(40)))
            << folders_->read("vantry.log");
        // Three finished records per camera are needed before any test runs; the delete test needs
        // at least two ids of camera 1.
        ASSERT_TRUE(test::waitFor([] { return FinishedRecords(storage(1)) >= 3 && FinishedRecords(storage(2)) >= 3; },
                                  std::chrono::seconds(90)));
    }

    // Stops the station only if it is still running, because the delete test already stops it with
    // SIGTERM to read the saved index.
    static void TearDownTestSuite()
    {
        if (station_ && station_->running())
            station_->stop(SIGTERM);
        station_.reset();
        folders_.reset();
    }

    // The "0" before the number is literal text, so camera 1 gives .../records/camera01.
    static std::string storage(int camera) { return folders_->data() + "/records/camera0" + std::to_string(camera); }
    // The same day text the pages use, computed from the current time. Records made during this
    // run are listed under it.
    static std::string today() { return DayText(static_cast<int32_t>(std::time(nullptr))); }

    // Every request carries digest credentials, by default the watch password. The range text is
    // handed to the options unchanged.
    static HttpResult get(const std::string& path, const std::string& password = kWatchPassword, const std::string& range = {})
    {
        HttpOptions options = test::withDigest(password);
        options.range = range;
        options.timeoutMs = 120'000;
        return httpRequest(port_, path, options);
    }

    // Sends a DELETE with digest credentials for the given password; callers choose between the
    // watch and remote passwords.
    static HttpResult remove(const std::string& path, const std::string& password)
    {
        HttpOptions options = test::withDigest(password);
        options.method = "DELETE";
        options.timeoutMs = 60'000;
        return httpRequest(port_, path, options);
    }

    // A picture or download is made first: asked again while the page would show its place.
    static HttpResult made(const std::string& path)
    {
        // Asks again until the answer is anything but 202, for up to 180 seconds, and returns the
        // last answer. If time runs out the 202 answer itself is returned, and the callers' status
        // checks fail on it.
        HttpResult result;
        test::waitFor(
            [&] {
                result = get(path);
                return result.status != 202;
            },
            std::chrono::seconds(180));
        return result;
    }

    // The finished records of a camera today (ids), oldest first.
    static std::vector<std::string> finishedIds(int camera)
    {
        // Today's list is filtered in Python to records not marked recording, and their ids are
        // joined with spaces.
        const HttpResult listed = get("/api/records?camera=" + std::to_string(camera) + "&day=" + today());
        EXPECT_EQ(listed.status, 200) << listed.body;
        const std::string ids = Json(listed.body, "' '.join(r['id'] for r in d['records'] if not r['recording'])");
        std::vector<std::string> out;
        size_t begin = 0;
        // Splits on single spaces. For example, "1-100 1-104" gives "1-100" (0 to 4), then
        // "1-104", where npos is clamped to the length. Empty text gives an empty vector.
        while (begin < ids.size()) {
            const size_t end = std::min(ids.find(' ', begin), ids.size());
            out.push_back(ids.substr(begin, end - begin));
            begin = end + 1;
        }
        return out;
    }

    // Writes the bytes to v.mp4 and asks ffprobe for the first video stream's codec name and
    // counted frames as one CSV line. The tests check only that it starts with "h264,".
    static std::string probe(const std::string& bytes)
    {
        test::TempFolder work;
        test::WriteBytes(work / "v.mp4", test::Bytes(bytes.begin(), bytes.end()));
        std::string out;
        RunCommand(
            "ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=codec_name,nb_read_frames -of csv=p=0 "
                + Quote(work / "v.mp4"),
            &out);
        return out;
    }

    static inline std::unique_ptr<test::PrivateFolders> folders_;
    static inline std::unique_ptr<test::ChildProcess> station_;
    static inline int port_ = 0;
};

TEST_F(FootageWeb, ListsDaysRecordsAndEventsBehindThePassword)
{
    // No credentials at all are refused with 401.
    EXPECT_EQ(httpRequest(port_, "/api/days?camera=1").status, 401);
    const HttpResult days = get("/api/days?camera=1");
    ASSERT_EQ(days.status, 200) << days.body;
    EXPECT_EQ(days.contentType, "application/json");
    // The newest day comes first and is today, since all records were made during this run.
    EXPECT_EQ(Json(days.body, "d['days'][0]['day']"), today());
    const HttpResult records = get("/api/records?camera=2&day=" + today());
    ASSERT_EQ(records.status, 200);
    // Camera 2 is set to x264enc, so every record it lists is h264.
    EXPECT_EQ(Json(records.body, "sorted(set(r['video'] for r in d['records']))"), "['h264']");
    const HttpResult events = get("/api/events?camera=1&from=" + today());
    ASSERT_EQ(events.status, 200) << events.body;
    // Motion detection is enabled only for channel 1, so its events are motion alone.
    EXPECT_EQ(Json(events.body, "sorted(set(e['kind'] for e in d['events']))"), "['motion']");
    // A bad query is a clear refusal, not an empty list.
    EXPECT_EQ(get("/api/records?camera=1&day=2026-02-30").status, 400);
    // Camera 9 is not configured, so the answer is 404.
    EXPECT_EQ(get("/api/days?camera=9").status, 404);
}

TEST_F(FootageWeb, PlaysRecordsWithRangesAndGivesPicturesAndDownloads)
{
    const auto h264 = finishedIds(2);
    const auto vx01 = finishedIds(1);
    ASSERT_FALSE(h264.empty());
    ASSERT_FALSE(vx01.empty());

    const HttpResult whole = get("/records/" + h264.front() + ".mp4");
    ASSERT_EQ(whole.status, 200) << whole.body;
    EXPECT_EQ(whole.contentType, "video/mp4");
    EXPECT_EQ(probe(whole.body).substr(0, 5), "h264,");
    // The body must exceed 2000 bytes so the range 1000-1999 lies wholly inside it.
    ASSERT_GT(whole.body.size(), 2000u);
    // Seeking: any one range of the complete file, byte for byte; none past its end.
    const HttpResult part = get("/records/" + h264.front() + ".mp4", kWatchPassword, "bytes=1000-1999");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, whole.body.substr(1000, 1000));
    // The total after the slash is the full file size, the same as the whole body fetched before.
    EXPECT_EQ(HeaderOf(part, "Content-Range"), "bytes 1000-1999/" + std::to_string(whole.body.size()));
    // The suffix range "-100" must give exactly the last 100 bytes.
    const HttpResult tail = get("/records/" + h264.front() + ".mp4", kWatchPassword, "bytes=-100");
    EXPECT_EQ(tail.body, whole.body.substr(whole.body.size() - 100));
    // A range starting at the file's size lies past its last byte and must give 416.
    EXPECT_EQ(get("/records/" + h264.front() + ".mp4", kWatchPassword, "bytes=" + std::to_string(whole.body.size()) + "-").status,
              416);

    // Camera 1 records VX01, yet its .mp4 must probe as h264, so the served file is not the stored
    // one.
    const HttpResult encoded = get("/records/" + vx01.front() + ".mp4");
    ASSERT_EQ(encoded.status, 200) << encoded.body;
    EXPECT_EQ(probe(encoded.body).substr(0, 5), "h264,");

    // Asks for a picture 1.5 seconds into the record.
    const HttpResult picture = made("/records/" + vx01.front() + ".jpg?t=1.5");
    ASSERT_EQ(picture.status, 200) << picture.body;
    EXPECT_EQ(picture.contentType, "image/jpeg");
    // Every JPEG starts with the FF D8 start-of-image marker.
    EXPECT_EQ(picture.body.substr(0, 2), "\xFF\xD8");

    // The download and its sum, as the player's export makes them: the sum verifies.
    const HttpResult download = made("/records/download.mp4?id=" + h264.front());
    ASSERT_EQ(download.status, 200) << download.body;
    // The download is offered as an attachment whose file name starts with the camera number.
    EXPECT_NE(HeaderOf(download, "Content-Disposition").find("attachment; filename=\"camera02_"), std::string::npos);
    const HttpResult sum = made("/records/download.mp4.sha256?id=" + h264.front());
    ASSERT_EQ(sum.status, 200) << sum.body;
    // The digest is computed in Python over the downloaded bytes. Only the first 64 characters of
    // the sum file, the hex digest, are compared.
    const std::string digest =
        Python(download.body, "import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())");
    EXPECT_EQ(sum.body.substr(0, 64), digest);
}

TEST_F(FootageWeb, NamesThatAreNoRecordOfThatCameraGet404AndReadNothing)
{
    const auto camera1 = finishedIds(1);
    const auto camera2 = finishedIds(2);
    ASSERT_FALSE(camera1.empty());
    ASSERT_FALSE(camera2.empty());
    // The demo cameras cut their files at the same seconds: a record of camera 1 named as
    // camera 3's (a camera without records) and as camera 5's (none at all).
    const std::string start = camera1.front().substr(2);
    const std::string foreign = "3-" + start;
    const std::string cache = folders_->data() + "/FootageCache";
    // The cache is counted before the requests; any refused name that made a picture or download
    // there would raise the count checked afterwards.
    const size_t cachedBefore = FilesBelow(cache);
    const std::vector<std::string> corpus {
        "/records/1-1000000000.mp4",
        "/records/" + foreign + ".mp4",
        "/records/" + foreign + ".jpg?t=1",
        "/records/5-" + start + ".mp4",
        "/records/download.mp4?id=" + foreign,
        "/records/../../vantry.ini",
        "/records/..%2F..%2Fvantry.ini.mp4",
        "/records/%2E%2E/vantry.ini.jpg?t=0",
        "/records/1-" + start + "%00.mp4",
        "/records/01-" + start + ".mp4",
        "/records/1-+" + start + ".mp4",
        "/records/1-" + start + "/../../vantry.ini.mp4",
        "/records/" + std::string("%2Fetc%2Fpasswd") + ".mp4",
        "/records/1-" + start + ".avi",
        "/records/1-" + start,
        "/records/download.mp4?id=..%2F1-" + start,
        "/records/download.mp4?id=1-" + start + "/../x",
    };
    // Every path in the list, including traversal, encoded slashes, NUL, a leading zero, a plus
    // sign, a wrong extension or no extension, must get 404 rather than another refusal code. The
    // body must never contain ini text.
    for (const std::string& path : corpus) {
        const HttpResult answer = get(path);
        EXPECT_TRUE(answer.status == 404) << path << " gave " << answer.status;
        EXPECT_EQ(answer.body.find("[Preference]"), std::string::npos) << path;
    }
    EXPECT_EQ(FilesBelow(cache), cachedBefore);
    // Refusals are logged with their reason (one of a kind every few seconds, so asked again).
    EXPECT_TRUE(test::waitFor(
        [&] {
            get("/records/" + foreign + ".mp4");
            return folders_->read("vantry.log")
                       .find("Web server: refused GET /records/" + foreign + ".mp4 from 127.0.0.1: no such record")
                != std::string::npos;
        },
        std::chrono::seconds(20)));
}

TEST_F(FootageWeb, OnlyTheRemotePasswordDeletesAndTheStationsIndexLosesTheRecord)
{
    const auto ids = finishedIds(1);
    ASSERT_GE(ids.size(), 2u);
    const std::string victim = ids.front();
    // The id's start, used after the station stops to look for the record in the saved index.
    const int32_t victimStart = std::stoi(victim.substr(2));

    // The watch password can list and play but must get 403 on delete, with its reason in the log.
    const HttpResult watcher = remove("/records/" + victim, kWatchPassword);
    EXPECT_EQ(watcher.status, 403);
    EXPECT_TRUE(test::waitFor(
        [] { return folders_->read("vantry.log").find("the watch-only password may not delete") != std::string::npos; },
        std::chrono::seconds(5)));
    // After the refused delete the record is still there, so a picture of it can still be made.
    EXPECT_EQ(made("/records/" + victim + ".jpg?t=0").status, 200);
    // Even with the remote password, a record that does not exist gets 404.
    EXPECT_EQ(remove("/records/1-1000000000", kRemotePassword).status, 404);

    const HttpResult removed = remove("/records/" + victim, kRemotePassword);
    ASSERT_EQ(removed.status, 200) << removed.body;
    const auto after = finishedIds(1);
    // After the delete the record is missing both from today's list and from playback.
    EXPECT_EQ(std::find(after.begin(), after.end(), victim), after.end());
    EXPECT_EQ(get("/records/" + victim + ".mp4").status, 404);

    // A day of camera 2: every record it listed goes.
    const auto day = finishedIds(2);
    ASSERT_FALSE(day.empty());
    EXPECT_EQ(remove("/records/day?camera=2&day=" + today(), kWatchPassword).status, 403);
    const HttpResult dayRemoved = remove("/records/day?camera=2&day=" + today(), kRemotePassword);
    ASSERT_EQ(dayRemoved.status, 200) << dayRemoved.body;

    // The station heard of it as from the player: its own next save keeps them out.
    ASSERT_EQ(station_->stop(SIGTERM), 0);
    common::RecordIndex index;
    index.setStorageFolder(storage(1));
    // Load must return 1 and the index must hold records, otherwise the loop below would pass
    // without checking anything.
    ASSERT_EQ(index.load(), 1);
    ASSERT_GT(index.recordCount(), 0u);
    for (const common::IndexRecord& record : index.records())
        EXPECT_NE(record.start, victimStart);
    common::RecordIndex dayIndex;
    dayIndex.setStorageFolder(storage(2));
    ASSERT_EQ(dayIndex.load(), 1);
    // Every start that was listed for camera 2 today must be gone from its saved index.
    for (const std::string& id : day) {
        const int32_t gone = std::stoi(id.substr(2));
        for (const common::IndexRecord& record : dayIndex.records())
            EXPECT_NE(record.start, gone) << id;
    }
}

} // namespace
} // namespace vantry::footage
